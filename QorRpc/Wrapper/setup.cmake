# The setup services: the servants "ServiceRegistry" and "SyncManager", which
# record what peers tell them in the kernel database.
add_library(qorrpc_setup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/ServiceRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SyncManager.cpp)
target_include_directories(qorrpc_setup
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/src>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_definitions(qorrpc_setup PRIVATE ${QORRPC_BUILDING_DEFINE})
target_link_libraries(qorrpc_setup PUBLIC qorrpc_rpc qorrpc_kernel)
