// Numeric typed values read in pieces: the header first, then the elements in
// as many steps as the caller likes, so its room can grow with the bytes that
// actually arrive.
#define IPC_SITE_BASE 12000

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ipc/ipc.h"

namespace {

// Width of one element of a numeric WireType, 0 for any other code.
std::int32_t numericWidth(WireType type) {
  switch (type) {
    case WIRE_BYTE:
      return 1;
    case WIRE_INT16:
      return 2;
    case WIRE_INT32:
    case WIRE_FLOAT:
      return 4;
    case WIRE_INT64:
    case WIRE_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

template <typename Word>
void swapEach(unsigned char* bytes, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    Word word;
    std::memcpy(&word, bytes + static_cast<std::size_t>(i) * sizeof(Word), sizeof(Word));
    if constexpr (sizeof(Word) == 2) word = __builtin_bswap16(word);
    if constexpr (sizeof(Word) == 4) word = __builtin_bswap32(word);
    if constexpr (sizeof(Word) == 8) word = __builtin_bswap64(word);
    std::memcpy(bytes + static_cast<std::size_t>(i) * sizeof(Word), &word, sizeof(Word));
  }
}

// Big-endian elements to host order, in place.
void toHostOrder(unsigned char* bytes, std::int32_t n, std::int32_t width) {
  if constexpr (std::endian::native == std::endian::big) return;
  if (width == 2) swapEach<std::uint16_t>(bytes, n);
  if (width == 4) swapEach<std::uint32_t>(bytes, n);
  if (width == 8) swapEach<std::uint64_t>(bytes, n);
}

}  // namespace

IpcStatus ipc_read_values_header(IpcHandle handle, std::int32_t n, WireType expected) {
  if (n < 0 || handle < 0 || numericWidth(expected) == 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcSocket socket = ipc_descriptor(handle);
  if (socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  unsigned char type = 0;
  IpcStatus status = ipc_read_raw(socket, &type, 1);
  if (status != IPC_OK) return status;
  unsigned char countBytes[4];
  status = ipc_read_raw(socket, countBytes, 4);
  if (status != IPC_OK) return status;
  const auto count = static_cast<std::int32_t>(
      (std::uint32_t{countBytes[0]} << 24) | (std::uint32_t{countBytes[1]} << 16) |
      (std::uint32_t{countBytes[2]} << 8) | std::uint32_t{countBytes[3]});

  if (type != expected) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (count != n) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus ipc_read_elements(IpcHandle handle, void* room, std::int32_t n, WireType type) {
  const std::int32_t width = numericWidth(type);
  if (room == nullptr || n < 0 || width == 0 || handle < 0 ||
      n > std::numeric_limits<std::int32_t>::max() / width) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  const IpcSocket socket = ipc_descriptor(handle);
  if (socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  auto* bytes = static_cast<unsigned char*>(room);
  const IpcStatus status = ipc_read_raw(socket, bytes, n * width);
  if (status != IPC_OK) return status;
  toHostOrder(bytes, n, width);
  return IPC_OK;
}
