// Read-ahead: the same bytes in fewer receives, the same statuses, and nothing
// lost from the stream.
#include <cstring>
#include <numeric>
#include <vector>

#include "ipc_test_util.h"

namespace {

using ipc_testing::AcceptedChannel;
using ipc_testing::Bytes;
using ipc_testing::LastErrorIs;
using ipc_testing::RawSocket;
using testing_support::fromHex;
using testing_support::toHex;

class IpcReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc_testing::openAcceptedChannel(channel);
    ASSERT_GT(channel.handle, 0);
  }
  void TearDown() override { ipc_test_fail_stream_buffers(0); }
  IpcHandle handle() const { return channel.handle; }
  RawSocket& peer() { return channel.peer; }

  AcceptedChannel channel;
};

const char kInt32Seven[] = "03 00 00 00 01 00 00 00 07";
const char kInt32Eight[] = "03 00 00 00 01 00 00 00 08";

std::int32_t readInt32(IpcHandle h, IpcStatus* status = nullptr) {
  std::int32_t value = 0;
  const IpcStatus got = ipc_read_int32s(h, &value, 1);
  if (status != nullptr) *status = got;
  return got == IPC_OK ? value : -1;
}

TEST_F(IpcReadAhead, HeldBytesAreInputWaitingForWaitAndCheck) {
  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Eight)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  ASSERT_EQ(readInt32(handle()), 7);
  // The second value came with the first; the socket itself is quiet now.
  EXPECT_LT(ipc_testing::millisecondsOf([&] { EXPECT_EQ(ipc_wait(handle(), 2, 0), handle()); }),
            1000);
  EXPECT_LT(ipc_testing::millisecondsOf([&] { EXPECT_EQ(ipc_wait(0, 2, 0), handle()); }), 1000);
  EXPECT_EQ(ipc_check_connection(handle()), 0);
  EXPECT_EQ(readInt32(handle()), 8);
  EXPECT_EQ(ipc_wait(handle(), 300, 1), IPC_ERR_TIMEOUT);
}

TEST_F(IpcReadAhead, TheCheckTakesNothingAwayAndSeesTheShutdownAfterTheLastByte) {
  ASSERT_TRUE(peer().sendAll(fromHex(kInt32Seven)));
  peer().shutdownWrite();
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  EXPECT_EQ(ipc_check_connection(handle()), 0);
  EXPECT_EQ(ipc_check_connection(handle()), 0);  // twice: still there
  EXPECT_EQ(readInt32(handle()), 7);
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  EXPECT_EQ(ipc_check_connection(handle()), 1);
}

TEST_F(IpcReadAhead, ANewerChannelWithInputStillComesFirst) {
  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Eight)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  ASSERT_EQ(readInt32(handle()), 7);  // 8 is held

  RawSocket newerPeer;
  ASSERT_TRUE(newerPeer.connectTo(channel.port));
  const IpcHandle newer = ipc_accept(channel.listener);
  ASSERT_GT(newer, 0);
  ASSERT_TRUE(newerPeer.sendAll(fromHex(kInt32Seven)));
  ASSERT_EQ(ipc_wait(newer, 2, 0), newer);
  EXPECT_EQ(ipc_wait(0, 2, 0), newer);
  EXPECT_EQ(readInt32(newer), 7);
  EXPECT_EQ(ipc_wait(0, 2, 0), handle());
  EXPECT_EQ(readInt32(handle()), 8);
}

// A value a typed read refuses stays the next thing in the stream, held or not.
TEST_F(IpcReadAhead, RefusedValuesStayInTheStream) {
  ASSERT_TRUE(peer().sendAll(
      fromHex(std::string(kInt32Seven) + kInt32Eight + "00 00 00 00 04 61 62 63 00")));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  // The header of each refused value is taken, its elements are not.
  std::int16_t small = 0;
  EXPECT_EQ(ipc_read_int16s(handle(), &small, 1), IPC_ERR_DATA_TYPE);
  char rest[4] = {};
  ASSERT_EQ(ipc_read_raw(ipc_descriptor(handle()), rest, 4), IPC_OK);
  EXPECT_EQ(toHex(Bytes(rest, rest + 4)), "00 00 00 07");
  std::int32_t two[2] = {};
  EXPECT_EQ(ipc_read_int32s(handle(), two, 2), IPC_ERR_DATA_LENGTH);
  ASSERT_EQ(ipc_read_raw(ipc_descriptor(handle()), rest, 4), IPC_OK);
  EXPECT_EQ(toHex(Bytes(rest, rest + 4)), "00 00 00 08");
  char text[3] = {};
  EXPECT_EQ(ipc_read_string(handle(), text, 3), IPC_ERR_DATA_LENGTH);
  ASSERT_EQ(ipc_read_raw(ipc_descriptor(handle()), rest, 4), IPC_OK);
  EXPECT_EQ(std::string(rest, 3), "abc");
}

// A client sends its key and its first request without waiting; the request
// comes into the read-ahead with the key and must still be reported.
TEST_F(IpcReadAhead, BytesAfterAHandshakeAreServedByTheNextWait) {
  ASSERT_TRUE(peer().sendAll(
      fromHex(std::string("00 00 00 00 0b 51 6f 72 52 70 63 2f 31 2e 30 00") + kInt32Seven)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  ASSERT_EQ(ipc_check_connection(handle()), 0);
  char key[11] = {};
  ASSERT_EQ(ipc_read_string(handle(), key, 11), IPC_OK);
  EXPECT_STREQ(key, "QorRpc/1.0");
  EXPECT_EQ(ipc_wait(0, 2, 0), handle());
  EXPECT_EQ(ipc_check_connection(handle()), 0);
  EXPECT_EQ(readInt32(handle()), 7);
}

TEST_F(IpcReadAhead, AClosedChannelsHeldBytesDoNotReachTheNextHolderOfItsHandle) {
  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Eight)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  ASSERT_EQ(readInt32(handle()), 7);
  const IpcHandle old = handle();
  ipc_close(old);

  RawSocket nextPeer;
  ASSERT_TRUE(nextPeer.connectTo(channel.port));
  const IpcHandle next = ipc_accept(channel.listener);
  ASSERT_EQ(next, old);
  EXPECT_EQ(ipc_wait(next, 300, 1), IPC_ERR_TIMEOUT);
  ASSERT_TRUE(nextPeer.sendAll(fromHex("03 00 00 00 01 00 00 00 09")));
  EXPECT_EQ(readInt32(next), 9);
}

TEST_F(IpcReadAhead, WithoutRoomReadsAndChecksWorkUnbuffered) {
  ipc_test_fail_stream_buffers(100);
  ASSERT_TRUE(peer().sendAll(fromHex(std::string(kInt32Seven) + kInt32Eight)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  EXPECT_EQ(ipc_check_connection(handle()), 0);
  EXPECT_EQ(readInt32(handle()), 7);
  EXPECT_EQ(ipc_wait(handle(), 2, 0), handle());  // the socket still holds 8
  EXPECT_EQ(readInt32(handle()), 8);
  peer().close();
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  EXPECT_EQ(ipc_check_connection(handle()), 1);
}

// A server's fill without room takes nothing from the socket; the bytes wait.
TEST_F(IpcReadAhead, AFillWithoutRoomFailsAndLosesNothing) {
  ipc_test_fail_stream_buffers(100);
  ASSERT_TRUE(peer().sendAll(fromHex(kInt32Seven)));
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  IpcInput held;
  EXPECT_EQ(ipc_input_fill(handle(), &held), IPC_ERR_MEMORY);
  EXPECT_EQ(ipc_input_held(handle()).size, 0);
  ipc_test_fail_stream_buffers(0);
  EXPECT_EQ(readInt32(handle()), 7);
}

// A failed read keeps its status: held bytes first, then the peer's shutdown.
TEST_F(IpcReadAhead, AValueCutShortByTheShutdownFailsAsBefore) {
  ASSERT_TRUE(peer().sendAll(fromHex("03 00 00 00 01 00 00")));
  peer().close();
  IpcStatus status = IPC_OK;
  readInt32(handle(), &status);
  EXPECT_EQ(status, IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));
}

// Long arrays are received straight into the caller's room in pieces and turned
// to host order as they come, also behind bytes the read-ahead held.
TEST_F(IpcReadAhead, LongArraysArriveWholeBehindHeldBytes) {
  constexpr std::int32_t kCount = 400000;  // 1.6 MB
  Bytes wire = fromHex(std::string(kInt32Seven) + "03 00 06 1a 80");
  for (std::int32_t i = 0; i < kCount; ++i) {
    const auto v = static_cast<std::uint32_t>(i * 2654435761u);
    for (int b = 3; b >= 0; --b) wire.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  const int peerFd = peer().fd();
  ipc_testing::SocketPeer writer(peerFd,
                                 [&](RawSocket& socket) { return socket.sendAll(wire) ? 0 : 1; });
  ASSERT_EQ(readInt32(handle()), 7);  // the array's first bytes come with it
  std::vector<std::int32_t> values(kCount);
  ASSERT_EQ(ipc_read_int32s(handle(), values.data(), kCount), IPC_OK);
  EXPECT_EQ(writer.wait(), 0);
  for (std::int32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(static_cast<std::uint32_t>(values[i]), static_cast<std::uint32_t>(i * 2654435761u))
        << "element " << i;
  }
}

// What a non-blocking server takes and what a blocking read takes come from one
// input: either may stop and the other goes on at the next byte.
TEST_F(IpcReadAhead, ServingAndBlockingReadsShareOneInput) {
  const std::string both = std::string(kInt32Seven) + kInt32Eight;
  const auto heldHex = [&] {
    const IpcInput input = ipc_input_held(handle());
    return toHex(Bytes(input.at, input.at + input.size));
  };
  const auto fillTo = [&](std::int32_t size) {
    for (int i = 0; i < 100 && ipc_input_held(handle()).size < size; ++i) {
      ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
      IpcInput held;
      ASSERT_GE(ipc_input_fill(handle(), &held), 0);
      ASSERT_EQ(held.size, ipc_input_held(handle()).size);
    }
  };
  ASSERT_TRUE(peer().sendAll(fromHex(both)));
  fillTo(18);
  EXPECT_EQ(heldHex(), toHex(fromHex(both)));
  EXPECT_EQ(ipc_input_consume(ipc_input_held(handle()), 9), 9);
  EXPECT_EQ(ipc_stream_buffered(handle()), 9);
  EXPECT_EQ(readInt32(handle()), 8);
  EXPECT_EQ(ipc_input_held(handle()).size, 0);

  // A blocking read's read-ahead is what serving sees next.
  ASSERT_TRUE(peer().sendAll(fromHex(both)));
  ASSERT_EQ(readInt32(handle()), 7);
  fillTo(9);
  EXPECT_EQ(heldHex(), toHex(fromHex(kInt32Eight)));
  EXPECT_EQ(ipc_input_consume(ipc_input_held(handle()), 100), 0);  // no more than is held goes
  EXPECT_EQ(ipc_stream_buffered(handle()), 0);

  peer().shutdownWrite();
  ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
  IpcInput held;
  EXPECT_EQ(ipc_input_fill(handle(), &held), IPC_ERR_PEER_CLOSED);
  EXPECT_EQ(ipc_input_fill(handle() + 100, &held), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_input_held(handle() + 100).size, 0);
}

}  // namespace

// A single value reads the same whether the read-ahead holds it whole or it
// comes split over two receives at any byte: the value, the status, the error
// text and what stays in the stream behind it.
TEST_F(IpcReadAhead, ASingleValueReadsTheSameWholeOrSplitAtAnyByte) {
  struct Case {
    const char* what;
    const char* wire;
    WireType type;
    IpcStatus status;
    std::uint64_t bits;  // of the element read, in host order
  };
  const Case cases[] = {
      {"byte", "01 00 00 00 01 9c", WIRE_BYTE, IPC_OK, 0x9c},
      {"int16", "02 00 00 00 01 81 02", WIRE_INT16, IPC_OK, 0x8102},
      {"int32", "03 00 00 00 01 81 02 03 04", WIRE_INT32, IPC_OK, 0x81020304},
      {"int64", "04 00 00 00 01 81 02 03 04 05 06 07 08", WIRE_INT64, IPC_OK, 0x8102030405060708},
      {"float", "05 00 00 00 01 3f c0 00 00", WIRE_FLOAT, IPC_OK, 0x3fc00000},
      {"double", "06 00 00 00 01 3f f8 00 00 00 00 00 00", WIRE_DOUBLE, IPC_OK, 0x3ff8000000000000},
      {"another type", "03 00 00 00 01 00 00 00 07", WIRE_INT16, IPC_ERR_DATA_TYPE, 0},
      {"a string", "00 00 00 00 02 61 00", WIRE_BYTE, IPC_ERR_DATA_TYPE, 0},
      {"two elements", "02 00 00 00 02 00 01 00 02", WIRE_INT16, IPC_ERR_DATA_LENGTH, 0},
      {"no element", "03 00 00 00 00 00 00 00 07", WIRE_INT32, IPC_ERR_DATA_LENGTH, 0},
      {"a huge count", "03 7f ff ff ff 00 00 00 07", WIRE_INT32, IPC_ERR_DATA_LENGTH, 0},
      {"a negative count", "03 ff ff ff ff 00 00 00 07", WIRE_INT32, IPC_ERR_DATA_LENGTH, 0},
  };
  for (const Case& c : cases) {
    const Bytes wire = fromHex(c.wire);
    const std::int32_t width = ipc_wire_width(c.type);
    // A taken value's bytes leave the stream; of a refused one only its head.
    const std::size_t taken = c.status == IPC_OK ? wire.size() : IPC_VALUE_HEAD_BYTES;
    Bytes behind(wire.begin() + static_cast<std::ptrdiff_t>(taken), wire.end());
    const Bytes eight = fromHex(kInt32Eight);
    behind.insert(behind.end(), eight.begin(), eight.end());
    std::string wholeError;
    // At 0 the value comes whole behind a value read before it; at k it is cut
    // after its k-th byte, the rest coming with a later receive.
    for (std::size_t k = 0; k < wire.size(); ++k) {
      SCOPED_TRACE(std::string(c.what) + ", cut after byte " + std::to_string(k));
      Bytes first = fromHex(kInt32Seven);
      const std::size_t held = k == 0 ? wire.size() : k;
      first.insert(first.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(held));
      if (k == 0) first.insert(first.end(), eight.begin(), eight.end());
      ASSERT_TRUE(peer().sendAll(first));
      ASSERT_EQ(ipc_wait(handle(), 2, 0), handle());
      ASSERT_EQ(readInt32(handle()), 7);
      if (k != 0) {
        Bytes rest(wire.begin() + static_cast<std::ptrdiff_t>(k), wire.end());
        rest.insert(rest.end(), eight.begin(), eight.end());
        ASSERT_TRUE(peer().sendAll(rest));
      }
      unsigned char room[8] = {};
      ipc_testing::markLastError();
      EXPECT_EQ(ipc_read_values(handle(), room, 1, c.type), c.status);
      const std::string error = ipc_testing::lastErrorIsMark() ? "" : ipc_last_error();
      if (k == 0) wholeError = error;
      EXPECT_EQ(error, wholeError);
      std::uint64_t bits = 0;
      if (width == 1) bits = room[0];
      if (width == 2)
        bits = [&] {
          std::uint16_t w;
          std::memcpy(&w, room, 2);
          return w;
        }();
      if (width == 4)
        bits = [&] {
          std::uint32_t w;
          std::memcpy(&w, room, 4);
          return w;
        }();
      if (width == 8) std::memcpy(&bits, room, 8);
      EXPECT_EQ(bits, c.bits);
      Bytes after(behind.size());
      ASSERT_EQ(ipc_read_raw(ipc_descriptor(handle()), after.data(),
                             static_cast<std::int32_t>(after.size())),
                IPC_OK);
      EXPECT_EQ(toHex(after), toHex(behind));
    }
  }
}
