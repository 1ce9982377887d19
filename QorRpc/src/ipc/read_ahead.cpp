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
// The piece a long read of elements receives and turns to host order at a time,
// so that the conversion finds the bytes still in the cache.
constexpr std::int32_t kConvertPiece = 256 * 1024;
constexpr int kMostEmptyTransfers = 10;

struct ReadAhead {
  char* bytes;
  std::int32_t start;  // first byte not yet read
  std::int32_t end;    // one past the last byte held
};

// Entry h - 1 belongs to handle h; grows with the channel table.
ReadAhead* buffers = nullptr;
std::int32_t buffersCount = 0;

ReadAhead* entryOf(IpcHandle handle) {
  if (handle < 1 || handle > buffersCount) return nullptr;
  return &buffers[handle - 1];
}

// The channel's read-ahead with its room, or null when none can be had.
ReadAhead* roomOf(IpcHandle handle) {
  if (handle < 1 || !ipc_is_open(handle)) return nullptr;
  if (handle > buffersCount) {
    const std::int32_t count = std::max(handle, ipc_channel_capacity());
    auto* grown = static_cast<ReadAhead*>(
        ipc_memory_stream_buffer(buffers, sizeof(ReadAhead) * static_cast<std::size_t>(count)));
    if (grown == nullptr) return nullptr;
    for (std::int32_t i = buffersCount; i < count; ++i) grown[i] = ReadAhead{nullptr, 0, 0};
    buffers = grown;
    buffersCount = count;
  }
  ReadAhead& entry = buffers[handle - 1];
  if (entry.bytes == nullptr) {
    entry.bytes = static_cast<char*>(ipc_memory_stream_buffer(nullptr, kRoom));
    if (entry.bytes == nullptr) return nullptr;
    entry.start = entry.end = 0;
  }
  return &entry;
}

std::int32_t takeHeld(ReadAhead* entry, char* out, std::int32_t n) {
  if (entry == nullptr) return 0;
  const std::int32_t taken = std::min(n, entry->end - entry->start);
  if (taken <= 0) return 0;
  std::memcpy(out, entry->bytes + entry->start, static_cast<std::size_t>(taken));
  entry->start += taken;
  if (entry->start == entry->end) entry->start = entry->end = 0;
  return taken;
}

// One receive of the stream loop; the failure statuses of ipc_read_raw.
struct Step {
  IpcStatus status;  // 0 while the loop goes on
  std::int32_t moved;
};

Step receiveStep(IpcSocket socket, char* at, std::int32_t n, int& emptyInARow) {
  const IpcTransferResult result = ipc_socket_receive(socket, at, n);
  switch (result.kind) {
    case IpcTransfer::Moved:
      emptyInARow = 0;
      return {IPC_OK, result.moved};
    case IpcTransfer::Empty:
      if (++emptyInARow > kMostEmptyTransfers) return {IPC_FAIL(IPC_ERR_CLOSED), 0};
      return {IPC_OK, 0};
    case IpcTransfer::Closed:
      return {IPC_FAIL(IPC_ERR_CLOSED), 0};
    case IpcTransfer::TimedOut:
      return {IPC_FAIL(IPC_ERR_TIMEOUT), 0};
    case IpcTransfer::Failed:
      break;
  }
  return {IPC_FAIL(IPC_ERR_READ), 0};
}

// Refills the (empty) read-ahead until n bytes have been handed out.
IpcStatus readThroughRoom(IpcSocket socket, ReadAhead* entry, char* out, std::int32_t n) {
  int emptyInARow = 0;
  while (n > 0) {
    const Step step = receiveStep(socket, entry->bytes, kRoom, emptyInARow);
    if (step.status != IPC_OK) return step.status;
    entry->start = 0;
    entry->end = step.moved;
    const std::int32_t taken = takeHeld(entry, out, n);
    out += taken;
    n -= taken;
  }
  return IPC_OK;
}

}  // namespace

IpcStatus ipc_stream_read(IpcHandle handle, void* buffer, std::int32_t n) {
  const IpcSocket socket = ipc_descriptor(handle);
  if (socket == IPC_NO_DESCRIPTOR || buffer == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  auto* out = static_cast<char*>(buffer);
  const std::int32_t held = takeHeld(entryOf(handle), out, n);
  if (held == n) return IPC_OK;
  ReadAhead* entry = n - held >= kDirectRead ? nullptr : roomOf(handle);
  if (entry == nullptr) return ipc_socket_read_exact(socket, out + held, n - held);
  return readThroughRoom(socket, entry, out + held, n - held);
}

IpcStatus ipc_stream_read_elements(IpcHandle handle, void* room, std::int32_t n,
                                   std::int32_t width) {
  const IpcSocket socket = ipc_descriptor(handle);
  if (socket == IPC_NO_DESCRIPTOR || room == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  const std::int32_t bytes = n * width;
  auto* out = static_cast<char*>(room);
  if (bytes < kDirectRead) {
    const IpcStatus status = ipc_stream_read(handle, out, bytes);
    if (status == IPC_OK) ipc_to_host_order(out, n, width);
    return status;
  }
  std::int32_t arrived = takeHeld(entryOf(handle), out, bytes);
  std::int32_t converted = 0;
  int emptyInARow = 0;
  while (arrived < bytes) {
    const Step step =
        receiveStep(socket, out + arrived, std::min(bytes - arrived, kConvertPiece), emptyInARow);
    if (step.status != IPC_OK) return step.status;
    arrived += step.moved;
    const std::int32_t whole = arrived - arrived % width;
    ipc_to_host_order(out + converted, (whole - converted) / width, width);
    converted = whole;
  }
  ipc_to_host_order(out + converted, (bytes - converted) / width, width);
  return IPC_OK;
}

std::int32_t ipc_stream_buffered(IpcHandle handle) {
  const ReadAhead* entry = entryOf(handle);
  return entry == nullptr ? 0 : entry->end - entry->start;
}

int ipc_stream_fill(IpcHandle handle) {
  if (ipc_stream_buffered(handle) > 0) return 1;
  ReadAhead* entry = roomOf(handle);
  if (entry == nullptr) return -2;
  const std::int32_t taken = ipc_socket_take(ipc_descriptor(handle), entry->bytes, kRoom);
  if (taken <= 0) return taken < 0 ? -1 : 0;
  entry->start = 0;
  entry->end = taken;
  return 1;
}

void ipc_stream_drop(IpcHandle handle) {
  ReadAhead* entry = entryOf(handle);
  if (entry == nullptr) return;
  ipc_memory_free(entry->bytes);
  *entry = ReadAhead{nullptr, 0, 0};
}
