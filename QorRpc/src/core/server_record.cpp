// Reporting sites of this file are numbered from 23000 (see IPC_FAIL).
#define IPC_SITE_BASE 23000

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

namespace {

constexpr char kLocalOnlySetting[] = "QORLUX_RPC_LOCALACCESSONLY";

// The comparison is exact and case-sensitive, so "TRUE", "yes" or an empty value count as not set,
// just like a missing variable. The answer is taken once, in rpc_server_create, so changing the
// environment later does not affect an existing server.
bool localOnlyRequested() {
  const char* value = std::getenv(kLocalOnlySetting);
  return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

// Takes the key as its bytes come, for as long as the wait for it lasts, never
// reading past it: what follows is the first request's.
RpcKeyCheck awaitKey(RpcConnection& connection) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole key. Restarting it on each read would let a peer that sends
  // single bytes stretch the wait.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(RPC_HANDSHAKE_WAIT_SECONDS);
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond usable: 0.4 ms left becomes a wait of
    // 1, where truncation would give 0 and refuse early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ipc_wait(connection.handle, static_cast<std::int32_t>(left), 1) < 0) {
      return RpcKeyCheck::Refused;
    }
    // The wait has seen input, so the receive takes what has come without
    // waiting, on this blocking channel too.
    char bytes[RPC_HANDSHAKE_BYTES];
    // Only the missing part of the key is asked for: with keyMatched at 5, the limit is
    // RPC_HANDSHAKE_BYTES - 5.
    const IpcStatus got =
        ipc_receive_some(connection.handle, bytes, RPC_HANDSHAKE_BYTES - connection.keyMatched);
    if (got < 0) return RpcKeyCheck::Refused;
    std::size_t used = 0;
    const RpcKeyCheck check =
        rpc_connection_take_key(&connection, bytes, static_cast<std::size_t>(got), &used);
    if (check != RpcKeyCheck::Incomplete) return check;
  }
}

}  // namespace

// The record starts zeroed, so a listenHandle of 0 means not listening yet. The caller owns the
// result and releases it with rpc_server_destroy; null means that nothing was kept.
IpcServerState* rpc_server_create() {
  auto* server = static_cast<IpcServerState*>(std::calloc(1, sizeof(IpcServerState)));
  if (server == nullptr) return nullptr;
  if (rpc_handshake_bytes(server->handshake) != IPC_OK) {
    std::free(server);
    return nullptr;
  }
  server->localOnly = localOnlyRequested() ? 1 : 0;
  const IpcStatus entered =
      rpc_server_add_interface(server, "ServiceProvider", rpc_service_provider);
  if (entered != IPC_OK) {
    std::free(server);
    return nullptr;
  }
  return server;
}

IpcStatus rpc_server_listen(IpcServerState* server, std::int32_t port) {
  if (server == nullptr) return IPC_ERR_ARGS;
  std::int32_t chosenPort = port;
  const IpcStatus result = ipc_listen(server->localOnly ? 0 : 1, &chosenPort);
  // For port 0, ipc_listen writes back the port the system picked, so a bound port of 50123 is
  // what rpc_server_port later reports.
  server->port = chosenPort;
  server->listenHandle = result;
  return result;
}

// In local-only mode this works even before listening. Otherwise the text belongs to the listening
// channel and is valid only until that channel closes.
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

// Returns a positive handle once the key matches and a slot is taken, 0 when nobody was waiting or
// the peer was refused, and the accept's error otherwise. It can hold its caller for up to
// RPC_HANDSHAKE_WAIT_SECONDS.
IpcStatus rpc_server_accept(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  const IpcStatus handle = ipc_accept(server->listenHandle);
  if (handle <= 0) return handle;

  // Refusals close the connection without a word to the peer.
  RpcConnection* connection = server->connectionCount < RPC_MAX_CONNECTIONS
                                  ? rpc_connection_create(server, handle)
                                  : nullptr;
  if (connection == nullptr) {
    ipc_close(handle);
    return 0;
  }
  const RpcKeyCheck check = awaitKey(*connection);
  if (check == RpcKeyCheck::Refused && connection->keyRefusal != IPC_OK) {
    IPC_FAIL(connection->keyRefusal);
  }
  if (check == RpcKeyCheck::Matches && rpc_server_take_slot(connection)) return handle;
  rpc_server_close_connection(server, handle);
  return 0;
}

// Call this after rpc_server_listen and before rpc_server_admit, whose accept then returns 0
// instead of waiting.
IpcStatus rpc_server_listen_without_waiting(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  return ipc_set_nonblocking(server->listenHandle);
}

// Unlike rpc_server_accept, this does not read the key, which is left to the caller. Refused means
// the channel is already closed, while Full still hands over an open handle and its record for the
// caller to close.
RpcAdmission rpc_server_admit(IpcServerState* server) {
  if (server == nullptr) return {RpcAdmission::Failed, IPC_ERR_ARGS, nullptr};
  const IpcStatus handle = ipc_accept(server->listenHandle);
  if (handle < 0) return {RpcAdmission::Failed, handle, nullptr};
  if (handle == 0) return {RpcAdmission::NoneWaiting, 0, nullptr};
  RpcConnection* connection =
      ipc_set_nonblocking(handle) == IPC_OK ? rpc_connection_create(server, handle) : nullptr;
  if (connection == nullptr) {
    ipc_close(handle);
    return {RpcAdmission::Refused, 0, nullptr};
  }
  const bool slotted = rpc_server_take_slot(connection);
  return {slotted ? RpcAdmission::Admitted : RpcAdmission::Full, handle, connection};
}

IpcHandle rpc_server_listen_handle(const IpcServerState* server) {
  return server == nullptr ? IPC_ERR_ARGS : server->listenHandle;
}

// Connections are closed while the server record still exists, since closing them needs it; the
// record is freed last.
IpcStatus rpc_server_destroy(IpcServerState* server) {
  if (server == nullptr) return IPC_ERR_ARGS;
  if (server->listenHandle != 0) {
    for (RpcConnection* connection : server->connections) {
      if (connection != nullptr) rpc_server_close_connection(server, connection->handle);
    }
    ipc_close(server->listenHandle);
  }
  std::free(server);
  return IPC_OK;
}
