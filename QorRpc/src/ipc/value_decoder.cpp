// The one decoder of a typed value: its head as its bytes come, the checks every
// reader of a value makes of it, and its body into lent room or handed back.
#define IPC_SITE_BASE 11000
#include <algorithm>
#include <cstring>

#include "ipc/ipc_internal.h"

namespace {

// Needs all five bytes present. The count is put together unsigned and then cast, so 00 00 01 02
// gives 258, while a set top bit gives a negative count that the checks below have to deal with.
IpcWireHead headOf(const unsigned char* bytes) {
  const std::uint32_t count = std::uint32_t{bytes[1]} << 24 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]};
  return IpcWireHead{bytes[0], static_cast<std::int32_t>(count)};
}

// The type is compared first, so a value that is wrong in both type and count reports the type.
IpcStatus checkValues(IpcWireHead head, WireType expected, std::int32_t n) {
  if (head.type != expected) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (head.count != n) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

// The order decides the status: with a room of 16, an int32 head counting 20 is refused for its
// length, not its type. A negative count passes the first test when the room is not negative, and
// gets its own status further down.
IpcStatus checkStringIn(IpcWireHead head, std::int32_t room) {
  if (head.count > room) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  if (head.type != WIRE_STRING) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (head.count < 0) return IPC_FAIL(IPC_ERR_ARGS);
  // A string always carries at least its zero.
  if (head.count == 0) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

// Here no room bounds the count, and a negative one reports IPC_ERR_MEMORY where checkStringIn
// reports IPC_ERR_ARGS.
IpcStatus checkAnyString(IpcWireHead head) {
  if (head.type != WIRE_STRING) return IPC_FAIL(IPC_ERR_DATA_TYPE);
  if (head.count < 0) return IPC_FAIL(IPC_ERR_MEMORY);
  if (head.count == 0) return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus checkStringEnd(WireType type, char last) {
  if (type == WIRE_STRING && last != '\0') return IPC_FAIL(IPC_ERR_DATA_LENGTH);
  return IPC_OK;
}

IpcStatus checkStringEnd(const IpcValueDecoder* decoder, char last) {
  return checkStringEnd(decoder->type, last);
}

// The head is stored before it is checked, so decoder->value also holds a head that was refused.
// The limit is an exact element count for IPC_EXPECT_VALUES but an upper bound for
// IPC_EXPECT_STRING_IN.
IpcStatus judge(IpcValueDecoder* decoder, IpcWireHead head) {
  decoder->value = head;
  switch (decoder->expect) {
    case IPC_EXPECT_VALUES:
      return checkValues(head, decoder->type, decoder->limit);
    case IPC_EXPECT_STRING_IN:
      return checkStringIn(head, decoder->limit);
    case IPC_EXPECT_ANY_STRING:
      return checkAnyString(head);
    case IPC_EXPECT_ANY_HEAD:
      break;
  }
  return IPC_OK;
}

// Body bytes without lent room: handed back as they are.
IpcDecoded passBody(IpcValueDecoder* decoder, const char* bytes, std::size_t n, std::size_t used) {
  // Clipped to this value's end: with 6 of 10 body bytes passed and 9 more fed, 4 are taken and
  // the other 5 stay with the caller.
  const auto part = static_cast<std::size_t>(
      std::min<std::int64_t>(decoder->bodyBytes - decoder->have, static_cast<std::int64_t>(n)));
  decoder->have += static_cast<std::int64_t>(part);
  // Points into the caller's own buffer, so it lasts no longer than that buffer does. Wider
  // elements are still big-endian, and a piece may end in the middle of one.
  decoder->passed = bytes;
  decoder->passedBytes = part;
  if (decoder->have < decoder->bodyBytes) return {IPC_DECODE_MORE, IPC_OK, used + part};
  // The index needs a body that was not complete on entry; then reaching its end means that at
  // least one byte was taken in this call.
  const IpcStatus ended = checkStringEnd(decoder, bytes[part - 1]);
  return {IPC_DECODE_DONE, ended, used + part};
}

// A body fed whole with its head, into room lent for all of it.
IpcDecoded takeWholeBody(IpcValueDecoder* decoder, const char* body, std::size_t used) {
  const std::int64_t bytes = decoder->bodyBytes;
  // A single value's few bytes are moved without a call.
  switch (bytes) {
    case 1:
      std::memcpy(decoder->room, body, 1);
      break;
    case 4:
      std::memcpy(decoder->room, body, 4);
      break;
    case 8:
      std::memcpy(decoder->room, body, 8);
      break;
    default:
      std::memcpy(decoder->room, body, static_cast<std::size_t>(bytes));
  }
  // Converts in place, after the copy; one-byte elements have no order to change.
  if (decoder->width > 1) ipc_to_host_order(decoder->room, decoder->value.count, decoder->width);
  decoder->have = decoder->converted = bytes;
  const IpcStatus ended = checkStringEnd(decoder, decoder->room[bytes - 1]);
  return {IPC_DECODE_DONE, ended, used + static_cast<std::size_t>(bytes)};
}

constexpr auto kHeadBytes = static_cast<std::size_t>(IPC_VALUE_HEAD_BYTES);

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// One element, big-endian on the wire, into `out` in host order.
void singleToHostOrder(const unsigned char* body, std::size_t width, unsigned char* out) {
  switch (width) {
    case 1:
      out[0] = body[0];
      return;
    case 2: {
      // Shifts give the host's value whatever its byte order: 01 02 becomes 258. The memcpy then
      // allows `out` to be unaligned.
      const auto word = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
      std::memcpy(out, &word, sizeof word);
      return;
    }
    case 4: {
      const std::uint32_t word = bigEndian32(body);
      std::memcpy(out, &word, sizeof word);
      return;
    }
    // Takes every remaining width as eight bytes, both read from `body` and written to `out`.
    default: {
      const std::uint64_t word = std::uint64_t{bigEndian32(body)} << 32 | bigEndian32(body + 4);
      std::memcpy(out, &word, sizeof word);
      return;
    }
  }
}

// A judged text's bytes with its head where it lies whole and ends in its zero.
std::size_t wholeTextBytes(IpcWireHead head, const char* bytes, std::size_t n) {
  // Judged: at least its zero.
  const auto body = static_cast<std::size_t>(head.count);
  // The subtraction cannot wrap, because each caller has first made sure that n covers a head.
  if (body > n - kHeadBytes) return 0;
  if (checkStringEnd(WIRE_STRING, bytes[kHeadBytes + body - 1]) != IPC_OK) return 0;
  return kHeadBytes + body;
}

}  // namespace

// For a body whose head was read earlier: the head is marked complete, so the next feed goes
// straight to the body. The start call comes first, since the lines after it override what it set
// up and use its width. n must be above zero, as an empty body has no last byte to check.
void ipc_decode_start_body(IpcValueDecoder* decoder, WireType type, std::int32_t n) {
  ipc_decode_start(decoder, IPC_EXPECT_VALUES, type, n);
  decoder->head.have = IPC_VALUE_HEAD_BYTES;
  decoder->value = IpcWireHead{type, n};
  decoder->bodyBytes = std::int64_t{n} * decoder->width;
}

// Takes bytes of one value at most and reports in `used` how many, so the caller feeds the rest
// again for the next value. IPC_DECODE_HEAD with a good status means that the reader may lend room
// and go on with the same decoder.
IpcDecoded ipc_decoder_feed(IpcValueDecoder* decoder, const char* bytes, std::size_t n) {
  std::size_t used = 0;
  // Cleared on every call, so that a piece handed back earlier is not taken for a new one.
  decoder->passedBytes = 0;
  if (decoder->head.have < IPC_VALUE_HEAD_BYTES) {
    const unsigned char* head = reinterpret_cast<const unsigned char*>(bytes);
    used = IPC_VALUE_HEAD_BYTES - decoder->head.have;
    // A head that comes whole is decoded where it lies.
    if (decoder->head.have > 0 || n < used) {
      // With 2 head bytes held and 10 fed, 3 are taken here; with 1 fed, that one is kept and more
      // are asked for.
      used = std::min(used, n);
      std::memcpy(decoder->head.bytes + decoder->head.have, bytes, used);
      decoder->head.have += static_cast<std::int32_t>(used);
      if (decoder->head.have < IPC_VALUE_HEAD_BYTES) return {IPC_DECODE_MORE, IPC_OK, used};
      head = decoder->head.bytes;
    }
    decoder->head.have = IPC_VALUE_HEAD_BYTES;
    const IpcStatus status = judge(decoder, headOf(head));
    // Set before any return below, because a reader that stops at the head resumes with this
    // length. The product is 64-bit, as a large count times its width can exceed 32 bits.
    decoder->bodyBytes = std::int64_t{decoder->value.count} * decoder->width;
    if (status != IPC_OK || decoder->expect == IPC_EXPECT_ANY_HEAD) {
      return {IPC_DECODE_HEAD, status, used};
    }
    // An empty body ends here, before the paths that look at its last byte.
    if (decoder->bodyBytes == 0) return {IPC_DECODE_DONE, IPC_OK, used};
    // Room lent before the head is for a body it holds whole; for any other the
    // reader lends room once it knows the count.
    if (decoder->room == nullptr || decoder->bodyBytes > decoder->roomBytes) {
      // Forgets room that is too small, so that a later feed cannot write there: a 300-byte string
      // offered 100 bytes stops at its head, and the reader then lends other room.
      decoder->room = nullptr;
      if (!decoder->handsBack) return {IPC_DECODE_HEAD, IPC_OK, used};
    } else if (decoder->bodyBytes <= static_cast<std::int64_t>(n - used)) {
      return takeWholeBody(decoder, bytes + used, used);
    }
  }
  if (decoder->room == nullptr) return passBody(decoder, bytes + used, n - used, used);
  std::int64_t fits = 0;
  char* at = ipc_decoder_room(decoder, &fits);
  // When the room is full, `fits` is 0 and `at` is null, so nothing is copied and the step
  // returned below tells what is needed.
  const auto part = static_cast<std::size_t>(std::min(fits, static_cast<std::int64_t>(n - used)));
  if (part > 0) std::memcpy(at, bytes + used, part);
  IpcDecoded decoded = ipc_decoder_arrived(decoder, static_cast<std::int64_t>(part));
  decoded.used = used + part;
  return decoded;
}

// Takes a run of whole strings without copying: each entry points into `bytes` and its length
// includes the zero. "hi" and "a" followed by 3 bytes of a third head give 2 found and 8 + 7 = 15
// used. The decoder must stand at the start of a value, as a partly gathered head is not looked
// at.
std::size_t ipc_decode_whole_texts(IpcValueDecoder* decoder, const char* bytes, std::size_t n,
                                   IpcWholeText* out, std::int32_t most, std::int32_t* found) {
  std::size_t used = 0;
  std::int32_t taken = 0;
  while (taken < most && n - used >= kHeadBytes) {
    const char* at = bytes + used;
    const IpcWireHead head = headOf(reinterpret_cast<const unsigned char*>(at));
    // What is refused or not whole is left as it lies, for the feed to judge again.
    if (judge(decoder, head) != IPC_OK || head.type != WIRE_STRING || head.count <= 0) break;
    const std::size_t whole = wholeTextBytes(head, at, n - used);
    if (whole == 0) break;
    out[taken++] = IpcWholeText{at + kHeadBytes, head.count};
    used += whole;
  }
  *found = taken;
  return used;
}

// Zero means only that this short way does not apply, whether the string is incomplete or refused.
// Otherwise the result counts the head too.
std::size_t ipc_decode_whole_text_in(std::int32_t room, const char* bytes, std::size_t n) {
  if (n < kHeadBytes) return 0;
  const IpcWireHead head = headOf(reinterpret_cast<const unsigned char*>(bytes));
  if (checkStringIn(head, room) != IPC_OK) return 0;
  return wholeTextBytes(head, bytes, n);
}

std::size_t ipc_decode_whole_text(const char* bytes, std::size_t n) {
  if (n < kHeadBytes) return 0;
  const IpcWireHead head = headOf(reinterpret_cast<const unsigned char*>(bytes));
  if (checkAnyString(head) != IPC_OK) return 0;
  return wholeTextBytes(head, bytes, n);
}

// An int32 gives 5 + 4 = 9 bytes. `out` must hold one element of the type, and is left untouched
// when the result is 0.
std::size_t ipc_decode_whole_single(WireType type, const char* bytes, std::size_t n,
                                    unsigned char* out) {
  if (n < kHeadBytes) return 0;
  const IpcWireHead head = headOf(reinterpret_cast<const unsigned char*>(bytes));
  if (checkValues(head, type, 1) != IPC_OK) return 0;
  const auto width = static_cast<std::size_t>(ipc_wire_width(type));
  if (n < kHeadBytes + width) return 0;
  singleToHostOrder(reinterpret_cast<const unsigned char*>(bytes) + kHeadBytes, width, out);
  return kHeadBytes + width;
}

char* ipc_decoder_room(const IpcValueDecoder* decoder, std::int64_t* fits) {
  *fits = 0;
  if (decoder->room == nullptr || decoder->head.have < IPC_VALUE_HEAD_BYTES) return nullptr;
  // Room is measured from the body's start, not from the next free byte. After 65536 bytes have
  // filled the first room, lending 131072 leaves 65536, and the larger room must already hold the
  // earlier bytes.
  const std::int64_t left = std::min(decoder->roomBytes, decoder->bodyBytes) - decoder->have;
  if (left <= 0) return nullptr;
  *fits = left;
  return decoder->room + decoder->have;
}

// To be called after up to `fits` bytes have been written where ipc_decoder_room pointed.
IpcDecoded ipc_decoder_arrived(IpcValueDecoder* decoder, std::int64_t n) {
  decoder->have += n;
  if (decoder->width > 1) {
    // Only complete elements are converted, each once: at width 4 with 4 bytes converted and 10
    // arrived, one more element is turned and the last 2 bytes wait for their rest.
    const std::int64_t whole = decoder->have - decoder->have % decoder->width;
    ipc_to_host_order(decoder->room + decoder->converted,
                      static_cast<std::int32_t>((whole - decoder->converted) / decoder->width),
                      decoder->width);
    decoder->converted = whole;
  }
  // Tested before the room, since a room of exactly the body's size is full at the same moment and
  // must not ask for more.
  if (decoder->have == decoder->bodyBytes) {
    const IpcStatus ended = checkStringEnd(decoder, decoder->room[decoder->have - 1]);
    return {IPC_DECODE_DONE, ended, 0};
  }
  const IpcDecodeStep step =
      decoder->have == decoder->roomBytes ? IPC_DECODE_ROOM : IPC_DECODE_MORE;
  return {step, IPC_OK, 0};
}
