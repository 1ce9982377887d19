// Peers and checks shared by the transport's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/ipc.h"
#include "test_support.h"

namespace ipc_testing {

using testing_support::Bytes;
using testing_support::RawListener;
using testing_support::RawSocket;

// Checks that the last-error text is "<statusText> at line <n> in file
// QorRpc\src\ipc" for some n.
::testing::AssertionResult LastErrorIs(const std::string& statusText);

// The line number in the last-error text, or -1.
int lastErrorLine();

// Puts a mark into the last-error text, to show later that nothing replaced it.
void markLastError();
bool lastErrorIsMark();

// A client channel (ipc_connect to 127.0.0.1) with the raw socket it reached.
struct ClientChannel {
  RawListener listener;
  IpcHandle handle = 0;
  RawSocket peer;
};
// Opens one; the handle is checked by the caller (> 0 on success).
void openClientChannel(ClientChannel& channel);

// A test with one client channel whose peer is a raw socket.
class ClientChannelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  IpcHandle handle() const { return channel_.handle; }
  RawSocket& peer() { return channel_.peer; }
  // The next n bytes on the channel, read raw, as hex.
  std::string rawBytes(int n);

  ClientChannel channel_;
};

// A listening channel on 127.0.0.1, a raw socket connected to it and the channel
// ipc_accept made of that connection.
struct AcceptedChannel {
  IpcHandle listener = 0;
  std::int32_t port = 0;
  RawSocket peer;
  IpcHandle handle = 0;
};
void openAcceptedChannel(AcceptedChannel& channel);

// A port on 127.0.0.1 where nobody listens, reserved while the object lives.
class UnusedPort {
 public:
  UnusedPort();
  ~UnusedPort();
  UnusedPort(const UnusedPort&) = delete;
  UnusedPort& operator=(const UnusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Caps the number of open descriptors at those open now, so that the next socket
// cannot be made; the old limit comes back when the object goes. Windows has no
// such limit: there it does nothing, and the cases that need it skip with
// IPC_SKIP_ON_WINDOWS.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors();
  ~NoMoreDescriptors();
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

 private:
  unsigned long long soft_ = 0;
};

// Ends the current case as skipped on Windows, naming the POSIX means it needs.
#if defined(_WIN32)
#define IPC_SKIP_ON_WINDOWS(means) GTEST_SKIP() << (means) << ", which Windows does not have"
#else
#define IPC_SKIP_ON_WINDOWS(means) static_cast<void>(0)
#endif

// Two connected stream sockets: a socketpair on POSIX; on Windows, which has
// none, the two ends of a loopback connection. 0 on success, as socketpair().
int socketPair(int fds[2]);
// Two descriptors that are no sockets (the ends of a pipe); 0 on success.
int nonSocketPair(int fds[2]);
void closeNonSocket(int fd);
void closeSocket(int fd);
// Sends one byte on the raw socket; true when it went.
bool sendByte(int fd, char byte);
bool setNonBlocking(int fd);

// An int-valued option of a channel's socket, or -1.
int intOption(IpcHandle handle, int level, int option);
// The socket's send or receive time-out (SO_SNDTIMEO / SO_RCVTIMEO) in
// milliseconds, or -1 when it cannot be read.
long timeoutMsOption(IpcHandle handle, int option);
// The socket's SO_LINGER: whether it is on and its seconds; false when unread.
bool lingerOption(IpcHandle handle, int* on, int* seconds);
// The IPv4 address a channel's socket is bound to, in host order.
std::uint32_t boundAddress(IpcHandle handle);

// Runs `body` on a copy of the socket `fd` while the test goes on: in a forked
// child with a dup()ed descriptor on POSIX; on Windows, which has no fork, on a
// thread with a duplicated socket handle. The body must not use the transport.
class SocketPeer {
 public:
  SocketPeer(int fd, std::function<int(RawSocket& copy)> body);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;
  // The body's result, or -1 when it did not end within timeoutMs.
  int wait(int timeoutMs = 30000);

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

// Peak virtual size of this process in KiB (VmPeak of /proc/self/status; on
// Windows the peak of its committed memory).
long peakVirtualKiB();

// Milliseconds that `body` took.
template <typename Body>
std::int64_t millisecondsOf(Body body) {
  std::int64_t start = testing_support::nowMs();
  body();
  return testing_support::nowMs() - start;
}

}  // namespace ipc_testing
