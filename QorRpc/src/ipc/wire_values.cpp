// Typed values on the wire: a type byte, a big-endian 32-bit count and the elements
// in big-endian order.
#define IPC_SITE_BASE 5000
#include <algorithm>
#include <climits>
#include <cstring>

#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

constexpr std::int32_t kStringFirstRoom = 65536;

// A raw write of a typed value, straight to the channel's socket.
IpcStatus writeOn(const IpcOpenChannel& channel, const void* buffer, std::int32_t n) {
  return ipc_socket_write_exact(channel.socket, buffer, n, channel.io->deadline);
}

IpcStatus writeCount(const IpcOpenChannel& channel, std::int32_t n) {
  unsigned char local[4];
  char* room = ipc_conversion_buffer(4);
  unsigned char* out = room != nullptr ? reinterpret_cast<unsigned char*>(room) : local;
  ipc_to_big_endian(&n, out, 1, 4);
  return writeOn(channel, out, 4);
}

IpcStatus writeHeader(const IpcOpenChannel& channel, WireType type, std::int32_t n) {
  auto code = static_cast<unsigned char>(type);
  IpcStatus status = writeOn(channel, &code, 1);
  return status != IPC_OK ? status : writeCount(channel, n);
}

// All elements in one raw write; one element per raw write when the conversion
// buffer cannot be had.
IpcStatus writeConverted(const IpcOpenChannel& channel, const void* values, std::int32_t n,
                         std::int32_t width) {
  const auto* in = static_cast<const char*>(values);
  std::int32_t bytes = n * width;
  if (char* room = ipc_conversion_buffer(static_cast<std::size_t>(bytes))) {
    auto* out = reinterpret_cast<unsigned char*>(room);
    ipc_to_big_endian(in, out, n, width);
    return writeOn(channel, out, bytes);
  }
  for (std::int32_t i = 0; i < bytes; i += width) {
    unsigned char element[8];
    ipc_to_big_endian(in + i, element, 1, width);
    IpcStatus status = writeOn(channel, element, width);
    if (status != IPC_OK) return status;
  }
  return IPC_OK;
}

IpcStatus writeValues(IpcHandle handle, WireType type, const void* values, std::int32_t n) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (values == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  std::int32_t width = ipc_wire_width(type);
  // Beyond this the byte count of the raw write cannot be said in 32 bits.
  if (static_cast<std::int64_t>(n) * width > INT32_MAX) return IPC_FAIL(IPC_ERR_ARGS);

  IpcStatus status = writeHeader(channel, type, n);
  if (status != IPC_OK || n == 0) return status;
  if (width == 1) return writeOn(channel, values, n);
  return writeConverted(channel, values, n, width);
}

}  // namespace

IpcStatus ipc_write_bytes(IpcHandle handle, const char* values, std::int32_t n) {
  return writeValues(handle, WIRE_BYTE, values, n);
}
IpcStatus ipc_write_int16s(IpcHandle handle, const std::int16_t* values, std::int32_t n) {
  return writeValues(handle, WIRE_INT16, values, n);
}
IpcStatus ipc_write_int32s(IpcHandle handle, const std::int32_t* values, std::int32_t n) {
  return writeValues(handle, WIRE_INT32, values, n);
}
IpcStatus ipc_write_int64s(IpcHandle handle, const std::int64_t* values, std::int32_t n) {
  return writeValues(handle, WIRE_INT64, values, n);
}
IpcStatus ipc_write_floats(IpcHandle handle, const float* values, std::int32_t n) {
  return writeValues(handle, WIRE_FLOAT, values, n);
}
IpcStatus ipc_write_doubles(IpcHandle handle, const double* values, std::int32_t n) {
  return writeValues(handle, WIRE_DOUBLE, values, n);
}

IpcStatus ipc_write_string(IpcHandle handle, const char* text) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (text == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  std::size_t length = std::strlen(text);
  if (length >= static_cast<std::size_t>(INT32_MAX)) return IPC_FAIL(IPC_ERR_ARGS);
  auto n = static_cast<std::int32_t>(length + 1);
  IpcStatus status = writeHeader(channel, WIRE_STRING, n);
  return status != IPC_OK ? status : writeOn(channel, text, n);
}

IpcStatus ipc_write_strings(IpcHandle handle, const void* list, std::int32_t n, IpcTextAt textAt) {
  if (textAt == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  for (std::int32_t i = 0; i < n; ++i) {
    const IpcStatus status = ipc_write_string(handle, textAt(list, i));
    if (status != IPC_OK) return status;
  }
  return IPC_OK;
}

IpcStatus ipc_read_values(IpcHandle handle, void* room, std::int32_t n, WireType expected) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  // Every status, count, code and single value: none of the checks below refuses it.
  if (n == 1 && room != nullptr && expected >= WIRE_BYTE && expected <= WIRE_DOUBLE) {
    return ipc_stream_read_single(channel, room, expected);
  }
  const std::int32_t width = ipc_wire_width(expected);
  if (room == nullptr || n < 0 || width == 0) return IPC_FAIL(IPC_ERR_ARGS);
  if (static_cast<std::int64_t>(n) * width > INT32_MAX) return IPC_FAIL(IPC_ERR_ARGS);

  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_VALUES, expected, n);
  ipc_decoder_lend(&decoder, room, std::int64_t{n} * width);
  return ipc_stream_decode(channel, &decoder).status;
}

IpcStatus ipc_read_bytes(IpcHandle handle, char* room, std::int32_t n) {
  return ipc_read_values(handle, room, n, WIRE_BYTE);
}
IpcStatus ipc_read_int16s(IpcHandle handle, std::int16_t* room, std::int32_t n) {
  return ipc_read_values(handle, room, n, WIRE_INT16);
}
IpcStatus ipc_read_int32s(IpcHandle handle, std::int32_t* room, std::int32_t n) {
  return ipc_read_values(handle, room, n, WIRE_INT32);
}
IpcStatus ipc_read_int64s(IpcHandle handle, std::int64_t* room, std::int32_t n) {
  return ipc_read_values(handle, room, n, WIRE_INT64);
}
IpcStatus ipc_read_floats(IpcHandle handle, float* room, std::int32_t n) {
  return ipc_read_values(handle, room, n, WIRE_FLOAT);
}
IpcStatus ipc_read_doubles(IpcHandle handle, double* room, std::int32_t n) {
  return ipc_read_values(handle, room, n, WIRE_DOUBLE);
}

namespace {

// The head of a value read for a caller whose arguments are refused only once
// the head has been taken: -2, or the failed read's status.
IpcStatus refuseAfterHead(const IpcOpenChannel& channel) {
  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_ANY_HEAD, WIRE_STRING, 0);
  const IpcStatus status = ipc_stream_decode(channel, &decoder).status;
  return status != IPC_OK ? status : IPC_FAIL(IPC_ERR_ARGS);
}

IpcStatus readStringInto(IpcHandle handle, char* buffer, std::int32_t room) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (buffer == nullptr || room < 0) return refuseAfterHead(channel);
  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_STRING_IN, WIRE_STRING, room);
  ipc_decoder_lend(&decoder, buffer, room);
  return ipc_stream_decode(channel, &decoder).status;
}

}  // namespace

IpcStatus ipc_read_string(IpcHandle handle, char* buffer, std::int32_t room) {
  IpcStatus status = readStringInto(handle, buffer, room);
  // Whoever ignores the status still finds a terminated text.
  if (status != IPC_OK && buffer != nullptr && room > 0) buffer[0] = '\0';
  return status;
}

namespace {

// The rest of a string's body into room that grows as the bytes actually come
// (the count is the peer's word only), so that a head announcing 2 GiB followed
// by nothing costs one first step.
IpcStatus readGrowing(const IpcOpenChannel& channel, IpcValueDecoder* decoder, char** text) {
  const std::int32_t count = decoder->value.count;
  std::int32_t size = std::min(count, kStringFirstRoom);
  char* room = static_cast<char*>(ipc_memory_resize(nullptr, static_cast<std::size_t>(size)));
  if (room == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  for (;;) {
    ipc_decoder_lend(decoder, room, size);
    const IpcDecoded decoded = ipc_stream_decode(channel, decoder);
    if (decoded.status != IPC_OK) {
      ipc_memory_free(room);
      return decoded.status;
    }
    if (decoded.step == IPC_DECODE_DONE) break;
    size = static_cast<std::int32_t>(std::min<std::int64_t>(count, std::int64_t{size} * 2));
    char* larger = static_cast<char*>(ipc_memory_resize(room, static_cast<std::size_t>(size)));
    if (larger == nullptr) {
      ipc_memory_free(room);
      return IPC_FAIL(IPC_ERR_MEMORY);
    }
    room = larger;
  }
  *text = room;
  return IPC_OK;
}

// The string reads of any length: into `offered` (of `offeredRoom` bytes) when the
// string fits, into newly allocated room otherwise.
IpcStatus readStringAnyLength(IpcHandle handle, char* offered, std::int32_t offeredRoom,
                              char** text) {
  if (text != nullptr) *text = nullptr;
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (text == nullptr) return refuseAfterHead(channel);
  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_ANY_STRING, WIRE_STRING, 0);
  // A string the offered room holds goes there; a longer one stops at its head.
  if (offered != nullptr) ipc_decoder_lend(&decoder, offered, offeredRoom);
  const IpcDecoded decoded = ipc_stream_decode(channel, &decoder);
  if (decoded.status != IPC_OK) return decoded.status;
  if (decoded.step == IPC_DECODE_HEAD) {
    // Under a read limit, a text that could never come whole is refused before
    // any room is had for it.
    const IpcStatus expected = ipc_expect_bytes(handle, decoder.value.count);
    if (expected != IPC_OK) return expected;
    return readGrowing(channel, &decoder, text);
  }
  *text = offered;
  return IPC_OK;
}

}  // namespace

IpcStatus ipc_read_string_alloc(IpcHandle handle, char** text) {
  return readStringAnyLength(handle, nullptr, 0, text);
}

IpcStatus ipc_read_string_in(IpcHandle handle, char* room, std::int32_t size, char** text) {
  return readStringAnyLength(handle, room, size, text);
}
