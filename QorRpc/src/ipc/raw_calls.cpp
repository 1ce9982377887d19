// The raw transfers of the transport's interface: on the socket of a channel
// they go through its read-ahead and keep to its time limit; on any other
// socket they are the exact loops themselves.
#define IPC_SITE_BASE 16000
#include "ipc/ipc_internal.h"

IpcStatus ipc_read_raw(IpcSocket socket, void* buffer, std::int32_t n) {
  if (buffer == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcHandle channel = ipc_channel_of(socket);
  if (channel != 0) return ipc_stream_read(ipc_open_channel(channel), buffer, n);
  return ipc_socket_read_exact(socket, buffer, n, 0);
}

IpcStatus ipc_write_raw(IpcSocket socket, const void* buffer, std::int32_t n) {
  if (buffer == nullptr || n < 0) return IPC_FAIL(IPC_ERR_ARGS);
  const IpcHandle channel = ipc_channel_of(socket);
  const IpcOpenChannel open = ipc_open_channel(channel);
  const std::int64_t deadline = open.io != nullptr ? open.io->deadline : 0;
  return ipc_socket_write_exact(socket, buffer, n, deadline);
}
