// Non-blocking channels: transfers that move what the socket allows at once, and
// one wait over a chosen set of channels for reading and writing.
#define IPC_SITE_BASE 9000
#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

IpcStatus ipc_now_status(const IpcNowResult& result, IpcStatus otherFailure) {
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

// Each call finds its channel in one look-up of the table: a check and a second
// look-up could meet a close and the handle's reuse for another channel between them.

IpcStatus ipc_set_nonblocking(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  const IpcSocket socket = channel.socket;
  if (socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (!ipc_socket_set_nonblocking(socket)) return IPC_FAIL(IPC_ERR_STATUS_UPDATE);
  // Its puts wait for the drain: a send from a put would meet a socket that takes nothing.
  channel.io->output.drained = true;
  // Closing must not wait on the peer either: with the usual linger, a peer that
  // stopped reading would hold the close, and the server, for ten seconds.
  ipc_socket_linger_off(socket);
  return IPC_OK;
}

IpcStatus ipc_receive_some(IpcHandle handle, void* buffer, std::int32_t n) {
  const IpcSocket socket = ipc_open_channel(handle).socket;
  if (socket == IPC_NO_DESCRIPTOR || buffer == nullptr || n < 1) return IPC_FAIL(IPC_ERR_ARGS);
  return ipc_now_status(ipc_socket_receive_now(socket, buffer, n), IPC_ERR_READ);
}

IpcStatus ipc_peer_gone(IpcHandle handle) {
  const IpcSocket socket = ipc_open_channel(handle).socket;
  if (socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcNowResult look = ipc_socket_peek_now(socket);
  return look.kind == IpcNowKind::Moved ? 0 : ipc_now_status(look, IPC_ERR_READ);
}

IpcStatus ipc_send_some(IpcHandle handle, const void* buffer, std::int32_t n) {
  const IpcSocket socket = ipc_open_channel(handle).socket;
  if (socket == IPC_NO_DESCRIPTOR || buffer == nullptr || n < 1) return IPC_FAIL(IPC_ERR_ARGS);
  return ipc_now_status(ipc_socket_send_now(socket, buffer, n), IPC_ERR_WRITE);
}

IpcStatus ipc_poll_channels(IpcReadiness* set, std::int32_t count, std::int32_t limitMs) {
  if (set == nullptr || count < 1 || count > IPC_SOCKET_POLL_MAX) return IPC_FAIL(IPC_ERR_ARGS);
  IpcPollEntry entries[IPC_SOCKET_POLL_MAX];
  for (std::int32_t i = 0; i < count; ++i) {
    const IpcSocket socket = ipc_open_channel(set[i].handle).socket;
    if (socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
    entries[i] = IpcPollEntry{socket, false, set[i].watchRead, set[i].watchWrite, false};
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
