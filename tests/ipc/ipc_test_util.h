// Peers and checks shared by the transport's tests.
#pragma once

#include <gtest/gtest.h>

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
// cannot be made; the old limit comes back when the object goes.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors();
  ~NoMoreDescriptors();
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

 private:
  unsigned long long soft_ = 0;
};

// Peak virtual size of this process in KiB (VmPeak of /proc/self/status).
long peakVirtualKiB();

// Milliseconds that `body` took.
template <typename Body>
std::int64_t millisecondsOf(Body body) {
  std::int64_t start = testing_support::nowMs();
  body();
  return testing_support::nowMs() - start;
}

}  // namespace ipc_testing
