// Reporting sites of this file are numbered from 23000 (see IPC_FAIL).
#define IPC_SITE_BASE 23000

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

namespace {

constexpr char kLocalOnlySetting[] = "QORLUX_RPC_LOCALACCESSONLY";

bool localOnlyRequested() {
  const char* value = std::getenv(kLocalOnlySetting);
  return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

// Reads the peer's first value and tells whether it is exactly the key and its
// zero. The room starts non-zero so that a string shorter than the key, or one
// without its zero, can never compare equal on bytes that were not received.
bool receivedKeyMatches(IpcHandle handle, const char* key) {
  char received[RPC_HANDSHAKE_KEY_LENGTH + 1];
  std::memset(received, 0x7f, sizeof received);
  if (ipc_read_string(handle, received, sizeof received) != IPC_OK) return false;
  return std::memcmp(received, key, sizeof received) == 0;
}

// Puts the connection into the first free slot. False when there is none: the
// count said there was room, but a record that disagrees with itself takes no one in.
bool takeSlot(IpcServerState& server, IpcHandle handle) {
  for (std::uint32_t slot = 0; slot < RPC_MAX_CONNECTIONS; ++slot) {
    if (server.connections[slot] == 0) {
      server.connections[slot] = handle;
      ++server.connectionCount;
      ipc_set_owner(handle, &server);
      return true;
    }
  }
  return false;
}

}  // namespace

IpcServerState* rpc_server_create() {
  auto* server = static_cast<IpcServerState*>(std::calloc(1, sizeof(IpcServerState)));
  if (server == nullptr) return nullptr;
  if (rpc_handshake_key(server->handshakeKey) != IPC_OK) {
    std::free(server);
    return nullptr;
  }
  server->localOnly = localOnlyRequested() ? 1 : 0;
  std::strcpy(server->interfaces[0].name, "ServiceProvider");
  server->interfaces[0].handler = rpc_service_provider;
  server->interfaceCount = 1;
  return server;
}

IpcStatus rpc_server_add_interface(IpcServerState* server, const char* name, IpcHandler handler) {
  if (server == nullptr) return IPC_ERR_ARGS;
  if (name == nullptr || server->interfaceCount >= RPC_MAX_INTERFACES ||
      strnlen(name, RPC_NAME_ROOM) >= RPC_NAME_ROOM) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  IpcInterfaceEntry& row = server->interfaces[server->interfaceCount];
  std::strcpy(row.name, name);
  row.handler = handler;
  ++server->interfaceCount;
  return IPC_OK;
}

IpcStatus rpc_server_listen(IpcServerState* server, std::int32_t port) {
  if (server == nullptr) return IPC_ERR_ARGS;
  std::int32_t chosenPort = port;
  const IpcStatus result = ipc_listen(server->localOnly ? 0 : 1, &chosenPort);
  server->port = chosenPort;
  server->listenHandle = result;
  return result;
}

IpcStatus rpc_server_host(IpcServerState* server, const char** host) {
  if (server == nullptr) return IPC_ERR_ARGS;
  if (server->localOnly) {
    if (host == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
    *host = "localhost";
    return IPC_OK;
  }
  return ipc_host_name(server->listenHandle, host);
}

IpcStatus rpc_server_port(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  return server->port;
}

IpcStatus rpc_server_accept(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  const IpcStatus handle = ipc_accept(server->listenHandle);
  if (handle <= 0) return handle;

  // Refusals close the connection without a word to the peer.
  if (server->connectionCount >= RPC_MAX_CONNECTIONS) {
    ipc_close(handle);
    return 0;
  }
  if (ipc_wait(handle, RPC_HANDSHAKE_WAIT_SECONDS, 0) < 0) {
    ipc_close(handle);
    return 0;
  }
  const IpcStatus check = ipc_check_connection(handle);
  if (check == IPC_CHECK_SHUT_DOWN || check < 0) {
    ipc_close(handle);
    return 0;
  }
  if (!receivedKeyMatches(handle, server->handshakeKey)) {
    ipc_close(handle);
    return 0;
  }
  if (takeSlot(*server, handle)) return handle;
  ipc_close(handle);
  return 0;
}

IpcStatus rpc_server_listen_without_waiting(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  return ipc_set_nonblocking(server->listenHandle);
}

RpcAdmission rpc_server_admit(IpcServerState* server) {
  if (server == nullptr) return {RpcAdmission::Failed, IPC_ERR_ARGS};
  const IpcStatus handle = ipc_accept(server->listenHandle);
  if (handle < 0) return {RpcAdmission::Failed, handle};
  if (handle == 0) return {RpcAdmission::NoneWaiting, 0};
  if (ipc_set_nonblocking(handle) != IPC_OK) {
    ipc_close(handle);
    return {RpcAdmission::Refused, 0};
  }
  if (server->connectionCount < RPC_MAX_CONNECTIONS && takeSlot(*server, handle)) {
    return {RpcAdmission::Admitted, handle};
  }
  return {RpcAdmission::Full, handle};
}

bool rpc_server_take_slot(IpcServerState* server, IpcHandle handle) {
  return server != nullptr && handle > 0 && server->connectionCount < RPC_MAX_CONNECTIONS &&
         takeSlot(*server, handle);
}

RpcKeyCheck rpc_server_check_key(const IpcServerState* server, const unsigned char* received,
                                 std::int32_t have) {
  if (server == nullptr || received == nullptr || have < 0) return RpcKeyCheck::Refused;
  // The key as a client puts it: one string value, its zero included.
  unsigned char expected[RPC_HANDSHAKE_BYTES];
  ipc_head_encode(IpcWireHead{WIRE_STRING, RPC_HANDSHAKE_KEY_LENGTH + 1}, expected);
  std::memcpy(expected + IPC_VALUE_HEAD_BYTES, server->handshakeKey, RPC_HANDSHAKE_KEY_LENGTH + 1);
  const std::int32_t compared = have < RPC_HANDSHAKE_BYTES ? have : RPC_HANDSHAKE_BYTES;
  if (std::memcmp(received, expected, static_cast<std::size_t>(compared)) != 0) {
    return RpcKeyCheck::Refused;
  }
  return compared == RPC_HANDSHAKE_BYTES ? RpcKeyCheck::Matches : RpcKeyCheck::Incomplete;
}

RpcKeyCheck rpc_server_take_key(const IpcServerState* server, RpcKeyProgress* progress,
                                const char* bytes, std::size_t n, std::size_t* used) {
  if (progress == nullptr || bytes == nullptr || used == nullptr) return RpcKeyCheck::Refused;
  const auto part = std::min<std::size_t>(n, RPC_HANDSHAKE_BYTES - progress->have);
  std::memcpy(progress->received + progress->have, bytes, part);
  progress->have += static_cast<std::int32_t>(part);
  *used = part;
  return rpc_server_check_key(server, progress->received, progress->have);
}

IpcHandle rpc_server_listen_handle(const IpcServerState* server) {
  return server == nullptr ? IPC_ERR_ARGS : server->listenHandle;
}

const IpcInterfaceEntry* rpc_server_find_interface(const IpcServerState* server, const char* name) {
  if (server == nullptr || name == nullptr) return nullptr;
  for (std::uint32_t row = 0; row < server->interfaceCount && row < RPC_MAX_INTERFACES; ++row) {
    if (std::strncmp(server->interfaces[row].name, name, RPC_NAME_ROOM) == 0) {
      return &server->interfaces[row];
    }
  }
  return nullptr;
}

bool rpc_server_table_full(const IpcServerState* server) {
  return server == nullptr || server->interfaceCount >= RPC_MAX_INTERFACES;
}

IpcServerState* rpc_server_of(IpcHandle handle) {
  return static_cast<IpcServerState*>(ipc_owner(handle));
}

void rpc_server_release_slot(IpcServerState* server, IpcHandle handle) {
  // Free slots hold 0, so only a real handle can be looked up.
  if (server == nullptr || handle <= 0) return;
  for (std::uint32_t slot = 0; slot < RPC_MAX_CONNECTIONS; ++slot) {
    if (server->connections[slot] == handle) {
      server->connections[slot] = 0;
      --server->connectionCount;
      return;
    }
  }
}

IpcStatus rpc_server_close_connection(IpcServerState* server, IpcHandle handle) {
  if (server == nullptr) return IPC_ERR_ARGS;
  rpc_server_release_slot(server, handle);
  ipc_close(handle);
  return IPC_OK;
}

IpcStatus rpc_server_destroy(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  if (server->listenHandle != 0) {
    for (IpcHandle handle : server->connections) {
      if (handle != 0) ipc_close(handle);
    }
    ipc_close(server->listenHandle);
  }
  std::free(server);
  return IPC_OK;
}
