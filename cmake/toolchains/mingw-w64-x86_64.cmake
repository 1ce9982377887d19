# Cross build for 64-bit Windows with the MinGW-w64 compiler (posix threads).
# Binaries are linked -static, so they need no compiler runtime DLLs next to them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QORRPC_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QORRPC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QORRPC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QORRPC_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QORRPC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Tests and tools run through Wine (a wrapper that keeps its prefix in the build
# folder); CTest and gtest_discover_tests go through it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh)
