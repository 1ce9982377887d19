# Installs the build to a fresh prefix, then configures, builds and runs the
# consumer projects against find_package(QorRpc CONFIG REQUIRED) there: the C++
# one and the C one.
#
# Expects: BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_CONSUMER_DIR, CXX_COMPILER,
# C_COMPILER, GENERATOR, and optionally SANITIZE_FLAGS, READELF and STATIC (the
# build is of the static library: static_package_test.cmake).
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
set(c_consumer_build ${WORK_DIR}/c-consumer-build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed
    bin/qorrpc-host bin/qorrpc-call
    include/qorrpc/wrap.h include/qorrpc/qorrpc.h include/qor/rpc/Server.h include/kernel/Database.h
    lib/cmake/QorRpc/QorRpcConfig.cmake lib/cmake/QorRpc/QorRpcConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The static build installs archives, and no shared library of its own.
file(GLOB_RECURSE shared_libraries ${prefix}/*.so ${prefix}/*.so.*)
file(GLOB_RECURSE archives ${prefix}/*.a)
if(STATIC AND (shared_libraries OR NOT archives MATCHES "libqorrpc\\.a" OR NOT archives MATCHES "libqorrpc_kernel\\.a"))
  message(FATAL_ERROR "the static build installed ${shared_libraries} ${archives}")
elseif(NOT STATIC AND (archives OR NOT shared_libraries))
  message(FATAL_ERROR "the shared build installed ${shared_libraries} ${archives}")
endif()

# A program of the static library's needs no QorRpc library when it runs.
function(check_linked_into program)
  if(NOT STATIC OR NOT READELF)
    return()
  endif()
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR dynamic MATCHES "NEEDED[^\n]*libqorrpc")
    message(FATAL_ERROR "${program} needs a QorRpc shared library:\n${dynamic}")
  endif()
endfunction()

# Configures, builds and runs one consumer project written in `language`.
function(build_and_run source build program language compiler)
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_${language}_COMPILER=${compiler}
      "-DCMAKE_${language}_FLAGS=${SANITIZE_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
  run(${CMAKE_COMMAND} --build ${build})
  check_linked_into(${build}/${program})
  run(${build}/${program})
endfunction()
build_and_run(${CONSUMER_DIR} ${consumer_build} consumer CXX ${CXX_COMPILER})
build_and_run(${C_CONSUMER_DIR} ${c_consumer_build} c_consumer C ${C_COMPILER})
# The installed tools start from the prefix alone.
check_linked_into(${prefix}/bin/qorrpc-host)
run(${prefix}/bin/qorrpc-call --help)
