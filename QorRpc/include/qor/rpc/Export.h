/* The one export macro of the library: marks the classes a host program uses.
 * Everything else stays hidden in the shared library. */
#pragma once

#if defined(_WIN32)
#if defined(QORRPC_BUILDING)
#define QORRPC_API __declspec(dllexport)
#elif defined(QORRPC_STATIC)
/* Linked with the layers' static libraries (the test suites), not with the DLL. */
#define QORRPC_API
#else
#define QORRPC_API __declspec(dllimport)
#endif
#else
#define QORRPC_API __attribute__((visibility("default")))
#endif
