// The one-time start of the socket library.
#define IPC_SITE_BASE 2000
#include "ipc/ipc.h"
#include "ipc/socket.h"

namespace {

bool socketsStarted = false;
std::int32_t startupsToFail = 0;

}  // namespace

IpcStatus ipc_startup() {
  if (socketsStarted) return IPC_OK;
  bool failInjected = startupsToFail > 0;
  if (failInjected) --startupsToFail;
  if (failInjected || !ipc_socket_library_start()) return IPC_FAIL(IPC_ERR_INIT);
  socketsStarted = true;
  return IPC_OK;
}

bool ipc_sockets_started() {
  return socketsStarted;
}

void ipc_test_fail_startups(std::int32_t count) {
  startupsToFail = count > 0 ? count : 0;
}
