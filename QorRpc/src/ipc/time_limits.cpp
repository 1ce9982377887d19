// Limits of a channel's transfers: a deadline that every send and receive on the
// channel must meet, for callers that must not wait on a peer for ever, and the
// bytes its reads may still receive, for callers that must not hold whatever a
// peer sends.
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
// transfers then go straight to the socket. Once the deadline has passed no
// transfer is tried at all: a peer that always has the next bytes ready would
// otherwise be read on for as long as it sends.
IPC_OUT_OF_LINE IpcTransferResult receiveWithin(IpcSocket socket, void* buffer, std::int32_t n,
                                                std::int64_t deadline) {
  if (deadline == IPC_NO_DEADLINE) return ipc_socket_receive(socket, buffer, n);
  const std::int32_t left = millisecondsLeft(deadline);
  if (left == 0) return {IpcTransfer::TimedOut, 0};
  return ipc_socket_receive_within(socket, buffer, n, left);
}

IPC_OUT_OF_LINE IpcTransferResult sendWithin(IpcSocket socket, const void* buffer, std::int32_t n,
                                             std::int64_t deadline) {
  if (deadline == IPC_NO_DEADLINE) return ipc_socket_send(socket, buffer, n);
  const std::int32_t left = millisecondsLeft(deadline);
  if (left == 0) return {IpcTransfer::TimedOut, 0};
  return ipc_socket_send_within(socket, buffer, n, left);
}

// The deadline that stands for the channel's limits, after either changed.
std::int64_t guardOf(std::int64_t timeDeadline, const IpcChannelIo* io) {
  if (timeDeadline != 0) return timeDeadline;
  return io->readRoom >= 0 ? IPC_NO_DEADLINE : 0;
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
  channel.io->deadline = guardOf(milliseconds > 0 ? ipc_clock_ms() + milliseconds : 0, channel.io);
  return IPC_OK;
}

IpcStatus ipc_check_time_limit(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.io == nullptr) return IPC_OK;
  const std::int64_t deadline = channel.io->deadline;
  if (deadline == 0 || deadline == IPC_NO_DEADLINE || millisecondsLeft(deadline) > 0) {
    return IPC_OK;
  }
  return IPC_FAIL(IPC_ERR_TIMEOUT);
}

IpcStatus ipc_set_read_limit(IpcHandle handle, std::int64_t bytes) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  IpcChannelIo* io = channel.io;
  io->readRoom = bytes > 0 ? bytes : -1;
  io->deadline = guardOf(io->deadline == IPC_NO_DEADLINE ? 0 : io->deadline, io);
  return IPC_OK;
}

bool ipc_take_read_room(IpcChannelIo* io, std::int64_t n) {
  if (io->readRoom < 0) return true;
  if (n > io->readRoom) return false;
  io->readRoom -= n;
  return true;
}

std::int64_t ipc_read_limit_left(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.io == nullptr || channel.io->readRoom < 0) return -1;
  return channel.io->readRoom + (channel.io->end - channel.io->start);
}

IpcStatus ipc_expect_bytes(IpcHandle handle, std::int64_t bytes) {
  const std::int64_t left = ipc_read_limit_left(handle);
  if (left >= 0 && bytes > left) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus ipc_claim_read_limit(IpcHandle handle, std::int64_t bytes) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.io == nullptr || bytes <= 0) return IPC_OK;
  if (!ipc_take_read_room(channel.io, bytes)) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}
