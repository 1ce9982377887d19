// String values: reading into offered room and into allocated room, and strings
// that a well-behaved peer never sends.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_test_util.h"

namespace {

using ipc_testing::Bytes;
using ipc_testing::LastErrorIs;
using testing_support::fromHex;
using testing_support::toHex;

using IpcStringValues = ipc_testing::ClientChannelTest;

// The room counts the zero: "abc" needs 4 bytes, so room 3 is refused and room 4 is just enough.
TEST_F(IpcStringValues, RoomMustHoldTheZeroToo) {
  // The channel's own writer makes the input. Each call sends a 5-byte head and 4 bytes of text
  // with its zero, so two calls give the 18 bytes that the peer sends back.
  ASSERT_EQ(ipc_write_string(handle(), "abc"), IPC_OK);
  ASSERT_EQ(ipc_write_string(handle(), "abc"), IPC_OK);
  Bytes wire = peer().receive(18);
  ASSERT_TRUE(peer().sendAll(wire));

  char text[4] = "zzz";
  // The refusal comes after the head is taken but before the body. The 4 bytes must be drained
  // below, or the next read would take 61 for a type byte.
  EXPECT_EQ(ipc_read_string(handle(), text, 3), IPC_ERR_DATA_LENGTH);
  EXPECT_TRUE(LastErrorIs("Invalid data length"));
  // A refused read still empties the text: the "zzz" set above is gone.
  EXPECT_STREQ(text, "");
  // The string's bytes stay unread.
  EXPECT_EQ(rawBytes(4), "61 62 63 00");
  EXPECT_EQ(ipc_read_string(handle(), text, 4), IPC_OK);
  EXPECT_STREQ(text, "abc");
}

TEST_F(IpcStringValues, NameOfTwoHundredFiftyFiveCharactersFitsRoom256) {
  const std::string name(255, 'n');
  ASSERT_EQ(ipc_write_string(handle(), name.c_str()), IPC_OK);
  // One character more makes 257 bytes with the zero, one too many for room 256.
  ASSERT_EQ(ipc_write_string(handle(), (name + "n").c_str()), IPC_OK);
  ASSERT_TRUE(peer().sendAll(peer().receive(5 + 256 + 5 + 257)));
  char room[256];
  EXPECT_EQ(ipc_read_string(handle(), room, 256), IPC_OK);
  EXPECT_EQ(std::string(room), name);
  EXPECT_EQ(ipc_read_string(handle(), room, 256), IPC_ERR_DATA_LENGTH);
}

TEST_F(IpcStringValues, ReadStringChecks) {
  struct Case {
    const char* name;
    const char* sent;
    // Passed as the size of the room, whatever the real buffer holds, so that a negative one can
    // be tried.
    std::int32_t room;
    bool nullBuffer;
    IpcStatus status;
    const char* text;
    // The loop drains exactly this many bytes, so the next case starts at a fresh head.
    int unread;  // bytes of the value still on the channel afterwards
  };
  // The order of the checks shows here. Type 01 with count 9 against room 8 is wrong twice, and
  // the length is what gets reported. Bad arguments are refused only after the head is taken: of
  // the 7 bytes sent, 2 remain. The count ff ff ff fe is -2, which is not above the room and so
  // fails as an argument.
  const Case cases[] = {
      {"wrong type", "01 00 00 00 02 61 00", 8, false, IPC_ERR_DATA_TYPE, "Invalid data type", 2},
      {"count above room before type", "01 00 00 00 09 00 00 00 00 00 00 00 00 00", 8, false,
       IPC_ERR_DATA_LENGTH, "Invalid data length", 9},
      {"null buffer", "00 00 00 00 02 61 00", 8, true, IPC_ERR_ARGS, "Invalid function arguments",
       2},
      {"negative room", "00 00 00 00 02 61 00", -1, false, IPC_ERR_ARGS,
       "Invalid function arguments", 2},
      {"negative count", "00 ff ff ff fe", 8, false, IPC_ERR_ARGS, "Invalid function arguments", 0},
  };
  for (const Case& c : cases) {
    Bytes sent = fromHex(c.sent);
    ASSERT_TRUE(peer().sendAll(sent));
    char buffer[8] = "zzzzzzz";
    // Several cases expect the same text, so the mark keeps an error left by the case before from
    // passing for a new one.
    ipc_testing::markLastError();
    EXPECT_EQ(ipc_read_string(handle(), c.nullBuffer ? nullptr : buffer, c.room), c.status)
        << c.name;
    EXPECT_TRUE(LastErrorIs(c.text)) << c.name;
    if (c.unread > 0) {
      EXPECT_EQ(rawBytes(c.unread), toHex(Bytes(sent.end() - c.unread, sent.end()))) << c.name;
    }
  }
}

// A string always carries its zero; one that does not is refused with -12 once its
// bytes are off the stream, and nothing is read past what arrived.
TEST_F(IpcStringValues, StringWithoutItsZeroIsRefused) {
  struct Case {
    const char* name;
    const char* sent;
  };
  // Only the last counted byte is judged. Count 0 has no such byte, and 61 62 63 ends in 63.
  const Case cases[] = {
      {"count 0", "00 00 00 00 00"},
      {"last byte not zero", "00 00 00 00 03 61 62 63"},
      {"one byte, not zero", "00 00 00 00 01 61"},
  };
  // "ok" with its zero, count 3. It follows the bad string in the same send, so a reader that took
  // one byte too many or too few would misread this head.
  const Bytes next = fromHex("00 00 00 00 03 6f 6b 00");
  for (const Case& c : cases) {
    ASSERT_TRUE(peer().sendAll(testing_support::concat({fromHex(c.sent), next})));
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(ipc_read_string(handle(), buffer, 8), IPC_ERR_DATA_LENGTH) << c.name;
    EXPECT_TRUE(LastErrorIs("Invalid data length")) << c.name;
    EXPECT_STREQ(buffer, "") << c.name;
    // The stream is still in step: the next value reads whole.
    EXPECT_EQ(ipc_read_string(handle(), buffer, 8), IPC_OK) << c.name;
    EXPECT_STREQ(buffer, "ok") << c.name;

    ASSERT_TRUE(peer().sendAll(testing_support::concat({fromHex(c.sent), next})));
    // A value that is neither null nor a real address, never followed. It shows that the refused
    // read itself sets the pointer to null.
    char* text = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(ipc_read_string_alloc(handle(), &text), IPC_ERR_DATA_LENGTH) << c.name;
    EXPECT_TRUE(LastErrorIs("Invalid data length")) << c.name;
    EXPECT_EQ(text, nullptr) << c.name;
    ASSERT_EQ(ipc_read_string_alloc(handle(), &text), IPC_OK) << c.name;
    EXPECT_STREQ(text, "ok") << c.name;
    std::free(text);
  }
}

TEST_F(IpcStringValues, StringWithAnInnerZeroKeepsAllItsBytes) {
  // Count 4 covers 61 00 62 00. The zero in the middle is allowed, as the last byte is zero too.
  ASSERT_TRUE(peer().sendAll(fromHex("00 00 00 00 04 61 00 62 00")));
  char* text = nullptr;
  ASSERT_EQ(ipc_read_string_alloc(handle(), &text), IPC_OK);
  // A string comparison would stop at the first zero and see only "a", so the four bytes are
  // compared as memory.
  EXPECT_EQ(std::memcmp(text, "a\0b\0", 4), 0);
  std::free(text);
}

TEST_F(IpcStringValues, AllocReadChecks) {
  struct Case {
    const char* name;
    const char* sent;
    bool nullPlace;
    IpcStatus status;
    const char* text;
  };
  // A negative count is a memory error here, while the read into offered room calls it a bad
  // argument. The first two cases send a head alone and leave nothing behind. The null place must
  // come last, because its one body byte stays unread.
  const Case cases[] = {
      {"wrong type", "06 00 00 00 01", false, IPC_ERR_DATA_TYPE, "Invalid data type"},
      {"negative count", "00 80 00 00 00", false, IPC_ERR_MEMORY, "Can't allocate memory"},
      {"null place", "00 00 00 00 01 00", true, IPC_ERR_ARGS, "Invalid function arguments"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(peer().sendAll(fromHex(c.sent)));
    char* text = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(ipc_read_string_alloc(handle(), c.nullPlace ? nullptr : &text), c.status) << c.name;
    EXPECT_TRUE(LastErrorIs(c.text)) << c.name;
    if (!c.nullPlace) {
      EXPECT_EQ(text, nullptr) << c.name;
    }
  }
  // The string of the last case is still unread.
  EXPECT_EQ(rawBytes(1), "00");
}

TEST_F(IpcStringValues, NoRoomForTheString) {
  ASSERT_TRUE(peer().sendAll(fromHex("00 00 00 00 03 6f 6b 00")));
  // The very next allocation fails, so not even the first room for the text is had.
  ipc_test_fail_allocations(1);
  char* text = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(ipc_read_string_alloc(handle(), &text), IPC_ERR_MEMORY);
  EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
  EXPECT_EQ(text, nullptr);
}

TEST_F(IpcStringValues, NoRoomToGrowMidway) {
  Bytes wire = fromHex("00 00 02 00 00");  // 131072 bytes announced, 65536 sent
  // The resize keeps the 5-byte head and adds 65536 bytes, just enough to fill the first room and
  // force the growth.
  wire.resize(5 + 65536, 'x');
  ASSERT_TRUE(peer().sendAll(wire));
  ipc_test_fail_allocations(1, 1);  // the first 64 KiB room is had, the growth fails
  char* text = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(ipc_read_string_alloc(handle(), &text), IPC_ERR_MEMORY);
  EXPECT_TRUE(LastErrorIs("Can't allocate memory"));
  EXPECT_EQ(text, nullptr);
}

// A long string arrives whole, its room growing step by step as the bytes come.
TEST_F(IpcStringValues, LongStringReadsBackExactly) {
  // The 17 odd characters keep the length off any 64 KiB boundary. The pattern repeats every 26
  // characters, which does not divide 65536, so a block put in the wrong place would show.
  std::string long_text(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < long_text.size(); ++i) {
    long_text[i] = static_cast<char>('a' + i % 26);
  }
  Bytes wire = fromHex("00");
  auto n = static_cast<std::uint32_t>(long_text.size() + 1);
  // The count goes out highest byte first and includes the zero: 3145746 is sent as 00 30 00 12.
  for (int shift = 24; shift >= 0; shift -= 8)
    wire.push_back(static_cast<std::uint8_t>(n >> shift));
  wire.insert(wire.end(), long_text.begin(), long_text.end());
  wire.push_back(0);
  int fd = peer().fd();
  // The text may be larger than the socket buffers hold, so it is sent alongside the read; sending
  // it first could block for good.
  ipc_testing::SocketPeer sender(
      fd, [&](testing_support::RawSocket& copy) { return copy.sendAll(wire) ? 0 : 1; });
  char* text = nullptr;
  ASSERT_EQ(ipc_read_string_alloc(handle(), &text), IPC_OK);
  EXPECT_EQ(sender.wait(10000), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), long_text.size());
  EXPECT_EQ(std::string(text), long_text);
  std::free(text);
}

// A nine-byte header must not make the process allocate what it announces.
TEST_F(IpcStringValues, HugeAnnouncedCountThenCloseCostsNextToNothing) {
  const long residentBefore = testing_support::residentKiB();
  // A peak also shows a large block that was taken and given back before the second measurement.
  const long peakBefore = ipc_testing::peakVirtualKiB();
  Bytes wire = fromHex("00 7f ff ff ff");
  wire.resize(5 + 300000, 'x');  // some bytes do come, then the peer goes
  int fd = peer().fd();
  ipc_testing::SocketPeer sender(
      fd, [&](testing_support::RawSocket& copy) { return copy.sendAll(wire) ? 0 : 1; });
  // The sender is waited for before the close, so all 300000 bytes lie ahead of the end of the
  // stream and the reader meets the close in the middle of the body.
  EXPECT_EQ(sender.wait(10000), 0);
  peer().close();

  char* text = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(ipc_read_string_alloc(handle(), &text), IPC_ERR_CLOSED);
  EXPECT_TRUE(LastErrorIs("Connection was closed"));
  EXPECT_EQ(text, nullptr);
  // The figures are in KiB, so the bound is 8 MiB, ample for the 300000 bytes that did come.
  EXPECT_LT(testing_support::residentKiB() - residentBefore, 8 * 1024);
  // Not even address space for the announced 2 GiB was taken.
  EXPECT_LT(ipc_testing::peakVirtualKiB() - peakBefore, 64 * 1024);
}

}  // namespace
