// The decoder of a typed value: whatever pieces its bytes come in, it judges the
// head as the blocking reads do, stops at a refused head, checks a string's zero,
// and leaves the body in the lent room in host order (or hands it back as it is).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "ipc_test_util.h"
#include "test_support.h"

namespace {

using ipc_testing::lastErrorIsMark;
using ipc_testing::markLastError;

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

// What the feed makes of the bytes given whole, and the last error it leaves.
struct FedWhole {
  bool accepted = false;
  std::size_t used = 0;
  std::string body;  // the room's bytes or the text handed back
  std::string lastError;
};

FedWhole feedWhole(const DecoderCase& c, const std::string& bytes) {
  FedWhole fed;
  alignas(8) char small[8] = {};
  IpcValueDecoder decoder;
  ipc_decode_start(&decoder, c.expect, c.type, c.limit);
  if (c.expect == IPC_EXPECT_VALUES) {
    ipc_decoder_lend(&decoder, small, sizeof small);
  } else {
    ipc_decoder_hand_back(&decoder);
  }
  markLastError();
  const IpcDecoded decoded = ipc_decoder_feed(&decoder, bytes.data(), bytes.size());
  fed.accepted = decoded.status == IPC_OK && decoded.step == IPC_DECODE_DONE;
  fed.used = decoded.used;
  fed.body = c.expect == IPC_EXPECT_VALUES ? std::string(small, sizeof small)
                                           : std::string(decoder.passed, decoder.passedBytes);
  fed.lastError = ipc_last_error();
  return fed;
}

// The walk's whole-value calls for the case's expectation: the bytes taken, 0
// for none; the body as the feed leaves it.
std::size_t takeWhole(const DecoderCase& c, const std::vector<char>& bytes, std::string* body) {
  if (c.expect == IPC_EXPECT_VALUES) {
    alignas(8) unsigned char single[8] = {};
    const std::size_t taken = ipc_decode_whole_single(c.type, bytes.data(), bytes.size(), single);
    *body = std::string(reinterpret_cast<const char*>(single), sizeof single);
    return taken;
  }
  const std::size_t taken = c.expect == IPC_EXPECT_STRING_IN
                                ? ipc_decode_whole_text_in(c.limit, bytes.data(), bytes.size())
                                : ipc_decode_whole_text(bytes.data(), bytes.size());
  if (taken > 0)
    *body = std::string(bytes.data() + IPC_VALUE_HEAD_BYTES, taken - IPC_VALUE_HEAD_BYTES);
  return taken;
}

const DecoderCase kSingleCases[] = {
    {"byte", "0100000001 fe", IPC_EXPECT_VALUES, WIRE_BYTE, 1, IPC_OK, 6, {-2}, ""},
    {"int16", "0200000001 fffe", IPC_EXPECT_VALUES, WIRE_INT16, 1, IPC_OK, 7, {-2}, ""},
    {"int32", "0300000001 01020304", IPC_EXPECT_VALUES, WIRE_INT32, 1, IPC_OK, 9, {0x01020304}, ""},
    {"double",
     "0600000001 3ff0000000000000",
     IPC_EXPECT_VALUES,
     WIRE_DOUBLE,
     1,
     IPC_OK,
     13,
     {},
     ""},
    {"two of them",
     "0300000002 0000000100000002",
     IPC_EXPECT_VALUES,
     WIRE_INT32,
     1,
     IPC_ERR_DATA_LENGTH,
     5,
     {},
     ""},
    {"none", "0300000000", IPC_EXPECT_VALUES, WIRE_INT32, 1, IPC_ERR_DATA_LENGTH, 5, {}, ""},
    {"another type",
     "0100000001 07",
     IPC_EXPECT_VALUES,
     WIRE_INT32,
     1,
     IPC_ERR_DATA_TYPE,
     5,
     {},
     ""},
};

// A value that lies whole is taken where it lies exactly as the feed takes it:
// the same bytes, the same body, the same refusal with the same last error; a
// value cut short anywhere is left alone, never read past its end.
TEST(IpcValueDecoder, WholeValuesTakenWhereTheyLieAsTheFeedTakesThem) {
  std::vector<DecoderCase> cases(std::begin(kSingleCases), std::end(kSingleCases));
  for (const DecoderCase& c : kCases) {
    if (c.expect == IPC_EXPECT_STRING_IN || c.expect == IPC_EXPECT_ANY_STRING) cases.push_back(c);
  }
  for (const DecoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = bytesOfHex(c.hex);
    const FedWhole fed = feedWhole(c, bytes);
    markLastError();
    std::string body;
    const std::size_t taken = takeWhole(c, std::vector<char>(bytes.begin(), bytes.end()), &body);
    EXPECT_EQ(taken > 0, fed.accepted);
    if (fed.accepted) {
      EXPECT_EQ(taken, fed.used);
      EXPECT_EQ(body, fed.body);
      EXPECT_TRUE(lastErrorIsMark());
    } else {
      EXPECT_EQ(taken, 0u);
      EXPECT_EQ(ipc_last_error(), fed.lastError);
    }
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // In room of exactly its size, for the sanitizer to see a read past it.
      const std::vector<char> shorter(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      if (fed.accepted) {
        EXPECT_EQ(takeWhole(c, shorter, &body), 0u) << "cut at " << cut;
      }
    }
  }
}

// The decoder's refusals say where they were made; the texts stay as they are.
TEST(IpcValueDecoder, RefusalsReportTheirOwnSites) {
  struct Refusal {
    const char* hex;
    IpcExpect expect;
    WireType type;
    std::int32_t limit;
    IpcStatus status;
    int site;
  };
  const Refusal refusals[] = {
      {"0100000001 07", IPC_EXPECT_VALUES, WIRE_INT32, 1, IPC_ERR_DATA_TYPE, 11018},
      {"0300000002 0000000100000002", IPC_EXPECT_VALUES, WIRE_INT32, 1, IPC_ERR_DATA_LENGTH, 11019},
      {"0000000009 6869", IPC_EXPECT_STRING_IN, WIRE_STRING, 4, IPC_ERR_DATA_LENGTH, 11024},
      {"0300000001 00000000", IPC_EXPECT_STRING_IN, WIRE_STRING, 8, IPC_ERR_DATA_TYPE, 11025},
      {"00ffffffff", IPC_EXPECT_STRING_IN, WIRE_STRING, 8, IPC_ERR_ARGS, 11026},
      {"0000000000", IPC_EXPECT_STRING_IN, WIRE_STRING, 8, IPC_ERR_DATA_LENGTH, 11028},
      {"0100000001 00", IPC_EXPECT_ANY_STRING, WIRE_STRING, 0, IPC_ERR_DATA_TYPE, 11033},
      {"00ffffffff", IPC_EXPECT_ANY_STRING, WIRE_STRING, 0, IPC_ERR_MEMORY, 11034},
      {"0000000000", IPC_EXPECT_ANY_STRING, WIRE_STRING, 0, IPC_ERR_DATA_LENGTH, 11035},
      {"0000000002 6869", IPC_EXPECT_STRING_IN, WIRE_STRING, 8, IPC_ERR_DATA_LENGTH, 11040},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.hex);
    const DecoderCase c{"", r.hex, r.expect, r.type, r.limit, r.status, 0, {}, ""};
    const FedWhole fed = feedWhole(c, bytesOfHex(r.hex));
    EXPECT_FALSE(fed.accepted);
    EXPECT_EQ(fed.lastError, std::string(ipc_status_text(r.status)) + " at line " +
                                 std::to_string(r.site) + " in file QorRpc\\src\\ipc");
  }
}

}  // namespace
