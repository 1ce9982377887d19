// A server's connections: the record each keeps with its channel, its slot, and
// the one check of its key.
#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

namespace {

// Why a first value that is not the key would have been refused as a String of
// at most the key's length: another type, or a longer count. The count is
// big-endian, so the first byte of it that differs says which way it is off.
IpcStatus refusalOf(std::int32_t at, unsigned char got, unsigned char expected) {
  if (at == 0) return IPC_ERR_DATA_TYPE;
  if (at < IPC_VALUE_HEAD_BYTES && got > expected) return IPC_ERR_DATA_LENGTH;
  return IPC_OK;
}

}  // namespace

RpcConnection* rpc_connection_create(IpcServerState* server, IpcHandle handle) {
  auto* connection = static_cast<RpcConnection*>(std::calloc(1, sizeof(RpcConnection)));
  if (connection == nullptr) return nullptr;
  connection->server = server;
  connection->handle = handle;
  connection->slot = -1;
  connection->phase = RpcPhase::AwaitingKey;
  if (ipc_set_owner(handle, connection) != IPC_OK) {
    std::free(connection);
    return nullptr;
  }
  return connection;
}

RpcConnection* rpc_connection_of(IpcHandle handle) {
  return static_cast<RpcConnection*>(ipc_owner(handle));
}

IpcServerState* rpc_server_of(IpcHandle handle) {
  const RpcConnection* connection = rpc_connection_of(handle);
  return connection == nullptr ? nullptr : connection->server;
}

RpcKeyCheck rpc_connection_take_key(RpcConnection* connection, const char* bytes, std::size_t n,
                                    std::size_t* used) {
  if (connection == nullptr || bytes == nullptr || used == nullptr) return RpcKeyCheck::Refused;
  *used = 0;
  if (connection->phase != RpcPhase::AwaitingKey) return RpcKeyCheck::Refused;
  const unsigned char* key = connection->server->handshake;
  while (*used < n && connection->keyMatched < RPC_HANDSHAKE_BYTES) {
    const auto got = static_cast<unsigned char>(bytes[(*used)++]);
    const std::int32_t at = connection->keyMatched;
    if (got != key[at]) {
      connection->keyRefusal = refusalOf(at, got, key[at]);
      return RpcKeyCheck::Refused;
    }
    ++connection->keyMatched;
  }
  if (connection->keyMatched < RPC_HANDSHAKE_BYTES) return RpcKeyCheck::Incomplete;
  connection->phase = RpcPhase::Reading;
  return RpcKeyCheck::Matches;
}

bool rpc_server_take_slot(RpcConnection* connection) {
  if (connection == nullptr || connection->slot >= 0) return false;
  IpcServerState& server = *connection->server;
  if (server.connectionCount >= RPC_MAX_CONNECTIONS) return false;
  // The count said there was room, but a record that disagrees with itself takes no one in.
  for (std::int32_t slot = 0; slot < static_cast<std::int32_t>(RPC_MAX_CONNECTIONS); ++slot) {
    if (server.connections[slot] == nullptr) {
      server.connections[slot] = connection;
      connection->slot = slot;
      ++server.connectionCount;
      return true;
    }
  }
  return false;
}

void rpc_server_release_slot(RpcConnection* connection) {
  if (connection == nullptr || connection->slot < 0) return;
  IpcServerState& server = *connection->server;
  server.connections[connection->slot] = nullptr;
  connection->slot = -1;
  --server.connectionCount;
}

IpcStatus rpc_server_close_connection(IpcServerState* server, IpcHandle handle) {
  if (server == nullptr) return IPC_ERR_ARGS;
  RpcConnection* connection = rpc_connection_of(handle);
  if (connection != nullptr) {
    rpc_server_release_slot(connection);
    std::free(connection);
  }
  ipc_close(handle);
  return IPC_OK;
}
