# The exported wrapper qorrpc::wrap (static qorrpc_wrap), the shared library
# made of all layers (qorrpc_wrapper, libqorrpc.so, QorRpc::Wrapper), and the
# installed CMake package.
if(NOT TARGET qorrpc_rpc)
  return()
endif()

add_library(qorrpc_wrap STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/Request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Client.cpp)
target_include_directories(qorrpc_wrap
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_compile_definitions(qorrpc_wrap PRIVATE QORRPC_BUILDING)
target_link_libraries(qorrpc_wrap PUBLIC qorrpc_rpc)
if(TARGET qorrpc_setup)
  target_sources(qorrpc_wrap PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/Server.cpp)
  target_link_libraries(qorrpc_wrap PUBLIC qorrpc_setup)
endif()
