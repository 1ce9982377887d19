// Helpers shared by the test suites: raw loopback sockets that play a peer byte
// for byte, a forked child process, hex dumps, and the process's resident memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// "03 00 00 00 01" -> bytes; blanks are ignored.
Bytes fromHex(const std::string& hex);
// bytes -> "03 00 00 00 01".
std::string toHex(const Bytes& bytes);
// The bytes of a text, without a terminating zero.
Bytes bytesOf(const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);

// Resident set size of this process in KiB (VmRSS of /proc/self/status).
long residentKiB();

// A plain TCP socket on 127.0.0.1 that sends and receives exact bytes.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  // Connects to 127.0.0.1:port; false when refused.
  bool connectTo(int port);
  bool sendAll(const Bytes& bytes);
  // Exactly n bytes, or fewer when the peer closes or timeoutMs passes.
  Bytes receive(std::size_t n, int timeoutMs = 5000);
  // Everything until the peer closes or timeoutMs passes without new bytes.
  Bytes receiveUntilClosed(int timeoutMs = 2000);
  // True when the peer has closed (a read gives 0 or a reset) within timeoutMs.
  bool peerClosed(int timeoutMs = 2000);
  void shutdownWrite();
  // Close with a reset (linger 0) instead of an orderly shutdown.
  void resetAndClose();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 with a system-chosen port.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  int port() const { return port_; }
  // The next connection, or an invalid socket after timeoutMs.
  RawSocket accept(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on 127.0.0.1 that never accepts, its queue filled by connections
// nobody takes: a further connect gets no answer at all. Port 0 lets the system
// choose; bound() tells whether the given port could be taken.
class SilentAddress {
 public:
  explicit SilentAddress(int port = 0);
  ~SilentAddress();
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;
  int port() const { return port_; }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  int port_ = 0;
  std::vector<int> fillers_;
};

class SelfPeer;

// Runs `body` in a forked child; the child exits with body's result (or 99 when
// it throws). The destructor kills a child that is still running.
class ChildProcess {
 public:
  explicit ChildProcess(std::function<int()> body);
  // A child that needs nothing of the test's state but a port: a forked child
  // on POSIX; on Windows, which has no fork, the test program started again
  // (SelfPeer) that replays the test up to here and runs `body` with the port
  // passed along. Children of one test are told apart by the order they are
  // made in.
  ChildProcess(int port, std::function<int(int port)> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The exit code, or -1 when the child did not exit within timeoutMs (it is
  // then killed) or died by a signal.
  int wait(int timeoutMs = 30000);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<SelfPeer> peer_;  // the Windows form of the child
};

// A one-shot pipe to pass a small value (a port, a ready signal) between a
// parent and a forked child.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void send(std::int64_t value);
  // The value, or -1 after timeoutMs.
  std::int64_t receive(int timeoutMs = 10000);

 private:
  int fds_[2] = {-1, -1};
};

// Milliseconds of a monotonic clock.
std::int64_t nowMs();

}  // namespace testing_support

#if defined(_WIN32)
// Windows' C runtime has no setenv/unsetenv; the suites use the POSIX names, and
// these give them over _putenv_s (test_support_win32.cpp).
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
#endif

namespace testing_support {
// True when the process runs under Wine rather than on Windows itself (always
// false elsewhere): for the few places where Wine's sockets differ.
bool underWine();
}  // namespace testing_support
