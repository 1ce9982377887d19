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

  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_VALUES, expected, n);
  return ipc_stream_decode(channel, &decoder).status;
}

IpcStatus ipc_read_elements(IpcHandle handle, void* room, std::int32_t n, WireType type) {
  const std::int32_t width = numericWidth(type);
  if (room == nullptr || n < 0 || width == 0 || handle < 0 ||
      n > std::numeric_limits<std::int32_t>::max() / width) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  if (n == 0) return IPC_OK;
  IpcValueDecoder decoder;
  ipc_decode_start_body(&decoder, type, n);
  ipc_decoder_lend(&decoder, room, std::int64_t{n} * width);
  return ipc_stream_decode(channel, &decoder).status;
}
