// The loops that move exactly n bytes, blocking until they have moved, and the
// one judgement of what each of their transfers came to.
#define IPC_SITE_BASE 14000
#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

// Moves exactly n bytes with `step` (one send or one receive at a time).
template <typename Step>
IpcStatus moveExactly(char* at, std::int32_t n, Step step, IpcStatus otherFailure) {
  IpcExactLoop loop;
  while (n > 0) {
    const IpcTransferResult result = step(at, n);
    // Bytes moved is by far the usual outcome: judged here, without a call.
    if (result.kind == IpcTransfer::Moved) {
      loop.emptyInARow = 0;
    } else {
      const IpcStatus status = loop.judge(result.kind, otherFailure);
      if (status != IPC_OK) return status;
    }
    at += result.moved;
    n -= result.moved;
  }
  return IPC_OK;
}

}  // namespace

// Each way of failing has a reporting site of its own, so that the last-error
// text tells them apart.
IpcStatus IpcExactLoop::judge(IpcTransfer kind, IpcStatus otherFailure) {
  switch (kind) {
    case IpcTransfer::Moved:
      emptyInARow = 0;
      return IPC_OK;
    case IpcTransfer::Empty:
      if (++emptyInARow < IPC_STALL_TRANSFERS) return IPC_OK;
      return IPC_FAIL(IPC_ERR_CLOSED);
    case IpcTransfer::Interrupted:
      return IPC_OK;
    case IpcTransfer::Closed:
      return IPC_FAIL(IPC_ERR_CLOSED);
    case IpcTransfer::TimedOut:
      return IPC_FAIL(IPC_ERR_TIMEOUT);
    case IpcTransfer::Failed:
      break;
  }
  return IPC_FAIL(otherFailure);
}

IpcStatus ipc_socket_read_exact(IpcSocket socket, void* buffer, std::int32_t n,
                                std::int64_t deadline) {
  if (buffer == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  auto receive = [socket, deadline](char* at, std::int32_t left) {
    return ipc_receive_by(socket, at, left, deadline);
  };
  return moveExactly(static_cast<char*>(buffer), n, receive, IPC_ERR_READ);
}

IpcStatus ipc_socket_write_exact(IpcSocket socket, const void* buffer, std::int32_t n,
                                 std::int64_t deadline) {
  if (buffer == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  auto send = [socket, deadline](char* at, std::int32_t left) {
    return ipc_send_by(socket, at, left, deadline);
  };
  return moveExactly(const_cast<char*>(static_cast<const char*>(buffer)), n, send, IPC_ERR_WRITE);
}
