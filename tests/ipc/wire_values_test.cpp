// Typed values: the exact bytes on a real connection, the typed reads' checks and
// the conversion buffer.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipc_test_util.h"
#include "wire_cases.h"

namespace {

using ipc_testing::Bytes;
using ipc_testing::LastErrorIs;
using testing_support::fromHex;
using testing_support::toHex;
using testing_support::wireCaseHex;

// Checks the typed read and write calls against a peer socket that sees or supplies the raw bytes.
// One table of examples serves two tests: the first writes each value and compares what the peer
// receives, the second sends the same bytes and reads the value back. The other tests cover two
// channels talking to each other, refused types, counts, arguments and handles, and the size of
// the conversion buffer. The examples of a test share one connection, so each has to use up
// exactly its own bytes or the next one is misread.
class IpcWireValues : public ipc_testing::ClientChannelTest {
 protected:
  // What the peer has received, as hex.
  std::string received(std::size_t n) { return toHex(peer().receive(n, 2000)); }
  // Has a much shorter limit than received(), 100 against 2000, because here the wait normally
  // runs to its end. Call it after the expected bytes have been taken, or it finds those.
  bool nothingMore() { return peer().receive(1, 100).empty(); }
};

struct WireExample {
  const char* name;
  // Gets the handle as an argument and captures nothing, because the table is static while the
  // connection belongs to the running test.
  std::function<IpcStatus(IpcHandle)> write;
  // One type byte, a four-byte count with the highest byte first, then the elements in the same
  // byte order.
  std::string hex;
  // Reads the value back and tells whether it is the one written.
  std::function<bool(IpcHandle)> readsBack;
};

// The examples of the protocol's documentation are its wire cases; the rest are
// this transport's own.
const std::vector<WireExample>& examples() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<WireExample> kExamples = {
      {"one 8-bit value 6",
       [](IpcHandle h) {
         const char v[] = {6};
         return ipc_write_bytes(h, v, 1);
       },
       wireCaseHex("value.byte"),
       [](IpcHandle h) {
         char v = 0;
         return ipc_read_bytes(h, &v, 1) == IPC_OK && v == 6;
       }},
      {"one 32-bit integer 7",
       [](IpcHandle h) {
         const std::int32_t v = 7;
         return ipc_write_int32s(h, &v, 1);
       },
       wireCaseHex("value.int32"),
       [](IpcHandle h) {
         std::int32_t v = 0;
         return ipc_read_int32s(h, &v, 1) == IPC_OK && v == 7;
       }},
      {"16-bit integers 1 and -2",
       [](IpcHandle h) {
         const std::int16_t v[] = {1, -2};
         return ipc_write_int16s(h, v, 2);
       },
       wireCaseHex("value.int16s"),
       [](IpcHandle h) {
         std::int16_t v[2] = {};
         return ipc_read_int16s(h, v, 2) == IPC_OK && v[0] == 1 && v[1] == -2;
       }},
      {"one 64-bit integer 258",
       [](IpcHandle h) {
         const std::int64_t v = 258;
         return ipc_write_int64s(h, &v, 1);
       },
       wireCaseHex("value.int64"),
       [](IpcHandle h) {
         std::int64_t v = 0;
         return ipc_read_int64s(h, &v, 1) == IPC_OK && v == 258;
       }},
      {"one 64-bit integer -2",
       [](IpcHandle h) {
         // In two's complement this is seven ff bytes and a final fe, so a sign lost in the
         // conversion would show.
         const std::int64_t v = -2;
         return ipc_write_int64s(h, &v, 1);
       },
       "04 00 00 00 01 ff ff ff ff ff ff ff fe",
       [](IpcHandle h) {
         std::int64_t v = 0;
         return ipc_read_int64s(h, &v, 1) == IPC_OK && v == -2;
       }},
      {"one single float 1.5",
       [](IpcHandle h) {
         const float v = 1.5f;
         return ipc_write_floats(h, &v, 1);
       },
       wireCaseHex("value.float"),
       [](IpcHandle h) {
         float v = 0;
         return ipc_read_floats(h, &v, 1) == IPC_OK && v == 1.5f;
       }},
      {"one double float 1.0",
       [](IpcHandle h) {
         const double v = 1.0;
         return ipc_write_doubles(h, &v, 1);
       },
       wireCaseHex("value.double"),
       [](IpcHandle h) {
         double v = 0;
         return ipc_read_doubles(h, &v, 1) == IPC_OK && v == 1.0;
       }},
      {"the string \"abc\"", [](IpcHandle h) { return ipc_write_string(h, "abc"); },
       wireCaseHex("value.string"),
       [](IpcHandle h) {
         // Just enough room for three characters and the terminating zero. The x filling makes the
         // comparison fail if nothing is stored.
         char text[4] = "xxx";
         return ipc_read_string(h, text, 4) == IPC_OK && std::strcmp(text, "abc") == 0;
       }},
      {"the empty string", [](IpcHandle h) { return ipc_write_string(h, ""); },
       wireCaseHex("value.empty_string"),
       [](IpcHandle h) {
         char* text = nullptr;
         // The result is worked out before the buffer is freed, since it looks into the buffer.
         // The caller owns that buffer, and free accepts the null that is left if no text came
         // back.
         bool same = ipc_read_string_alloc(h, &text) == IPC_OK && text && text[0] == '\0';
         std::free(text);
         return same;
       }},
      {"characters after a first zero are never sent",
       [](IpcHandle h) { return ipc_write_string(h, "ab\0cd"); }, "00 00 00 00 03 61 62 00",
       [](IpcHandle h) {
         // The count on the wire is 3, for a, b and the terminating zero, so a room of 3 is an
         // exact fit.
         char text[3] = "xx";
         return ipc_read_string(h, text, 3) == IPC_OK && std::strcmp(text, "ab") == 0;
       }},
      {"count 0 sends the header only",
       [](IpcHandle h) {
         // The address is valid although no element is sent: a null pointer is refused even with
         // count 0, as the bytes write in InvalidArgumentsMoveNoByte shows.
         const std::int32_t unused = 99;
         return ipc_write_int32s(h, &unused, 0);
       },
       wireCaseHex("value.no_int32s"),
       [](IpcHandle h) {
         // The read still has to take the 5-byte header off the connection, but must not store
         // anything here.
         std::int32_t untouched = 5;
         return ipc_read_int32s(h, &untouched, 0) == IPC_OK && untouched == 5;
       }},
  };
  return kExamples;
}

TEST_F(IpcWireValues, ExamplesGoOutByteForByte) {
  for (const WireExample& example : examples()) {
    ASSERT_EQ(example.write(handle()), IPC_OK) << example.name;
    Bytes expected = fromHex(example.hex);
    // Missing bytes show up in this comparison. Surplus bytes shift the next example's comparison
    // or, after the last example, are caught by nothingMore().
    EXPECT_EQ(received(expected.size()), toHex(expected)) << example.name;
  }
  EXPECT_TRUE(nothingMore());
}

TEST_F(IpcWireValues, ExamplesReadBack) {
  for (const WireExample& example : examples()) {
    ASSERT_TRUE(peer().sendAll(fromHex(example.hex))) << example.name;
    EXPECT_TRUE(example.readsBack(handle())) << example.name;
  }
  // Every value was taken whole: the next one starts right after the last.
  ASSERT_TRUE(peer().sendAll(fromHex("01 00 00 00 01 2a")));
  char byte = 0;
  EXPECT_EQ(ipc_read_bytes(handle(), &byte, 1), IPC_OK);
  // 0x2a is 42.
  EXPECT_EQ(byte, 42);
}

TEST_F(IpcWireValues, ValuesRoundTripBetweenTwoChannels) {
  std::int32_t port = 0;
  // Port 0 lets the system pick a free port, which comes back in port for the client to use.
  IpcHandle listener = ipc_listen(0, &port);
  ASSERT_GT(listener, 0);
  // One thread does both steps, so the connect has to finish before accept is called; the
  // listening socket queues the connection meanwhile.
  IpcHandle client = ipc_connect("127.0.0.1", port, 1);
  IpcHandle server = ipc_accept(listener);
  ASSERT_GT(client, 0);
  ASSERT_GT(server, 0);

  const std::int64_t longs[] = {INT64_MIN, -1, 0, INT64_MAX};
  // A negative zero, a large value and one below the smallest normal double: cases where a
  // conversion that goes through arithmetic could change bits.
  const double doubles[] = {-0.0, 3.25e300, 1e-310};
  const float floats[] = {-1.25f, 3.4e38f};
  const std::int16_t shorts[] = {INT16_MIN, INT16_MAX};
  // All four writes come before the first read on the same thread, so together they must fit into
  // the socket's buffers. They are 37 + 29 + 13 + 9 = 88 bytes.
  ASSERT_EQ(ipc_write_int64s(client, longs, 4), IPC_OK);
  ASSERT_EQ(ipc_write_doubles(client, doubles, 3), IPC_OK);
  ASSERT_EQ(ipc_write_floats(client, floats, 2), IPC_OK);
  ASSERT_EQ(ipc_write_int16s(client, shorts, 2), IPC_OK);

  std::int64_t longsBack[4] = {};
  double doublesBack[3] = {};
  float floatsBack[2] = {};
  std::int16_t shortsBack[2] = {};
  ASSERT_EQ(ipc_read_int64s(server, longsBack, 4), IPC_OK);
  ASSERT_EQ(ipc_read_doubles(server, doublesBack, 3), IPC_OK);
  ASSERT_EQ(ipc_read_floats(server, floatsBack, 2), IPC_OK);
  ASSERT_EQ(ipc_read_int16s(server, shortsBack, 2), IPC_OK);
  // Compared as memory, because == would accept 0.0 in place of -0.0.
  EXPECT_EQ(std::memcmp(longs, longsBack, sizeof longs), 0);
  EXPECT_EQ(std::memcmp(doubles, doublesBack, sizeof doubles), 0);
  EXPECT_EQ(std::memcmp(floats, floatsBack, sizeof floats), 0);
  EXPECT_EQ(std::memcmp(shorts, shortsBack, sizeof shorts), 0);
}

TEST_F(IpcWireValues, WrongTypeOrCountLeavesTheElementsUnread) {
  struct Case {
    const char* sent;
    std::int32_t n;
    IpcStatus status;
    const char* text;
  };
  // Each case differs from the request in one respect only, type or count, so the status can have
  // just one cause. In the last one the count bytes are all ff, which is -1 as a signed number and
  // not the 1 asked for.
  const Case cases[] = {
      {"03 00 00 00 01 00 00 00 07", 2, IPC_ERR_DATA_LENGTH, "Invalid data length"},
      {"02 00 00 00 01 00 07", 1, IPC_ERR_DATA_TYPE, "Invalid data type"},
      {"09 00 00 00 01 00 00 00 07", 1, IPC_ERR_DATA_TYPE, "Invalid data type"},
      {"03 ff ff ff ff 00 00 00 07", 1, IPC_ERR_DATA_LENGTH, "Invalid data length"},
  };
  for (const Case& c : cases) {
    Bytes sent = fromHex(c.sent);
    ASSERT_TRUE(peer().sendAll(sent));
    std::int32_t room[2] = {};
    EXPECT_EQ(ipc_read_int32s(handle(), room, c.n), c.status) << c.sent;
    EXPECT_TRUE(LastErrorIs(c.text)) << c.sent;
    // The elements are still there, as raw bytes after the 5-byte header.
    Bytes rest(sent.size() - 5);
    // This also clears the connection for the next case, whose header would otherwise be read from
    // these leftover elements. The raw read takes the descriptor, not the handle.
    ASSERT_EQ(ipc_read_raw(ipc_descriptor(handle()), rest.data(), static_cast<int>(rest.size())),
              IPC_OK);
    EXPECT_EQ(toHex(rest), toHex(Bytes(sent.begin() + 5, sent.end()))) << c.sent;
  }
}

TEST_F(IpcWireValues, InvalidArgumentsMoveNoByte) {
  const std::int32_t value = 7;
  std::int32_t room = 0;
  struct Case {
    const char* name;
    std::function<IpcStatus()> call;
  };
  const Case cases[] = {
      {"write on handle 0", [&] { return ipc_write_int32s(0, &value, 1); }},
      {"write beyond the table", [&] { return ipc_write_int32s(99, &value, 1); }},
      {"write of a null pointer", [&] { return ipc_write_int32s(handle(), nullptr, 1); }},
      {"write of a negative count", [&] { return ipc_write_int32s(handle(), &value, -1); }},
      {"write of more than 2^31-1 bytes",
       [&] {
         // 2^28 elements of 8 bytes are 2^31 bytes, one more than the limit. The pointer leads to
         // only four bytes, so the size has to be refused before any element is touched.
         return ipc_write_int64s(handle(), reinterpret_cast<const std::int64_t*>(&value), 1 << 28);
       }},
      {"bytes write of a null pointer", [&] { return ipc_write_bytes(handle(), nullptr, 0); }},
      {"string write of a null text", [&] { return ipc_write_string(handle(), nullptr); }},
      {"string write on handle 0", [&] { return ipc_write_string(0, "x"); }},
      {"read on a negative handle", [&] { return ipc_read_int32s(-1, &room, 1); }},
      {"read into a null room", [&] { return ipc_read_int32s(handle(), nullptr, 1); }},
      {"read of a negative count", [&] { return ipc_read_int32s(handle(), &room, -1); }},
      {"read of more than 2^31-1 bytes",
       [&] { return ipc_read_doubles(handle(), reinterpret_cast<double*>(&room), 1 << 28); }},
      {"read of an unknown type",
       [&] { return ipc_read_values(handle(), &room, 1, static_cast<WireType>(7)); }},
      {"string read on handle 0",
       [&] {
         char text[4];
         return ipc_read_string(0, text, 4);
       }},
      {"alloc string read on handle 0",
       [&] {
         char* text = nullptr;
         return ipc_read_string_alloc(0, &text);
       }},
  };
  // Something to read, so that a read that went ahead would show.
  ASSERT_TRUE(peer().sendAll(fromHex("03 00 00 00 01 00 00 00 07")));
  for (const Case& c : cases) {
    // All cases expect the same text, so a message left by the case before could otherwise pass
    // for a new one.
    ipc_testing::markLastError();
    EXPECT_EQ(c.call(), IPC_ERR_ARGS) << c.name;
    EXPECT_TRUE(LastErrorIs("Invalid function arguments")) << c.name;
  }
  // No refused write has sent anything. The read that follows gets the waiting value whole, which
  // shows that no refused read took a byte of it.
  EXPECT_TRUE(nothingMore());
  EXPECT_EQ(ipc_read_int32s(handle(), &room, 1), IPC_OK);
  EXPECT_EQ(room, 7);
}

TEST_F(IpcWireValues, ClosedHandleIsRefused) {
  ipc_close(handle());
  const std::int32_t value = 7;
  std::int32_t room = 0;
  EXPECT_EQ(ipc_write_int32s(handle(), &value, 1), IPC_ERR_ARGS);
  EXPECT_TRUE(LastErrorIs("Invalid function arguments"));
  EXPECT_EQ(ipc_read_int32s(handle(), &room, 1), IPC_ERR_ARGS);
}

// Writing needs a reader on the other side that keeps up: a peer drains the
// bytes and checks them.
int drainAndCheck(testing_support::RawSocket& peer, const Bytes& expected) {
  Bytes got = peer.receive(expected.size(), 10000);
  // The drainer's wait() is expected to give this result: 0 for equal bytes, 1 for a difference or
  // for too few bytes in time.
  return got == expected ? 0 : 1;
}

TEST_F(IpcWireValues, ScratchGrowsToTheLargestNeedAndIsReused) {
  // There is no buffer until the first conversion needs one.
  EXPECT_EQ(ipc_scratch_size(), 0);
  const std::int32_t small[] = {1, 2, 3};
  ASSERT_EQ(ipc_write_int32s(handle(), small, 3), IPC_OK);
  // Three integers need only 12 bytes, so 65536 is the least that gets allocated.
  EXPECT_EQ(ipc_scratch_size(), 65536);
  EXPECT_EQ(received(17), "03 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 03");

  std::vector<std::int32_t> many(100000);
  // The largest value is 99999 * 7919 = 791892081, which still fits into 32 bits, so the cast
  // changes nothing.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int32_t>(i * 7919);
  Bytes expected = fromHex("03 00 01 86 a0");
  for (std::int32_t v : many) {
    // Highest byte first: 7919 is 0x1eef and becomes 00 00 1e ef.
    for (int shift = 24; shift >= 0; shift -= 8) {
      expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> shift));
    }
  }
  // Has to run before the write starts. The 400005 bytes may be more than the socket buffers hold,
  // and the write would then wait for a reader that this thread cannot be.
  ipc_testing::SocketPeer drainer(
      peer().fd(), [&](testing_support::RawSocket& copy) { return drainAndCheck(copy, expected); });
  ASSERT_EQ(ipc_write_int32s(handle(), many.data(), 100000), IPC_OK);
  EXPECT_EQ(drainer.wait(15000), 0);
  // 100000 elements of 4 bytes; the 5 header bytes do not count towards the buffer.
  EXPECT_EQ(ipc_scratch_size(), 400000);

  ASSERT_EQ(ipc_write_int32s(handle(), many.data(), 10), IPC_OK);
  // Ten elements need 40 bytes, but the buffer keeps its largest size.
  EXPECT_EQ(ipc_scratch_size(), 400000);
  EXPECT_EQ(peer().receive(45, 2000).size(), 45u);
}

TEST_F(IpcWireValues, WithoutScratchElementsGoOneByOne) {
  ipc_test_fail_allocations(2);  // the count's conversion, then the elements'
  const std::int16_t values[] = {1, -2};
  ASSERT_EQ(ipc_write_int16s(handle(), values, 2), IPC_OK);
  // No buffer was obtained, yet the write succeeds and the bytes below are the same as with one.
  EXPECT_EQ(ipc_scratch_size(), 0);
  EXPECT_EQ(received(9), "02 00 00 00 02 00 01 ff fe");
  // The next conversion gets its buffer after all.
  ASSERT_EQ(ipc_write_int16s(handle(), values, 2), IPC_OK);
  // The first write has used up both failures, so this allocation succeeds.
  EXPECT_EQ(ipc_scratch_size(), 65536);
  EXPECT_EQ(received(9), "02 00 00 00 02 00 01 ff fe");
}

}  // namespace
