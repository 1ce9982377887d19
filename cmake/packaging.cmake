# The installed package, made once the libraries exist (included by the top
# level): the library (shared, or static with BUILD_SHARED_LIBS=OFF), the
# public headers, the kernel library, QorRpcConfig.cmake, the version header
# and qorrpc.pc.

# The package: the library, the public headers (<qorrpc/...>, <qor/rpc/...>,
# the kernel's), the kernel library, and QorRpcConfig.cmake, so that
# find_package(QorRpc CONFIG REQUIRED) gives QorRpc::Wrapper (and QorRpc::Kernel).
include(CMakePackageConfigHelpers)
set(QORRPC_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QorRpc)
install(TARGETS qorrpc_wrapper qorrpc_kernel EXPORT QorRpcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/QorRpc/include/qor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/QorRpc/Wrapper/include/qorrpc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Kernel/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QorRpcTargets NAMESPACE QorRpc:: DESTINATION ${QORRPC_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QorRpcConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QorRpcConfig.cmake
  INSTALL_DESTINATION ${QORRPC_PACKAGE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QorRpcConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QorRpcConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QorRpcConfigVersion.cmake
  DESTINATION ${QORRPC_PACKAGE_DIR})
# On Windows, the DLL's export list (wrapper.cmake) beside MinGW's import
# library, and the import library for MSVC-style linkers made from it.
if(WIN32 AND QORRPC_LIBRARY_TYPE STREQUAL "SHARED")
  install(FILES $<TARGET_FILE_DIR:qorrpc_wrapper>/Tevo.QorRpc.Wrapper.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(QORRPC_LLVM_DLLTOOL)
    install(FILES $<TARGET_FILE_DIR:qorrpc_wrapper>/Tevo.QorRpc.Wrapper.lib
      DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()

# <qorrpc/version.h>, generated into the build tree, used from there by the
# targets and installed with the other public headers.
set(QORRPC_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
  ${QORRPC_GENERATED_INCLUDE}/qorrpc/version.h @ONLY)
foreach(target qorrpc_wrap qorrpc_wrapper)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${QORRPC_GENERATED_INCLUDE}>)
endforeach()
install(FILES ${QORRPC_GENERATED_INCLUDE}/qorrpc/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorrpc)
# For the docs target, configured in a directory of its own.
set(QORRPC_GENERATED_VERSION_HEADER ${QORRPC_GENERATED_INCLUDE}/qorrpc/version.h
  CACHE INTERNAL "the generated version header")

# qorrpc.pc in <libdir>/pkgconfig, next to <libdir>/cmake/QorRpc (not on Windows,
# whose library names differ). Its paths start from the file's own folder where
# the install directories are relative, so `cmake --install --prefix` holds.
if(WIN32)
  return()
endif()
set(QORRPC_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(QORRPC_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(QORRPC_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(QORRPC_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH up /prefix/${QORRPC_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(QORRPC_PC_PREFIX "\${pcfiledir}/${up}")
  set(QORRPC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QORRPC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The shared library finds its run path in Libs; the static one brings what it
# links with it: the define that leaves the export macros empty, the kernel
# after it and the C++ runtime, for a C program linked by the C compiler.
if(QORRPC_LIBRARY_TYPE STREQUAL "SHARED")
  set(QORRPC_PC_CFLAGS "")
  set(QORRPC_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lqorrpc -lqorrpc_kernel")
else()
  set(QORRPC_PC_CFLAGS " -DQORRPC_STATIC -DKERNEL_STATIC")
  set(QORRPC_PC_LIBS "-L\${libdir} -lqorrpc -lqorrpc_kernel")
  foreach(library IN LISTS QORRPC_CXX_RUNTIME)
    string(APPEND QORRPC_PC_LIBS " -l${library}")
  endforeach()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qorrpc.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/qorrpc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qorrpc.pc DESTINATION ${QORRPC_PC_DIR})
