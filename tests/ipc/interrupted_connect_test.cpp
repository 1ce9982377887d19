// A signal that arrives while a connection is being made must not turn the
// attempt into a failure: the connection goes on in the background, and giving
// up on it would leave a half-made connection in the server's queue.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "ipc_test_util.h"
#endif

namespace {

#if !defined(_WIN32)

using testing_support::ChildProcess;
using testing_support::nowMs;
using testing_support::RawSocket;

void ignoreAlarm(int) {}

// A listener whose queue is full: further connection requests wait for the
// kernel's SYN retransmission, about a second, which is time for a signal.
struct FullListener {
  int fd = -1;
  int port = 0;
  std::vector<RawSocket> queued;

  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    // A backlog of 0 holds one connection; the next request finds it full.
    RawSocket socket;
    if (socket.connectTo(port)) queued.push_back(std::move(socket));
  }
  ~FullListener() { ::close(fd); }
};

TEST(IpcConnect, ASignalDuringTheAttemptDoesNotFailIt) {
  FullListener listener;
  // The child drains the queue after half a second, so the waiting request gets in
  // on its retransmission; the parent's alarm fires while connect() waits.
  ChildProcess drainer([&] {
    ::usleep(500 * 1000);
    for (int i = 0; i < 2; ++i) {
      pollfd entry{listener.fd, POLLIN, 0};
      if (::poll(&entry, 1, 5000) <= 0) return 1;
      int accepted = ::accept(listener.fd, nullptr, nullptr);
      if (accepted < 0) return 1;
    }
    ::usleep(500 * 1000);
    return 0;
  });

  struct sigaction action {};
  action.sa_handler = ignoreAlarm;  // no SA_RESTART: connect() comes back with EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &action, nullptr), 0);
  itimerval once{};
  once.it_value.tv_usec = 200 * 1000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &once, nullptr), 0);

  const std::int64_t start = nowMs();
  const IpcHandle handle = ipc_connect("127.0.0.1", listener.port, 1);
  const std::int64_t elapsed = nowMs() - start;
  EXPECT_GT(handle, 0) << ipc_last_error();
  // One attempt that succeeded: no pause of a failed attempt behind it.
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(drainer.wait(10000), 0);
}
#else
TEST(IpcConnect, ASignalDuringTheAttemptDoesNotFailIt) {
  GTEST_SKIP() << "a SIGALRM that interrupts connect() is a POSIX signal";
}
#endif

}  // namespace
