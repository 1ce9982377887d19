// Numeric typed values read in pieces: the header first, then the elements in
// as many steps as the caller likes, so its room can grow with the bytes that
// actually arrive.
#define IPC_SITE_BASE 12000

#include <cstdint>
#include <cstring>
#include <limits>

#include "ipc/ipc_internal.h"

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

}  // namespace

IpcStatus ipc_read_values_header(IpcHandle handle, std::int32_t n, WireType expected) {
  if (n < 0 || handle < 0 || numericWidth(expected) == 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcSocket socket = ipc_descriptor(handle);
  if (socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  unsigned char type = 0;
  IpcStatus status = ipc_stream_read(handle, &type, 1);
  if (status != IPC_OK) return status;
  unsigned char countBytes[4];
  status = ipc_stream_read(handle, countBytes, 4);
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

  return ipc_stream_read_elements(handle, room, n, width);
}
