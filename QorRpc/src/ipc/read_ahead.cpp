// Each connection's read-ahead: what one receive brought beyond what its reader
// asked for, kept as the next bytes of the channel's stream. A message of a few
// typed values then costs one receive instead of two per value.
#define IPC_SITE_BASE 7000
#include <algorithm>
#include <cstring>

#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

constexpr std::int32_t kRoom = 64 * 1024;
// Reads at least this long go straight into the caller's room: a copy through
// the read-ahead would cost more than the receives it saves.
constexpr std::int32_t kDirectRead = 16 * 1024;

// The read-ahead's room of an open channel, had on its first read; null when
// none can be had.
char* roomOf(IpcChannelIo* io) {
  if (io->readAhead == nullptr) {
    io->readAhead = static_cast<char*>(ipc_memory_stream_buffer(nullptr, kRoom));
    io->start = io->end = 0;
  }
  return io->readAhead;
}

void hold(IpcChannelIo* io, std::int32_t start, std::int32_t end) {
  io->start = start;
  io->end = end;
  io->held.store(end - start, std::memory_order_relaxed);
}

std::int32_t takeHeld(IpcChannelIo* io, char* out, std::int32_t n) {
  const std::int32_t taken = std::min(n, io->end - io->start);
  if (taken <= 0) return 0;
  std::memcpy(out, io->readAhead + io->start, static_cast<std::size_t>(taken));
  if (io->start + taken == io->end) {
    hold(io, 0, 0);
  } else {
    hold(io, io->start + taken, io->end);
  }
  return taken;
}

// One receive of the stream loop; the failure statuses of ipc_read_raw.
struct Step {
  IpcStatus status;  // 0 while the loop goes on
  std::int32_t moved;
};

Step receiveStep(const IpcOpenChannel& channel, char* at, std::int32_t n, IpcExactLoop& loop) {
  const IpcTransferResult result = ipc_receive_by(channel.socket, at, n, channel.io->deadline);
  const IpcStatus status = loop.judge(result.kind, IPC_ERR_READ);
  return {status, status == IPC_OK ? result.moved : 0};
}

// Refills the (empty) read-ahead until n bytes have been handed out.
IpcStatus readThroughRoom(const IpcOpenChannel& channel, char* out, std::int32_t n) {
  IpcChannelIo* io = channel.io;
  IpcExactLoop loop;
  while (n > 0) {
    const Step step = receiveStep(channel, io->readAhead, kRoom, loop);
    if (step.status != IPC_OK) return step.status;
    hold(io, 0, step.moved);
    const std::int32_t taken = takeHeld(io, out, n);
    out += taken;
    n -= taken;
  }
  return IPC_OK;
}

}  // namespace

IpcStatus ipc_stream_read(const IpcOpenChannel& channel, void* buffer, std::int32_t n) {
  if (channel.socket == IPC_NO_DESCRIPTOR || buffer == nullptr || n < 0) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  auto* out = static_cast<char*>(buffer);
  const std::int32_t held = takeHeld(channel.io, out, n);
  if (held == n) return IPC_OK;
  if (n - held >= kDirectRead || roomOf(channel.io) == nullptr) {
    return ipc_socket_read_exact(channel.socket, out + held, n - held, channel.io->deadline);
  }
  return readThroughRoom(channel, out + held, n - held);
}

IpcStatus ipc_stream_read_elements(const IpcOpenChannel& channel, void* room, std::int32_t n,
                                   std::int32_t width) {
  if (channel.socket == IPC_NO_DESCRIPTOR || room == nullptr || n < 0) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  const std::int32_t bytes = n * width;
  auto* out = static_cast<char*>(room);
  if (bytes < kDirectRead) {
    const IpcStatus status = ipc_stream_read(channel, out, bytes);
    if (status == IPC_OK) ipc_to_host_order(out, n, width);
    return status;
  }
  std::int32_t arrived = takeHeld(channel.io, out, bytes);
  std::int32_t converted = 0;
  IpcExactLoop loop;
  while (arrived < bytes) {
    const Step step =
        receiveStep(channel, out + arrived, std::min(bytes - arrived, IPC_CONVERSION_PIECE), loop);
    if (step.status != IPC_OK) return step.status;
    arrived += step.moved;
    const std::int32_t whole = arrived - arrived % width;
    ipc_to_host_order(out + converted, (whole - converted) / width, width);
    converted = whole;
  }
  ipc_to_host_order(out + converted, (bytes - converted) / width, width);
  return IPC_OK;
}

const unsigned char* ipc_stream_held(const IpcOpenChannel& channel, std::int32_t n) {
  IpcChannelIo* io = channel.io;
  if (io == nullptr || io->end - io->start < n) return nullptr;
  return reinterpret_cast<const unsigned char*>(io->readAhead + io->start);
}

void ipc_stream_skip(const IpcOpenChannel& channel, std::int32_t n) {
  IpcChannelIo* io = channel.io;
  if (io->start + n == io->end) {
    hold(io, 0, 0);
  } else {
    hold(io, io->start + n, io->end);
  }
}

std::int32_t ipc_stream_buffered(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  return channel.io == nullptr ? 0 : channel.io->held.load(std::memory_order_relaxed);
}

IpcFill ipc_stream_fill(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.io == nullptr) return IpcFill::Failed;
  if (channel.io->end > channel.io->start) return IpcFill::Held;
  char* room = roomOf(channel.io);
  if (room == nullptr) return IpcFill::NoRoom;
  const std::int32_t taken = ipc_socket_take(channel.socket, room, kRoom);
  if (taken < 0) return IpcFill::Failed;
  if (taken == 0) return IpcFill::ShutDown;
  hold(channel.io, 0, taken);
  return IpcFill::Held;
}
