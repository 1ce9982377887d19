// The one-time start of the socket library.
#define IPC_SITE_BASE 2000
#include <atomic>
#include <mutex>

#include "ipc/ipc.h"
#include "ipc/socket.h"

namespace {

// Once started, every later call sees the flag without the lock. A start that
// failed leaves it false, so that the next call tries again: the reason this is
// not a std::call_once.
std::atomic<bool> socketsStarted{false};
std::mutex startLock;
std::int32_t startupsToFail = 0;  // under startLock

}  // namespace

IpcStatus ipc_startup() {
  if (socketsStarted.load(std::memory_order_acquire)) return IPC_OK;
  {
    std::lock_guard<std::mutex> guard(startLock);
    if (socketsStarted.load(std::memory_order_relaxed)) return IPC_OK;
    bool failInjected = startupsToFail > 0;
    if (failInjected) --startupsToFail;
    if (!failInjected && ipc_socket_library_start()) {
      socketsStarted.store(true, std::memory_order_release);
      return IPC_OK;
    }
  }
  return IPC_FAIL(IPC_ERR_INIT);
}

bool ipc_sockets_started() {
  return socketsStarted.load(std::memory_order_acquire);
}

void ipc_test_fail_startups(std::int32_t count) {
  std::lock_guard<std::mutex> guard(startLock);
  startupsToFail = count > 0 ? count : 0;
}

void ipc_test_reset_startup() {
  std::lock_guard<std::mutex> guard(startLock);
  socketsStarted.store(false, std::memory_order_release);
}
