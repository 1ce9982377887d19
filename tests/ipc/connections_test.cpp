// Connecting, listening and accepting.
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "ipc_test_util.h"

namespace {

using ipc_testing::boundAddress;
using ipc_testing::intOption;
using ipc_testing::LastErrorIs;
using ipc_testing::millisecondsOf;
using testing_support::RawListener;
using testing_support::RawSocket;

TEST(IpcConnect, ConnectsAndKeepsTheHostText) {
  RawListener listener;
  IpcHandle h = ipc_connect("localhost", listener.port(), 1);
  ASSERT_GT(h, 0);
  // The connection has really reached the peer, not just been given a handle.
  EXPECT_GE(listener.accept().fd(), 0);
  const char* host = nullptr;
  EXPECT_EQ(ipc_host_name(h, &host), IPC_OK);
  EXPECT_STREQ(host, "localhost");
  EXPECT_TRUE(ipc_sockets_started());
}

TEST(IpcConnect, SetsTheSocketOptions) {
  ipc_testing::ClientChannel client;
  ipc_testing::openClientChannel(client);
  ASSERT_GT(client.handle, 0);
  // Flags are compared with zero only, as some systems report a set flag as a value other than 1.
  EXPECT_NE(intOption(client.handle, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(intOption(client.handle, IPPROTO_TCP, TCP_NODELAY), 0);
  int lingering = 0;
  int lingerSeconds = 0;
  ASSERT_TRUE(ipc_testing::lingerOption(client.handle, &lingering, &lingerSeconds));
  EXPECT_NE(lingering, 0);
  EXPECT_EQ(lingerSeconds, 10);
  for (int option : {SO_SNDTIMEO, SO_RCVTIMEO}) {
    // Zero means that sends and receives wait without a limit.
    EXPECT_EQ(ipc_testing::timeoutMsOption(client.handle, option), 0) << option;
  }
}

// Each failed attempt is followed by a pause of one second, the last one included.
TEST(IpcConnect, ZeroOrNegativeAttemptsMakeOneAttempt) {
  ipc_testing::UnusedPort nobody;
  for (std::int32_t attempts : {0, -1, -100, 1}) {
    IpcStatus status = 0;
    std::int64_t took =
        millisecondsOf([&] { status = ipc_connect("127.0.0.1", nobody.port(), attempts); });
    EXPECT_EQ(status, IPC_ERR_SOCKET) << attempts;
    // One pause is about 1000 ms, with 50 ms of slack for the clocks; a second attempt would bring
    // it to 2000 and over the upper bound.
    EXPECT_GE(took, 950) << attempts;
    EXPECT_LT(took, 1900) << attempts;
  }
  EXPECT_TRUE(LastErrorIs("Can't create socket"));
  EXPECT_EQ(ipc_channel_capacity(), 0);
}

TEST(IpcConnect, ThreeAttemptsTakeAtLeastThreeSeconds) {
  ipc_testing::UnusedPort nobody;
  IpcStatus status = 0;
  std::int64_t took = millisecondsOf([&] { status = ipc_connect("127.0.0.1", nobody.port(), 3); });
  EXPECT_EQ(status, IPC_ERR_SOCKET);
  EXPECT_TRUE(LastErrorIs("Can't create socket"));
  // Three pauses of 1000 ms, less the same slack; the upper bound is wide, to allow for a slow
  // machine.
  EXPECT_GE(took, 2950);
  EXPECT_LT(took, 6000);
}

TEST(IpcConnect, HostThatCannotBeResolved) {
  // Neither text reaches a name server: null is refused at once and the hosts file
  // answers for the empty name.
  for (const char* host : {static_cast<const char*>(nullptr), ""}) {
    // Marked anew in each round, so that the text of the round before cannot pass for this one's.
    ipc_testing::markLastError();
    EXPECT_EQ(ipc_connect(host, 1, 1), IPC_ERR_SOCKET);
    EXPECT_TRUE(LastErrorIs("Can't create socket"));
  }
  EXPECT_EQ(ipc_channel_capacity(), 0);
}

// The reason goes with the failure it was noted for: the next failure of
// another kind empties it, a success leaves the pair as it was.
TEST(IpcConnect, TheReasonGoesWithItsFailureOnly) {
  ipc_testing::UnusedPort nobody;
  EXPECT_EQ(ipc_connect("127.0.0.1", nobody.port(), 1), IPC_ERR_SOCKET);
  EXPECT_TRUE(LastErrorIs("Can't create socket"));
  const std::string refused = "127.0.0.1:" + std::to_string(nobody.port()) + ": connection refused";
  EXPECT_EQ(ipc_last_reason(), refused);
  EXPECT_STREQ(ipc_reason_of(IPC_ERR_SOCKET), refused.c_str());
  EXPECT_STREQ(ipc_reason_of(IPC_ERR_ARGS), "");

  std::int32_t port = 0;
  const IpcHandle listening = ipc_listen(0, &port);
  ASSERT_GT(listening, 0);
  EXPECT_EQ(ipc_last_reason(), refused);

  EXPECT_EQ(ipc_listen(0, nullptr), IPC_ERR_ARGS);
  EXPECT_STREQ(ipc_last_reason(), "");

  std::int32_t taken = port;
  EXPECT_EQ(ipc_listen(0, &taken), IPC_ERR_SOCKET);
  EXPECT_EQ(ipc_last_reason(), "port " + std::to_string(port) + ": address already in use");
  ipc_close(listening);

  // Names under "invalid" are answered at once, without the name service.
  for (const char* host : {"no-such-host.invalid", "a.b.Invalid.", "invalid"}) {
    EXPECT_EQ(ipc_connect(host, 1, 1), IPC_ERR_SOCKET);
    EXPECT_EQ(ipc_last_reason(), std::string(host) + ": no such host");
  }
}

TEST(IpcConnect, NoSocketToBeHad) {
  IPC_SKIP_ON_WINDOWS("a descriptor limit (rlimit) that leaves no socket to be made");
  RawListener listener;
  ASSERT_EQ(ipc_startup(), IPC_OK);
  IpcStatus status = 0;
  {
    ipc_testing::NoMoreDescriptors cap;
    status = ipc_connect("127.0.0.1", listener.port(), 1);
  }
  EXPECT_EQ(status, IPC_ERR_SOCKET);
  EXPECT_TRUE(LastErrorIs("Can't create socket"));
  EXPECT_STREQ(ipc_last_reason(), "socket: no socket can be had");
  EXPECT_LT(listener.accept(200).fd(), 0);
}

TEST(IpcListen, PortZeroIsChosenAndWrittenBack) {
  std::int32_t port = 0;
  IpcHandle h = ipc_listen(0, &port);
  // The number holds only if no other channel is open when the test begins.
  ASSERT_EQ(h, 1);
  EXPECT_GT(port, 0);
  RawSocket peer;
  EXPECT_TRUE(peer.connectTo(port));
}

TEST(IpcListen, GivenPortIsUsedAndSecondListenOnItFails) {
  std::int32_t port = 0;
  ASSERT_GT(ipc_listen(1, &port), 0);
  std::int32_t again = port;
  EXPECT_EQ(ipc_listen(1, &again), IPC_ERR_SOCKET);
  EXPECT_TRUE(LastErrorIs("Can't create socket"));
  // A listen that fails leaves the caller's port as it was.
  EXPECT_EQ(again, port);
  // The loopback address clashes too, since the first listener holds the port on every address.
  EXPECT_EQ(ipc_listen(0, &again), IPC_ERR_SOCKET);

  // A port given (not 0) is taken as it is: once free, a listen there succeeds.
  ipc_close(1);
  std::int32_t same = port;
  EXPECT_EQ(ipc_listen(0, &same), 1);
  EXPECT_EQ(same, port);
  RawSocket peer;
  EXPECT_TRUE(peer.connectTo(port));
}

TEST(IpcListen, UsesTheLowSixteenBitsOfThePort) {
  std::int32_t probe = 0;
  ASSERT_EQ(ipc_listen(0, &probe), 1);
  ipc_close(1);
  // If probe is 40000, port is 105536, whose low sixteen bits are 40000 again. The probing
  // listener is closed first, or the port would still be taken.
  std::int32_t port = probe + 0x10000;
  ASSERT_EQ(ipc_listen(0, &port), 1);
  RawSocket peer;
  EXPECT_TRUE(peer.connectTo(probe));
}

TEST(IpcListen, LocalOnlyBindsTheLoopbackAddress) {
  std::int32_t localPort = 0;
  std::int32_t anyPort = 0;
  IpcHandle local = ipc_listen(0, &localPort);
  IpcHandle any = ipc_listen(1, &anyPort);
  ASSERT_GT(local, 0);
  ASSERT_GT(any, 0);
  EXPECT_EQ(boundAddress(local), 0x7f000001u);
  EXPECT_EQ(boundAddress(any), 0u);
  RawSocket peer;
  EXPECT_TRUE(peer.connectTo(localPort));
}

TEST(IpcListen, HostTextOfTheBoundAddress) {
  std::int32_t port = 0;
  IpcHandle local = ipc_listen(0, &port);
  // Back to 0, or the second listen would ask for the port the first one holds.
  port = 0;
  IpcHandle any = ipc_listen(1, &port);
  ASSERT_GT(local, 0);
  ASSERT_GT(any, 0);
  const char* host = nullptr;
  ASSERT_EQ(ipc_host_name(local, &host), IPC_OK);
  EXPECT_STREQ(host, "localhost");
  // The wildcard address is this machine: its host name, with no lookup of 0.0.0.0.
  char machine[256] = "";
  ASSERT_EQ(::gethostname(machine, sizeof machine), 0);
  ASSERT_EQ(ipc_host_name(any, &host), IPC_OK);
  EXPECT_STREQ(host, machine);
}

TEST(IpcListen, NullPort) {
  EXPECT_EQ(ipc_listen(0, nullptr), IPC_ERR_ARGS);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
}

TEST(IpcListen, NoSocketToBeHad) {
  IPC_SKIP_ON_WINDOWS("a descriptor limit (rlimit) that leaves no socket to be made");
  ASSERT_EQ(ipc_startup(), IPC_OK);
  std::int32_t port = 0;
  IpcStatus status = 0;
  {
    ipc_testing::NoMoreDescriptors cap;
    status = ipc_listen(0, &port);
  }
  EXPECT_EQ(status, IPC_ERR_SOCKET);
  EXPECT_TRUE(LastErrorIs("Can't create socket"));
  // Neither the port nor the table is touched when no socket can be made.
  EXPECT_EQ(port, 0);
  EXPECT_EQ(ipc_channel_capacity(), 0);
}

TEST(IpcAccept, AcceptsWithThePeerNameAndOptions) {
  ipc_testing::AcceptedChannel channel;
  ipc_testing::openAcceptedChannel(channel);
  // The listener took handle 1.
  ASSERT_EQ(channel.handle, 2);
  const char* host = nullptr;
  ASSERT_EQ(ipc_host_name(channel.handle, &host), IPC_OK);
  EXPECT_STREQ(host, "localhost");
  EXPECT_NE(intOption(channel.handle, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(channel.handle, SOL_SOCKET, SO_KEEPALIVE), 0);
  // The listening socket itself keeps the system's defaults.
  EXPECT_EQ(intOption(channel.listener, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(ipc_owner(channel.handle), nullptr);
  // Both ends are server-side: a wait over all channels sees data on the accepted one.
  ASSERT_TRUE(channel.peer.sendAll({1}));
  EXPECT_EQ(ipc_wait(0, 2, 0), channel.handle);
}

TEST(IpcAccept, HandleThatNamesNoListeningChannel) {
  // Nothing is open yet, so 1 lies outside the table here; after the close below it is a free
  // entry inside it, and is refused in the same way.
  for (IpcHandle h : {0, 1, -3}) {
    ipc_testing::markLastError();
    EXPECT_EQ(ipc_accept(h), IPC_ERR_ARGS) << h;
    EXPECT_TRUE(LastErrorIs("Invalid function arguments")) << h;
  }
  std::int32_t port = 0;
  ASSERT_EQ(ipc_listen(0, &port), 1);
  ipc_close(1);
  EXPECT_EQ(ipc_accept(1), IPC_ERR_ARGS);
}

TEST(IpcAccept, FailedAcceptRegistersNothing) {
  IPC_SKIP_ON_WINDOWS("a descriptor limit (rlimit) that leaves no socket to be made");
  std::int32_t port = 0;
  IpcHandle listener = ipc_listen(0, &port);
  ASSERT_EQ(listener, 1);
  RawSocket peer;
  // The system completes the connection while it waits in the listener's queue, so this succeeds
  // before any accept.
  ASSERT_TRUE(peer.connectTo(port));
  IpcStatus status = 0;
  {
    // Set only now, because the peer's own socket needs a descriptor as well.
    ipc_testing::NoMoreDescriptors cap;
    status = ipc_accept(listener);
  }
  // A failed accept has its own status, unlike a failed listen or connect, which give
  // IPC_ERR_SOCKET.
  EXPECT_EQ(status, IPC_ERR_CONNECT);
  EXPECT_TRUE(LastErrorIs("Can't connect to socket"));
  EXPECT_FALSE(ipc_is_open(2));
  // The connection is still waiting and can be accepted now.
  EXPECT_EQ(ipc_accept(listener), 2);
}

TEST(IpcAccept, TableThatCannotGrowClosesTheAcceptedConnection) {
  std::int32_t port = 0;
  ASSERT_EQ(ipc_listen(0, &port), 1);
  // With the listener at 1, these fill all 20 entries, so the accepted connection would be the
  // 21st and the table has to grow for it.
  for (IpcHandle expected = 2; expected <= 20; ++expected) {
    std::int32_t other = 0;
    ASSERT_EQ(ipc_listen(0, &other), expected);
  }
  RawSocket peer;
  ASSERT_TRUE(peer.connectTo(port));
  // Armed right before the accept, so that the one failing allocation is the growth of the table.
  ipc_test_fail_allocations(1);
  EXPECT_EQ(ipc_accept(1), IPC_ERR_MEMORY);
  EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
  // The peer sees its connection end: the accepted socket is closed, not left open without a
  // handle.
  EXPECT_TRUE(peer.peerClosed(2000));
  EXPECT_EQ(ipc_channel_capacity(), 20);
}

}  // namespace
