// A channel's output: typed values put into it, then flushed (a client, which
// waits until everything has gone) or drained (a server, which sends what the
// socket takes and comes back later). Short runs are copied, turned to
// big-endian as they are copied; long runs stay in the writer's memory and are
// turned piece by piece just before each piece goes out.
#define IPC_SITE_BASE 10000
#include <algorithm>
#include <climits>
#include <cstring>

#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

// Runs shorter than this are copied. A whole request or answer of small values
// then leaves in one send, as does an array up to the size of a conversion piece.
constexpr std::int64_t kKeepByPointer = IPC_CONVERSION_PIECE;
// What one drain may move, so that one fast reader cannot hold the others' turn.
constexpr std::int64_t kMostPerDrain = std::int64_t{512} << 10;
// Copy room beyond this is given back once the output is empty.
constexpr std::size_t kKeptCopyRoom = 256 * 1024;

bool addRun(IpcOutput& out, const IpcOutputRun& run) {
  if (out.runCount == out.runRoom) {
    const std::int32_t room = std::max(8, out.runRoom * 2);
    auto* grown = static_cast<IpcOutputRun*>(
        ipc_memory_resize(out.runs, sizeof(IpcOutputRun) * static_cast<std::size_t>(room)));
    if (grown == nullptr) return false;
    out.runs = grown;
    out.runRoom = room;
  }
  out.runs[out.runCount++] = run;
  return true;
}

// Room for n more bytes at the end of the copy: where they go, or null.
char* copyRoomFor(IpcOutput& out, std::size_t n) {
  if (out.copyRoom - out.copyUsed < n) {
    const std::size_t room = std::max({std::size_t{1024}, out.copyRoom * 2, out.copyUsed + n});
    auto* grown = static_cast<char*>(ipc_memory_resize(out.copy, room));
    if (grown == nullptr) return nullptr;
    out.copy = grown;
    out.copyRoom = room;
  }
  return out.copy + out.copyUsed;
}

// The n bytes just written at the end of the copy join its last run, or start one.
bool commitCopied(IpcOutput& out, std::size_t n) {
  const std::size_t offset = out.copyUsed;
  out.copyUsed += n;
  if (out.runCount > 0) {
    IpcOutputRun& last = out.runs[out.runCount - 1];
    if (last.data == nullptr && last.offset + static_cast<std::size_t>(last.bytes) == offset) {
      last.bytes += static_cast<std::int64_t>(n);
      return true;
    }
  }
  if (addRun(out, IpcOutputRun{nullptr, offset, static_cast<std::int64_t>(n), 1})) return true;
  out.copyUsed = offset;
  return false;
}

IpcStatus copyIn(IpcOutput& out, const void* values, std::int32_t n, std::int32_t width) {
  const auto bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
  if (bytes == 0) return IPC_OK;
  char* at = copyRoomFor(out, bytes);
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  if (width == 1) {
    std::memcpy(at, values, bytes);
  } else {
    ipc_to_big_endian(values, at, n, width);
  }
  if (!commitCopied(out, bytes)) return IPC_FAIL(IPC_ERR_MEMORY);
  return IPC_OK;
}

IpcStatus putRun(IpcOutput& out, const void* values, std::int32_t n, std::int32_t width,
                 IpcKeep keep) {
  const std::int64_t bytes = std::int64_t{n} * width;
  if (keep == IPC_MAY_KEEP && bytes >= kKeepByPointer) {
    if (!addRun(out, IpcOutputRun{static_cast<const char*>(values), 0, bytes, width})) {
      return IPC_FAIL(IPC_ERR_MEMORY);
    }
    return IPC_OK;
  }
  return copyIn(out, values, n, width);
}

// The type byte and the big-endian count of a value.
IpcStatus putHead(IpcOutput& out, WireType type, std::int32_t n) {
  const auto count = static_cast<std::uint32_t>(n);
  const unsigned char head[IPC_VALUE_HEAD_BYTES] = {
      static_cast<unsigned char>(type), static_cast<unsigned char>(count >> 24),
      static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 8),
      static_cast<unsigned char>(count)};
  return copyIn(out, head, sizeof head, 1);
}

// A text's head and bytes as one copy: most texts are a few bytes.
IpcStatus putText(IpcOutput& out, const char* text, IpcKeep keep) {
  if (text == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  const std::size_t length = std::strlen(text);
  if (length >= static_cast<std::size_t>(INT32_MAX)) return IPC_FAIL(IPC_ERR_ARGS);
  const auto n = static_cast<std::int32_t>(length + 1);
  if (keep == IPC_MAY_KEEP && n >= kKeepByPointer) {
    const IpcStatus status = putHead(out, WIRE_STRING, n);
    return status != IPC_OK ? status : putRun(out, text, n, 1, keep);
  }
  char* at = copyRoomFor(out, static_cast<std::size_t>(n) + IPC_VALUE_HEAD_BYTES);
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  const auto count = static_cast<std::uint32_t>(n);
  at[0] = static_cast<char>(WIRE_STRING);
  at[1] = static_cast<char>(count >> 24);
  at[2] = static_cast<char>(count >> 16);
  at[3] = static_cast<char>(count >> 8);
  at[4] = static_cast<char>(count);
  std::memcpy(at + IPC_VALUE_HEAD_BYTES, text, static_cast<std::size_t>(n));
  if (!commitCopied(out, static_cast<std::size_t>(n) + IPC_VALUE_HEAD_BYTES)) {
    return IPC_FAIL(IPC_ERR_MEMORY);
  }
  return IPC_OK;
}

void empty(IpcOutput& out) {
  out.runCount = 0;
  out.current = 0;
  out.sentOfCurrent = 0;
  out.copyUsed = 0;
  out.pieceFilled = out.pieceSent = 0;
  ipc_memory_free(out.piece);
  out.piece = nullptr;
  if (out.copyRoom > kKeptCopyRoom) {
    ipc_memory_free(out.copy);
    out.copy = nullptr;
    out.copyRoom = 0;
  }
}

// The next bytes of the current run ready to go out, converted where needed.
// False when the conversion piece cannot be had.
bool nextBytes(IpcOutput& out, const char** from, std::int32_t* length) {
  const IpcOutputRun& run = out.runs[out.current];
  const std::int64_t left = run.bytes - out.sentOfCurrent;
  if (run.width == 1) {
    const char* base = run.data != nullptr ? run.data : out.copy + run.offset;
    *from = base + out.sentOfCurrent;
    *length = static_cast<std::int32_t>(std::min<std::int64_t>(left, kMostPerDrain));
    return true;
  }
  if (out.pieceSent == out.pieceFilled) {
    if (out.piece == nullptr) {
      out.piece = static_cast<char*>(ipc_memory_resize(nullptr, IPC_CONVERSION_PIECE));
      if (out.piece == nullptr) return false;
    }
    const auto elements =
        static_cast<std::int32_t>(std::min<std::int64_t>(left, IPC_CONVERSION_PIECE) / run.width);
    ipc_to_big_endian(run.data + out.sentOfCurrent, out.piece, elements, run.width);
    out.pieceFilled = elements * run.width;
    out.pieceSent = 0;
  }
  *from = out.piece + out.pieceSent;
  *length = out.pieceFilled - out.pieceSent;
  return true;
}

// `sent` bytes of what nextBytes gave have gone out.
void advance(IpcOutput& out, std::int32_t sent) {
  out.sentOfCurrent += sent;
  if (out.runs[out.current].width != 1) out.pieceSent += sent;
  if (out.sentOfCurrent == out.runs[out.current].bytes) {
    ++out.current;
    out.sentOfCurrent = 0;
    out.pieceFilled = out.pieceSent = 0;
  }
}

}  // namespace

IpcStatus ipc_put_values(IpcHandle handle, WireType type, const void* values, std::int32_t n,
                         IpcKeep keep) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  const std::int32_t width = ipc_wire_width(type);
  if (values == nullptr || n < 0 || width == 0) return IPC_FAIL(IPC_ERR_ARGS);
  // Beyond this the value's byte count cannot be said in 32 bits.
  if (static_cast<std::int64_t>(n) * width > INT32_MAX) return IPC_FAIL(IPC_ERR_ARGS);
  IpcOutput& out = channel.io->output;
  const IpcStatus status = putHead(out, type, n);
  return status != IPC_OK ? status : putRun(out, values, n, width, keep);
}

IpcStatus ipc_put_bytes(IpcHandle handle, const char* values, std::int32_t n) {
  return ipc_put_values(handle, WIRE_BYTE, values, n, IPC_MAY_KEEP);
}
IpcStatus ipc_put_int16s(IpcHandle handle, const std::int16_t* values, std::int32_t n) {
  return ipc_put_values(handle, WIRE_INT16, values, n, IPC_MAY_KEEP);
}
IpcStatus ipc_put_int32s(IpcHandle handle, const std::int32_t* values, std::int32_t n) {
  return ipc_put_values(handle, WIRE_INT32, values, n, IPC_MAY_KEEP);
}
IpcStatus ipc_put_int64s(IpcHandle handle, const std::int64_t* values, std::int32_t n) {
  return ipc_put_values(handle, WIRE_INT64, values, n, IPC_MAY_KEEP);
}
IpcStatus ipc_put_floats(IpcHandle handle, const float* values, std::int32_t n) {
  return ipc_put_values(handle, WIRE_FLOAT, values, n, IPC_MAY_KEEP);
}
IpcStatus ipc_put_doubles(IpcHandle handle, const double* values, std::int32_t n) {
  return ipc_put_values(handle, WIRE_DOUBLE, values, n, IPC_MAY_KEEP);
}

IpcStatus ipc_put_string(IpcHandle handle, const char* text) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  return putText(channel.io->output, text, IPC_COPY);
}

IpcStatus ipc_put_strings(IpcHandle handle, const void* list, std::int32_t n, IpcTextAt textAt,
                          IpcKeep keep) {
  if (textAt == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  for (std::int32_t i = 0; i < n; ++i) {
    const IpcStatus status = putText(channel.io->output, textAt(list, i), keep);
    if (status != IPC_OK) return status;
  }
  return IPC_OK;
}

IpcStatus ipc_put_raw(IpcHandle handle, const void* bytes, std::int32_t n) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR || bytes == nullptr || n < 0) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  return copyIn(channel.io->output, bytes, n, 1);
}

IpcStatus ipc_flush(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  IpcOutput& out = channel.io->output;
  while (out.current < out.runCount) {
    const char* from = nullptr;
    std::int32_t length = 0;
    if (!nextBytes(out, &from, &length)) {
      empty(out);
      return IPC_FAIL(IPC_ERR_MEMORY);
    }
    const IpcStatus status =
        ipc_socket_write_exact(channel.socket, from, length, channel.io->deadline);
    if (status != IPC_OK) {
      empty(out);
      return status;
    }
    advance(out, length);
  }
  empty(out);
  return IPC_OK;
}

IpcStatus ipc_drain(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  IpcOutput& out = channel.io->output;
  std::int64_t moved = 0;
  while (out.current < out.runCount && moved < kMostPerDrain) {
    const char* from = nullptr;
    std::int32_t length = 0;
    if (!nextBytes(out, &from, &length)) {
      empty(out);
      return IPC_FAIL(IPC_ERR_MEMORY);
    }
    const IpcStatus sent =
        ipc_now_status(ipc_socket_send_now(channel.socket, from, length), IPC_ERR_WRITE);
    if (sent < 0) {
      empty(out);
      return sent;
    }
    if (sent == 0) break;
    moved += sent;
    advance(out, sent);
  }
  if (out.current == out.runCount) empty(out);
  return static_cast<IpcStatus>(std::min<std::int64_t>(moved, INT32_MAX));
}

bool ipc_output_pending(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  return channel.socket != IPC_NO_DESCRIPTOR && channel.io->output.runCount > 0;
}

void ipc_output_discard(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket != IPC_NO_DESCRIPTOR) empty(channel.io->output);
}
