# Installs the build to a fresh prefix, then compiles, links and runs the
# consumer programs (C++ and C) with nothing but `pkg-config --cflags --libs
# qorrpc` there (its run path included: no LD_LIBRARY_PATH), and checks the
# version the package reports everywhere.
#
# Expects: BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_CONSUMER_DIR, CXX_COMPILER,
# C_COMPILER, PKG_CONFIG, VERSION, and optionally SANITIZE_FLAGS, READELF and
# STATIC (the build is of the static library: then the programs must need no
# QorRpc library at run time, and there is no SONAME to check).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

run(ignored ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE pc_files ${prefix}/*/qorrpc.pc)
if(NOT pc_files)
  message(FATAL_ERROR "qorrpc.pc was not installed under ${prefix}")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
if(NOT EXISTS ${lib_dir}/cmake/QorRpc/QorRpcConfig.cmake)
  message(FATAL_ERROR "qorrpc.pc is not beside the CMake package: ${pc_file}")
endif()

# Only the installed prefix is searched.
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
set(ENV{PKG_CONFIG_PATH} "")
run(pc_version ${PKG_CONFIG} --modversion qorrpc)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, the project is ${VERSION}")
endif()
run(cflags ${PKG_CONFIG} --cflags qorrpc)
run(libs ${PKG_CONFIG} --libs qorrpc)
run(libdir ${PKG_CONFIG} --variable=libdir qorrpc)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")

run(ignored ${CXX_COMPILER} -std=c++20 ${sanitize} ${cflags}
    ${CONSUMER_DIR}/consumer.cpp -o ${WORK_DIR}/consumer ${libs})
run(ignored ${WORK_DIR}/consumer)
run(ignored ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize} ${cflags}
    ${C_CONSUMER_DIR}/c_consumer.c -o ${WORK_DIR}/c_consumer ${libs})
run(ignored ${WORK_DIR}/c_consumer)
if(STATIC)
  if(READELF)
    foreach(program consumer c_consumer)
      run(dynamic ${READELF} -d ${WORK_DIR}/${program})
      if(dynamic MATCHES "NEEDED[^\n]*libqorrpc")
        message(FATAL_ERROR "${program} needs a QorRpc shared library:\n${dynamic}")
      endif()
    endforeach()
  endif()
  if(NOT cflags MATCHES "-DQORRPC_STATIC" OR NOT cflags MATCHES "-DKERNEL_STATIC")
    message(FATAL_ERROR "pkg-config's flags for the static library lack its defines: ${cflags}")
  endif()
endif()

# The version macro of the installed header agrees with the package.
file(WRITE ${WORK_DIR}/version.cpp
  "#include <cstdio>\n#include <qorrpc/version.h>\n"
  "static_assert(QORRPC_VERSION == QORRPC_VERSION_MAJOR * 10000 + QORRPC_VERSION_MINOR * 100 +"
  " QORRPC_VERSION_PATCH);\n"
  "int main() { std::puts(QORRPC_VERSION_STRING); }\n")
run(ignored ${CXX_COMPILER} -std=c++20 ${cflags} ${WORK_DIR}/version.cpp -o ${WORK_DIR}/version)
run(header_version ${WORK_DIR}/version)
if(NOT header_version STREQUAL VERSION)
  message(FATAL_ERROR "<qorrpc/version.h> says ${header_version}, the project is ${VERSION}")
endif()

# The shared library's name for the loader carries the major version.
if(STATIC)
  return()
endif()
string(REGEX MATCH "^[0-9]+" major ${VERSION})
if(NOT EXISTS ${libdir}/libqorrpc.so.${major} OR NOT EXISTS ${libdir}/libqorrpc.so.${VERSION})
  message(FATAL_ERROR "libqorrpc.so.${major} / libqorrpc.so.${VERSION} not installed in ${libdir}")
endif()
if(READELF)
  run(dynamic ${READELF} -d ${libdir}/libqorrpc.so.${VERSION})
  if(NOT dynamic MATCHES "SONAME[^\n]*\\[libqorrpc\\.so\\.${major}\\]")
    message(FATAL_ERROR "libqorrpc's SONAME is not libqorrpc.so.${major}:\n${dynamic}")
  endif()
endif()
