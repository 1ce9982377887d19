// Non-blocking channels: transfers that move what the socket allows at once, and
// one wait over a chosen set of channels for reading and writing.
#define IPC_SITE_BASE 9000
#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

IpcStatus someOutcome(const IpcNowResult& result, IpcStatus otherFailure) {
  switch (result.kind) {
    case IpcNowKind::Moved:
      return result.moved;
    case IpcNowKind::Nothing:
      return 0;
    case IpcNowKind::ShutDown:
      return IPC_FAIL(IPC_ERR_PEER_CLOSED);
    case IpcNowKind::Reset:
      return IPC_FAIL(IPC_ERR_CLOSED);
    case IpcNowKind::Failed:
      break;
  }
  return IPC_FAIL(otherFailure);
}

}  // namespace

IpcStatus ipc_set_nonblocking(IpcHandle handle) {
  if (!ipc_is_open(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcSocket socket = ipc_descriptor(handle);
  if (!ipc_socket_set_nonblocking(socket)) return IPC_FAIL(IPC_ERR_STATUS_UPDATE);
  // Closing must not wait on the peer either: with the usual linger, a peer that
  // stopped reading would hold the close, and the server, for ten seconds.
  ipc_socket_linger_off(socket);
  return IPC_OK;
}

IpcStatus ipc_receive_some(IpcHandle handle, void* buffer, std::int32_t n) {
  if (!ipc_is_open(handle) || buffer == nullptr || n < 1) return IPC_FAIL(IPC_ERR_ARGS);
  return someOutcome(ipc_socket_receive_now(ipc_descriptor(handle), buffer, n), IPC_ERR_READ);
}

IpcStatus ipc_send_some(IpcHandle handle, const void* buffer, std::int32_t n) {
  if (!ipc_is_open(handle) || buffer == nullptr || n < 1) return IPC_FAIL(IPC_ERR_ARGS);
  return someOutcome(ipc_socket_send_now(ipc_descriptor(handle), buffer, n), IPC_ERR_WRITE);
}

IpcStatus ipc_poll_channels(IpcReadiness* set, std::int32_t count, std::int32_t limitMs) {
  if (set == nullptr || count < 1 || count > IPC_SOCKET_POLL_MAX) return IPC_FAIL(IPC_ERR_ARGS);
  IpcPollEntry entries[IPC_SOCKET_POLL_MAX];
  for (std::int32_t i = 0; i < count; ++i) {
    if (!ipc_is_open(set[i].handle)) return IPC_FAIL(IPC_ERR_ARGS);
    entries[i] = IpcPollEntry{ipc_descriptor(set[i].handle), false, set[i].watchRead,
                              set[i].watchWrite, false};
    set[i].readable = set[i].writable = false;
  }
  switch (ipc_socket_poll(entries, count, limitMs)) {
    case IpcPollResult::Ready:
      break;
    case IpcPollResult::TimedOut:
    case IpcPollResult::Interrupted:
      return 0;
    case IpcPollResult::Failed:
      return IPC_FAIL(IPC_ERR_CONNECT);
  }
  IpcStatus ready = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    set[i].readable = entries[i].readable;
    set[i].writable = entries[i].writable;
    if (set[i].readable || set[i].writable) ++ready;
  }
  return ready;
}
