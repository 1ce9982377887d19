/* The few C runtime functions the echo program uses, declared here: its
 * MSVC-ABI build has no C runtime headers, only an import library of
 * msvcrt.dll made from msvcrt.def. The same declarations serve other builds. */
#ifndef QORRPC_TESTS_MSVC_ABI_CRT_H
#define QORRPC_TESTS_MSVC_ABI_CRT_H

#include <stddef.h>

typedef struct crt_file crt_file;

int printf(const char* format, ...);
int fflush(crt_file* stream);
int strcmp(const char* left, const char* right);
int memcmp(const void* left, const void* right, size_t size);
long strtol(const char* text, char** end, int base);
void exit(int code);

#endif
