/*
 * Provides the forked processes, pipes and plain loopback TCP exchanges the benchmark is built
 * from, and reads a process's memory figures from /proc. The blocking transfers share one pattern:
 * loop until all bytes have moved, retry when a signal interrupts, and stop at an error or end of
 * stream. The pipelined exchange polls instead, because it must send and receive at the same time.
 * Failing to fork, to make a pipe or to listen throws, while socket transfers report failure by
 * their return value. Sockets are bare descriptors that the caller closes with rawClose.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace bench {

// Counts from an arbitrary start, so only the difference of two readings means anything.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Only the parent returns from this constructor; the child runs the body and exits inside it.
Child::Child(const std::function<int()>& body) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Stays 1 when the body throws, so the parent sees a failure.
    int code = 1;
    try {
      code = body();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "bench child: %s\n", failure.what());
    }
    // _exit skips the stdio flush as well as exit handlers and static destructors.
    std::fflush(nullptr);
    ::_exit(code);
  }
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) {
  // Keeps the moved-from object's destructor from killing the child.
  other.pid_ = -1;
}

// Kills a child that was not waited for and reaps it, so no zombie stays behind. Call wait() first
// if the child is to finish its work.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Gives the exit code, or -1 when a signal ended the child or there is none left to wait for.
int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process, which the destructor must not kill.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Pipe::Pipe() {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

// Gives up silently on a failed write; the caller is not told.
void Pipe::send(const void* bytes, std::size_t n) {
  const auto* at = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t put = ::write(fds[1], at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += put;
    n -= static_cast<std::size_t>(put);
  }
}

// True only when all n bytes came. End of stream is seen only once every copy of the write end is
// closed, including those a fork handed on, so each process should close the ends it does not use.
bool Pipe::receive(void* bytes, std::size_t n) {
  auto* at = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t got = ::read(fds[0], at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void Pipe::closeRead() {
  if (fds[0] >= 0) ::close(fds[0]);
  // The -1 makes a second close do nothing, so the destructor may follow an explicit call.
  fds[0] = -1;
}

void Pipe::closeWrite() {
  if (fds[1] >= 0) ::close(fds[1]);
  fds[1] = -1;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Without this, Nagle's algorithm could hold back a small segment until earlier data is
// acknowledged, and that delay would enter the timings.
void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int rawListen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel pick a free port, which getsockname reads back for the caller.
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    throw std::runtime_error("raw listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

int rawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

int rawAccept(int listener) {
  int fd = -1;
  do {
    fd = ::accept(listener, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) noDelay(fd);
  return fd;
}

bool rawSendAll(int fd, const void* bytes, std::size_t n) {
  return rawSendPieces(fd, bytes, n, n == 0 ? 1 : n);
}

// Hands the kernel at most `piece` bytes per call: 10 bytes in pieces of 4 go as 4, 4 and 2 if
// each is taken whole. `piece` must not be 0 while there are bytes to send.
bool rawSendPieces(int fd, const void* bytes, std::size_t n, std::size_t piece) {
  const auto* at = static_cast<const char*>(bytes);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, at, n < piece ? n : piece, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool rawReceiveAll(int fd, void* bytes, std::size_t n) {
  auto* at = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t got = ::recv(fd, at, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void rawClose(int fd) {
  if (fd >= 0) ::close(fd);
}

std::int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the six characters of the label and is in kB: "VmHWM: 2048 kB" gives
    // 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

std::int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

void resetPeakResident() {
  // "5" resets the peak resident size to the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
}

namespace {

// Reads two digits per byte and skips blanks between pairs, so "0d 48" gives 13 and 72. A single
// digit left at the end is ignored.
std::vector<unsigned char> fromHex(const char* hex) {
  std::vector<unsigned char> bytes;
  for (const char* at = hex; at[0] != '\0' && at[1] != '\0';) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    bytes.push_back(
        static_cast<unsigned char>(std::strtoul(std::string(at, 2).c_str(), nullptr, 16)));
    at += 2;
  }
  return bytes;
}

}  // namespace

const std::vector<unsigned char>& smallRequestBytes() {
  static const std::vector<unsigned char> bytes = fromHex(
      "00 00 00 00 10 53 65 72 76 69 63 65 50 72 6f 76 69 64 65 72 00"
      "00 00 00 00 0d 48 61 73 49 6e 74 65 72 66 61 63 65 00"
      "03 00 00 00 01 00 00 00 01"
      "01 00 00 00 01 06"
      "00 00 00 00 0c 53 79 6e 63 4d 61 6e 61 67 65 72 00");
  return bytes;
}

const std::vector<unsigned char>& smallResponseBytes() {
  static const std::vector<unsigned char> bytes = fromHex(
      "03 00 00 00 01 00 00 00 00"
      "03 00 00 00 01 00 00 00 01"
      "01 00 00 00 01 00"
      "01 00 00 00 01 01");
  return bytes;
}

// Checks only that an answer of the expected length arrived, not what it holds.
bool rawSmallCall(int fd) {
  const std::vector<unsigned char>& request = smallRequestBytes();
  unsigned char answer[64];
  // 30 is the length of smallResponseBytes().
  static_assert(sizeof answer >= 30);
  return rawSendAll(fd, request.data(), request.size()) &&
         rawReceiveAll(fd, answer, smallResponseBytes().size());
}

// Keeps at most `window` bytes of unanswered requests under way. `window` must be above 0, or
// nothing is sent and the poll waits without limit.
bool rawPipelinedSmallCalls(int fd, int calls, std::size_t window) {
  const std::vector<unsigned char>& one = smallRequestBytes();
  const std::size_t answerSize = smallResponseBytes().size();
  // The requests side by side, as a client that gathers them would send them.
  static std::vector<unsigned char> all;
  // The buffer only grows and is kept between calls; a run with fewer calls sends just its
  // beginning.
  if (all.size() < one.size() * static_cast<std::size_t>(calls)) {
    all.clear();
    for (int i = 0; i < calls; ++i) all.insert(all.end(), one.begin(), one.end());
  }
  const std::size_t toSend = one.size() * static_cast<std::size_t>(calls);
  const std::size_t toReceive = answerSize * static_cast<std::size_t>(calls);
  std::size_t sent = 0;
  std::size_t received = 0;
  unsigned char room[64 * 1024];
  while (received < toReceive) {
    // Only whole answers free room in the window. With 71-byte requests and 30-byte answers, 75
    // bytes received count as 2 answers; if 284 bytes were sent, 142 are in flight, and a window
    // of 200 lets 58 more go, even if that splits a request.
    const std::size_t answered = received / answerSize;
    const std::size_t inFlight = sent - answered * one.size();
    const std::size_t mayGo = inFlight < window ? std::min(window - inFlight, toSend - sent) : 0;
    // Asking for POLLOUT with nothing to send would make poll return at once, again and again.
    pollfd watch{fd, static_cast<short>(POLLIN | (mayGo > 0 ? POLLOUT : 0)), 0};
    if (::poll(&watch, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watch.revents & POLLOUT) {
      // A blocking send could stall with answers unread while the peer waits for room to write
      // them.
      const ssize_t n = ::send(fd, all.data() + sent, mayGo, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // Hang-ups and errors also go to recv, which returns what is still buffered first and then
    // ends the loop with false.
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, room, sizeof room, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) received += static_cast<std::size_t>(n);
    }
  }
  return true;
}

}  // namespace bench
