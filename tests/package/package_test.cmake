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

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${consumer_build})
run(${consumer_build}/consumer)

run(${CMAKE_COMMAND} -S ${C_CONSUMER_DIR} -B ${c_consumer_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${c_consumer_build})
run(${c_consumer_build}/c_consumer)
# The installed tools start from the prefix alone.
run(${prefix}/bin/qorrpc-call --help)
