// Reporting sites of this file are numbered from 22000 (see IPC_FAIL).
#define IPC_SITE_BASE 22000

#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

IpcClientState* rpc_client_create() {
  return static_cast<IpcClientState*>(std::calloc(1, sizeof(IpcClientState)));
}

IpcStatus rpc_client_connect(IpcClientState* client, const char* host, std::int32_t port,
                             std::int32_t attempts) {
  return rpc_client_connect_within(client, host, port, attempts, 0);
}

IpcStatus rpc_client_connect_within(IpcClientState* client, const char* host, std::int32_t port,
                                    std::int32_t attempts, std::int32_t attemptLimitMs) {
  if (client == nullptr) return IPC_ERR_ARGS;
  // Every connect starts by dropping the old channel, so that a failure of any
  // kind leaves the record unconnected.
  if (client->handle != 0) {
    ipc_close(client->handle);
    client->handle = 0;
  }
  if (host == nullptr || strnlen(host, RPC_NAME_ROOM) >= RPC_NAME_ROOM) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  unsigned char key[RPC_HANDSHAKE_BYTES];
  IpcStatus status = rpc_handshake_bytes(key);
  if (status != IPC_OK) return status;

  const IpcStatus handle = ipc_connect_within(host, port, attempts, attemptLimitMs);
  if (handle < 0) return handle;
  // Put and flushed, so that the key leaves in one send.
  status = rpc_flush_after(handle, ipc_put_raw(handle, key, RPC_HANDSHAKE_BYTES));
  if (status != IPC_OK) {
    ipc_close(handle);
    return status;
  }
  client->handle = handle;
  // A reconnect may pass the record's own host text.
  if (client->host != host) std::strcpy(client->host, host);
  client->port = port;
  return IPC_OK;
}

IpcStatus rpc_client_drop(IpcClientState* client) {
  if (client == nullptr) return IPC_ERR_ARGS;
  if (client->handle != 0) ipc_close_at_once(client->handle);
  client->handle = 0;
  return IPC_OK;
}

IpcStatus rpc_client_destroy(IpcClientState* client) {
  if (client == nullptr) return IPC_ERR_ARGS;
  if (client->handle != 0) ipc_close(client->handle);
  std::free(client);
  return IPC_OK;
}

IpcHandle rpc_client_handle(const IpcClientState* client) {
  return client == nullptr ? 0 : client->handle;
}

const char* rpc_client_host(const IpcClientState* client) {
  return client == nullptr ? "" : client->host;
}

std::int32_t rpc_client_port(const IpcClientState* client) {
  return client == nullptr ? 0 : client->port;
}
