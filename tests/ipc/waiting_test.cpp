// Waiting for input and checking a connection that a wait reported.
#include <chrono>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "ipc_test_util.h"

namespace {

using ipc_testing::AcceptedChannel;
using ipc_testing::LastErrorIs;
using ipc_testing::millisecondsOf;
using testing_support::fromHex;
using testing_support::RawSocket;

// A server-side channel over one end of a socket pair; the test writes the other.
struct PairChannel {
  IpcHandle handle = 0;
  // The test's end of the pair, or -1 when no pair was made; only this end is closed directly by
  // the destructor.
  int other = -1;

  // Gives the first end to the channel and keeps the second. If no pair can be made the handle
  // stays 0, which is why tests check it or compare it with a known number.
  explicit PairChannel(std::int32_t serverSide = 1) {
    int fds[2];
    if (ipc_testing::socketPair(fds) != 0) return;
    other = fds[1];
    handle = ipc_register_channel(static_cast<IpcSocket>(fds[0]), serverSide, nullptr);
  }
  ~PairChannel() {
    ipc_close(handle);
    if (other >= 0) ipc_testing::closeSocket(other);
  }
  // A copy would close the same handle and descriptor a second time.
  PairChannel(const PairChannel&) = delete;
  PairChannel& operator=(const PairChannel&) = delete;
  // Makes the channel ready with one byte. Until someone reads that byte, later waits find the
  // channel ready too.
  void poke() const { ipc_testing::sendByte(other, 1); }
};

// Sends `bytes` on a copy of the peer socket from a peer, after a pause.
ipc_testing::SocketPeer sendLater(int fd, testing_support::Bytes bytes, int afterMs) {
  // The bytes and the pause are captured by value, because this function returns while the peer
  // may still be sleeping.
  return ipc_testing::SocketPeer(fd, [bytes, afterMs](RawSocket& copy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    return copy.sendAll(bytes) ? 0 : 1;
  });
}

// With no channel open, both a wait for any and a wait for a named handle give IPC_ERR_UNKNOWN.
// Staying under 500 ms against a limit of 5 s shows that nothing was waited for. A channel left
// open by another test in the same process would change the result.
TEST(IpcWait, NothingOpenFailsAtOnce) {
  IpcStatus status = 0;
  std::int64_t took = millisecondsOf([&] { status = ipc_wait(0, 5, 0); });
  EXPECT_EQ(status, IPC_ERR_UNKNOWN);
  EXPECT_TRUE(LastErrorIs("Unknown"));
  EXPECT_LT(took, 500);
  EXPECT_EQ(ipc_wait(3, 5, 0), IPC_ERR_UNKNOWN);
}

TEST(IpcWait, LimitInSecondsOrMilliseconds) {
  AcceptedChannel channel;
  ipc_testing::openAcceptedChannel(channel);
  ASSERT_GT(channel.handle, 0);
  struct Case {
    std::int32_t limit;
    // A flag, not an amount: 0 means the limit is in seconds, and the nonzero values tried mean
    // milliseconds.
    std::int32_t milliseconds;
    std::int64_t atLeastMs;
    std::int64_t belowMs;
  };
  // The last case has limit 1 and flag 7. Read as one second it would break the 500 ms bound, so 7
  // must count as milliseconds just as 1 does.
  for (const Case& c : {Case{2, 0, 1950, 3500}, Case{500, 1, 480, 1500}, Case{1, 7, 0, 500}}) {
    IpcStatus status = 0;
    std::int64_t took =
        millisecondsOf([&] { status = ipc_wait(channel.handle, c.limit, c.milliseconds); });
    EXPECT_EQ(status, IPC_ERR_TIMEOUT) << c.limit;
    EXPECT_TRUE(LastErrorIs("Time out")) << c.limit;
    EXPECT_GE(took, c.atLeastMs) << c.limit;
    EXPECT_LT(took, c.belowMs) << c.limit;
  }
}

TEST(IpcWait, NoLimitWaitsUntilInputComes) {
  // Zero and a negative limit both mean no limit.
  for (std::int32_t limit : {0, -3}) {
    AcceptedChannel channel;
    ipc_testing::openAcceptedChannel(channel);
    ASSERT_GT(channel.handle, 0);
    auto sender = sendLater(channel.peer.fd(), {5}, 600);
    IpcStatus status = 0;
    std::int64_t took = millisecondsOf([&] { status = ipc_wait(0, limit, 0); });
    EXPECT_EQ(status, channel.handle);
    // The byte is sent after 600 ms, so a wait that returned before 500 ms did not wait for it.
    EXPECT_GE(took, 500);
    EXPECT_EQ(sender.wait(5000), 0);
    // Both are closed before the next round, whose wait for any channel would otherwise watch them
    // as well.
    ipc_close(channel.handle);
    ipc_close(channel.listener);
  }
}

TEST(IpcWait, ConnectionWaitingToBeAcceptedMakesTheListenerReady) {
  std::int32_t port = 0;
  IpcHandle listener = ipc_listen(0, &port);
  ASSERT_GT(listener, 0);
  // The listener is quiet before the connection, so its readiness below comes from the connection
  // alone.
  EXPECT_EQ(ipc_wait(0, 200, 1), IPC_ERR_TIMEOUT);
  RawSocket peer;
  ASSERT_TRUE(peer.connectTo(port));
  EXPECT_EQ(ipc_wait(0, 2, 0), listener);
  EXPECT_EQ(ipc_wait(listener, 2, 0), listener);
  // A wait consumes nothing.
  EXPECT_EQ(ipc_wait(0, 2, 0), listener);
  // The connection is still there to accept after three waits reported it.
  EXPECT_GT(ipc_accept(listener), 0);
}

TEST(IpcWait, ClientChannelsAreWatchedOnlyByTheirOwnHandle) {
  std::int32_t port = 0;
  IpcHandle listener = ipc_listen(0, &port);
  ASSERT_GT(listener, 0);
  ipc_testing::ClientChannel client;  // newer than the listener
  ipc_testing::openClientChannel(client);
  ASSERT_GT(client.handle, 0);
  ASSERT_TRUE(client.peer.sendAll({9}));
  // The client channel has a byte waiting, yet the wait for any times out: only the listener is
  // watched, and it is quiet.
  EXPECT_EQ(ipc_wait(0, 300, 1), IPC_ERR_TIMEOUT);
  EXPECT_EQ(ipc_wait(client.handle, 2, 0), client.handle);
}

TEST(IpcWait, OnlyClientChannelsOpenFailsAtOnce) {
  ipc_testing::ClientChannel client;
  ipc_testing::openClientChannel(client);
  ASSERT_GT(client.handle, 0);
  IpcStatus status = 0;
  // No limit is given, so if the wait did not fail for want of a channel to watch, it would never
  // return. The status also differs from the one for nothing open at all.
  std::int64_t took = millisecondsOf([&] { status = ipc_wait(0, 0, 0); });
  EXPECT_EQ(status, IPC_ERR_CONNECT);
  EXPECT_TRUE(LastErrorIs("Can't connect to socket"));
  EXPECT_LT(took, 500);
}

// With two channels and the listener ready together, the reports run from the newest to the
// oldest: newer, older, listener.
TEST(IpcWait, NewestReadyChannelIsReported) {
  std::int32_t port = 0;
  IpcHandle listener = ipc_listen(0, &port);
  ASSERT_GT(listener, 0);
  RawSocket first;
  RawSocket second;
  ASSERT_TRUE(first.connectTo(port));
  IpcHandle older = ipc_accept(listener);
  ASSERT_TRUE(second.connectTo(port));
  IpcHandle newer = ipc_accept(listener);
  ASSERT_GT(older, 0);
  ASSERT_GT(newer, 0);
  ASSERT_TRUE(first.sendAll(fromHex("01 00 00 00 01 01")));
  ASSERT_TRUE(second.sendAll(fromHex("01 00 00 00 01 02")));
  RawSocket third;
  ASSERT_TRUE(third.connectTo(port));  // the listener is ready as well
  // Gives the bytes and the third connection time to arrive, so that the first wait chooses among
  // all three and not whichever came first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EXPECT_EQ(ipc_wait(0, 2, 0), newer);
  char byte = 0;
  // Reading the value takes all 6 bytes sent, so this channel goes quiet and the next wait can
  // report the older one.
  ASSERT_EQ(ipc_read_bytes(newer, &byte, 1), IPC_OK);
  EXPECT_EQ(ipc_wait(0, 2, 0), older);
  ASSERT_EQ(ipc_read_bytes(older, &byte, 1), IPC_OK);
  EXPECT_EQ(ipc_wait(0, 2, 0), listener);
}

TEST(IpcWait, AtMostSixtyFourChannelsAreWatched) {
  std::vector<std::unique_ptr<PairChannel>> channels;
  for (int i = 0; i < 65; ++i) {
    channels.push_back(std::make_unique<PairChannel>());
    ASSERT_GT(channels.back()->handle, 0);
  }
  // The oldest is the 65th from the head of the open list: not watched.
  channels[0]->poke();
  EXPECT_EQ(ipc_wait(0, 300, 1), IPC_ERR_TIMEOUT);
  // Named by its own handle, the channel is found even beyond the 64 that a wait for any watches.
  EXPECT_EQ(ipc_wait(channels[0]->handle, 1, 0), channels[0]->handle);
  // This one is 64th from the head, the last still watched. The unread byte in channels[0] changes
  // nothing.
  channels[1]->poke();
  EXPECT_EQ(ipc_wait(0, 2, 0), channels[1]->handle);
}

TEST(IpcWait, HandleThatNamesNoOpenChannel) {
  PairChannel open;
  // With handle 1 known to be the one open channel, 2 and 99 surely name none.
  ASSERT_EQ(open.handle, 1);
  for (IpcHandle h : {2, 99}) {
    ipc_testing::markLastError();
    EXPECT_EQ(ipc_wait(h, 1, 0), IPC_ERR_CONNECT) << h;
    EXPECT_TRUE(LastErrorIs("Can't connect to socket")) << h;
  }
}

TEST(IpcWait, WaitThatFailsItself) {
  int fds[2];
  ASSERT_EQ(ipc_testing::socketPair(fds), 0);
  // Both ends are closed before the channel is made, and registering the dead number still
  // succeeds. The failure appears only in the wait, as a connection error and not as a timeout or
  // a ready handle.
  ipc_testing::closeSocket(fds[0]);
  ipc_testing::closeSocket(fds[1]);
  // A channel whose descriptor is no longer open.
  IpcHandle stale = ipc_register_channel(static_cast<IpcSocket>(fds[0]), 1, nullptr);
  ASSERT_GT(stale, 0);
  EXPECT_EQ(ipc_wait(0, 1, 0), IPC_ERR_CONNECT);
  EXPECT_TRUE(LastErrorIs("Can't connect to socket"));
}

#if !defined(_WIN32)
// select() cannot watch a descriptor of 1024 or more; the wait can.
TEST(IpcWait, DescriptorAboveTheSelectLimit) {
  constexpr int kHigh = 1500;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A limit is one above the highest descriptor allowed, so 1500 needs a limit of at least 1501.
  // The soft limit can be raised only as far as the hard one.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kHigh) {
    GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
  }
  if (limit.rlim_cur <= kHigh) {
    limit.rlim_cur = kHigh + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The copy puts the socket at exactly 1500. The original number is then closed, leaving the
  // channel as the only holder of this end.
  ASSERT_EQ(::dup2(fds[0], kHigh), kHigh);
  ::close(fds[0]);
  PairChannel low;  // a neighbour with a small number
  IpcHandle high = ipc_register_channel(static_cast<IpcSocket>(kHigh), 1, nullptr);
  ASSERT_GT(high, 0);

  EXPECT_EQ(ipc_wait(0, 200, 1), IPC_ERR_TIMEOUT);
  char byte = 3;
  ASSERT_EQ(::write(fds[1], &byte, 1), 1);
  EXPECT_EQ(ipc_wait(0, 2, 0), high);
  EXPECT_EQ(ipc_wait(high, 2, 0), high);
  low.poke();
  // Asked for by its handle, because the unread byte keeps the newer channel ready and a wait for
  // any would report that one.
  EXPECT_EQ(ipc_wait(low.handle, 2, 0), low.handle);
  ipc_close(high);
  ::close(fds[1]);
}

// Does nothing, but must be installed: the default action of SIGALRM ends the process.
void onAlarm(int) {}

// Fires SIGALRM once after `ms`, with a handler that does not restart calls.
void alarmAfter(int ms) {
  struct sigaction action {};
  action.sa_handler = onAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGALRM, &action, nullptr);
  itimerval timer{};
  // Split because the microseconds must stay below a million: 300 ms gives 0 s and 300000 us. The
  // interval stays zero, so the timer fires once.
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_usec = (ms % 1000) * 1000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// The remaining time is measured in whole seconds, so the resumed wait may end up
// to a second early; it does not end at the interruption.
TEST(IpcWait, InterruptedWaitResumesForWhatRemains) {
  PairChannel quiet;
  ASSERT_GT(quiet.handle, 0);
  alarmAfter(300);
  IpcStatus status = 0;
  std::int64_t took = millisecondsOf([&] { status = ipc_wait(quiet.handle, 2, 0); });
  EXPECT_EQ(status, IPC_ERR_TIMEOUT);
  // Of the 2 s up to one may be lost, which leaves about 1 s. That is still well past the signal
  // at 300 ms, so a wait ended by it fails here.
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 3500);
}

TEST(IpcWait, InterruptedWaitWithoutLimitKeepsWaiting) {
  AcceptedChannel channel;
  ipc_testing::openAcceptedChannel(channel);
  ASSERT_GT(channel.handle, 0);
  auto sender = sendLater(channel.peer.fd(), {1}, 800);
  // The signal comes at 200 ms and the byte at 800 ms. The 700 ms bound lies between them and
  // tells which one ended the wait.
  alarmAfter(200);
  IpcStatus status = 0;
  std::int64_t took = millisecondsOf([&] { status = ipc_wait(channel.handle, 0, 0); });
  EXPECT_EQ(status, channel.handle);
  EXPECT_GE(took, 700);
  EXPECT_EQ(sender.wait(5000), 0);
}
#else
// Windows sockets are handles with no such numbers, and nothing there cuts a
// wait short as a signal does.
TEST(IpcWait, DescriptorAboveTheSelectLimit) {
  GTEST_SKIP() << "descriptor numbers above 1023 (dup2, rlimit) are POSIX means";
}
TEST(IpcWait, InterruptedWaitResumesForWhatRemains) {
  GTEST_SKIP() << "a SIGALRM that interrupts the wait is a POSIX signal";
}
TEST(IpcWait, InterruptedWaitWithoutLimitKeepsWaiting) {
  GTEST_SKIP() << "a SIGALRM that interrupts the wait is a POSIX signal";
}
#endif

TEST(IpcCheckConnection, DataWaitingStaysInTheStream) {
  AcceptedChannel channel;
  ipc_testing::openAcceptedChannel(channel);
  ASSERT_GT(channel.handle, 0);
  ASSERT_TRUE(channel.peer.sendAll(fromHex("01 00 00 00 01 06")));
  ASSERT_EQ(ipc_wait(0, 2, 0), channel.handle);
  EXPECT_EQ(ipc_check_connection(channel.handle), 0);
  // Asked twice, since a check that took bytes from the stream would spoil the second answer or
  // the read below.
  EXPECT_EQ(ipc_check_connection(channel.handle), 0);
  char byte = 0;
  EXPECT_EQ(ipc_read_bytes(channel.handle, &byte, 1), IPC_OK);
  EXPECT_EQ(byte, 6);
}

TEST(IpcCheckConnection, PeerThatShutDown) {
  AcceptedChannel channel;
  ipc_testing::openAcceptedChannel(channel);
  ASSERT_GT(channel.handle, 0);
  channel.peer.close();
  // The end of the stream counts as input for the wait; only the check tells it from data, with 1
  // in place of 0.
  ASSERT_EQ(ipc_wait(0, 2, 0), channel.handle);
  EXPECT_EQ(ipc_check_connection(channel.handle), 1);
  // Found gone, the channel stays open until its holder closes it.
  EXPECT_TRUE(ipc_is_open(channel.handle));
}

TEST(IpcCheckConnection, CheckThatFails) {
  // A descriptor that is not a socket can be registered, but the check on it fails, and 2 keeps
  // that apart from a peer that has gone.
  int pipeFds[2];
  ASSERT_EQ(ipc_testing::nonSocketPair(pipeFds), 0);
  IpcHandle h = ipc_register_channel(static_cast<IpcSocket>(pipeFds[0]), 1, nullptr);
  ASSERT_GT(h, 0);
  EXPECT_EQ(ipc_check_connection(h), 2);
  ipc_testing::closeNonSocket(pipeFds[1]);
}

TEST(IpcCheckConnection, HandleThatNamesNoOpenChannel) {
  PairChannel open;
  ASSERT_EQ(open.handle, 1);
  // Handle 0 means any channel to a wait, but the check needs one channel and refuses it like the
  // unused numbers.
  for (IpcHandle h : {0, 2, 21, -1}) {
    ipc_testing::markLastError();
    EXPECT_EQ(ipc_check_connection(h), IPC_ERR_ARGS) << h;
    EXPECT_TRUE(LastErrorIs("Invalid function arguments")) << h;
  }
}

}  // namespace
