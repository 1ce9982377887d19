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
// What a blocking channel's output gathers before it goes out without a flush.
constexpr std::size_t kSendFrom = IPC_CONVERSION_PIECE;
// Copy room beyond this is given back once the output is empty. A blocking
// channel's copy stays below it (it goes out at kSendFrom, and a copied run is
// shorter than a piece), so a long message reuses the same room throughout.
constexpr std::size_t kKeptCopyRoom = 2 * kSendFrom;

bool addKept(IpcOutput& out, const IpcOutputRun& run) {
  if (out.keptCount == out.keptRoom) {
    const std::int32_t room = std::max(8, out.keptRoom * 2);
    auto* grown = static_cast<IpcOutputRun*>(
        ipc_memory_resize(out.kept, sizeof(IpcOutputRun) * static_cast<std::size_t>(room)));
    if (grown == nullptr) return false;
    out.kept = grown;
    out.keptRoom = room;
  }
  out.kept[out.keptCount++] = run;
  return true;
}

// Grows the copy to take n more bytes: false when it cannot.
bool growCopy(IpcOutput& out, std::size_t n) {
  const std::size_t room = std::max({std::size_t{1024}, out.copyRoom * 2, out.copyUsed + n});
  auto* grown = static_cast<char*>(ipc_memory_resize(out.copy, room));
  if (grown == nullptr) return false;
  out.copy = grown;
  out.copyRoom = room;
  return true;
}

// Room for n more bytes at the end of the copy: where they go, or null. The
// caller writes them and then counts them in copyUsed.
inline char* copyRoomFor(IpcOutput& out, std::size_t n) {
  if (out.copyRoom - out.copyUsed < n && !growCopy(out, n)) return nullptr;
  return out.copy + out.copyUsed;
}

// One element after its head (ipc_single_encode).
template <typename Word>
inline IpcStatus putOne(IpcOutput& out, WireType type, const void* value) {
  char* at = copyRoomFor(out, IPC_VALUE_HEAD_BYTES + sizeof(Word));
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  ipc_single_encode<Word>(type, value, reinterpret_cast<unsigned char*>(at));
  out.copyUsed += IPC_VALUE_HEAD_BYTES + sizeof(Word);
  return IPC_OK;
}

// A value's head and, unless they are kept, its elements in one copy.
IpcStatus putValue(IpcOutput& out, WireType type, const void* values, std::int32_t n,
                   std::int32_t width, IpcKeep keep) {
  if (n == 1) {
    switch (width) {
      case 1:
        return putOne<std::uint8_t>(out, type, values);
      case 2:
        return putOne<std::uint16_t>(out, type, values);
      case 4:
        return putOne<std::uint32_t>(out, type, values);
      case 8:
        return putOne<std::uint64_t>(out, type, values);
      default:
        break;
    }
  }
  const auto bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
  const bool kept = keep == IPC_MAY_KEEP && bytes >= static_cast<std::size_t>(kKeepByPointer);
  char* at = copyRoomFor(out, IPC_VALUE_HEAD_BYTES + (kept ? 0 : bytes));
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  ipc_head_encode(IpcWireHead{type, n}, reinterpret_cast<unsigned char*>(at));
  if (kept) {
    const IpcOutputRun run{static_cast<const char*>(values), out.copyUsed + IPC_VALUE_HEAD_BYTES,
                           static_cast<std::int64_t>(bytes), width};
    if (!addKept(out, run)) return IPC_FAIL(IPC_ERR_MEMORY);
  } else if (width == 1) {
    std::memcpy(at + IPC_VALUE_HEAD_BYTES, values, bytes);
  } else {
    ipc_to_big_endian(values, at + IPC_VALUE_HEAD_BYTES, n, width);
  }
  out.copyUsed += IPC_VALUE_HEAD_BYTES + (kept ? 0 : bytes);
  return IPC_OK;
}

// Most texts are a few bytes: their head and bytes are copied straight in.
inline IpcStatus putText(IpcOutput& out, const char* text, IpcKeep keep) {
  if (text == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  const std::size_t length = std::strlen(text);
  if (length >= static_cast<std::size_t>(INT32_MAX)) return IPC_FAIL(IPC_ERR_ARGS);
  const auto n = static_cast<std::int32_t>(length + 1);
  if (keep == IPC_MAY_KEEP && n >= kKeepByPointer)
    return putValue(out, WIRE_STRING, text, n, 1, keep);
  const std::size_t bytes = IPC_VALUE_HEAD_BYTES + length + 1;
  char* at = copyRoomFor(out, bytes);
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  ipc_head_encode(IpcWireHead{WIRE_STRING, n}, reinterpret_cast<unsigned char*>(at));
  std::memcpy(at + IPC_VALUE_HEAD_BYTES, text, length + 1);
  out.copyUsed += bytes;
  return IPC_OK;
}

void empty(IpcOutput& out) {
  out.copyUsed = out.copySent = 0;
  out.keptCount = 0;
  out.current = 0;
  out.sentOfCurrent = 0;
  out.pieceFilled = out.pieceSent = 0;
  // Only a long run of wide elements has a piece: most messages spare the call.
  if (out.piece != nullptr) {
    ipc_memory_free(out.piece);
    out.piece = nullptr;
  }
  if (out.copyRoom > kKeptCopyRoom) {
    ipc_memory_free(out.copy);
    out.copy = nullptr;
    out.copyRoom = 0;
  }
}

bool pending(const IpcOutput& out) {
  return out.copySent < out.copyUsed || out.current < out.keptCount;
}

// Copied values only, fewer than one drain moves: what every small message is.
bool copiesOnlyWithinADrain(const IpcOutput& out) {
  return out.keptCount == 0 && out.copySent < out.copyUsed &&
         out.copyUsed - out.copySent <= static_cast<std::size_t>(kMostPerDrain);
}

// Where the copied bytes before the current kept run (or all the rest) end.
std::size_t copyEnd(const IpcOutput& out) {
  return out.current < out.keptCount ? out.kept[out.current].at : out.copyUsed;
}

// The next bytes ready to go out, converted where needed. False when the
// conversion piece cannot be had.
bool nextBytes(IpcOutput& out, const char** from, std::int32_t* length) {
  const std::size_t end = copyEnd(out);
  if (out.copySent < end) {
    *from = out.copy + out.copySent;
    *length = static_cast<std::int32_t>(
        std::min<std::size_t>(end - out.copySent, static_cast<std::size_t>(kMostPerDrain)));
    return true;
  }
  const IpcOutputRun& run = out.kept[out.current];
  const std::int64_t left = run.bytes - out.sentOfCurrent;
  if (run.width == 1) {
    *from = run.data + out.sentOfCurrent;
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
  if (out.copySent < copyEnd(out)) {
    out.copySent += static_cast<std::size_t>(sent);
    return;
  }
  const IpcOutputRun& run = out.kept[out.current];
  out.sentOfCurrent += sent;
  if (run.width != 1) out.pieceSent += sent;
  if (out.sentOfCurrent == run.bytes) {
    ++out.current;
    out.sentOfCurrent = 0;
    out.pieceFilled = out.pieceSent = 0;
  }
}

IPC_OUT_OF_LINE IpcStatus flushAll(const IpcOpenChannel& channel) {
  IpcOutput& out = channel.io->output;
  // A message of copied values only, as every small call is, goes in one write.
  if (copiesOnlyWithinADrain(out)) {
    const IpcStatus status = ipc_socket_write_exact(
        channel.socket, out.copy + out.copySent,
        static_cast<std::int32_t>(out.copyUsed - out.copySent), channel.io->deadline);
    empty(out);
    return status;
  }
  while (pending(out)) {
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

// A blocking channel's output goes out once a piece's worth has gathered, or
// once a long run is kept, so that the peer reads a long message while the rest
// of it is still put. A non-blocking channel's only ever drains.
inline IpcStatus sendWhenFull(const IpcOpenChannel& channel, IpcStatus put) {
  const IpcOutput& out = channel.io->output;
  if (put != IPC_OK || out.drained) return put;
  if (out.copyUsed - out.copySent < kSendFrom && out.current == out.keptCount) return IPC_OK;
  return flushAll(channel);
}

}  // namespace

namespace {

// One value of a known type, the most common put by far (every status, count and
// code): its width follows from the type, and one element cannot overflow.
inline IpcStatus putSingle(IpcOutput& out, WireType type, const void* value) {
  switch (type) {
    case WIRE_BYTE:
    case WIRE_STRING:
      return putOne<std::uint8_t>(out, type, value);
    case WIRE_INT16:
      return putOne<std::uint16_t>(out, type, value);
    case WIRE_INT32:
    case WIRE_FLOAT:
      return putOne<std::uint32_t>(out, type, value);
    case WIRE_INT64:
    case WIRE_DOUBLE:
      return putOne<std::uint64_t>(out, type, value);
  }
  return IPC_FAIL(IPC_ERR_ARGS);
}

// ipc_put_values of any other number of values.
IPC_OUT_OF_LINE IpcStatus putValues(const IpcOpenChannel& channel, WireType type,
                                    const void* values, std::int32_t n, IpcKeep keep) {
  const std::int32_t width = ipc_wire_width(type);
  if (values == nullptr || n < 0 || width == 0) return IPC_FAIL(IPC_ERR_ARGS);
  // Beyond this the value's byte count cannot be said in 32 bits.
  if (static_cast<std::int64_t>(n) * width > INT32_MAX) return IPC_FAIL(IPC_ERR_ARGS);
  return sendWhenFull(channel, putValue(channel.io->output, type, values, n, width, keep));
}

}  // namespace

IpcStatus ipc_put_values(IpcHandle handle, WireType type, const void* values, std::int32_t n,
                         IpcKeep keep) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (n == 1 && values != nullptr) {
    return sendWhenFull(channel, putSingle(channel.io->output, type, values));
  }
  return putValues(channel, type, values, n, keep);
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
  return sendWhenFull(channel, putText(channel.io->output, text, IPC_COPY));
}

IpcStatus ipc_put_strings(IpcHandle handle, const void* list, std::int32_t n, IpcTextAt textAt,
                          IpcKeep keep) {
  if (textAt == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  IpcOutput& out = channel.io->output;
  for (std::int32_t i = 0; i < n; ++i) {
    const IpcStatus status = sendWhenFull(channel, putText(out, textAt(list, i), keep));
    if (status != IPC_OK) return status;
  }
  return IPC_OK;
}

IpcStatus ipc_put_raw(IpcHandle handle, const void* bytes, std::int32_t n) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR || bytes == nullptr || n < 0) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  IpcOutput& out = channel.io->output;
  char* at = copyRoomFor(out, static_cast<std::size_t>(n));
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  std::memcpy(at, bytes, static_cast<std::size_t>(n));
  out.copyUsed += static_cast<std::size_t>(n);
  return sendWhenFull(channel, IPC_OK);
}

IpcStatus ipc_flush(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  return flushAll(channel);
}

IpcStatus ipc_drain(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  IpcOutput& out = channel.io->output;
  // An answer of copied values only, as most are, is offered in one send; what
  // the socket does not take waits for the next drain.
  if (copiesOnlyWithinADrain(out)) {
    const IpcStatus sent =
        ipc_now_status(ipc_socket_send_now(channel.socket, out.copy + out.copySent,
                                           static_cast<std::int32_t>(out.copyUsed - out.copySent)),
                       IPC_ERR_WRITE);
    if (sent < 0) {
      empty(out);
      return sent;
    }
    out.copySent += static_cast<std::size_t>(sent);
    if (!pending(out)) empty(out);
    return sent;
  }
  std::int64_t moved = 0;
  while (pending(out) && moved < kMostPerDrain) {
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
  if (!pending(out)) empty(out);
  return static_cast<IpcStatus>(std::min<std::int64_t>(moved, INT32_MAX));
}

bool ipc_output_pending(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  return channel.socket != IPC_NO_DESCRIPTOR && pending(channel.io->output);
}

bool ipc_output_drains_only(IpcHandle handle, bool only) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return false;
  const bool before = channel.io->output.drained;
  channel.io->output.drained = only;
  return before;
}

std::int64_t ipc_output_unsent(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return 0;
  const IpcOutput& out = channel.io->output;
  auto unsent = static_cast<std::int64_t>(out.copyUsed - out.copySent) - out.sentOfCurrent;
  for (std::int32_t i = out.current; i < out.keptCount; ++i) unsent += out.kept[i].bytes;
  return unsent;
}

void ipc_output_discard(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket != IPC_NO_DESCRIPTOR) empty(channel.io->output);
}
