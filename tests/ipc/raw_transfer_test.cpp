// The raw loops under the typed values: peers that go away, errors of the socket
// layer and how each kind is told apart.
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "ipc/socket.h"
#include "ipc_test_util.h"

namespace {

using ipc_testing::LastErrorIs;
using ipc_testing::lastErrorLine;
using testing_support::fromHex;

TEST(IpcSocketErrors, EachErrorHasItsKind) {
#if defined(_WIN32)
  GTEST_SKIP() << "the errno values of POSIX; the Winsock codes are WinsockErrors' cases";
#else
  struct Case {
    int error;
    IpcTransfer kind;
  };
  const Case cases[] = {
      {EAGAIN, IpcTransfer::Empty},       {EWOULDBLOCK, IpcTransfer::Empty},
      {EINTR, IpcTransfer::Interrupted},  {ECONNABORTED, IpcTransfer::Closed},
      {ECONNRESET, IpcTransfer::Closed},  {EPIPE, IpcTransfer::Closed},
      {ETIMEDOUT, IpcTransfer::TimedOut}, {ENOTSOCK, IpcTransfer::Failed},
      {ENOTCONN, IpcTransfer::Failed},    {EBADF, IpcTransfer::Failed},
      {ENETDOWN, IpcTransfer::Failed},    {0, IpcTransfer::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipc_socket_classify_error(c.error), c.kind) << "errno " << c.error;
  }
#endif
}

TEST(IpcRawTransfer, ArgumentsAreChecked) {
  char byte = 0;
  EXPECT_EQ(ipc_read_raw(0, nullptr, 1), IPC_ERR_ARGS);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
  EXPECT_EQ(ipc_read_raw(0, &byte, -1), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_write_raw(0, nullptr, 1), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_write_raw(0, &byte, -1), IPC_ERR_ARGS);
  // Nothing to move: done at once, whatever the socket.
  ipc_testing::markLastError();
  EXPECT_EQ(ipc_read_raw(static_cast<IpcSocket>(-1), &byte, 0), IPC_OK);
  EXPECT_EQ(ipc_write_raw(static_cast<IpcSocket>(-1), &byte, 0), IPC_OK);
  EXPECT_TRUE(ipc_testing::lastErrorIsMark());
}

TEST(IpcRawTransfer, ReadGathersBytesThatComeInPieces) {
  ipc_testing::ClientChannel channel;
  ipc_testing::openClientChannel(channel);
  ASSERT_GT(channel.handle, 0);
  int fd = channel.peer.fd();
  ipc_testing::SocketPeer sender(fd, [](testing_support::RawSocket& copy) {
    for (const char* piece : {"03 00", "00 00", "01 00 00", "00 07"}) {
      if (!copy.sendAll(fromHex(piece))) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  });
  std::int32_t value = 0;
  EXPECT_EQ(ipc_read_int32s(channel.handle, &value, 1), IPC_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(sender.wait(5000), 0);
}

TEST(IpcRawTransfer, PeerThatShutsDownEndsTheReadAfterTheEmptyReads) {
  ipc_testing::ClientChannel channel;
  ipc_testing::openClientChannel(channel);
  ASSERT_GT(channel.handle, 0);
  ASSERT_TRUE(channel.peer.sendAll(fromHex("03 00 00 00 01 00 00")));  // 2 bytes short
  channel.peer.shutdownWrite();
  std::int32_t value = 0;
  EXPECT_EQ(ipc_read_int32s(channel.handle, &value, 1), IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));
  const int emptyReadsLine = lastErrorLine();
  // The channel stays open for its holder to close.
  EXPECT_TRUE(ipc_is_open(channel.handle));

  if (testing_support::underWine()) {
    GTEST_SKIP() << "Wine's receive after a reset gives 0 bytes, not WSAECONNRESET, so a reset "
                    "meets the empty reads' site there";
  }
  // A reset is told apart from the empty reads by its own reporting site.
  ipc_testing::ClientChannel second;
  ipc_testing::openClientChannel(second);
  ASSERT_GT(second.handle, 0);
  second.peer.resetAndClose();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ipc_read_int32s(second.handle, &value, 1), IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));
  EXPECT_NE(lastErrorLine(), emptyReadsLine);
}

TEST(IpcRawTransfer, WouldBlockCountsAsEmpty) {
  int fds[2];
  ASSERT_EQ(ipc_testing::socketPair(fds), 0);
  ASSERT_TRUE(ipc_testing::setNonBlocking(fds[0]));
  IpcHandle h = ipc_register_channel(static_cast<IpcSocket>(fds[0]), 0, nullptr);
  ASSERT_GT(h, 0);

  std::int32_t value = 0;
  EXPECT_EQ(ipc_read_int32s(h, &value, 1), IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));

  // Nobody reads the other end: the writes soon move nothing, eleven times in a row.
  std::vector<char> lots(16 * 1024 * 1024, 'x');
  EXPECT_EQ(ipc_write_bytes(h, lots.data(), static_cast<std::int32_t>(lots.size())),
            IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));
  ipc_close(h);
  ipc_testing::closeSocket(fds[1]);
}

TEST(IpcRawTransfer, OtherSocketErrorsAreReadAndWriteErrors) {
  int pipeFds[2];
  ASSERT_EQ(ipc_testing::nonSocketPair(pipeFds), 0);
  IpcHandle readEnd = ipc_register_channel(static_cast<IpcSocket>(pipeFds[0]), 0, nullptr);
  IpcHandle writeEnd = ipc_register_channel(static_cast<IpcSocket>(pipeFds[1]), 0, nullptr);
  std::int32_t value = 7;
  EXPECT_EQ(ipc_read_int32s(readEnd, &value, 1), IPC_ERR_READ);
  EXPECT_TRUE(LastErrorIs("Read error"));
  EXPECT_EQ(ipc_write_int32s(writeEnd, &value, 1), IPC_ERR_WRITE);
  EXPECT_TRUE(LastErrorIs("Write error"));
  EXPECT_EQ(ipc_write_string(writeEnd, "x"), IPC_ERR_WRITE);
  char* text = nullptr;
  EXPECT_EQ(ipc_read_string_alloc(readEnd, &text), IPC_ERR_READ);
  EXPECT_EQ(text, nullptr);
}

// Writing until the connection is found gone; each write may still be taken by the
// local socket before the peer's reset comes back.
IpcStatus writeUntilFailure(IpcHandle h) {
  const std::int32_t values[256] = {};
  IpcStatus status = IPC_OK;
  for (int i = 0; i < 200 && status == IPC_OK; ++i) {
    status = ipc_write_int32s(h, values, 256);
    if (status == IPC_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// Without care the first write after the peer has gone raises SIGPIPE, and its
// default action ends the process: this test would not finish.
TEST(IpcRawTransfer, WriteToAPeerThatHasGoneFailsAndTheProcessSurvives) {
  for (bool reset : {true, false}) {
    ipc_testing::AcceptedChannel channel;
    ipc_testing::openAcceptedChannel(channel);
    ASSERT_GT(channel.handle, 0);
    if (reset) {
      channel.peer.resetAndClose();
    } else {
      channel.peer.close();
    }
    EXPECT_EQ(writeUntilFailure(channel.handle), IPC_ERR_CLOSED) << reset;
    EXPECT_TRUE(LastErrorIs("Connection was closed")) << reset;
    // Once more, on the connection already known to be gone.
    const std::int32_t value = 1;
    EXPECT_EQ(ipc_write_int32s(channel.handle, &value, 1), IPC_ERR_CLOSED) << reset;
    EXPECT_TRUE(ipc_is_open(channel.handle));
    ipc_close(channel.handle);
    ipc_close(channel.listener);
  }
}

}  // namespace
