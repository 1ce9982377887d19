// Each thread's conversion buffer: where a typed write (straight to the socket)
// turns its elements to big-endian before the one raw write.
#define IPC_SITE_BASE 15000
#include <algorithm>

#include "ipc/ipc_internal.h"

namespace {

// The conversion buffer, one per thread, given back when the thread ends.
struct IpcScratch {
  char* bytes;
  std::size_t size;
};
IPC_THREAD_STATE IpcScratch ipc_scratch{nullptr, 0};

struct ScratchRelease {
  ~ScratchRelease() {
    ipc_memory_free(ipc_scratch.bytes);
    ipc_scratch = IpcScratch{nullptr, 0};
  }
};

constexpr std::size_t kScratchMinimum = 65536;

}  // namespace

char* ipc_conversion_buffer(std::size_t m) {
  if (ipc_scratch.size >= m) return ipc_scratch.bytes;
  ipc_memory_free(ipc_scratch.bytes);
  ipc_scratch.size = 0;
  ipc_scratch.bytes = static_cast<char*>(ipc_memory_resize(nullptr, std::max(m, kScratchMinimum)));
  if (ipc_scratch.bytes == nullptr) return nullptr;
  ipc_scratch.size = std::max(m, kScratchMinimum);
  thread_local ScratchRelease release;
  (void)release;
  return ipc_scratch.bytes;
}

std::int32_t ipc_scratch_size() {
  return static_cast<std::int32_t>(ipc_scratch.size);
}

void ipc_test_reset_scratch() {
  ipc_memory_free(ipc_scratch.bytes);
  ipc_scratch = IpcScratch{nullptr, 0};
}
