// The export macro of the kernel library: marks what other libraries and the host
// program reach. The kernel is a shared library of its own so that every library
// of a process works on the one database.
// KERNEL_STATIC (given by the static library's CMake target and pkg-config
// flags) leaves the macro empty: the static kernel is linked into the program.
#pragma once

#if defined(KERNEL_STATIC)
#define KERNEL_API
#elif defined(_WIN32)
#if defined(KERNEL_BUILDING)
#define KERNEL_API __declspec(dllexport)
#else
#define KERNEL_API __declspec(dllimport)
#endif
#else
#define KERNEL_API __attribute__((visibility("default")))
#endif
