// Numeric typed values read in pieces: the header first, then the elements in
// as many steps as the caller likes, so its room can grow with the bytes that
// actually arrive.
#define IPC_SITE_BASE 12000

#include <cstdint>
#include <limits>

#include "ipc/ipc_internal.h"

namespace {

// Width of one element of a numeric WireType, 0 for any other code.
std::int32_t numericWidth(WireType type) {
  return type == WIRE_STRING ? 0 : ipc_wire_width(type);
}

}  // namespace

IpcStatus ipc_read_values_header(IpcHandle handle, std::int32_t n, WireType expected) {
  if (n < 0 || handle < 0 || numericWidth(expected) == 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  unsigned char type = 0;
  std::int32_t count = 0;
  const IpcStatus status = ipc_read_value_head(channel, &type, &count);
  if (status != IPC_OK) return status;
  return ipc_check_values_head(IpcWireHead{type, count}, expected, n);
}

IpcStatus ipc_read_elements(IpcHandle handle, void* room, std::int32_t n, WireType type) {
  const std::int32_t width = numericWidth(type);
  if (room == nullptr || n < 0 || width == 0 || handle < 0 ||
      n > std::numeric_limits<std::int32_t>::max() / width) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  return ipc_stream_read_elements(channel, room, n, width);
}
