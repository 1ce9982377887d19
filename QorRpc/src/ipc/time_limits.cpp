// Time limits of a channel's transfers: a deadline that every send and receive
// on the channel must meet, for callers that must not wait on a peer for ever.
#define IPC_SITE_BASE 13000
#include <chrono>
#include <climits>

#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

std::int32_t millisecondsLeft(std::int64_t deadline) {
  const std::int64_t left = deadline - ipc_clock_ms();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(left);
}

// The transfers under a limit, out of line: most channels have none, and their
// transfers then go straight to the socket.
IPC_OUT_OF_LINE IpcTransferResult receiveWithin(IpcSocket socket, void* buffer, std::int32_t n,
                                                std::int64_t deadline) {
  return ipc_socket_receive_within(socket, buffer, n, millisecondsLeft(deadline));
}

IPC_OUT_OF_LINE IpcTransferResult sendWithin(IpcSocket socket, const void* buffer, std::int32_t n,
                                             std::int64_t deadline) {
  return ipc_socket_send_within(socket, buffer, n, millisecondsLeft(deadline));
}

}  // namespace

std::int64_t ipc_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

IpcTransferResult ipc_receive_by(IpcSocket socket, void* buffer, std::int32_t n,
                                 std::int64_t deadline) {
  if (deadline == 0) return ipc_socket_receive(socket, buffer, n);
  return receiveWithin(socket, buffer, n, deadline);
}

IpcTransferResult ipc_send_by(IpcSocket socket, const void* buffer, std::int32_t n,
                              std::int64_t deadline) {
  if (deadline == 0) return ipc_socket_send(socket, buffer, n);
  return sendWithin(socket, buffer, n, deadline);
}

IpcStatus ipc_set_time_limit(IpcHandle handle, std::int32_t milliseconds) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  channel.io->deadline = milliseconds > 0 ? ipc_clock_ms() + milliseconds : 0;
  return IPC_OK;
}
