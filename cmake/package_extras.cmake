# Beside the CMake package: the version header <qorrpc/version.h> and the
# pkg-config file qorrpc.pc. Included by the wrapper's build once qorrpc_wrapper
# exists.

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
configure_file(${PROJECT_SOURCE_DIR}/cmake/qorrpc.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/qorrpc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qorrpc.pc DESTINATION ${QORRPC_PC_DIR})
