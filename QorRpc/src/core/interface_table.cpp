// A server's interface table: the rows that name what it answers, row 0 the
// built-in "ServiceProvider", which answers from this table.
// Reporting sites of this file are numbered from 24000 (see IPC_FAIL).
#define IPC_SITE_BASE 24000

#include <cstring>

#include "core/rpc.h"

IpcStatus rpc_server_add_interface(IpcServerState* server, const char* name, IpcHandler handler) {
  if (server == nullptr) return IPC_ERR_ARGS;
  if (name == nullptr || server->interfaceCount >= RPC_MAX_INTERFACES ||
      strnlen(name, RPC_NAME_ROOM) >= RPC_NAME_ROOM) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  IpcInterfaceEntry& row = server->interfaces[server->interfaceCount];
  std::strcpy(row.name, name);
  row.nameLength = static_cast<std::uint32_t>(std::strlen(name));
  row.handler = handler;
  ++server->interfaceCount;
  return IPC_OK;
}

const IpcInterfaceEntry* rpc_server_find_interface(const IpcServerState* server, const char* name) {
  if (server == nullptr || name == nullptr) return nullptr;
  // No row holds a name of 256 characters or more; the others are told apart by
  // their lengths before their bytes.
  const std::size_t length = strnlen(name, RPC_NAME_ROOM);
  if (length >= RPC_NAME_ROOM) return nullptr;
  for (std::uint32_t row = 0; row < server->interfaceCount && row < RPC_MAX_INTERFACES; ++row) {
    const IpcInterfaceEntry& entry = server->interfaces[row];
    if (entry.nameLength == length && std::memcmp(entry.name, name, length) == 0) return &entry;
  }
  return nullptr;
}

bool rpc_server_table_full(const IpcServerState* server) {
  return server == nullptr || server->interfaceCount >= RPC_MAX_INTERFACES;
}
