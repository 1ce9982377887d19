# The static library in the Windows build: builds this project once more with
# the same toolchain and BUILD_SHARED_LIBS=OFF (the library and the tools),
# installs it, builds the C echo of every kind against the installed package
# (echo_consumer/), and checks that the program needs no DLL of QorRpc nor of
# the compiler's runtime, then runs it under Wine as both server and caller.
#
# Expects: SOURCE_DIR, WORK_DIR, GENERATOR, TOOLCHAIN, OBJDUMP, EMULATOR,
# ECHO_PAIR, ECHO_SOURCE, CONSUMER_DIR, WINE_PREFIX (the Windows build's, used
# unless WINEPREFIX names one: the consumer's build folder would make its own).
if(NOT DEFINED ENV{WINEPREFIX})
  set(ENV{WINEPREFIX} ${WINE_PREFIX})
endif()
set(static_build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(cross -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
run("the static build's configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${static_build} ${cross}
    -DBUILD_SHARED_LIBS=OFF -DQORRPC_BUILD_TESTS=OFF -DQORRPC_BUILD_EXAMPLES=OFF)
run("the static build" ${CMAKE_COMMAND} --build ${static_build} -j 2)
run("the install" ${CMAKE_COMMAND} --install ${static_build} --prefix ${prefix})
file(GLOB_RECURSE dlls ${prefix}/*.dll)
foreach(archive libqorrpc.a libqorrpc_kernel.a)
  if(NOT EXISTS ${prefix}/lib/${archive} OR dlls)
    message(FATAL_ERROR "the static build installed no lib/${archive}, or DLLs: ${dlls}")
  endif()
endforeach()

# The cross toolchain looks for packages under its own root only: the package
# is named by its folder.
run("the consumer's configure" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} ${cross}
    -DQorRpc_DIR=${prefix}/lib/cmake/QorRpc -DECHO_SOURCE=${ECHO_SOURCE})
run("the consumer's build" ${CMAKE_COMMAND} --build ${consumer_build})
set(echo ${consumer_build}/c_abi_echo.exe)

# Windows' own DLLs only.
foreach(program ${echo} ${prefix}/bin/qorrpc-host.exe)
  run("objdump" ${OBJDUMP} -p ${program})
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${output}")
  if(imports MATCHES "Tevo|libstdc|libgcc|libwinpthread")
    message(FATAL_ERROR "${program} needs a DLL beyond Windows' own: ${imports}")
  endif()
endforeach()

run("the echo of every kind" ${ECHO_PAIR} ${EMULATOR} ${echo} serve -- ${EMULATOR} ${echo} call)
message(STATUS "${output}")
run("the installed qorrpc-call.exe" ${EMULATOR} ${prefix}/bin/qorrpc-call.exe --help)
