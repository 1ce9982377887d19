# Installs the build to a fresh prefix, then configures, builds and runs the
# consumer projects against find_package(QorRpc CONFIG REQUIRED) there: the C++
# one and the C one.
#
# Expects: BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_CONSUMER_DIR, CXX_COMPILER,
# C_COMPILER, GENERATOR, and optionally SANITIZE_FLAGS.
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

# Configures, builds and runs one consumer project written in `language`.
function(build_and_run source build program language compiler)
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_${language}_COMPILER=${compiler}
      "-DCMAKE_${language}_FLAGS=${SANITIZE_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/${program})
endfunction()
build_and_run(${CONSUMER_DIR} ${consumer_build} consumer CXX ${CXX_COMPILER})
build_and_run(${C_CONSUMER_DIR} ${c_consumer_build} c_consumer C ${C_COMPILER})
# The installed tools start from the prefix alone.
run(${prefix}/bin/qorrpc-call --help)
