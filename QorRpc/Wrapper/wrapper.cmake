# The exported wrapper qorrpc::wrap and the C interface <qorrpc/qorrpc.h>
# (static qorrpc_wrap), and the library made of all layers (qorrpc_wrapper,
# libqorrpc, QorRpc::Wrapper). The package is made in
# cmake/packaging.cmake.
add_library(qorrpc_wrap STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/Request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/c_api_boundary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/c_api_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/c_api_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/c_api_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/c_api_host_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/c_api_database.cpp)
target_include_directories(qorrpc_wrap
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_compile_definitions(qorrpc_wrap PRIVATE ${QORRPC_BUILDING_DEFINE})
# The transport's name lookup tells a connect's unresolvable host from a refusal.
target_link_libraries(qorrpc_wrap PUBLIC qorrpc_rpc qorrpc_setup PRIVATE qorrpc_ipc)
target_compile_features(qorrpc_wrap PUBLIC cxx_std_20)

# The library made of all layers: shared by default (libqorrpc.so,
# Tevo.QorRpc.Wrapper.dll), static with BUILD_SHARED_LIBS=OFF (libqorrpc.a).
# Every layer is built with hidden visibility, so only the classes and functions
# marked QORRPC_API (the four qorrpc::wrap classes, the object layer's public
# classes and the C interface's qorrpc_* functions) are exported from the shared
# one; the layers come in as their object files, so every one of them is in the
# library, used by the wrapper or not.
set(QORRPC_WRAPPER_LAYERS qorrpc_wrap qorrpc_setup qorrpc_rpc qorrpc_core qorrpc_ipc)
add_library(qorrpc_wrapper ${QORRPC_LIBRARY_TYPE} ${CMAKE_CURRENT_LIST_DIR}/src/shared_library.cpp)
add_library(QorRpc::Wrapper ALIAS qorrpc_wrapper)
foreach(layer IN LISTS QORRPC_WRAPPER_LAYERS)
  target_sources(qorrpc_wrapper PRIVATE $<TARGET_OBJECTS:${layer}>)
endforeach()
target_include_directories(qorrpc_wrapper PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/QorRpc/include>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public headers need C++20 (concepts); a consumer gets it with the target.
target_compile_features(qorrpc_wrapper PUBLIC cxx_std_20)
set_target_properties(qorrpc_wrapper PROPERTIES
  OUTPUT_NAME qorrpc
  EXPORT_NAME Wrapper
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")
# The kernel stays a library of its own: one database for every library of the
# process and for the host program. A program that links the static library
# gets the static kernel with it (and Windows Sockets, below).
target_link_libraries(qorrpc_wrapper PRIVATE qorrpc_kernel)
if(QORRPC_LIBRARY_TYPE STREQUAL "STATIC")
  # Its users neither import nor export (qor/rpc/Export.h).
  target_compile_definitions(qorrpc_wrapper PUBLIC QORRPC_STATIC)
  # A C program, linked by the C compiler, needs the C++ runtime the library uses.
  target_link_libraries(qorrpc_wrapper INTERFACE "$<$<LINK_LANGUAGE:C>:${QORRPC_CXX_RUNTIME}>")
elseif(NOT QORRPC_SANITIZE)
  # Every symbol the layers need must be in the library or in what it links.
  target_link_options(qorrpc_wrapper PRIVATE LINKER:--no-undefined)
endif()

# On Windows the library is over Windows Sockets; the layers come in as
# objects, so the socket library is linked here. The shared one is the DLL
# Tevo.QorRpc.Wrapper.dll.
if(WIN32)
  target_link_libraries(qorrpc_wrapper PRIVATE ws2_32)
endif()
if(WIN32 AND QORRPC_LIBRARY_TYPE STREQUAL "SHARED")
  set_target_properties(qorrpc_wrapper PROPERTIES OUTPUT_NAME Tevo.QorRpc.Wrapper PREFIX "")
  qorrpc_add_version_resource(qorrpc_wrapper "QorRpc: ${PROJECT_DESCRIPTION}")
  # The export list beside the DLL, with the LIBRARY line that names it, and
  # from it the import library for MSVC-style linkers (Tevo.QorRpc.Wrapper.lib);
  # MinGW's own is libTevo.QorRpc.Wrapper.dll.a.
  set(QORRPC_RAW_DEF ${CMAKE_CURRENT_BINARY_DIR}/Tevo.QorRpc.Wrapper.exports.def)
  target_link_options(qorrpc_wrapper PRIVATE LINKER:--output-def,${QORRPC_RAW_DEF})
  find_program(QORRPC_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-16
                                         llvm-dlltool-15 llvm-dlltool-14)
  if(NOT QORRPC_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found (Debian package llvm): no import library for "
                    "MSVC-style linkers is made")
  endif()
  add_custom_command(TARGET qorrpc_wrapper POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DRAW_DEF=${QORRPC_RAW_DEF}
      -DDLL_NAME=$<TARGET_FILE_NAME:qorrpc_wrapper>
      -DDEF_FILE=$<TARGET_FILE_DIR:qorrpc_wrapper>/Tevo.QorRpc.Wrapper.def
      -DIMPORT_LIB=$<TARGET_FILE_DIR:qorrpc_wrapper>/Tevo.QorRpc.Wrapper.lib
      -DDLLTOOL=${QORRPC_LLVM_DLLTOOL}
      -P ${CMAKE_CURRENT_LIST_DIR}/msvc_import_library.cmake
    VERBATIM)
endif()
