// The decoder of a typed value: whatever pieces its bytes come in, it judges the
// head as the blocking reads do, stops at a refused head, checks a string's zero,
// and leaves the body in the lent room in host order (or hands it back as it is).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "test_support.h"

namespace {

struct DecoderCase {
  const char* name;
  std::string hex;
  IpcExpect expect;
  WireType type;
  std::int32_t limit;
  IpcStatus status;
  std::size_t used;                  // bytes taken in all
  std::vector<std::int64_t> values;  // numeric elements decoded, widened
  std::string text;                  // a string's body up to its zero
};

const DecoderCase kCases[] = {
    {"bytes", "0100000003 01ff7f", IPC_EXPECT_VALUES, WIRE_BYTE, 3, IPC_OK, 8, {1, -1, 127}, ""},
    {"int16s",
     "0200000002 0102 fffe",
     IPC_EXPECT_VALUES,
     WIRE_INT16,
     2,
     IPC_OK,
     9,
     {0x0102, -2},
     ""},
    {"int32s",
     "0300000002 01020304 ffffffff",
     IPC_EXPECT_VALUES,
     WIRE_INT32,
     2,
     IPC_OK,
     13,
     {0x01020304, -1},
     ""},
    {"int64",
     "0400000001 0102030405060708",
     IPC_EXPECT_VALUES,
     WIRE_INT64,
     1,
     IPC_OK,
     13,
     {0x0102030405060708},
     ""},
    {"no elements", "0300000000", IPC_EXPECT_VALUES, WIRE_INT32, 0, IPC_OK, 5, {}, ""},
    {"another type",
     "0200000002 0102 fffe",
     IPC_EXPECT_VALUES,
     WIRE_INT32,
     2,
     IPC_ERR_DATA_TYPE,
     5,
     {},
     ""},
    {"another count",
     "0300000001 01020304",
     IPC_EXPECT_VALUES,
     WIRE_INT32,
     2,
     IPC_ERR_DATA_LENGTH,
     5,
     {},
     ""},
    {"negative count",
     "03ffffffff",
     IPC_EXPECT_VALUES,
     WIRE_INT32,
     1,
     IPC_ERR_DATA_LENGTH,
     5,
     {},
     ""},
    {"string in room",
     "0000000003 686900",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     8,
     IPC_OK,
     8,
     {},
     "hi"},
    {"string zero inside",
     "0000000004 68006900",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     8,
     IPC_OK,
     9,
     {},
     "h"},
    {"string beyond room",
     "0000000009 6869",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     4,
     IPC_ERR_DATA_LENGTH,
     5,
     {},
     ""},
    {"string without zero",
     "0000000002 6869",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     8,
     IPC_ERR_DATA_LENGTH,
     7,
     {},
     ""},
    {"string of nothing",
     "0000000000",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     8,
     IPC_ERR_DATA_LENGTH,
     5,
     {},
     ""},
    {"string, negative count",
     "00ffffffff",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     8,
     IPC_ERR_ARGS,
     5,
     {},
     ""},
    {"string, another type",
     "0300000001 00000000",
     IPC_EXPECT_STRING_IN,
     WIRE_STRING,
     8,
     IPC_ERR_DATA_TYPE,
     5,
     {},
     ""},
    {"any string",
     "0000000004 61626300",
     IPC_EXPECT_ANY_STRING,
     WIRE_STRING,
     0,
     IPC_OK,
     9,
     {},
     "abc"},
    {"any string without zero",
     "0000000003 616263",
     IPC_EXPECT_ANY_STRING,
     WIRE_STRING,
     0,
     IPC_ERR_DATA_LENGTH,
     8,
     {},
     ""},
    {"any string, negative count",
     "00ffffffff",
     IPC_EXPECT_ANY_STRING,
     WIRE_STRING,
     0,
     IPC_ERR_MEMORY,
     5,
     {},
     ""},
    {"any string, another type",
     "0100000001 00",
     IPC_EXPECT_ANY_STRING,
     WIRE_STRING,
     0,
     IPC_ERR_DATA_TYPE,
     5,
     {},
     ""},
    {"any head", "06ffffff00 00", IPC_EXPECT_ANY_HEAD, WIRE_STRING, 0, IPC_OK, 5, {}, ""},
};

std::int64_t elementAt(const std::vector<char>& room, WireType type, std::size_t i) {
  switch (type) {
    case WIRE_INT16:
      return reinterpret_cast<const std::int16_t*>(room.data())[i];
    case WIRE_INT32:
      return reinterpret_cast<const std::int32_t*>(room.data())[i];
    case WIRE_INT64:
      return reinterpret_cast<const std::int64_t*>(room.data())[i];
    default:
      return static_cast<signed char>(room[i]);
  }
}

std::string bytesOfHex(const std::string& hex) {
  const testing_support::Bytes bytes = testing_support::fromHex(hex);
  return {bytes.begin(), bytes.end()};
}

struct Outcome {
  IpcDecoded last{IPC_DECODE_MORE, IPC_OK, 0};
  std::size_t used = 0;
  std::string passed;  // body bytes handed back
};

// Feeds `bytes` in pieces of `piece`, lending `room` (when not empty) before
// the head, until the decoder gives more than "need more".
Outcome feedInPieces(IpcValueDecoder* decoder, const std::string& bytes, std::size_t piece,
                     std::vector<char>* room) {
  Outcome out;
  if (room != nullptr)
    ipc_decoder_lend(decoder, room->data(), static_cast<std::int64_t>(room->size()));
  while (out.used < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - out.used);
    out.last = ipc_decoder_feed(decoder, bytes.data() + out.used, n);
    out.used += out.last.used;
    out.passed.append(decoder->passed, decoder->passedBytes);
    if (out.last.status != IPC_OK || out.last.step == IPC_DECODE_DONE) break;
    // A text without lent room goes on past its head.
    if (out.last.step == IPC_DECODE_HEAD && decoder->expect == IPC_EXPECT_ANY_HEAD) break;
  }
  return out;
}

TEST(IpcValueDecoder, AnyPiecesGiveTheStatusAndValueOfTheWholeBytes) {
  for (const DecoderCase& c : kCases) {
    const std::string bytes = bytesOfHex(c.hex);
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::vector<char> room(64, 'x');
      const bool lend = c.expect == IPC_EXPECT_VALUES || c.expect == IPC_EXPECT_STRING_IN;
      IpcValueDecoder decoder;
      ipc_decode_start(&decoder, c.expect, c.type, c.limit);
      const Outcome out = feedInPieces(&decoder, bytes, piece, lend ? &room : nullptr);
      EXPECT_EQ(out.last.status, c.status);
      // A refused head leaves the body unread; a refused end has taken it.
      EXPECT_EQ(out.used, c.used);
      if (c.status != IPC_OK) continue;
      if (c.expect == IPC_EXPECT_ANY_HEAD) {
        EXPECT_EQ(out.last.step, IPC_DECODE_HEAD);
        EXPECT_EQ(decoder.value.type, 6);
        EXPECT_EQ(decoder.value.count, -256);
        continue;
      }
      EXPECT_EQ(out.last.step, IPC_DECODE_DONE);
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        EXPECT_EQ(elementAt(room, c.type, i), c.values[i]) << "element " << i;
      }
      if (c.type == WIRE_STRING) {
        EXPECT_STREQ(lend ? room.data() : out.passed.c_str(), c.text.c_str());
        if (!lend) {
          EXPECT_EQ(out.passed.size(), bytes.size() - IPC_VALUE_HEAD_BYTES);
        }
      }
    }
  }
}

// Room lent after the head and again, larger, as the body fills it: elements
// split across the rooms' ends still arrive whole and in host order. Room lent
// before the head that cannot hold the body is not used.
TEST(IpcValueDecoder, RoomLentPieceByPieceAsTheBodyFillsIt) {
  const std::string bytes = bytesOfHex("0300000003 00000007 fffffffe 01020304");
  for (std::size_t first : {std::size_t{1}, std::size_t{5}, std::size_t{8}}) {
    SCOPED_TRACE("first room of " + std::to_string(first));
    IpcValueDecoder decoder;
    ipc_decode_start(&decoder, IPC_EXPECT_VALUES, WIRE_INT32, 3);
    std::vector<char> early(4, 'x');
    ipc_decoder_lend(&decoder, early.data(), static_cast<std::int64_t>(early.size()));
    IpcDecoded decoded = ipc_decoder_feed(&decoder, bytes.data(), bytes.size());
    ASSERT_EQ(decoded.step, IPC_DECODE_HEAD);
    std::size_t used = decoded.used;
    EXPECT_EQ(used, static_cast<std::size_t>(IPC_VALUE_HEAD_BYTES));
    EXPECT_EQ(early, std::vector<char>(4, 'x'));
    std::vector<char> room;
    for (int turn = 0; turn < 40 && decoded.step != IPC_DECODE_DONE; ++turn) {
      if (decoded.step == IPC_DECODE_HEAD || decoded.step == IPC_DECODE_ROOM) {
        room.resize(room.size() + first);
        ipc_decoder_lend(&decoder, room.data(), static_cast<std::int64_t>(room.size()));
      }
      decoded = ipc_decoder_feed(&decoder, bytes.data() + used, bytes.size() - used);
      used += decoded.used;
      ASSERT_EQ(decoded.status, IPC_OK);
    }
    ASSERT_EQ(decoded.step, IPC_DECODE_DONE);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(elementAt(room, WIRE_INT32, 0), 7);
    EXPECT_EQ(elementAt(room, WIRE_INT32, 1), -2);
    EXPECT_EQ(elementAt(room, WIRE_INT32, 2), 0x01020304);
  }
}

// A reader that receives the body into the lent room itself, in uneven parts.
TEST(IpcValueDecoder, BodyReceivedIntoTheRoomByTheReader) {
  std::vector<char> room(8);
  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, IPC_EXPECT_VALUES, WIRE_INT32, 2);
  std::int64_t fits = 0;
  EXPECT_EQ(ipc_decoder_room(&decoder, &fits), nullptr);  // no head yet
  const std::string head = bytesOfHex("0300000002");
  ASSERT_EQ(ipc_decoder_feed(&decoder, head.data(), head.size()).step, IPC_DECODE_HEAD);
  ipc_decoder_lend(&decoder, room.data(), 8);
  const std::string body = bytesOfHex("0000000700000009");
  std::size_t done = 0;
  for (std::size_t part : {std::size_t{5}, std::size_t{3}}) {
    char* next = ipc_decoder_room(&decoder, &fits);
    ASSERT_EQ(fits, static_cast<std::int64_t>(8 - done));
    std::memcpy(next, body.data() + done, part);
    done += part;
    const IpcDecoded decoded = ipc_decoder_arrived(&decoder, static_cast<std::int64_t>(part));
    EXPECT_EQ(decoded.step, done == 8 ? IPC_DECODE_DONE : IPC_DECODE_MORE);
  }
  EXPECT_EQ(elementAt(room, WIRE_INT32, 0), 7);
  EXPECT_EQ(elementAt(room, WIRE_INT32, 1), 9);
}

}  // namespace
