// Counts the heap allocations of the benchmark's processes by standing in for
// the C library's allocation functions, which forward to glibc's own entry
// points. operator new comes through malloc, and the C library's own callers
// (strdup, ...) reach these too, so every allocation of every layer is counted.
#include <cstddef>
#include <cstdint>

#include "bench_support.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
// The suite is single-threaded in every process.
std::uint64_t allocations = 0;
}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  ++allocations;
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  ++allocations;
  return __libc_realloc(block, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  ++allocations;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++allocations;
  return __libc_memalign(alignment, size);
}

}  // extern "C"

std::uint64_t bench::allocationCount() {
  return allocations;
}
