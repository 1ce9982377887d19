/* The one export macro of the library: marks the classes a host program uses.
 * Everything else stays hidden in the shared library.
 * QORRPC_STATIC leaves it empty: the static library's own layers and whoever
 * links it (its CMake target and pkg-config flags give the define) neither
 * export nor import; so do the test suites on Windows, which link the layers'
 * static libraries in place of the DLL. */
#pragma once

#if defined(_WIN32)
#if defined(QORRPC_BUILDING)
#define QORRPC_API __declspec(dllexport)
#elif defined(QORRPC_STATIC)
#define QORRPC_API
#else
#define QORRPC_API __declspec(dllimport)
#endif
#elif defined(QORRPC_STATIC)
#define QORRPC_API
#else
#define QORRPC_API __attribute__((visibility("default")))
#endif
