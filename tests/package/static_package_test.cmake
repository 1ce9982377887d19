# The static library as a user meets it: builds this project with
# BUILD_SHARED_LIBS=OFF (the library and the tools, no tests), then runs the
# package test and the pkg-config test against that build, with the static
# library's checks: only archives installed, and programs that need no QorRpc
# shared library when they run.
#
# Expects: SOURCE_DIR, WORK_DIR, GENERATOR, CONSUMER_DIR, C_CONSUMER_DIR,
# CXX_COMPILER, C_COMPILER, VERSION, and optionally PKG_CONFIG, READELF and
# SANITIZE_FLAGS.
set(base ${WORK_DIR})
set(static_build ${base}/build)
file(REMOVE_RECURSE ${base})

foreach(step configure build)
  if(step STREQUAL "configure")
    set(command ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${static_build} -G ${GENERATOR}
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DQORRPC_BUILD_TESTS=OFF -DQORRPC_BUILD_EXAMPLES=OFF)
  else()
    set(command ${CMAKE_COMMAND} --build ${static_build} -j 2)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the static build's ${step} failed:\n${out}")
  endif()
endforeach()

set(BUILD_DIR ${static_build})
set(STATIC ON)
set(WORK_DIR ${base}/cmake-package)
include(${CMAKE_CURRENT_LIST_DIR}/package_test.cmake)
if(PKG_CONFIG)
  set(WORK_DIR ${base}/pkg-config)
  include(${CMAKE_CURRENT_LIST_DIR}/pkgconfig_test.cmake)
endif()
