// The socket unit over Windows Sockets 2 (WS2_32).
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "ipc/socket.h"

// select() takes at most FD_SETSIZE sockets (64 unless a program raises it): the
// reason a wait over all channels watches no more than IPC_SOCKET_POLL_MAX.
static_assert(FD_SETSIZE >= IPC_SOCKET_POLL_MAX, "a wait's set must fit one fd_set");

namespace {

SOCKET handleOf(IpcSocket socket) {
  return static_cast<SOCKET>(socket);
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  return addr;
}

IpcFailureCause causeOf(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return IpcFailureCause::Refused;
    case WSAETIMEDOUT:
      return IpcFailureCause::TimedOut;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return IpcFailureCause::NetworkUnreachable;
    case WSAEHOSTUNREACH:
      return IpcFailureCause::HostUnreachable;
    case WSAEADDRINUSE:
      return IpcFailureCause::AddressInUse;
    case WSAEADDRNOTAVAIL:
      return IpcFailureCause::AddressUnavailable;
    case WSAEACCES:
      return IpcFailureCause::PermissionDenied;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return IpcFailureCause::NoSockets;
    default:
      return IpcFailureCause::Other;
  }
}

void noteSocketReason(int error) {
  ipc_note_reason("socket", causeOf(error), error);
}

// The port a socket is bound to, for a reason; 0 when it cannot tell.
std::uint16_t portOf(SOCKET socket) {
  sockaddr_in addr{};
  int length = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

IpcTransferResult transferOutcome(int moved) {
  if (moved > 0) return {IpcTransfer::Moved, moved};
  if (moved == 0) return {IpcTransfer::Empty, 0};
  return {ipc_socket_classify_error(WSAGetLastError()), 0};
}

void setOption(SOCKET socket, int level, int option, const void* value, int size) {
  ::setsockopt(socket, level, option, static_cast<const char*>(value), size);
}

}  // namespace

bool ipc_socket_library_start() {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // A library that only offers an older version still counts the start-up, which
  // must be undone: the transport cannot work with it.
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    ::WSACleanup();
    return false;
  }
  return true;
}

bool ipc_socket_open(IpcSocket* socket) {
  SOCKET created = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (created == INVALID_SOCKET) {
    noteSocketReason(WSAGetLastError());
    return false;
  }
  *socket = static_cast<IpcSocket>(created);
  return true;
}

namespace {

// Winsock cannot tell whether a socket is non-blocking, so the sockets made so
// are noted here: a send "now" on any other one (a client's) makes it
// non-blocking for that send alone, where a plain send would wait for room.
std::mutex nonBlockingLock;
std::unordered_set<SOCKET> nonBlockingSockets;

bool isNonBlocking(SOCKET socket) {
  const std::lock_guard<std::mutex> guard(nonBlockingLock);
  return nonBlockingSockets.count(socket) != 0;
}

}  // namespace

void ipc_socket_close(IpcSocket socket) {
  {
    const std::lock_guard<std::mutex> guard(nonBlockingLock);
    nonBlockingSockets.erase(handleOf(socket));
  }
  ::shutdown(handleOf(socket), SD_BOTH);
  ::closesocket(handleOf(socket));
}

void ipc_socket_linger_off(IpcSocket socket) {
  linger off{0, 0};
  setOption(handleOf(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

bool ipc_socket_resolve(const char* host, std::uint32_t* address) {
  if (host == nullptr || *host == '\0') {
    ipc_note_reason("(no host name)", IpcFailureCause::NoSuchHost, 0);
    return false;
  }
  if (ipc_name_is_reserved_invalid(host)) {
    ipc_note_reason(host, IpcFailureCause::NoSuchHost, 0);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = ::getaddrinfo(host, nullptr, &hints, &found);
  if (looked != 0 || found == nullptr) {
    // getaddrinfo gives the socket library's own codes.
    const bool unknown = looked == 0 || looked == WSAHOST_NOT_FOUND || looked == WSANO_DATA;
    ipc_note_reason(host, unknown ? IpcFailureCause::NoSuchHost : IpcFailureCause::NameLookupFailed,
                    looked);
    return false;
  }
  *address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

namespace {

bool setBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// Waits for the socket to be readable (or writable): 1 ready, 0 the time passed,
// -1 an interrupted wait, -2 the wait failed.
int readyWithin(SOCKET socket, bool forWrite, std::int32_t timeoutMs) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(socket, &failed);
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  // A connect that fails is reported in the exception set.
  const int result = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr,
                              forWrite ? &failed : nullptr, timeoutMs < 0 ? nullptr : &limit);
  if (result == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? -1 : -2;
  return result > 0 ? 1 : 0;
}

}  // namespace

bool ipc_socket_connect(IpcSocket socket, std::uint32_t address, std::uint16_t port,
                        std::int32_t timeoutMs) {
  sockaddr_in addr = ipv4(address, port);
  const SOCKET s = handleOf(socket);
  if (timeoutMs <= 0) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    const int error = WSAGetLastError();
    ipc_note_peer_reason(address, port, causeOf(error), error);
    return false;
  }
  if (!setBlocking(s, false)) {
    const int error = WSAGetLastError();
    ipc_note_peer_reason(address, port, causeOf(error), error);
    return false;
  }
  bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  int failure = connected ? 0 : WSAGetLastError();
  if (!connected && failure == WSAEWOULDBLOCK) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      const auto left = static_cast<std::int32_t>(spent >= timeoutMs ? 0 : timeoutMs - spent);
      const int ready = readyWithin(s, true, left);
      if (ready == -1) continue;
      int error = 0;
      int length = sizeof error;
      if (ready == 0) {
        failure = WSAETIMEDOUT;
      } else if (ready < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                           &length) != 0) {
        failure = WSAGetLastError();
      } else {
        failure = error;
      }
      connected = failure == 0;
      break;
    }
  }
  if (!setBlocking(s, true) && connected) {
    connected = false;
    failure = WSAGetLastError();
  }
  if (!connected) ipc_note_peer_reason(address, port, causeOf(failure), failure);
  return connected;
}

bool ipc_socket_bind(IpcSocket socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr = ipv4(address, port);
  if (::bind(handleOf(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  const int error = WSAGetLastError();
  ipc_note_port_reason(port, causeOf(error), error);
  return false;
}

bool ipc_socket_listen(IpcSocket socket, int backlog) {
  if (::listen(handleOf(socket), backlog) == 0) return true;
  const int error = WSAGetLastError();
  ipc_note_port_reason(portOf(handleOf(socket)), causeOf(error), error);
  return false;
}

bool ipc_socket_bound_port(IpcSocket socket, std::uint16_t* port) {
  sockaddr_in addr{};
  int length = sizeof addr;
  if (::getsockname(handleOf(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    noteSocketReason(WSAGetLastError());
    return false;
  }
  *port = ntohs(addr.sin_port);
  return true;
}

IpcAcceptResult ipc_socket_accept(IpcSocket listener, IpcSocket* accepted,
                                  std::uint32_t* peerAddress) {
  for (;;) {
    sockaddr_in addr{};
    int length = sizeof addr;
    SOCKET socket = ::accept(handleOf(listener), reinterpret_cast<sockaddr*>(&addr), &length);
    if (socket != INVALID_SOCKET) {
      // An accepted socket inherits the listener's non-blocking mode; its user
      // decides the mode for itself.
      u_long blocking = 0;
      ::ioctlsocket(socket, FIONBIO, &blocking);
      *accepted = static_cast<IpcSocket>(socket);
      *peerAddress = ntohl(addr.sin_addr.s_addr);
      return IpcAcceptResult::Accepted;
    }
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    // WSAENOTCONN: a connection reset while it waited, as Wine reports it.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAENOTCONN) {
      return IpcAcceptResult::NoneWaiting;
    }
    ipc_note_reason("accept", causeOf(error), error);
    return IpcAcceptResult::Failed;
  }
}

bool ipc_socket_peer_address(IpcSocket socket, std::uint32_t* address) {
  sockaddr_in addr{};
  int length = sizeof addr;
  if (::getpeername(handleOf(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return false;
  }
  if (addr.sin_family != AF_INET) return false;
  *address = ntohl(addr.sin_addr.s_addr);
  return true;
}

bool ipc_socket_reverse_lookup(std::uint32_t address, char* name, std::size_t room) {
  sockaddr_in addr = ipv4(address, 0);
  // NI_NAMEREQD: without it the lookup would hand back the dotted form as a "name".
  return ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, name,
                       static_cast<DWORD>(room), nullptr, 0, NI_NAMEREQD) == 0;
}

bool ipc_socket_address_text(std::uint32_t address, char* text, std::size_t room) {
  // Formatted here rather than by inet_ntoa, whose buffer is the library's and
  // shared by every caller.
  int length = std::snprintf(text, room, "%u.%u.%u.%u", (address >> 24) & 0xffu,
                             (address >> 16) & 0xffu, (address >> 8) & 0xffu, address & 0xffu);
  return length > 0 && static_cast<std::size_t>(length) < room;
}

bool ipc_socket_host_name(char* name, std::size_t room) {
  if (room == 0 || ::gethostname(name, static_cast<int>(room)) != 0) return false;
  name[room - 1] = '\0';
  return true;
}

void ipc_socket_set_options(IpcSocket socket) {
  SOCKET s = handleOf(socket);
  BOOL on = TRUE;
  setOption(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  linger lingerFor10s{1, 10};
  setOption(s, SOL_SOCKET, SO_LINGER, &lingerFor10s, sizeof lingerFor10s);
  // Winsock takes these time-outs as milliseconds in a DWORD; 0 means none.
  DWORD none = 0;
  setOption(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  setOption(s, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  setOption(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ipc_socket_set_stall_limit(IpcSocket socket) {
  // Winsock reports an expired limit as WSAETIMEDOUT (-10) at once, so the limit
  // is the whole stall time here.
  DWORD limit = IPC_STALL_SECONDS * 1000;
  setOption(handleOf(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setOption(handleOf(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

IpcTransferResult ipc_socket_receive(IpcSocket socket, void* buffer, std::int32_t n) {
  return transferOutcome(::recv(handleOf(socket), static_cast<char*>(buffer), n, 0));
}

IpcTransferResult ipc_socket_send(IpcSocket socket, const void* buffer, std::int32_t n) {
  // Windows raises no signal when the peer has gone; the send fails with
  // WSAECONNRESET or WSAECONNABORTED instead.
  return transferOutcome(::send(handleOf(socket), static_cast<const char*>(buffer), n, 0));
}

namespace {

// One transfer on a socket made non-blocking for its length, once the socket is
// ready. A transfer that found nothing to move after all is tried again.
template <typename Move>
IpcTransferResult withinLimit(SOCKET socket, bool forWrite, std::int32_t timeoutMs, Move move) {
  const int ready = readyWithin(socket, forWrite, timeoutMs < 0 ? 0 : timeoutMs);
  if (ready == 0) return {IpcTransfer::TimedOut, 0};
  if (ready == -1) return {IpcTransfer::Interrupted, 0};
  if (ready < 0 || !setBlocking(socket, false)) return {IpcTransfer::Failed, 0};
  const int moved = move();
  const int error = moved < 0 ? WSAGetLastError() : 0;
  setBlocking(socket, true);
  if (moved < 0 && error == WSAEWOULDBLOCK) return {IpcTransfer::Interrupted, 0};
  if (moved < 0) return {ipc_socket_classify_error(error), 0};
  return transferOutcome(moved);
}

}  // namespace

IpcTransferResult ipc_socket_receive_within(IpcSocket socket, void* buffer, std::int32_t n,
                                            std::int32_t timeoutMs) {
  const SOCKET s = handleOf(socket);
  return withinLimit(s, false, timeoutMs,
                     [&] { return ::recv(s, static_cast<char*>(buffer), n, 0); });
}

IpcTransferResult ipc_socket_send_within(IpcSocket socket, const void* buffer, std::int32_t n,
                                         std::int32_t timeoutMs) {
  const SOCKET s = handleOf(socket);
  return withinLimit(s, true, timeoutMs,
                     [&] { return ::send(s, static_cast<const char*>(buffer), n, 0); });
}

IpcTransfer ipc_socket_classify_error(int platformError) {
  switch (platformError) {
    case WSAEWOULDBLOCK:  // 10035
      return IpcTransfer::Empty;
    case WSAEINTR:  // 10004
      return IpcTransfer::Interrupted;
    case WSAECONNABORTED:  // 10053
    case WSAECONNRESET:    // 10054
      return IpcTransfer::Closed;
    case WSAETIMEDOUT:  // 10060
      return IpcTransfer::TimedOut;
    default:
      return IpcTransfer::Failed;
  }
}

std::int32_t ipc_socket_take(IpcSocket socket, void* buffer, std::int32_t n) {
  for (;;) {
    int got = ::recv(handleOf(socket), static_cast<char*>(buffer), n, 0);
    if (got >= 0) return got;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}

int ipc_socket_peek(IpcSocket socket) {
  for (;;) {
    char byte = 0;
    int got = ::recv(handleOf(socket), &byte, 1, MSG_PEEK);
    if (got >= 0) return got > 0 ? 1 : 0;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}

IpcPollResult ipc_socket_poll(IpcPollEntry* entries, int count, std::int32_t timeoutMs) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (int i = 0; i < count; ++i) {
    entries[i].readable = false;
    entries[i].writable = false;
    if (entries[i].watchRead) FD_SET(handleOf(entries[i].socket), &readable);
    if (entries[i].watchWrite) FD_SET(handleOf(entries[i].socket), &writable);
    FD_SET(handleOf(entries[i].socket), &failed);
  }
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  // The first argument is ignored by Winsock; a socket that is not valid makes the
  // whole wait fail with WSAENOTSOCK.
  int ready = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  if (ready == SOCKET_ERROR) {
    return WSAGetLastError() == WSAEINTR ? IpcPollResult::Interrupted : IpcPollResult::Failed;
  }
  if (ready == 0) return IpcPollResult::TimedOut;
  for (int i = 0; i < count; ++i) {
    const SOCKET socket = handleOf(entries[i].socket);
    const bool broken = FD_ISSET(socket, &failed) != 0;
    entries[i].readable = entries[i].watchRead && (FD_ISSET(socket, &readable) != 0 || broken);
    entries[i].writable = entries[i].watchWrite && (FD_ISSET(socket, &writable) != 0 || broken);
  }
  return IpcPollResult::Ready;
}

bool ipc_socket_set_nonblocking(IpcSocket socket) {
  u_long nonBlocking = 1;
  if (::ioctlsocket(handleOf(socket), FIONBIO, &nonBlocking) != 0) return false;
  const std::lock_guard<std::mutex> guard(nonBlockingLock);
  nonBlockingSockets.insert(handleOf(socket));
  return true;
}

IpcNowResult ipc_socket_receive_now(IpcSocket socket, void* buffer, std::int32_t n) {
  for (;;) {
    const int got = ::recv(handleOf(socket), static_cast<char*>(buffer), n, 0);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return ipc_now_outcome(got, true, WSAGetLastError());
  }
}

IpcNowResult ipc_socket_peek_now(IpcSocket socket) {
  for (;;) {
    char byte = 0;
    const int got = ::recv(handleOf(socket), &byte, 1, MSG_PEEK);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return ipc_now_outcome(got, true, WSAGetLastError());
  }
}

IpcNowResult ipc_socket_send_now(IpcSocket socket, const void* buffer, std::int32_t n) {
  const SOCKET handle = handleOf(socket);
  const bool switched = !isNonBlocking(handle) && setBlocking(handle, false);
  for (;;) {
    const int sent = ::send(handle, static_cast<const char*>(buffer), n, 0);
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    const int error = WSAGetLastError();
    if (switched) setBlocking(handle, true);
    return ipc_now_outcome(sent, false, error);
  }
}
