// Opening channels: connecting to a server, listening on a port, accepting a
// connection on a listening channel.
#define IPC_SITE_BASE 4000
#include <chrono>
#include <cstring>
#include <thread>

#include "ipc/ipc.h"
#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;  // 127.0.0.1
constexpr std::uint32_t kWildcard = 0;           // 0.0.0.0
// Room for a burst of connections to wait until the server's next turn takes
// them all; with a short queue the system drops the rest, and their peers hear
// nothing until its retries, seconds later.
constexpr int kBacklog = 512;
constexpr const char* kUnknownHost = "unknown host";

std::uint16_t low16(std::int32_t port) {
  return static_cast<std::uint16_t>(port & 0xffff);
}

void pauseBetweenAttempts() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

// The new channel's handle; the socket is closed when the table cannot take it.
IpcStatus registerOrClose(IpcSocket socket, std::int32_t serverSide, const char* host) {
  IpcStatus handle = ipc_register_channel(socket, serverSide, host);
  if (handle < 0) ipc_socket_close(socket);
  return handle;
}

}  // namespace

IpcStatus ipc_connect(const char* host, std::int32_t port, std::int32_t attempts) {
  return ipc_connect_within(host, port, attempts, 0);
}

IpcStatus ipc_connect_within(const char* host, std::int32_t port, std::int32_t attempts,
                             std::int32_t attemptLimitMs) {
  IpcStatus started = ipc_startup();
  if (started != IPC_OK) return started;

  std::uint32_t address = 0;
  if (!ipc_socket_resolve(host, &address)) return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);

  IpcSocket socket = 0;
  if (!ipc_socket_open(&socket)) return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
  ipc_socket_set_options(socket);

  for (std::int32_t attempt = 1;; ++attempt) {
    if (ipc_socket_connect(socket, address, low16(port), attemptLimitMs)) break;
    pauseBetweenAttempts();
    // After a failed connect a socket is in no state to try again, so each further
    // attempt gets a fresh one.
    ipc_socket_close(socket);
    if (attempt >= attempts) return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
    if (!ipc_socket_open(&socket)) return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
    ipc_socket_set_options(socket);
  }

  return registerOrClose(socket, 0, host);
}

IpcStatus ipc_listen(std::int32_t anyAddress, std::int32_t* port) {
  if (port == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  IpcStatus started = ipc_startup();
  if (started != IPC_OK) return started;

  IpcSocket socket = 0;
  if (!ipc_socket_open(&socket)) return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
  std::uint32_t address = anyAddress != 0 ? kWildcard : kLoopback;
  if (!ipc_socket_bind(socket, address, low16(*port))) {
    ipc_socket_close(socket);
    return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
  }
  if (!ipc_socket_listen(socket, kBacklog)) {
    ipc_socket_close(socket);
    return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
  }

  // The wildcard address names this machine; a reverse lookup of 0.0.0.0 would only
  // ask the network's name server and stall where none answers.
  char host[256] = "";
  bool named = address != kWildcard && ipc_socket_reverse_lookup(address, host, sizeof host);
  if (!named && !ipc_socket_host_name(host, 255)) std::strcpy(host, kUnknownHost);

  if (*port == 0) {
    std::uint16_t bound = 0;
    if (!ipc_socket_bound_port(socket, &bound)) {
      ipc_socket_close(socket);
      return IPC_FAIL_BECAUSE(IPC_ERR_SOCKET);
    }
    *port = bound;
  }

  return registerOrClose(socket, 1, host);
}

IpcStatus ipc_accept(IpcHandle listenHandle) {
  IpcSocket listener = ipc_descriptor(listenHandle);
  if (listener == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);

  IpcSocket socket = 0;
  std::uint32_t peerAddress = 0;
  switch (ipc_socket_accept(listener, &socket, &peerAddress)) {
    case IpcAcceptResult::Accepted:
      break;
    case IpcAcceptResult::NoneWaiting:
      return 0;
    case IpcAcceptResult::Failed:
      return IPC_FAIL_BECAUSE(IPC_ERR_CONNECT);
  }
  ipc_socket_set_options(socket);
  ipc_socket_set_stall_limit(socket);

  // The name is looked up only when a caller asks for it: a name service that is
  // slow or down must not hold the step that accepts.
  char peer[200] = "";
  if (!ipc_socket_address_text(peerAddress, peer, sizeof peer)) {
    ipc_socket_close(socket);
    return IPC_FAIL(IPC_ERR_CONNECT);
  }
  const IpcStatus handle = registerOrClose(socket, 1, peer);
  if (handle > 0) ipc_defer_peer_name(handle, peerAddress);
  return handle;
}

void ipc_set_socket_options(IpcSocket socket) {
  ipc_socket_set_options(socket);
}
