/*
 * Carries raw bytes between a fuzz target and the code it exercises, over a socket pair or
 * loopback TCP, and builds wire values to send. With a pair, input goes into the peer end and its
 * write side is shut; the channel end reads it, and once that end is closed the peer end yields
 * what was written back. The TCP helpers hand out bare descriptors, which the caller must close.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz_support {

ChannelPair::ChannelPair() {
  int fds[2];
  // On either failure handle stays 0 and peer stays -1, so ok() is false and the destructor closes
  // nothing.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  const IpcStatus registered = ipc_register_channel(static_cast<IpcSocket>(fds[0]), 0, "fuzz");
  if (registered <= 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  // From here on the channel end is closed through ipc_close, the peer end by its descriptor.
  handle = registered;
  peer = fds[1];
}

ChannelPair::~ChannelPair() {
  closeChannel();
  if (peer >= 0) ::close(peer);
}

void ChannelPair::feedAndFinish(const std::uint8_t* data, std::size_t size) {
  // The inputs are far smaller than a socket pair's buffer, so this never blocks.
  if (!writeAll(peer, data, size)) std::abort();
  ::shutdown(peer, SHUT_WR);
}

Bytes ChannelPair::drainPeer() {
  Bytes out;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
    // Also stops when nothing is waiting yet, so the channel must have finished writing before
    // this is called.
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

void ChannelPair::closeChannel() {
  if (handle > 0) ipc_close(handle);
  // Zeroing the handle makes a second call harmless, such as the destructor's after an explicit
  // close.
  handle = 0;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // A send may take only part, so the loop resumes at done; MSG_NOSIGNAL makes a vanished peer
    // an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes leave at once rather than waiting for earlier data to be acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int listenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The zeroed address asks for port 0, so the system chooses; getsockname then reads the choice
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool drainAvailable(int fd, Bytes* into) {
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      if (into != nullptr) into->insert(into->end(), chunk, chunk + got);
      continue;
    }
    if (got == 0) return false;
    // An empty queue or an interruption counts as still open, other errors as closed.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

Bytes receiveExactly(int fd, std::size_t n, int timeoutMs) {
  Bytes out;
  while (out.size() < n) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, timeoutMs) <= 0) break;
    std::uint8_t chunk[4096];
    // Capping at the remainder leaves bytes of any following answer in the socket.
    const std::size_t want = std::min(sizeof chunk, n - out.size());
    const ssize_t got = ::recv(fd, chunk, want, 0);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

void resetClose(int fd) {
  if (fd < 0) return;
  // A linger time of 0 makes close drop unsent data and send a reset.
  linger immediately{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
  ::close(fd);
}

void appendString(Bytes& out, const std::string& text) {
  out.push_back(WIRE_STRING);
  // The count includes the closing zero: "Echo" is announced as 5, sent as 0 0 0 5.
  const auto count = static_cast<std::uint32_t>(text.size() + 1);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(count >> shift));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void appendInt32(Bytes& out, std::int32_t value) {
  const std::uint8_t head[] = {WIRE_INT32, 0, 0, 0, 1};
  out.insert(out.end(), head, head + sizeof head);
  const auto bits = static_cast<std::uint32_t>(value);
  // Highest byte first: 258 goes out as 0 0 1 2.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void appendByte(Bytes& out, std::uint8_t value) {
  const std::uint8_t head[] = {WIRE_BYTE, 0, 0, 0, 1};
  out.insert(out.end(), head, head + sizeof head);
  out.push_back(value);
}

}  // namespace fuzz_support
