// A channel's output: messages put into it leave with its flush, or as a
// non-blocking socket takes them, with the bytes and the statuses of the typed
// writes.
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "ipc_test_util.h"

namespace {

// A send buffer this small makes the socket take a drain only in part.
bool shrinkSendRoom(IpcHandle handle, int bytes) {
#if defined(_WIN32)
  const auto socket = static_cast<SOCKET>(ipc_descriptor(handle));
#else
  const int socket = static_cast<int>(ipc_descriptor(handle));
#endif
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}

using ipc_testing::AcceptedChannel;
using ipc_testing::Bytes;
using ipc_testing::LastErrorIs;
using ipc_testing::RawSocket;
using testing_support::fromHex;
using testing_support::toHex;

// "abc" as a string value, the Int32 value 7, and the doubles 1.0 and -2.0.
const char kMessageHex[] =
    "00 00 00 00 04 61 62 63 00"
    " 03 00 00 00 01 00 00 00 07"
    " 06 00 00 00 02 3f f0 00 00 00 00 00 00 c0 00 00 00 00 00 00 00";

IpcStatus putMessage(IpcHandle h) {
  const std::int32_t seven = 7;
  const double doubles[] = {1.0, -2.0};
  IpcStatus status = ipc_put_string(h, "abc");
  if (status == IPC_OK) status = ipc_put_int32s(h, &seven, 1);
  if (status == IPC_OK) status = ipc_put_doubles(h, doubles, 2);
  return status;
}

class IpcOutputTest : public ipc_testing::ClientChannelTest {
 protected:
  void TearDown() override { ipc_test_fail_allocations(0); }
  bool nothingArrives() { return peer().receive(1, 100).empty(); }
};

TEST_F(IpcOutputTest, GathersAMessageAndSendsTheSameBytesAtTheFlush) {
  ASSERT_EQ(putMessage(handle()), IPC_OK);
  EXPECT_TRUE(ipc_output_pending(handle()));
  EXPECT_TRUE(nothingArrives()) << "a put went out before the flush";
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_FALSE(ipc_output_pending(handle()));
  const Bytes expected = fromHex(kMessageHex);
  EXPECT_EQ(toHex(peer().receive(expected.size(), 2000)), toHex(expected));
  EXPECT_TRUE(nothingArrives());
  // An empty output flushes to nothing.
  EXPECT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_TRUE(nothingArrives());
}

TEST_F(IpcOutputTest, TwoMessagesPutBeforeOneFlushGoOutInOrder) {
  ASSERT_EQ(putMessage(handle()), IPC_OK);
  ASSERT_EQ(putMessage(handle()), IPC_OK);
  EXPECT_TRUE(nothingArrives());
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  const std::string one = toHex(fromHex(kMessageHex));
  EXPECT_EQ(toHex(peer().receive(2 * fromHex(kMessageHex).size(), 2000)), one + " " + one);
}

TEST_F(IpcOutputTest, RawBytesPutKeepTheirPlace) {
  const unsigned char raw[] = {0xaa, 0xbb};
  const char byte = 5;
  ASSERT_EQ(ipc_put_bytes(handle(), &byte, 1), IPC_OK);
  ASSERT_EQ(ipc_put_raw(handle(), raw, 2), IPC_OK);
  ASSERT_EQ(ipc_put_bytes(handle(), &byte, 1), IPC_OK);
  EXPECT_TRUE(nothingArrives());
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_EQ(toHex(peer().receive(14, 2000)), "01 00 00 00 01 05 aa bb 01 00 00 00 01 05");
}

TEST_F(IpcOutputTest, ArgumentsAreCheckedAsAlwaysAndNothingIsPutForARefusedPut) {
  EXPECT_EQ(ipc_put_int32s(handle(), nullptr, 1), IPC_ERR_ARGS);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
  const std::int32_t value = 1;
  EXPECT_EQ(ipc_put_int32s(handle(), &value, -1), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_put_string(handle(), nullptr), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_put_values(handle(), static_cast<WireType>(9), &value, 1, IPC_COPY), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_put_raw(handle(), nullptr, 1), IPC_ERR_ARGS);
  EXPECT_EQ(ipc_put_strings(handle(), nullptr, 1, nullptr, IPC_COPY), IPC_ERR_ARGS);
  EXPECT_FALSE(ipc_output_pending(handle()));
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_TRUE(nothingArrives());
}

TEST_F(IpcOutputTest, EachChannelHasItsOwnOutputAndBadHandlesAreRefused) {
  const char byte = 9;
  for (const IpcHandle bad : {0, -1, handle() + 100}) {
    EXPECT_EQ(ipc_put_bytes(bad, &byte, 1), IPC_ERR_ARGS) << bad;
    EXPECT_EQ(ipc_flush(bad), IPC_ERR_ARGS) << bad;
    EXPECT_EQ(ipc_drain(bad), IPC_ERR_ARGS) << bad;
    EXPECT_FALSE(ipc_output_pending(bad)) << bad;
  }
  ipc_testing::ClientChannel other;
  ipc_testing::openClientChannel(other);
  ASSERT_GT(other.handle, 0);
  ASSERT_EQ(putMessage(handle()), IPC_OK);
  ASSERT_EQ(ipc_put_bytes(other.handle, &byte, 1), IPC_OK);
  ASSERT_EQ(ipc_flush(other.handle), IPC_OK);
  EXPECT_EQ(toHex(other.peer.receive(6, 2000)), "01 00 00 00 01 09");
  EXPECT_TRUE(nothingArrives()) << "the other channel's flush sent this one's output";
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_EQ(toHex(peer().receive(fromHex(kMessageHex).size(), 2000)), toHex(fromHex(kMessageHex)));
}

TEST_F(IpcOutputTest, APutThatFindsNoRoomFailsAndThenTheOutputServesAsBefore) {
  ipc_test_fail_allocations(1);
  const char byte = 5;
  EXPECT_EQ(ipc_put_bytes(handle(), &byte, 1), IPC_ERR_MEMORY);
  EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
  EXPECT_FALSE(ipc_output_pending(handle()));
  ASSERT_EQ(putMessage(handle()), IPC_OK);
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_EQ(toHex(peer().receive(fromHex(kMessageHex).size(), 2000)), toHex(fromHex(kMessageHex)));
}

TEST_F(IpcOutputTest, ClosingTheChannelDropsItsOutput) {
  ASSERT_EQ(putMessage(handle()), IPC_OK);
  ipc_close(handle());
  EXPECT_TRUE(peer().receiveUntilClosed(2000).empty());
  EXPECT_EQ(ipc_flush(handle()), IPC_ERR_ARGS);
  // The next channel, which may get the same entry, starts with an empty output.
  ipc_testing::ClientChannel next;
  ipc_testing::openClientChannel(next);
  ASSERT_GT(next.handle, 0);
  EXPECT_FALSE(ipc_output_pending(next.handle));
  ASSERT_EQ(putMessage(next.handle), IPC_OK);
  ASSERT_EQ(ipc_flush(next.handle), IPC_OK);
  EXPECT_EQ(toHex(next.peer.receive(fromHex(kMessageHex).size(), 2000)),
            toHex(fromHex(kMessageHex)));
}

// A send that fails is reported by the flush, or by the put that had to send,
// with the status a direct write gets from the same socket, and the output is
// empty afterwards.
TEST_F(IpcOutputTest, AFailedSendIsReportedByTheFlushAndEmptiesTheOutput) {
  peer().resetAndClose();
  EXPECT_EQ(putMessage(handle()), IPC_OK);  // put only
  EXPECT_EQ(ipc_flush(handle()), IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));
  EXPECT_FALSE(ipc_output_pending(handle()));

  // A put after which a long run waits sends at once, and reports the failure.
  std::vector<double> many(100000, 1.5);
  EXPECT_EQ(ipc_put_doubles(handle(), many.data(), static_cast<std::int32_t>(many.size())),
            IPC_ERR_CLOSED);
  EXPECT_FALSE(ipc_output_pending(handle()));
  EXPECT_EQ(ipc_flush(handle()), IPC_OK);

  // Written straight to the socket, the same failure.
  const std::int32_t value = 1;
  EXPECT_EQ(ipc_write_int32s(handle(), &value, 1), IPC_ERR_CLOSED);
}

// Short values gathered past a piece's worth go out while the rest is still put
// on a blocking channel; a non-blocking channel's output waits for its drain.
TEST_F(IpcOutputTest, ALongMessageOfShortValuesStreamsOutWhileItIsPut) {
  constexpr std::int32_t kTexts = 30000;  // some 420 KB on the wire
  std::size_t total = 0;
  for (std::int32_t i = 0; i < kTexts; ++i) {
    const std::string text = "text " + std::to_string(i);
    ASSERT_EQ(ipc_put_string(handle(), text.c_str()), IPC_OK);
    total += 5 + text.size() + 1;
  }
  const Bytes early = peer().receive(IPC_CONVERSION_PIECE, 2000);
  EXPECT_EQ(early.size(), static_cast<std::size_t>(IPC_CONVERSION_PIECE))
      << "nothing went out before the flush";
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_EQ(peer().receive(total - early.size(), 2000).size(), total - early.size());

  AcceptedChannel drained;
  ipc_testing::openAcceptedChannel(drained);
  ASSERT_GT(drained.handle, 0);
  ASSERT_EQ(ipc_set_nonblocking(drained.handle), IPC_OK);
  const std::vector<char> bytes(2 * IPC_CONVERSION_PIECE, 'x');
  ASSERT_EQ(ipc_put_values(drained.handle, WIRE_BYTE, bytes.data(),
                           static_cast<std::int32_t>(bytes.size()), IPC_COPY),
            IPC_OK);
  EXPECT_TRUE(drained.peer.receive(1, 100).empty()) << "a put sent on a non-blocking channel";
  EXPECT_TRUE(ipc_output_pending(drained.handle));
  ipc_close(drained.handle);
}

// A large array goes out in pieces, converted as it goes, as soon as it is put:
// the bytes are those of a direct write, and the conversion buffer is never grown.
TEST_F(IpcOutputTest, LargeArraysGoOutInPiecesWithoutAFullSizeCopy) {
  constexpr std::int32_t kCount = 300000;  // 2.4 MB, several pieces
  std::vector<std::int64_t> values(kCount);
  std::iota(values.begin(), values.end(), std::int64_t{1} << 40);
  std::vector<char> bytes(kCount * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);

  const int peerFd = peer().fd();
  ipc_testing::SocketPeer reader(peerFd, [&](RawSocket& socket) {
    const Bytes header = socket.receive(5, 10000);
    if (toHex(header) != "04 00 04 93 e0") return 1;
    const Bytes elements = socket.receive(std::size_t{kCount} * 8, 10000);
    if (elements.size() != std::size_t{kCount} * 8) return 2;
    for (std::int32_t i = 0; i < kCount; ++i) {
      std::uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = (v << 8) | elements[static_cast<std::size_t>(i) * 8 + b];
      if (v != static_cast<std::uint64_t>(values[i])) return 3;
    }
    const Bytes header2 = socket.receive(5, 10000);
    if (toHex(header2) != "01 00 0d bb a0") return 4;
    const Bytes raw = socket.receive(bytes.size(), 10000);
    if (raw.size() != bytes.size() || std::memcmp(raw.data(), bytes.data(), raw.size()) != 0) {
      return 5;
    }
    return 0;
  });
  ASSERT_EQ(ipc_put_int64s(handle(), values.data(), kCount), IPC_OK);
  EXPECT_FALSE(ipc_output_pending(handle())) << "a kept run waited for the flush";
  ASSERT_EQ(ipc_put_bytes(handle(), bytes.data(), static_cast<std::int32_t>(bytes.size())), IPC_OK);
  ASSERT_EQ(ipc_flush(handle()), IPC_OK);
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(ipc_scratch_size(), 0);
}

struct DrainCase {
  const char* name;
  std::int32_t count;
  WireType type;
  IpcKeep keep;
};

// Drained from a non-blocking channel while the peer reads: the bytes are those a
// direct write sends, across as many drains as the peer's pace needs, and the
// output ends empty. The peer reads in slices of 4 KiB, or, through a small send
// buffer, takes what each drain moved, so that every drain is a partial one.
void drainWhileThePeerReads(const DrainCase& c, bool smallSendRoom) {
  SCOPED_TRACE(c.name);
  std::vector<std::int64_t> wide(static_cast<std::size_t>(c.count));
  std::vector<char> narrow(static_cast<std::size_t>(c.count));
  for (std::int32_t i = 0; i < c.count; ++i) {
    wide[static_cast<std::size_t>(i)] = (std::int64_t{i} << 33) - i;
    narrow[static_cast<std::size_t>(i)] = static_cast<char>(i * 13);
  }
  Bytes expected;
  const std::uint32_t n = static_cast<std::uint32_t>(c.count);
  expected.push_back(static_cast<std::uint8_t>(c.type));
  for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(std::uint8_t(n >> shift));
  for (std::int32_t i = 0; i < c.count; ++i) {
    if (c.type == WIRE_BYTE) {
      expected.push_back(static_cast<std::uint8_t>(narrow[static_cast<std::size_t>(i)]));
      continue;
    }
    const auto v = static_cast<std::uint64_t>(wide[static_cast<std::size_t>(i)]);
    for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(std::uint8_t(v >> shift));
  }

  AcceptedChannel channel;
  ipc_testing::openAcceptedChannel(channel);
  ASSERT_GT(channel.handle, 0);
  ASSERT_EQ(ipc_set_nonblocking(channel.handle), IPC_OK);
  if (smallSendRoom) {
    const int sendRoom = 4096;
    ASSERT_TRUE(shrinkSendRoom(channel.handle, sendRoom));
  }
  const void* values = c.type == WIRE_BYTE ? static_cast<const void*>(narrow.data())
                                           : static_cast<const void*>(wide.data());
  ASSERT_EQ(ipc_put_values(channel.handle, c.type, values, c.count, c.keep), IPC_OK);
  Bytes received;
  int drains = 0;
  for (int turn = 0; turn < 100000 && ipc_output_pending(channel.handle); ++turn) {
    const IpcStatus moved = ipc_drain(channel.handle);
    ASSERT_GE(moved, 0);
    drains += moved > 0 ? 1 : 0;
    const std::size_t slice = smallSendRoom ? static_cast<std::size_t>(moved) : 4096;
    const Bytes part =
        channel.peer.receive(std::min<std::size_t>(expected.size() - received.size(), slice), 2000);
    received.insert(received.end(), part.begin(), part.end());
  }
  EXPECT_FALSE(ipc_output_pending(channel.handle));
  if (smallSendRoom) {
    EXPECT_GT(drains, 1);
  }
  const Bytes rest = channel.peer.receive(expected.size() - received.size(), 2000);
  received.insert(received.end(), rest.begin(), rest.end());
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  ipc_close(channel.handle);
}

TEST(IpcOutputDrain, DrainsTheSameBytesAsADirectWriteWhileThePeerReadsInSlices) {
  const DrainCase cases[] = {
      {"one byte", 1, WIRE_BYTE, IPC_MAY_KEEP},
      {"bytes short of 4 KiB", 4095, WIRE_BYTE, IPC_MAY_KEEP},
      {"4 KiB of bytes", 4096, WIRE_BYTE, IPC_MAY_KEEP},
      {"1 MiB of bytes, kept", 1 << 20, WIRE_BYTE, IPC_MAY_KEEP},
      {"1 MiB of bytes, copied", 1 << 20, WIRE_BYTE, IPC_COPY},
      {"300 KiB of bytes, copied: one send, taken in parts", 300 << 10, WIRE_BYTE, IPC_COPY},
      {"one wide element", 1, WIRE_INT64, IPC_MAY_KEEP},
      {"1 MiB of wide elements, kept", 1 << 17, WIRE_INT64, IPC_MAY_KEEP},
      {"1 MiB of wide elements, copied", 1 << 17, WIRE_INT64, IPC_COPY},
      {"300 KiB of wide elements, copied", 300 << 7, WIRE_INT64, IPC_COPY},
  };
  for (const DrainCase& c : cases) drainWhileThePeerReads(c, false);
}

// What one drain offers in one send and the socket takes only in part waits, in
// order, for the next drains.
TEST(IpcOutputDrain, APartlyTakenOutputGoesOnInOrderThroughASmallSendBuffer) {
  const DrainCase cases[] = {
      {"copied bytes", 300 << 10, WIRE_BYTE, IPC_COPY},
      {"copied wide elements", 300 << 7, WIRE_INT64, IPC_COPY},
  };
  for (const DrainCase& c : cases) drainWhileThePeerReads(c, true);
}

}  // namespace
