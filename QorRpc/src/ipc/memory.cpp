// The transport's one allocation seam.
#include "ipc/ipc_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Allocations happen on any thread; the counters are only ever set by tests.
std::atomic<std::int32_t> allocationsToMeet{0};
std::atomic<std::int32_t> allocationsToFail{0};
std::atomic<std::int32_t> streamBuffersToFail{0};

// Counts one off when any are left.
bool takeOne(std::atomic<std::int32_t>& counter) {
  std::int32_t left = counter.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, so the loop tests the fresh value and threads racing here
    // cannot take the counter below zero.
    if (counter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

void* ipc_memory_resize(void* block, std::size_t size) {
  // Requests to be met are used up before any is failed: with count 1 and after 2, two calls reach
  // realloc, the third gives null and the fourth reaches realloc again.
  if (!takeOne(allocationsToMeet) && takeOne(allocationsToFail)) return nullptr;
  return std::realloc(block, size);
}

void* ipc_memory_stream_buffer(void* block, std::size_t size) {
  if (takeOne(streamBuffersToFail)) return nullptr;
  return std::realloc(block, size);
}

void ipc_memory_free(void* block) {
  std::free(block);
}

char* ipc_memory_copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t size = std::strlen(text) + 1;
  // Resizing null allocates, and counts the copy against the test counters like other requests.
  char* copy = static_cast<char*>(ipc_memory_resize(nullptr, size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void ipc_test_fail_allocations(std::int32_t count, std::int32_t after) {
  allocationsToFail = count > 0 ? count : 0;
  // A count of 0 or less clears both counters, whatever `after` is.
  allocationsToMeet = after > 0 && count > 0 ? after : 0;
}

void ipc_test_fail_stream_buffers(std::int32_t count) {
  streamBuffersToFail = count > 0 ? count : 0;
}
