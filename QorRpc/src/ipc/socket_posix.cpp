// The socket unit over POSIX sockets.
#include "ipc/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

int fdOf(IpcSocket socket) {
  return static_cast<int>(socket);
}

// Takes address and port in host order and stores them in network order: port 80 becomes the bytes
// 00 50 on any machine. The braces zero the structure's padding as well.
sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  return addr;
}

// Sorts errno values for the noted reasons. An error that falls to Other has no words of its own,
// so the number passed along with the cause is what tells it apart.
IpcFailureCause causeOf(int error) {
  switch (error) {
    case ECONNREFUSED:
      return IpcFailureCause::Refused;
    case ETIMEDOUT:
      return IpcFailureCause::TimedOut;
    case ENETUNREACH:
      return IpcFailureCause::NetworkUnreachable;
    case EHOSTUNREACH:
      return IpcFailureCause::HostUnreachable;
    case EADDRINUSE:
      return IpcFailureCause::AddressInUse;
    case EADDRNOTAVAIL:
      return IpcFailureCause::AddressUnavailable;
    case EACCES:
    case EPERM:
      return IpcFailureCause::PermissionDenied;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return IpcFailureCause::NoSockets;
    default:
      return IpcFailureCause::Other;
  }
}

void noteSocketReason(int error) {
  ipc_note_reason("socket", causeOf(error), error);
}

// The port a socket is bound to, for a reason; 0 when it cannot tell.
std::uint16_t portOf(int fd) {
  // getsockname may itself set errno, so a caller that still has an error to report must have
  // saved it before coming here.
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Reads errno, so it must get the call's result directly, with no other system call in between. A
// result of 0 becomes Empty rather than Closed: a receive after the peer's shutdown gives 0 each
// time, and IpcExactLoop::judge turns the eleventh in a row into IPC_ERR_CLOSED.
IpcTransferResult transferOutcome(ssize_t moved) {
  if (moved > 0) return {IpcTransfer::Moved, static_cast<std::int32_t>(moved)};
  if (moved == 0) return {IpcTransfer::Empty, 0};
  return {ipc_socket_classify_error(errno), 0};
}

}  // namespace

// POSIX sockets need no start-up call, so there is nothing here that can fail.
bool ipc_socket_library_start() {
  return true;
}

bool ipc_socket_open(IpcSocket* socket) {
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    noteSocketReason(errno);
    return false;
  }
  *socket = static_cast<IpcSocket>(fd);
  return true;
}

void ipc_socket_close(IpcSocket socket) {
  ::shutdown(fdOf(socket), SHUT_RDWR);
  ::close(fdOf(socket));
}

// Replaces the linger of 10 s that ipc_socket_set_options sets. With it off, close returns at once
// and the system goes on sending what is unsent in the background.
void ipc_socket_linger_off(IpcSocket socket) {
  linger off{0, 0};
  ::setsockopt(fdOf(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

// Answers empty and reserved names itself, then asks getaddrinfo and takes the first address of
// its list. On failure a reason is noted and *address keeps its old value.
bool ipc_socket_resolve(const char* host, std::uint32_t* address) {
  if (host == nullptr || *host == '\0') {
    ipc_note_reason("(no host name)", IpcFailureCause::NoSuchHost, 0);
    return false;
  }
  if (ipc_name_is_reserved_invalid(host)) {
    ipc_note_reason(host, IpcFailureCause::NoSuchHost, 0);
    return false;
  }
  // AF_INET is what makes the cast of ai_addr to sockaddr_in below valid. SOCK_STREAM keeps the
  // list from repeating each address for every socket type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = ::getaddrinfo(host, nullptr, &hints, &found);
  if (looked != 0 || found == nullptr) {
    switch (looked) {
      case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
      // Compiled just where the value differs from EAI_NONAME, since two equal case labels would
      // not compile.
      case EAI_NODATA:
#endif
#if defined(EAI_ADDRFAMILY)
      case EAI_ADDRFAMILY:
#endif
      // A lookup that succeeded but gave an empty list counts as a name without a host.
      case 0:
        ipc_note_reason(host, IpcFailureCause::NoSuchHost, looked);
        break;
      case EAI_AGAIN:
      case EAI_FAIL:
        ipc_note_reason(host, IpcFailureCause::NameLookupFailed, looked);
        break;
      // For this code getaddrinfo leaves the real error in errno, so the cause is taken from there
      // and not from the lookup's own number.
      case EAI_SYSTEM:
        ipc_note_reason(host, causeOf(errno), errno);
        break;
      default:
        ipc_note_reason(host, IpcFailureCause::NameLookupFailed, looked);
        break;
    }
    return false;
  }
  *address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

// Without a limit this is a plain blocking connect, and the waiting loop is entered just when a
// signal interrupts it. With a limit the socket is made non-blocking for the attempt, the outcome
// is awaited with poll, and the old flags are put back. `failure` carries the errno value that
// decides the noted reason; `connected` is true exactly when it is 0.
bool ipc_socket_connect(IpcSocket socket, std::uint32_t address, std::uint16_t port,
                        std::int32_t timeoutMs) {
  sockaddr_in addr = ipv4(address, port);
  const int fd = fdOf(socket);
  const bool limited = timeoutMs > 0;
  const int flags = limited ? ::fcntl(fd, F_GETFL) : 0;
  if (limited && (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    ipc_note_peer_reason(address, port, causeOf(errno), errno);
    return false;
  }
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  int failure = connected ? 0 : errno;
  // A signal cuts the call short, but the connection goes on being made in the
  // background: its outcome is waited for rather than the attempt taken as failed
  // (a second attempt would leave a half-made connection in the server's queue).
  if (!connected && (errno == EINTR || (limited && errno == EINPROGRESS))) {
    // The steady clock does not jump when the system time is set, so the limit stays a true span
    // of time.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      // poll takes -1 as no limit, which leaves the end of an unlimited attempt to the system.
      int wait = -1;
      if (limited) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        // What is left is worked out anew on each round, so signals cannot stretch the limit: with
        // 500 ms allowed and 200 spent, poll waits 300. Once 500 or more are spent it waits 0, a
        // last look; a negative number would make poll wait without end.
        wait = static_cast<int>(spent >= timeoutMs ? 0 : timeoutMs - spent);
      }
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (ready == 0) {
        // poll sets no errno when its time runs out, so the code for a time-out is supplied here.
        failure = ETIMEDOUT;
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        failure = errno;
      } else {
        // A writable socket means just that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection made, otherwise the error, such as ECONNREFUSED.
        failure = error;
      }
      connected = failure == 0;
      break;
    }
  }
  // The fcntl stands first in the condition after the limit, so the flags go back after a failed
  // attempt too. If they cannot be restored, a made connection counts as failed, because the
  // socket would stay non-blocking where blocking transfers are expected; an earlier failure keeps
  // its own cause.
  if (limited && ::fcntl(fd, F_SETFL, flags) != 0 && connected) {
    connected = false;
    failure = errno;
  }
  if (!connected) ipc_note_peer_reason(address, port, causeOf(failure), failure);
  return connected;
}

bool ipc_socket_bind(IpcSocket socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr = ipv4(address, port);
  if (::bind(fdOf(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  ipc_note_port_reason(port, causeOf(errno), errno);
  return false;
}

bool ipc_socket_listen(IpcSocket socket, int backlog) {
  if (::listen(fdOf(socket), backlog) == 0) return true;
  // Saved first, because portOf makes a system call of its own that may overwrite errno.
  const int error = errno;
  ipc_note_port_reason(portOf(fdOf(socket)), causeOf(error), error);
  return false;
}

bool ipc_socket_bound_port(IpcSocket socket, std::uint16_t* port) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    noteSocketReason(errno);
    return false;
  }
  *port = ntohs(addr.sin_port);
  return true;
}

namespace {

// The errors of an accept that concern the one connection it took and found
// gone (reset, or a network error pending on it), not the listener: the next
// one waiting may be taken.
bool acceptLostItsConnection(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

// A connection lost in the queue gives NoneWaiting even on a blocking listener, so that result
// means "come back later", not that the queue is empty. The two outputs are written just for
// Accepted. Running out of descriptors ends as Failed, with NoSockets as its cause.
IpcAcceptResult ipc_socket_accept(IpcSocket listener, IpcSocket* accepted,
                                  std::uint32_t* peerAddress) {
  for (;;) {
    sockaddr_in addr{};
    // accept overwrites the length with the size it filled in, so each round needs a fresh one.
    socklen_t length = sizeof addr;
    int fd = ::accept(fdOf(listener), reinterpret_cast<sockaddr*>(&addr), &length);
    if (fd >= 0) {
      *accepted = static_cast<IpcSocket>(fd);
      *peerAddress = ntohl(addr.sin_addr.s_addr);
      return IpcAcceptResult::Accepted;
    }
    if (errno == EINTR) continue;
    // A connection reset while it waited in the queue is gone: nothing waits.
    if (errno == EAGAIN || errno == EWOULDBLOCK || acceptLostItsConnection(errno)) {
      return IpcAcceptResult::NoneWaiting;
    }
    ipc_note_reason("accept", causeOf(errno), errno);
    return IpcAcceptResult::Failed;
  }
}

bool ipc_socket_peer_address(IpcSocket socket, std::uint32_t* address) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(fdOf(socket), reinterpret_cast<sockaddr*>(&addr), &length) != 0) return false;
  // The address field has its meaning in an IPv4 structure alone, so the family is checked before
  // it is read.
  if (addr.sin_family != AF_INET) return false;
  *address = ntohl(addr.sin_addr.s_addr);
  return true;
}

bool ipc_socket_reverse_lookup(std::uint32_t address, char* name, std::size_t room) {
  sockaddr_in addr = ipv4(address, 0);
  // NI_NAMEREQD: without it the lookup would hand back the dotted form as a "name".
  return ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, name,
                       static_cast<socklen_t>(room), nullptr, 0, NI_NAMEREQD) == 0;
}

bool ipc_socket_address_text(std::uint32_t address, char* text, std::size_t room) {
  in_addr addr{};
  addr.s_addr = htonl(address);
  return ::inet_ntop(AF_INET, &addr, text, static_cast<socklen_t>(room)) != nullptr;
}

bool ipc_socket_host_name(char* name, std::size_t room) {
  // Room of 0 is refused first, since room - 1 below would wrap around to a huge index.
  if (room == 0 || ::gethostname(name, room) != 0) return false;
  // gethostname need not terminate a name it had to cut.
  name[room - 1] = '\0';
  return true;
}

void ipc_socket_set_options(IpcSocket socket) {
  int fd = fdOf(socket);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Closing may now wait up to 10 s for unsent bytes to go out; ipc_socket_linger_off takes that
  // back.
  linger lingerFor10s{1, 10};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerFor10s, sizeof lingerFor10s);
  // A zero time means no time-out. These are the same two options that ipc_socket_set_stall_limit
  // sets, so that function must come after this one or its limit is lost.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Each blocked call gives up after 11 / 11 = 1 s, and eleven such in a row make about 11 s; a
// transfer that moves a byte starts the count again. The division is in whole seconds: with fewer
// seconds than transfers it would give 0, which the system takes as no limit.
void ipc_socket_set_stall_limit(IpcSocket socket) {
  // A timed-out send or receive that moved nothing comes back as EAGAIN, an empty
  // transfer: the eleventh in a row ends it with -15.
  timeval limit{IPC_STALL_SECONDS / IPC_STALL_TRANSFERS, 0};
  ::setsockopt(fdOf(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fdOf(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

IpcTransferResult ipc_socket_receive(IpcSocket socket, void* buffer, std::int32_t n) {
  return transferOutcome(::recv(fdOf(socket), buffer, static_cast<std::size_t>(n), 0));
}

IpcTransferResult ipc_socket_send(IpcSocket socket, const void* buffer, std::int32_t n) {
  // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not kill the process.
  return transferOutcome(::send(fdOf(socket), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL));
}

namespace {

// Waits until the socket can take or give a byte: false when the time passed
// (kind TimedOut) or the wait failed, with the kind to report.
bool readyWithin(int fd, short events, std::int32_t timeoutMs, IpcTransfer* kind) {
  pollfd entry{fd, events, 0};
  // A negative time is taken as 0, because poll would read it as waiting without end.
  const int ready = ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
  // poll also counts an error or a hang-up as ready. The transfer that follows then meets the
  // error itself and reports its proper kind.
  if (ready > 0) return true;
  *kind = ready == 0 ? IpcTransfer::TimedOut
                     : (errno == EINTR ? IpcTransfer::Interrupted : IpcTransfer::Failed);
  return false;
}

// A transfer that found nothing to move after all is tried again by the caller.
IpcTransferResult withinOutcome(ssize_t moved) {
  // Reported as Interrupted and not as Empty, because IpcExactLoop::judge counts Empty towards a
  // stall but lets Interrupted pass uncounted.
  if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {IpcTransfer::Interrupted, 0};
  return transferOutcome(moved);
}

}  // namespace

IpcTransferResult ipc_socket_receive_within(IpcSocket socket, void* buffer, std::int32_t n,
                                            std::int32_t timeoutMs) {
  IpcTransfer kind = IpcTransfer::Failed;
  if (!readyWithin(fdOf(socket), POLLIN, timeoutMs, &kind)) return {kind, 0};
  // Readiness is no promise: without MSG_DONTWAIT a receive that finds nothing after all would
  // block past the time limit.
  return withinOutcome(::recv(fdOf(socket), buffer, static_cast<std::size_t>(n), MSG_DONTWAIT));
}

IpcTransferResult ipc_socket_send_within(IpcSocket socket, const void* buffer, std::int32_t n,
                                         std::int32_t timeoutMs) {
  IpcTransfer kind = IpcTransfer::Failed;
  if (!readyWithin(fdOf(socket), POLLOUT, timeoutMs, &kind)) return {kind, 0};
  // A blocking send waits until the system has taken all n bytes, though poll promised room for
  // just some. MSG_DONTWAIT makes it take what fits and return that count, so the limit holds for
  // long buffers too.
  return withinOutcome(
      ::send(fdOf(socket), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Serves the blocking transfers directly and the non-blocking ones through ipc_now_outcome, which
// turns Empty into Nothing, Closed into Reset and the rest into Failed. A change of grouping here
// changes both.
IpcTransfer ipc_socket_classify_error(int platformError) {
  switch (platformError) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IpcTransfer::Empty;
    case EINTR:
      return IpcTransfer::Interrupted;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
      return IpcTransfer::Closed;
    case ETIMEDOUT:
      return IpcTransfer::TimedOut;
    default:
      return IpcTransfer::Failed;
  }
}

// n must be above 0: a receive of 0 bytes returns 0, which the caller would read as the peer's
// shutdown.
std::int32_t ipc_socket_take(IpcSocket socket, void* buffer, std::int32_t n) {
  for (;;) {
    const ssize_t got = ::recv(fdOf(socket), buffer, static_cast<std::size_t>(n), 0);
    if (got >= 0) return static_cast<std::int32_t>(got);
    if (errno != EINTR) return -1;
  }
}

int ipc_socket_peek(IpcSocket socket) {
  for (;;) {
    char byte = 0;
    // MSG_PEEK leaves the byte in the system's queue for the next receive. Bytes already in a
    // channel's read-ahead have left that queue and are not seen here.
    ssize_t got = ::recv(fdOf(socket), &byte, 1, MSG_PEEK);
    if (got >= 0) return got > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

IpcPollResult ipc_socket_poll(IpcPollEntry* entries, int count, std::int32_t timeoutMs) {
  pollfd fds[IPC_SOCKET_POLL_MAX];
  for (int i = 0; i < count; ++i) {
    // With neither watched, events is 0, yet poll still reports errors and hang-ups. Such an entry
    // can end the wait as Ready with both its flags false.
    const short events = static_cast<short>((entries[i].watchRead ? POLLIN : 0) |
                                            (entries[i].watchWrite ? POLLOUT : 0));
    fds[i] = pollfd{fdOf(entries[i].socket), events, 0};
    // Cleared before the wait, so that no answer of an earlier call survives a time-out, an
    // interruption or a failure.
    entries[i].readable = false;
    entries[i].writable = false;
  }
  int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0) return errno == EINTR ? IpcPollResult::Interrupted : IpcPollResult::Failed;
  if (ready == 0) return IpcPollResult::TimedOut;
  for (int i = 0; i < count; ++i) {
    // A descriptor that is not open makes the whole wait fail, as a select() would.
    if (fds[i].revents & POLLNVAL) return IpcPollResult::Failed;
    // An error or hang-up counts as ready for whatever is watched: the caller's next transfer will
    // not block and learns what happened.
    const bool failed = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
    entries[i].readable = entries[i].watchRead && ((fds[i].revents & POLLIN) != 0 || failed);
    entries[i].writable = entries[i].watchWrite && ((fds[i].revents & POLLOUT) != 0 || failed);
  }
  return IpcPollResult::Ready;
}

bool ipc_socket_set_nonblocking(IpcSocket socket) {
  // The present flags are read first so that setting the mode keeps the others.
  const int flags = ::fcntl(fdOf(socket), F_GETFL, 0);
  return flags >= 0 && ::fcntl(fdOf(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

// MSG_DONTWAIT keeps this call from waiting even on a socket in blocking mode. n must be above 0,
// as a result of 0 is reported as ShutDown; ipc_input_fill calls it just when its room is not
// full.
IpcNowResult ipc_socket_receive_now(IpcSocket socket, void* buffer, std::int32_t n) {
  for (;;) {
    const ssize_t got = ::recv(fdOf(socket), buffer, static_cast<std::size_t>(n), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return ipc_now_outcome(got, true, errno);
  }
}

// A waiting byte shows as Moved with a count of 1, although it stays in the queue.
IpcNowResult ipc_socket_peek_now(IpcSocket socket) {
  for (;;) {
    char byte = 0;
    const ssize_t got = ::recv(fdOf(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return ipc_now_outcome(got, true, errno);
  }
}

// May send fewer than n bytes: of 1000, a nearly full socket may take 300, and the caller must
// send the other 700 later.
IpcNowResult ipc_socket_send_now(IpcSocket socket, const void* buffer, std::int32_t n) {
  for (;;) {
    const ssize_t sent =
        ::send(fdOf(socket), buffer, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return ipc_now_outcome(sent, false, errno);
  }
}
