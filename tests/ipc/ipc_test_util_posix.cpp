// The POSIX forms of the transport tests' socket helpers.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "ipc_test_util.h"

namespace ipc_testing {

// Port 0 in the zeroed address lets the kernel choose a free port. The socket is bound but never
// listens, so a connection attempt is refused while the port stays taken.
UnusedPort::UnusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  // The port is known only after getsockname(), which also gives it in network order.
  port_ = ntohs(addr.sin_port);
}

UnusedPort::~UnusedPort() {
  ::close(fd_);
}

NoMoreDescriptors::NoMoreDescriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  soft_ = limit.rlim_cur;
  // The lowest free descriptor: every one below it is taken, so a limit of this
  // number leaves no descriptor to give out.
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  // With descriptors 0 to 6 open, dup() gives 7, and a soft limit of 7 permits only numbers below
  // 7. The hard limit stays as it was read, which lets the destructor raise the soft one again.
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

NoMoreDescriptors::~NoMoreDescriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(soft_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

long peakVirtualKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label has seven characters; atol() skips the blanks after it and stops at the unit.
    if (line.rfind("VmPeak:", 0) == 0) return std::atol(line.c_str() + 7);
  }
  return -1;
}

int socketPair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
}

int nonSocketPair(int fds[2]) {
  return ::pipe(fds);
}

void closeNonSocket(int fd) {
  ::close(fd);
}

void closeSocket(int fd) {
  ::close(fd);
}

bool sendByte(int fd, char byte) {
  return ::write(fd, &byte, 1) == 1;
}

bool setNonBlocking(int fd) {
  return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

int intOption(IpcHandle handle, int level, int option) {
  // A failed getsockopt() leaves this -1 in place as the result.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(static_cast<int>(ipc_descriptor(handle)), level, option, &value, &length);
  return value;
}

long timeoutMsOption(IpcHandle handle, int option) {
  timeval limit{1, 1};
  socklen_t length = sizeof limit;
  if (::getsockopt(static_cast<int>(ipc_descriptor(handle)), SOL_SOCKET, option, &limit, &length) !=
      0) {
    return -1;
  }
  // Part of a millisecond rounds up: 1500 microseconds give 1 + 1 = 2. A time-out under a
  // millisecond thus does not read as 0, which for these options means no time-out.
  return static_cast<long>(limit.tv_sec * 1000 + limit.tv_usec / 1000) +
         (limit.tv_usec % 1000 != 0 ? 1 : 0);
}

bool lingerOption(IpcHandle handle, int* on, int* seconds) {
  linger lingering{};
  socklen_t length = sizeof lingering;
  if (::getsockopt(static_cast<int>(ipc_descriptor(handle)), SOL_SOCKET, SO_LINGER, &lingering,
                   &length) != 0) {
    return false;
  }
  *on = lingering.l_onoff;
  *seconds = lingering.l_linger;
  return true;
}

std::uint32_t boundAddress(IpcHandle handle) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(static_cast<int>(ipc_descriptor(handle)), reinterpret_cast<sockaddr*>(&addr),
                &length);
  return ntohl(addr.sin_addr.s_addr);
}

struct SocketPeer::Running {
  explicit Running(std::function<int()> body) : child(std::move(body)) {}
  testing_support::ChildProcess child;
};

// fd and body are captured by value, so the child's work does not depend on the constructor's
// parameters. The dup() gives the RawSocket a descriptor number of its own.
SocketPeer::SocketPeer(int fd, std::function<int(RawSocket&)> body)
    : running_(std::make_unique<Running>([fd, body] {
        RawSocket copy(::dup(fd));
        return body(copy);
      })) {}

// Defined here because unique_ptr needs the complete Running type to delete it.
SocketPeer::~SocketPeer() = default;

int SocketPeer::wait(int timeoutMs) {
  return running_->child.wait(timeoutMs);
}

}  // namespace ipc_testing
