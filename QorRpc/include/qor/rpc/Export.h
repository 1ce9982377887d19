// The one export macro of the library: marks the classes a host program uses.
// Everything else stays hidden in the shared library.
#pragma once

#if defined(_WIN32)
#if defined(QORRPC_BUILDING)
#define QORRPC_API __declspec(dllexport)
#else
#define QORRPC_API __declspec(dllimport)
#endif
#else
#define QORRPC_API __attribute__((visibility("default")))
#endif
