// Handles: numbering, reuse, growth, and the lookups of the channel table.
#include <climits>
#include <vector>

#include "ipc_test_util.h"

namespace {

using ipc_testing::LastErrorIs;

// A fresh loopback listening channel, a cheap way to open a channel.
IpcHandle openListener() {
  std::int32_t port = 0;
  return ipc_listen(0, &port);
}

TEST(IpcChannelTable, FirstChannelsGetHandlesOneTwoThree) {
  ipc_testing::AcceptedChannel channel;  // ipc_listen, then ipc_accept
  ipc_testing::openAcceptedChannel(channel);
  EXPECT_EQ(channel.listener, 1);
  ipc_testing::ClientChannel client;
  ipc_testing::openClientChannel(client);
  EXPECT_EQ(channel.handle, 2);
  EXPECT_EQ(client.handle, 3);
  EXPECT_EQ(ipc_channel_capacity(), 20);
}

TEST(IpcChannelTable, ClosedHandlesAreReusedLastClosedFirst) {
  ASSERT_EQ(openListener(), 1);
  ASSERT_EQ(openListener(), 2);
  ASSERT_EQ(openListener(), 3);
  ipc_close(2);
  EXPECT_FALSE(ipc_is_open(2));
  EXPECT_EQ(openListener(), 2);

  ipc_close(1);
  ipc_close(3);
  EXPECT_EQ(openListener(), 3);
  EXPECT_EQ(openListener(), 1);
  EXPECT_EQ(openListener(), 4);
}

TEST(IpcChannelTable, TwentyFirstChannelGrowsTheTableToForty) {
  EXPECT_EQ(ipc_channel_capacity(), 0);
  for (IpcHandle expected = 1; expected <= 20; ++expected) ASSERT_EQ(openListener(), expected);
  EXPECT_EQ(ipc_channel_capacity(), 20);
  EXPECT_EQ(openListener(), 21);
  EXPECT_EQ(ipc_channel_capacity(), 40);
  // Closing never shrinks it.
  for (IpcHandle h = 1; h <= 21; ++h) ipc_close(h);
  EXPECT_EQ(ipc_channel_capacity(), 40);
  EXPECT_EQ(openListener(), 21);
}

TEST(IpcChannelTable, GrowthThatCannotAllocateLeavesTheTableAsItWas) {
  std::int32_t port = 0;
  ipc_test_fail_allocations(1);
  EXPECT_EQ(ipc_listen(0, &port), IPC_ERR_MEMORY);
  EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
  EXPECT_EQ(ipc_channel_capacity(), 0);
  // The socket went with the failure: its port takes no connections.
  ipc_testing::RawSocket probe;
  EXPECT_FALSE(probe.connectTo(port));
  EXPECT_EQ(openListener(), 1);
}

// Growth asks for one block, the new chunk of channels (the chunk index is fixed).
TEST(IpcChannelTable, AChunkFailingToGrowLeavesTheTableAsItWas) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ipc_test_fail_allocations(1);
    int fds[2];
    ASSERT_EQ(ipc_testing::socketPair(fds), 0);
    EXPECT_EQ(ipc_register_channel(static_cast<IpcSocket>(fds[0]), 0, nullptr), IPC_ERR_MEMORY);
    EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
    EXPECT_EQ(ipc_channel_capacity(), 0);
    ipc_testing::closeSocket(fds[0]);
    ipc_testing::closeSocket(fds[1]);
  }
  EXPECT_EQ(openListener(), 1);
  EXPECT_EQ(ipc_channel_capacity(), 20);
}

TEST(IpcChannelTable, FullTableThatCannotGrowKeepsEveryChannel) {
  for (IpcHandle expected = 1; expected <= 20; ++expected) ASSERT_EQ(openListener(), expected);
  ipc_testing::RawListener peer;
  ipc_test_fail_allocations(1);
  EXPECT_EQ(ipc_connect("127.0.0.1", peer.port(), 1), IPC_ERR_MEMORY);
  EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
  EXPECT_EQ(ipc_channel_capacity(), 20);
  for (IpcHandle h = 1; h <= 20; ++h) EXPECT_TRUE(ipc_is_open(h)) << h;
  // The connection made for the channel that could not be registered is closed.
  ipc_testing::RawSocket accepted = peer.accept(2000);
  ASSERT_GE(accepted.fd(), 0);
  EXPECT_TRUE(accepted.peerClosed(2000));
  EXPECT_EQ(openListener(), 21);
}

TEST(IpcChannelTable, DescriptorOutsideTheTableIsInvalid) {
  ASSERT_EQ(openListener(), 1);
  for (IpcHandle h : {0, -1, ipc_channel_capacity() + 1}) {
    ipc_testing::markLastError();
    EXPECT_EQ(ipc_descriptor(h), IPC_NO_DESCRIPTOR) << h;
    EXPECT_TRUE(LastErrorIs("Invalid function arguments")) << h;
  }
  EXPECT_NE(ipc_descriptor(1), IPC_NO_DESCRIPTOR);
  // A closed entry in range: no descriptor either.
  ipc_close(1);
  EXPECT_EQ(ipc_descriptor(1), IPC_NO_DESCRIPTOR);
  EXPECT_EQ(ipc_descriptor(2), IPC_NO_DESCRIPTOR);
}

// What every transfer and the server's record look-up find first: nothing for a
// handle outside the table, however far outside, nor for a free entry in it.
TEST(IpcChannelTable, LookupsFindNoChannelOutsideTheTableOrInAFreeEntry) {
  int record = 0;
  ASSERT_EQ(openListener(), 1);
  ASSERT_EQ(ipc_set_owner(1, &record), IPC_OK);
  const IpcHandle capacity = ipc_channel_capacity();
  for (IpcHandle h :
       {0, -1, INT32_MIN, INT32_MAX, 2, capacity, capacity + 1, 20 << 16, (20 << 16) + 1}) {
    EXPECT_EQ(ipc_owner(h), nullptr) << h;
    EXPECT_FALSE(ipc_is_open(h)) << h;
    EXPECT_EQ(ipc_flush(h), IPC_ERR_ARGS) << h;
    std::int32_t value = 0;
    EXPECT_EQ(ipc_read_int32s(h, &value, 1), IPC_ERR_ARGS) << h;
  }
  EXPECT_EQ(ipc_owner(1), &record);
  EXPECT_TRUE(ipc_is_open(1));
}

TEST(IpcChannelTable, RegisteredSocketKeepsItsAttributes) {
  int fds[2];
  ASSERT_EQ(ipc_testing::socketPair(fds), 0);
  IpcHandle h = ipc_register_channel(static_cast<IpcSocket>(fds[0]), 7, "peer-host");
  ASSERT_EQ(h, 1);
  EXPECT_EQ(ipc_descriptor(h), static_cast<IpcSocket>(fds[0]));
  const char* host = nullptr;
  EXPECT_EQ(ipc_host_name(h, &host), IPC_OK);
  EXPECT_STREQ(host, "peer-host");
  EXPECT_EQ(ipc_owner(h), nullptr);
  // serverSide is a flag: any non-zero value makes the channel watched by a wait.
  char byte = 1;
  ASSERT_TRUE(ipc_testing::sendByte(fds[1], byte));
  EXPECT_EQ(ipc_wait(0, 1, 0), h);
  ipc_close(h);
  ipc_testing::closeSocket(fds[1]);
}

TEST(IpcChannelTable, HostNameFailures) {
  const char* host = "untouched";
  EXPECT_EQ(ipc_host_name(1, &host), IPC_ERR_ARGS);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));

  int fds[2];
  ASSERT_EQ(ipc_testing::socketPair(fds), 0);
  IpcHandle h = ipc_register_channel(static_cast<IpcSocket>(fds[0]), 0, nullptr);
  ASSERT_EQ(h, 1);
  EXPECT_EQ(ipc_host_name(h, nullptr), IPC_ERR_ARGS);
  ipc_testing::markLastError();
  host = "untouched";
  EXPECT_EQ(ipc_host_name(h, &host), IPC_ERR_ARGS);
  EXPECT_EQ(host, nullptr);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
  ipc_testing::closeSocket(fds[1]);
}

TEST(IpcChannelTable, HostTextThatCannotBeCopiedIsNoFailure) {
  ASSERT_EQ(openListener(), 1);  // the table has grown already
  int fds[2];
  ASSERT_EQ(ipc_testing::socketPair(fds), 0);
  ipc_test_fail_allocations(1);
  IpcHandle h = ipc_register_channel(static_cast<IpcSocket>(fds[0]), 0, "peer-host");
  EXPECT_EQ(h, 2);
  const char* host = "untouched";
  EXPECT_EQ(ipc_host_name(h, &host), IPC_ERR_ARGS);
  EXPECT_EQ(host, nullptr);
  ipc_testing::closeSocket(fds[1]);
}

TEST(IpcChannelTable, OwnerIsSetPerHandle) {
  auto* record = reinterpret_cast<void*>(0x1000);
  EXPECT_EQ(ipc_set_owner(1, record), IPC_ERR_ARGS);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
  ipc_testing::markLastError();
  EXPECT_EQ(ipc_owner(1), nullptr);
  EXPECT_EQ(ipc_owner(0), nullptr);
  EXPECT_TRUE(ipc_testing::lastErrorIsMark());

  ASSERT_EQ(openListener(), 1);
  ASSERT_EQ(openListener(), 2);
  EXPECT_EQ(ipc_set_owner(2, record), IPC_OK);
  EXPECT_EQ(ipc_owner(2), record);
  EXPECT_EQ(ipc_owner(1), nullptr);
  // A closed channel keeps no pointer to a record that may be gone, and the
  // handle comes back without an owner.
  ipc_close(2);
  EXPECT_EQ(ipc_owner(2), nullptr);
  EXPECT_EQ(openListener(), 2);
  EXPECT_EQ(ipc_owner(2), nullptr);
}

TEST(IpcChannelTable, CloseIgnoresHandlesThatNameNoOpenChannel) {
  ASSERT_EQ(openListener(), 1);
  ASSERT_EQ(openListener(), 2);
  ipc_testing::markLastError();
  ipc_close(0);
  ipc_close(-5);
  ipc_close(99);
  ipc_close(2);
  ipc_close(2);  // already closed: changes nothing
  EXPECT_TRUE(ipc_testing::lastErrorIsMark());
  EXPECT_TRUE(ipc_is_open(1));
  EXPECT_FALSE(ipc_is_open(2));
  // The free list was not pushed twice: 2 comes back once, then 3.
  EXPECT_EQ(openListener(), 2);
  EXPECT_EQ(openListener(), 3);
}

TEST(IpcChannelTable, CloseShutsTheConnectionDown) {
  ipc_testing::ClientChannel client;
  ipc_testing::openClientChannel(client);
  ASSERT_GT(client.handle, 0);
  ipc_close(client.handle);
  EXPECT_TRUE(client.peer.peerClosed(2000));
}

}  // namespace
