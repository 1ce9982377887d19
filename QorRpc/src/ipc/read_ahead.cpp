// Each connection's read-ahead: what one receive brought beyond what its reader
// asked for, kept as the next bytes of the channel's stream. A message of a few
// typed values then costs one receive instead of two per value.
#define IPC_SITE_BASE 7000
#include <algorithm>
#include <climits>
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

void skipHeld(IpcChannelIo* io, std::int32_t n) {
  if (io->start + n == io->end) {
    hold(io, 0, 0);
  } else {
    hold(io, io->start + n, io->end);
  }
}

std::int32_t takeHeld(IpcChannelIo* io, char* out, std::int32_t n) {
  const std::int32_t taken = std::min(n, io->end - io->start);
  if (taken <= 0) return 0;
  std::memcpy(out, io->readAhead + io->start, static_cast<std::size_t>(taken));
  skipHeld(io, taken);
  return taken;
}

// One receive of the stream loop; the failure statuses of ipc_read_raw.
struct Step {
  IpcStatus status;  // 0 while the loop goes on
  std::int32_t moved;
};

// A receive under the channel's limits: within its time limit, and never of
// more than its read limit leaves (none at all once that is used up).
IPC_OUT_OF_LINE Step receiveLimited(const IpcOpenChannel& channel, char* at, std::int32_t n,
                                    IpcExactLoop& loop) {
  IpcChannelIo* io = channel.io;
  if (io->readRoom == 0) return {IPC_FAIL(IPC_ERR_DATA_LENGTH), 0};
  if (io->readRoom > 0 && n > io->readRoom) n = static_cast<std::int32_t>(io->readRoom);
  const IpcTransferResult result = ipc_receive_by(channel.socket, at, n, io->deadline);
  const IpcStatus status = loop.judge(result.kind, IPC_ERR_READ);
  if (status != IPC_OK) return {status, 0};
  if (io->readRoom > 0) io->readRoom -= result.moved;
  return {IPC_OK, result.moved};
}

// Inlined into each loop, as the plain receive it mostly is.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline Step
receiveStep(const IpcOpenChannel& channel, char* at, std::int32_t n, IpcExactLoop& loop) {
  if (channel.io->deadline != 0) return receiveLimited(channel, at, n, loop);
  const IpcTransferResult result = ipc_socket_receive(channel.socket, at, n);
  const IpcStatus status = loop.judge(result.kind, IPC_ERR_READ);
  return {status, status == IPC_OK ? result.moved : 0};
}

// An exact read of n bytes straight from the socket, under the channel's limits.
IpcStatus readExactly(const IpcOpenChannel& channel, char* out, std::int32_t n) {
  if (!ipc_take_read_room(channel.io, n)) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return ipc_socket_read_exact(channel.socket, out, n, channel.io->deadline);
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
    return readExactly(channel, out + held, n - held);
  }
  return readThroughRoom(channel, out + held, n - held);
}

namespace {

// The decoder's next bytes straight into its lent room: one receive of what the
// room still takes (in conversion pieces for wide elements).
IpcDecoded receiveIntoRoom(const IpcOpenChannel& channel, IpcValueDecoder* decoder, char* at,
                           std::int64_t fits, IpcExactLoop& loop) {
  const std::int64_t piece = decoder->width > 1 ? IPC_CONVERSION_PIECE : INT32_MAX;
  const Step step =
      receiveStep(channel, at, static_cast<std::int32_t>(std::min(fits, piece)), loop);
  if (step.status != IPC_OK) return {IPC_DECODE_DONE, step.status, 0};
  return ipc_decoder_arrived(decoder, step.moved);
}

// Without a read-ahead, exactly the head's missing bytes are received.
IpcDecoded receiveHeadUnbuffered(const IpcOpenChannel& channel, IpcValueDecoder* decoder) {
  char part[IPC_VALUE_HEAD_BYTES];
  const std::int32_t lacking = IPC_VALUE_HEAD_BYTES - decoder->head.have;
  const IpcStatus status = readExactly(channel, part, lacking);
  if (status != IPC_OK) return {IPC_DECODE_DONE, status, 0};
  return ipc_decoder_feed(decoder, part, static_cast<std::size_t>(lacking));
}

// The loop of ipc_stream_decode: what is held fed to the decoder, then received.
IpcDecoded decodeReceiving(const IpcOpenChannel& channel, IpcValueDecoder* decoder,
                           IpcExactLoop& loop) {
  IpcChannelIo* io = channel.io;
  for (;;) {
    if (io->end > io->start) {
      const IpcDecoded decoded = ipc_decoder_feed(decoder, io->readAhead + io->start,
                                                  static_cast<std::size_t>(io->end - io->start));
      skipHeld(io, static_cast<std::int32_t>(decoded.used));
      if (decoded.step != IPC_DECODE_MORE || decoded.status != IPC_OK) return decoded;
      continue;
    }
    std::int64_t fits = 0;
    char* at = ipc_decoder_room(decoder, &fits);
    // A body with no room lent for it is not this loop's to take.
    if (at == nullptr && decoder->head.have == IPC_VALUE_HEAD_BYTES) {
      return {IPC_DECODE_HEAD, IPC_OK, 0};
    }
    const bool buffered = roomOf(io) != nullptr;
    IpcDecoded decoded{IPC_DECODE_MORE, IPC_OK, 0};
    // A long rest of a body is received straight into the room, never into the
    // read-ahead to be copied again. Room is lent only once the head, and so the
    // body's length, is known.
    const bool longRest = at != nullptr && decoder->bodyBytes - decoder->have >= kDirectRead;
    if (at != nullptr && (longRest || !buffered)) {
      decoded = receiveIntoRoom(channel, decoder, at, fits, loop);
    } else if (!buffered) {
      decoded = receiveHeadUnbuffered(channel, decoder);
    } else {
      const Step step = receiveStep(channel, io->readAhead, kRoom, loop);
      if (step.status != IPC_OK) return {IPC_DECODE_DONE, step.status, 0};
      hold(io, 0, step.moved);
    }
    if (decoded.step != IPC_DECODE_MORE || decoded.status != IPC_OK) return decoded;
  }
}

}  // namespace

// A value held whole, as most are, costs one feed.
IpcDecoded ipc_stream_decode(const IpcOpenChannel& channel, IpcValueDecoder* decoder) {
  IpcExactLoop loop;
  return decodeReceiving(channel, decoder, loop);
}

namespace {

// A single value of Word's width that the read-ahead holds whole and that the
// decoder accepts, taken where it lies: false, with nothing taken, for any other.
template <typename Word>
bool takeHeldSingle(IpcChannelIo* io, void* room, WireType type) {
  if (io->end == io->start) return false;
  unsigned char element[8];
  const std::size_t taken = ipc_decode_whole_single(
      type, io->readAhead + io->start, static_cast<std::size_t>(io->end - io->start), element);
  if (taken == 0) return false;
  std::memcpy(room, element, sizeof(Word));
  skipHeld(io, static_cast<std::int32_t>(taken));
  return true;
}
using TakeHeldSingle = bool (*)(IpcChannelIo* io, void* room, WireType type);

// ipc_stream_read_single for a value not held whole: the receive the decoder's
// loop would begin with, after which the value most often lies whole; a refused
// or partial value is the loop's to go on with.
IPC_OUT_OF_LINE IpcStatus readSingleReceiving(const IpcOpenChannel& channel, void* room,
                                              WireType type, TakeHeldSingle take) {
  IpcChannelIo* io = channel.io;
  IpcExactLoop loop;
  if (io->end == io->start && io->readAhead != nullptr) {
    const Step step = receiveStep(channel, io->readAhead, kRoom, loop);
    if (step.status != IPC_OK) return step.status;
    hold(io, 0, step.moved);
    if (take(io, room, type)) return IPC_OK;
  }
  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_VALUES, type, 1);
  ipc_decoder_lend(&decoder, room, ipc_wire_width(type));
  return decodeReceiving(channel, &decoder, loop).status;
}

template <typename Word>
IpcStatus readSingle(const IpcOpenChannel& channel, void* room, WireType type) {
  if (takeHeldSingle<Word>(channel.io, room, type)) return IPC_OK;
  return readSingleReceiving(channel, room, type, takeHeldSingle<Word>);
}

}  // namespace

IpcStatus ipc_stream_read_single(const IpcOpenChannel& channel, void* room, WireType type) {
  switch (ipc_wire_width(type)) {
    case 1:
      return readSingle<std::uint8_t>(channel, room, type);
    case 2:
      return readSingle<std::uint16_t>(channel, room, type);
    case 4:
      return readSingle<std::uint32_t>(channel, room, type);
    default:
      return readSingle<std::uint64_t>(channel, room, type);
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

// ---- The same input, taken by a non-blocking server --------------------------------

IpcStatus ipc_input_fill(IpcHandle handle, IpcInput* held) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) {
    *held = {};
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  IpcChannelIo* io = channel.io;
  char* room = roomOf(io);
  if (room == nullptr) {
    *held = {};
    return IPC_FAIL(IPC_ERR_MEMORY);
  }
  // What is still held moves to the front, so that the room behind it is whole.
  if (io->start > 0) {
    std::memmove(room, room + io->start, static_cast<std::size_t>(io->end - io->start));
    hold(io, 0, io->end - io->start);
  }
  IpcStatus got = 0;
  if (io->end < kRoom) {
    got = ipc_now_status(ipc_socket_receive_now(channel.socket, room + io->end, kRoom - io->end),
                         IPC_ERR_READ);
    if (got > 0) hold(io, 0, io->end + got);
  }
  *held = {room, io->end, io};
  return got;
}

IpcInput ipc_input_held(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  IpcChannelIo* io = channel.io;
  if (io == nullptr || io->end == io->start) return {};
  return {io->readAhead + io->start, io->end - io->start, io};
}

std::int32_t ipc_input_consume(const IpcInput& input, std::int32_t n) {
  IpcChannelIo* io = input.channel;
  if (io == nullptr) return 0;
  if (n > 0) skipHeld(io, std::min(n, io->end - io->start));
  return io->end - io->start;
}
