/*
 * Plays network peers and child processes for the tests with plain POSIX calls. Each socket object
 * owns one descriptor, with -1 for none, and closes it when destroyed. Waits are bounded by poll
 * or by a deadline from nowMs, so a silent peer ends in a short or failed result instead of a
 * hang.
 */
#include "test_support.h"

#include "self_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 steps over "VmRSS:".
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) {
  // Leaves the source without a descriptor, so its destructor does not close the one taken over.
  other.fd_ = -1;
}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // Assigning to itself would otherwise close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawSocket::~RawSocket() {
  close();
}

bool RawSocket::connectTo(int port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

bool RawSocket::sendAll(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the test program. One send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes RawSocket::receive(std::size_t n, int timeoutMs) {
  Bytes out;
  // One deadline covers the whole read, however many pieces arrive.
  std::int64_t deadline = nowMs() + timeoutMs;
  while (out.size() < n) {
    std::int64_t left = deadline - nowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[65536];
    // Never asks for more than is missing, so later bytes stay in the socket for the next call.
    // For n = 70000 the first recv asks for 65536; if all of them come, the next asks for 4464.
    std::size_t want = std::min(n - out.size(), sizeof buf);
    ssize_t got = ::recv(fd_, buf, want, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes RawSocket::receiveUntilClosed(int timeoutMs) {
  Bytes out;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // Here the time limit starts anew after each piece, so a peer that keeps sending keeps the
    // loop going.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    std::uint8_t buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool RawSocket::peerClosed(int timeoutMs) {
  std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    std::int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // Bytes that arrive before the close are read and dropped; a test that wants them must receive
    // them first.
    std::uint8_t buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
}

void RawSocket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawSocket::resetAndClose() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes close discard unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 64);
  // The port was left at 0 for the system to choose, and the chosen one is known only after bind.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

RawSocket RawListener::accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return RawSocket();
  return RawSocket(::accept(fd_, nullptr, nullptr));
}

SilentAddress::SilentAddress(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::listen(fd_, 0);
  socklen_t length = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  for (int i = 0; i < 3; ++i) {
    // The connects are non-blocking because one that meets a full queue would otherwise hang here.
    // Their descriptors stay open until the destructor, which keeps the queue occupied.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(filler, F_SETFL, O_NONBLOCK);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(filler);
  }
  // Gives the connects time to take their places before a test uses the port.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

SilentAddress::~SilentAddress() {
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
}

ChildProcess::ChildProcess(std::function<int()> body) {
  // The child gets a copy of the stdio buffers; text still pending would be printed by both
  // processes.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    // _exit skips the exit handlers inherited from the parent and also the flush, which is
    // therefore done by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
}

ChildProcess::ChildProcess(int port, std::function<int(int)> body)
    : ChildProcess([port, body = std::move(body)] { return body(port); }) {}

ChildProcess::~ChildProcess() {
  kill();
}

int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A failing waitpid ends the wait as a timeout does.
    if (r < 0 || nowMs() >= deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // The killed child is reaped too, so no zombie remains.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

Pipe::Pipe() {
  if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Pipe::send(std::int64_t value) {
  ssize_t n = ::write(fds_[1], &value, sizeof value);
  (void)n;
}

std::int64_t Pipe::receive(int timeoutMs) {
  pollfd p{fds_[0], POLLIN, 0};
  // Both ends stay open in this process, so a child that dies without sending shows up as the
  // timeout, not as end of file.
  if (::poll(&p, 1, timeoutMs) <= 0) return -1;
  std::int64_t value = -1;
  if (::read(fds_[0], &value, sizeof value) != sizeof value) return -1;
  return value;
}

}  // namespace testing_support
