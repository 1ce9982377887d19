// The transport: status codes, the process-wide channel table, typed values on
// the wire and waiting for input.
//
// Every operation reports its outcome as an IpcStatus: 0 on success, a negative
// code of the status table on failure, or a positive IpcHandle for operations that
// open or find a channel. Nothing here throws. Each failure also leaves the
// calling thread's last-error text "<status text> at line <n> in file QorRpc\src\ipc".
//
// Nothing here is exported: host programs use qorrpc::wrap and the C API. Each
// section says at its top whether its calls are the transport's interface (for
// host programs built on the transport: the layers above and their tests,
// blocking where they move bytes) or internal to the library's serving machinery.
//
// Threads: the channel table is shared by every thread and locked inside; the
// conversion buffer and the last-error text are each thread's own; a channel's
// read-ahead and output are the channel's. A channel is used by one thread at a time (its holder);
// different channels may be used on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using IpcStatus = std::int32_t;
using IpcHandle = std::int32_t;
using IpcSocket = std::uint64_t;

// ---- Status codes and last error ------------------------------------------
// The transport's interface, used by every layer above.

// The status table: every code with its name and its text, in the order of the
// codes (0, -1, ..., -23). The only place a status text is spelled.
#define IPC_STATUS_MAP(X)                                         \
  X(IPC_OK, 0, "Ok")                                              \
  X(IPC_ERR_INIT, -1, "Can't initialize sockets")                 \
  X(IPC_ERR_ARGS, -2, "Invalid function arguments")               \
  X(IPC_ERR_READ, -3, "Read error")                               \
  X(IPC_ERR_WRITE, -4, "Write error")                             \
  X(IPC_ERR_HOST_NAME, -5, "Can't get host name")                 \
  X(IPC_ERR_SOCKET, -6, "Can't create socket")                    \
  X(IPC_ERR_CONNECT, -7, "Can't connect to socket")               \
  X(IPC_ERR_MEMORY, -8, "Can't allocate memory")                  \
  X(IPC_ERR_UNKNOWN, -9, "Unknown")                               \
  X(IPC_ERR_TIMEOUT, -10, "Time out")                             \
  X(IPC_ERR_DATA_TYPE, -11, "Invalid data type")                  \
  X(IPC_ERR_DATA_LENGTH, -12, "Invalid data length")              \
  X(IPC_ERR_CORRUPTED, -13, "Corrupted data stream")              \
  X(IPC_ERR_SIZE_MISMATCH, -14, "Datatype size mismatch")         \
  X(IPC_ERR_CLOSED, -15, "Connection was closed")                 \
  X(IPC_ERR_STATUS_UPDATE, -16, "Can't update socket status")     \
  X(IPC_ERR_CLIENT_PORT, -17, "Can't get client's bound port")    \
  X(IPC_ERR_PEER_CLOSED, -18, "Connection is closed by peer end") \
  X(IPC_ERR_DIRTY, -19, "Connection is dirty")                    \
  X(IPC_ERR_SERVER_MODE, -20, "Error server mode")                \
  X(IPC_ERR_RECORDING_READ, -21, "Reading recording file failed") \
  X(IPC_ERR_RECORDING_DATA, -22, "Bad recording data")            \
  X(IPC_ERR_RECORDING, -23, "Recording  processing failed")

enum : IpcStatus {
#define IPC_STATUS_ENUM(name, code, text) name = (code),
  IPC_STATUS_MAP(IPC_STATUS_ENUM)
#undef IPC_STATUS_ENUM
};

// The table's text for codes -23 to 0, "UNKNOWN" for any other value. Constant,
// owned by the table.
const char* ipc_status_text(IpcStatus code);

// Replaces the calling thread's last-error text with "<statusText> at line <line> in file
// QorRpc\src\ipc" and empties its reason. Internal to the transport; use IPC_FAIL at a
// reporting site.
void ipc_set_error(const char* statusText, int line);

// The calling thread's last-error text: empty until its first failure, then the
// most recent one.
const char* ipc_last_error();

// What the system said of the calling thread's last failure, with the address it
// concerned, beside ipc_last_error: "127.0.0.1:1: connection refused",
// "no.such.host: no such host", "port 5000: address already in use". Only
// failures to resolve, connect, listen or accept ("accept: no socket can be
// had") carry one (IPC_FAIL_BECAUSE); every other failure leaves it empty.
const char* ipc_last_reason();
// The reason that goes with `status` as a connect or listen just returned it:
// ipc_last_reason() for its -6, "" for any other status.
inline const char* ipc_reason_of(IpcStatus status) {
  return status == IPC_ERR_SOCKET ? ipc_last_reason() : "";
}
// Replaces the last-error text as ipc_set_error does and takes the reason the
// socket unit noted for the failing call (socket.h) as ipc_last_reason.
void ipc_set_error_with_reason(const char* statusText, int line);

// Reports `code` at the calling site and yields it: `return IPC_FAIL(IPC_ERR_ARGS);`
//
// The number in the text is IPC_SITE_BASE + __LINE__. Every source file of the
// transport defines its own IPC_SITE_BASE (a multiple of 1000, before any include),
// so that each reporting site of the unit has a number of its own: 4187 is line 187
// of the file whose base is 4000.
#ifndef IPC_SITE_BASE
#define IPC_SITE_BASE 0
#endif
#define IPC_FAIL(code) (ipc_set_error(ipc_status_text(code), IPC_SITE_BASE + __LINE__), (code))
// IPC_FAIL for a site whose socket call has just noted why it failed.
#define IPC_FAIL_BECAUSE(code) \
  (ipc_set_error_with_reason(ipc_status_text(code), IPC_SITE_BASE + __LINE__), (code))

// Starts the socket library once per process: 0, or -1 (tried again next call).
IpcStatus ipc_startup();

// Whether the socket library has been started (false at load, true for good after
// the first successful ipc_startup).
bool ipc_sockets_started();

// ---- Channel table and connections ------------------------------------------
// The transport's interface: connecting, listening and accepting block.

// The descriptor of a closed entry, and what ipc_descriptor gives for a bad handle.
constexpr IpcSocket IPC_NO_DESCRIPTOR = static_cast<IpcSocket>(-2);

// Takes the socket into the table: the new handle, or -8 with the table unchanged.
// `host` is copied (none when null or when the copy cannot be had).
IpcStatus ipc_register_channel(IpcSocket socket, std::int32_t serverSide, const char* host);

// The channel's socket; IPC_NO_DESCRIPTOR (with the -2 text) for a handle outside
// 1..capacity, IPC_NO_DESCRIPTOR for a closed entry.
IpcSocket ipc_descriptor(IpcHandle handle);

// 0 and the channel's own host text (not a copy) in *host; -2 when host is null,
// the handle is outside 1..capacity or the channel has no host text. For an
// accepted channel the first call may wait on the name service (see ipc_accept).
IpcStatus ipc_host_name(IpcHandle handle, const char** host);

// The record a layer above keeps with a channel (the transport never looks into
// it): 0, or -2 for a handle outside 1..capacity. Closing the channel forgets it.
IpcStatus ipc_set_owner(IpcHandle handle, void* owner);
void* ipc_owner(IpcHandle handle);  // none for a bad handle, no error text

// Connects over IPv4 to `host` (a name or a dotted address) at the low 16 bits of
// `port`: the handle of a client channel (host text = `host`). Makes `attempts`
// attempts but at least one, each failed one followed by a pause of one second.
// -6 when the host cannot be resolved, a socket cannot be had or every attempt
// failed, with the reason of the last attempt (ipc_last_reason); -1, -8 as their
// texts say.
IpcStatus ipc_connect(const char* host, std::int32_t port, std::int32_t attempts);
// ipc_connect whose each attempt gives up after `attemptLimitMs` milliseconds
// (0 or less: as long as the system lets it), counting as a failed attempt.
IpcStatus ipc_connect_within(const char* host, std::int32_t port, std::int32_t attempts,
                             std::int32_t attemptLimitMs);

// Listens (backlog 512) on the wildcard address (anyAddress != 0) or on 127.0.0.1
// only, at the low 16 bits of *port; a port of 0 lets the system choose and the
// chosen port is written back. Host text: the machine's host name for the wildcard
// address, the reverse-lookup name of 127.0.0.1 otherwise ("unknown host" when
// neither can be had). -2 for a null port, -6 when the socket cannot be made,
// bound or listened on, with the reason (ipc_last_reason); -1, -8.
IpcStatus ipc_listen(std::int32_t anyAddress, std::int32_t* port);

// Accepts one connection on a listening channel: the handle of a server-side
// channel whose host text is the peer's dotted address. The accept never asks the
// name service: the first ipc_host_name of the channel looks the peer's name up
// (on the caller's thread, as long as the name service takes) and keeps it in
// place of the address where there is one (at most 199 characters).
// -2 for a handle that names no open channel, -7 when
// the accept fails or the peer's address cannot be written as text, -8. On a
// non-blocking listening channel, 0 when no connection is waiting.
IpcStatus ipc_accept(IpcHandle listenHandle);

// Shuts down and closes an open channel; does nothing for any other handle. The
// handle is the next one given out.
void ipc_close(IpcHandle handle);
// ipc_close for a connection given up as out of step: returns at once instead of
// lingering until unsent bytes have left (the system still sends them).
void ipc_close_at_once(IpcHandle handle);

// Keep-alive, linger 10 s, no send/receive time-out, no delay. Results ignored.
void ipc_set_socket_options(IpcSocket socket);

// Number of allocated table entries (grows by 20, never shrinks).
std::int32_t ipc_channel_capacity();

// Whether the handle names an open channel.
bool ipc_is_open(IpcHandle handle);

// From now on every transfer on the channel must end within `milliseconds` of this
// call: a read or write that would wait beyond gives -10 "Time out" (bytes moved
// before stay moved, so the stream is out of step). 0 or less removes the limit,
// as a new channel has none. -2 for a handle that names no open channel.
IpcStatus ipc_set_time_limit(IpcHandle handle, std::int32_t milliseconds);
// -10 "Time out" once the channel's time limit has passed, for a reader between
// transfers (a long copy); 0 before, without a limit, or for a closed channel.
IpcStatus ipc_check_time_limit(IpcHandle handle);

// From now on the channel's reads may receive at most `bytes` more bytes: a read
// that needs more gives -12 "Invalid data length" before it receives them (the
// stream is then out of step). 0 or less removes the limit, as a new channel has
// none. -2 for a handle that names no open channel.
IpcStatus ipc_set_read_limit(IpcHandle handle, std::int64_t bytes);
// What the channel's reads may still take: the bytes its read limit lets it
// receive and those it holds already; -1 without a read limit (or an open channel).
std::int64_t ipc_read_limit_left(IpcHandle handle);
// For a reader told that `bytes` more are to come (a value's announced count):
// -12 when the read limit leaves fewer, before any room is had for them; else 0.
IpcStatus ipc_expect_bytes(IpcHandle handle, std::int64_t bytes);
// Takes `bytes` off what the read limit leaves, for memory a reader holds beyond
// the bytes it received (the objects a value is read into): -12 when fewer are
// left, with nothing taken; 0 otherwise, and always without a read limit.
IpcStatus ipc_claim_read_limit(IpcHandle handle, std::int64_t bytes);

// ---- Wire values ----------------------------------------------------------------
// The transport's interface: typed values moved whole, blocking. The client
// reads its answers with these; messages are written through a channel's
// output (below).

// A typed value's head: its type byte and its 32-bit count.
constexpr std::int32_t IPC_VALUE_HEAD_BYTES = 5;

enum WireType : std::uint8_t {
  WIRE_STRING = 0,
  WIRE_BYTE = 1,
  WIRE_INT16 = 2,
  WIRE_INT32 = 3,
  WIRE_INT64 = 4,
  WIRE_FLOAT = 5,
  WIRE_DOUBLE = 6,
};

// Bytes of one element of `type` (1 for a String's bytes), 0 for any other code.
constexpr std::int32_t ipc_wire_width(WireType type) {
  switch (type) {
    case WIRE_STRING:
    case WIRE_BYTE:
      return 1;
    case WIRE_INT16:
      return 2;
    case WIRE_INT32:
    case WIRE_FLOAT:
      return 4;
    case WIRE_INT64:
    case WIRE_DOUBLE:
      return 8;
  }
  return 0;
}

// Move exactly n bytes, blocking until they have moved. A read of a channel's
// socket takes the bytes its read-ahead holds first (see Waiting for input); a
// write goes to the socket (not through the channel's output). 0, or -2 (null buffer,
// negative n), -3 (read) / -4 (write) for a socket error of no other kind, -10 when
// the socket reports a time-out or the channel's time limit passes, -15 when the
// connection was reset or aborted or when eleven transfers in a row moved nothing
// (see ipc/socket.h; a transfer cut short by a signal is tried again and counts
// as nothing). Bytes moved before a failure stay moved.
IpcStatus ipc_read_raw(IpcSocket socket, void* buffer, std::int32_t n);
IpcStatus ipc_write_raw(IpcSocket socket, const void* buffer, std::int32_t n);

// One typed value of n elements: type byte, big-endian count, big-endian elements,
// as three raw writes (the elements left out when n is 0). -2 for a handle that
// names no open channel, a null pointer, a negative n or n elements of more than
// 2^31-1 bytes in all; otherwise the status of the first raw write that fails.
// Wider elements are converted in the thread's conversion buffer.
IpcStatus ipc_write_bytes(IpcHandle handle, const char* values, std::int32_t n);
IpcStatus ipc_write_int16s(IpcHandle handle, const std::int16_t* values, std::int32_t n);
IpcStatus ipc_write_int32s(IpcHandle handle, const std::int32_t* values, std::int32_t n);
IpcStatus ipc_write_int64s(IpcHandle handle, const std::int64_t* values, std::int32_t n);
IpcStatus ipc_write_floats(IpcHandle handle, const float* values, std::int32_t n);
IpcStatus ipc_write_doubles(IpcHandle handle, const double* values, std::int32_t n);
// A zero-terminated text, its zero included.
IpcStatus ipc_write_string(IpcHandle handle, const char* text);
// The n texts textAt(list, 0) .. textAt(list, n - 1), each as ipc_write_string
// writes it, with one look-up of the channel for all of them. -2 for a null
// textAt or text, or a negative n; otherwise the first failing write's status.
using IpcTextAt = const char* (*)(const void* list, std::int32_t i);
IpcStatus ipc_write_strings(IpcHandle handle, const void* list, std::int32_t n, IpcTextAt textAt);

// Reads one typed value that must carry `expected` and exactly n elements
// (-11 / -12 otherwise, with the elements left unread) into `room`, in host order.
// -2 for a null room, a negative n or handle, n elements of more than 2^31-1 bytes,
// or a handle that names no open channel; a raw read's status otherwise.
IpcStatus ipc_read_values(IpcHandle handle, void* room, std::int32_t n, WireType expected);
IpcStatus ipc_read_bytes(IpcHandle handle, char* room, std::int32_t n);
IpcStatus ipc_read_int16s(IpcHandle handle, std::int16_t* room, std::int32_t n);
IpcStatus ipc_read_int32s(IpcHandle handle, std::int32_t* room, std::int32_t n);
IpcStatus ipc_read_int64s(IpcHandle handle, std::int64_t* room, std::int32_t n);
IpcStatus ipc_read_floats(IpcHandle handle, float* room, std::int32_t n);
IpcStatus ipc_read_doubles(IpcHandle handle, double* room, std::int32_t n);

// Strings are always zero-terminated. A received string value whose count is 0 or
// whose last byte is not zero is refused by both string reads with -12 "Invalid
// data length" after its bytes have been taken off the stream (so the stream stays
// in step); nothing is ever read past the bytes received.

// A string value, its zero included, into `buffer` of `room` bytes. -12 when its
// count exceeds the room (the bytes stay unread), -11 for another type, -2 for a
// null buffer or a negative room. When a malformed string is refused, the buffer
// holds an empty text.
IpcStatus ipc_read_string(IpcHandle handle, char* buffer, std::int32_t room);

// A string value, its zero included, into newly allocated room (free with
// std::free); the caller owns it. On failure *text is null. -8 for a negative
// count or when no room can be had. Memory grows with the bytes that arrive (64 KiB
// first, then doubling), not with the count the peer announces.
IpcStatus ipc_read_string_alloc(IpcHandle handle, char** text);

// ipc_read_string_alloc that first offers `room` of `size` bytes: a string that
// fits goes there and *text is `room`; a longer one gets newly allocated room
// (*text then differs from `room` and the caller frees it). Statuses, and what
// stays in the stream, as for ipc_read_string_alloc; no allocation for a string
// that fits.
IpcStatus ipc_read_string_in(IpcHandle handle, char* room, std::int32_t size, char** text);

// ---- Typed values as their bytes come ------------------------------------------------
// Internal: the one decoder of a typed value. It is fed a stream's bytes as they
// arrive and judges the head with the checks, the order and the statuses of the
// blocking reads above, which are loops over it (fill the read-ahead, feed,
// repeat), as is the server's reader of requests: the two kinds of reader cannot
// disagree about a value.

// A value's head, collected as its bytes come.
struct IpcValueHead {
  unsigned char bytes[IPC_VALUE_HEAD_BYTES];
  std::int32_t have;  // of IPC_VALUE_HEAD_BYTES
};
// A complete head: the type byte and the count, in host order.
struct IpcWireHead {
  std::uint8_t type;
  std::int32_t count;
};

// The IPC_VALUE_HEAD_BYTES bytes of a head: the type byte, the count big-endian.
inline void ipc_head_encode(IpcWireHead head, unsigned char* bytes) {
  const auto count = static_cast<std::uint32_t>(head.count);
  bytes[0] = head.type;
  bytes[1] = static_cast<unsigned char>(count >> 24);
  bytes[2] = static_cast<unsigned char>(count >> 16);
  bytes[3] = static_cast<unsigned char>(count >> 8);
  bytes[4] = static_cast<unsigned char>(count);
}

// One value of one element (`Word`: its width), head and element big-endian,
// into IPC_VALUE_HEAD_BYTES + sizeof(Word) bytes: every status, count, code and
// single value is such a value. Shifts the compiler makes one instruction of.
template <typename Word>
inline void ipc_single_encode(WireType type, const void* value, unsigned char* bytes) {
  ipc_head_encode(IpcWireHead{type, 1}, bytes);
  Word word;
  std::memcpy(&word, value, sizeof word);
  for (std::size_t i = 0; i < sizeof word; ++i) {
    bytes[IPC_VALUE_HEAD_BYTES + i] =
        static_cast<unsigned char>(word >> (8 * (sizeof word - 1 - i)));
  }
}

// What the reader wants of the value, and so how its head is judged.
enum IpcExpect : std::uint8_t {
  IPC_EXPECT_VALUES,      // `type`, exactly `limit` elements: -11, -12 as ipc_read_values
  IPC_EXPECT_STRING_IN,   // a string of at most `limit` bytes: as ipc_read_string
  IPC_EXPECT_ANY_STRING,  // a string of any length: as ipc_read_string_alloc
  IPC_EXPECT_ANY_HEAD,    // any head, unjudged: only the head is decoded
};
enum IpcDecodeStep : std::uint8_t {
  IPC_DECODE_MORE,  // every byte fed was taken; the value lacks more
  IPC_DECODE_HEAD,  // the head is complete (refused when the status is not 0); room is to be lent
  IPC_DECODE_ROOM,  // the lent room is full and the body lacks more: lend more
  IPC_DECODE_DONE,  // the whole value has come (for a string, checked for its zero)
};
struct IpcValueDecoder {
  IpcValueHead head;
  IpcWireHead value;  // once the head is complete
  IpcExpect expect;
  bool handsBack;  // see ipc_decoder_hand_back
  WireType type;
  std::int32_t limit;
  std::int32_t width;      // of an element of the body
  std::int64_t bodyBytes;  // once the head is complete
  std::int64_t have;       // of the body's bytes
  char* room;              // lent: where the body's first byte goes; null: none
  std::int64_t roomBytes;  // how much of the body the room holds
  std::int64_t converted;  // body bytes in the room turned to host order
  // Without lent room: the body bytes among those the last feed took, as on the
  // wire, and how many.
  const char* passed;
  std::size_t passedBytes;
};
// Small enough to come back in registers: every value read goes through it.
struct IpcDecoded {
  IpcDecodeStep step;
  IpcStatus status;  // 0; a refused head's (the body then stays unread) or a string's end
  std::size_t used;  // bytes taken of those fed
};

// Starts a value with what is wanted of it (`type` and `limit` as IpcExpect
// says; `limit` is unused by the others). Inline: every value read starts here.
inline void ipc_decode_start(IpcValueDecoder* decoder, IpcExpect expect, WireType type,
                             std::int32_t limit) {
  decoder->head.have = 0;
  decoder->expect = expect;
  decoder->handsBack = false;
  decoder->type = expect == IPC_EXPECT_VALUES ? type : WIRE_STRING;
  decoder->limit = limit;
  decoder->width = ipc_wire_width(decoder->type);
  decoder->have = 0;
  decoder->room = nullptr;
  decoder->roomBytes = 0;
  decoder->converted = 0;
  decoder->passedBytes = 0;
}
// Starts the next value with what was wanted of the last (an array's next text).
inline void ipc_decode_next(IpcValueDecoder* decoder) {
  decoder->head.have = 0;
  decoder->have = 0;
  decoder->room = nullptr;
  decoder->converted = 0;
}
// Starts n bare elements of `type` with no head before them (the head was
// decoded by an earlier decoder).
void ipc_decode_start_body(IpcValueDecoder* decoder, WireType type, std::int32_t n);
// Lends room for the body: `room` is where its first byte goes (already there
// when some have come), and it holds `bytes` of it. Lent before the head has
// come, it is used for a body it holds whole (else the decoder forgets it and
// gives IPC_DECODE_HEAD); lent again, larger, after IPC_DECODE_ROOM (the bytes
// already in the old room copied over by the lender). Elements wider than a
// byte are turned to host order in the room as they come whole.
inline void ipc_decoder_lend(IpcValueDecoder* decoder, void* room, std::int64_t bytes) {
  decoder->room = static_cast<char*>(room);
  decoder->roomBytes = bytes;
}
// Without room lent, the body is handed back as it comes (passed, passedBytes)
// instead of the decoder stopping at the head: for a reader that keeps the
// bytes itself. Not for ipc_stream_decode, whose loop never keeps them.
inline void ipc_decoder_hand_back(IpcValueDecoder* decoder) {
  decoder->handsBack = true;
}
// Takes bytes up to the end of the head, then up to the end of the value: into
// the lent room, or handed back as body bytes (see ipc_decoder_hand_back).
IpcDecoded ipc_decoder_feed(IpcValueDecoder* decoder, const char* bytes, std::size_t n);
// A text found whole among fed bytes: its body as on the wire, zero included.
struct IpcWholeText {
  const char* body;
  std::int32_t bytes;
};
// Takes the texts that lie whole in the bytes, one after another, at most `most`
// of them: each judged as ipc_decoder_feed judges it and put in `out`
// (*found of them). Stops before the first that is not whole or is refused, for
// ipc_decoder_feed to take or report. For a decoder between string values, as
// ipc_decode_next leaves it. Returns the bytes taken: one call for a long run of
// short texts.
std::size_t ipc_decode_whole_texts(IpcValueDecoder* decoder, const char* bytes, std::size_t n,
                                   IpcWholeText* out, std::int32_t most, std::int32_t* found);
// For a reader that walks values where they lie, with no decoder state: a value
// that lies whole at the start of the bytes and that ipc_decoder_feed would
// take whole and accept gives the bytes it takes with its head; one that is not
// whole or is refused gives 0 and is left for the feed to take or report.
//
// A text judged as IPC_EXPECT_STRING_IN with `room` judges it, or as
// IPC_EXPECT_ANY_STRING; its body, zero included, follows its head.
std::size_t ipc_decode_whole_text_in(std::int32_t room, const char* bytes, std::size_t n);
std::size_t ipc_decode_whole_text(const char* bytes, std::size_t n);
// One element of numeric `type`, put into `out` (8 bytes of room) in host order.
std::size_t ipc_decode_whole_single(WireType type, const char* bytes, std::size_t n,
                                    unsigned char* out);
// Where the lent room's next bytes go and how many of the body it still takes
// there (*fits); null when no room is lent, the lent room is full or the head
// has not come.
char* ipc_decoder_room(const IpcValueDecoder* decoder, std::int64_t* fits);
// The reader put n more body bytes at ipc_decoder_room itself.
IpcDecoded ipc_decoder_arrived(IpcValueDecoder* decoder, std::int64_t n);

// Long runs of elements are received, sent and turned between byte orders in
// pieces of this many bytes, so that the conversion finds them still in the cache.
constexpr std::int32_t IPC_CONVERSION_PIECE = 256 * 1024;

// Size in bytes of the calling thread's conversion buffer (0 at load; grows to the
// larger of the need and 64 KiB, never shrinks; 0 again when it cannot grow).
std::int32_t ipc_scratch_size();

// Reading one numeric typed value in pieces, for a caller that must not size its
// room from the count a peer announces. ipc_read_values_header(h, n, expected)
// followed by ipc_read_elements calls for n elements in all reads exactly the
// bytes of one ipc_read_values(h, room, n, expected), converted the same way.
//
// The type byte and the count of a numeric value (`expected` 1..6), checked as
// ipc_read_values checks them: 0; -11 for another type, -12 for a count other
// than n (the elements stay unread in both cases); -2 for a negative n, an
// `expected` outside 1..6 or a handle that names no open channel; a raw read's
// status.
IpcStatus ipc_read_values_header(IpcHandle handle, std::int32_t n, WireType expected);
// The next n bare elements of `type` (1..6) into `room`, in host order: 0; -2 for
// a null room, a negative n, n elements of more than 2^31-1 bytes, a `type`
// outside 1..6 or a handle that names no open channel; a raw read's status.
IpcStatus ipc_read_elements(IpcHandle handle, void* room, std::int32_t n, WireType type);

// ---- Waiting for input --------------------------------------------------------
// The transport's interface: waits that block. The serving machinery does not
// use them; it polls non-blocking channels (below).

// Waits until a channel has input: `handle` > 0 watches that channel alone,
// otherwise every open server-side channel (newest first, at most 64). A limit of
// 0 or less waits forever; `milliseconds` != 0 counts the limit in milliseconds.
// The handle of the newest ready channel, or -7 (the wait failed, `handle` names no
// open channel, or a wait over all channels finds no server-side channel to
// watch), -9 (nothing open), -10 (the limit passed). A wait
// interrupted by a signal resumes for what remains of the limit, measured in whole
// seconds.
IpcStatus ipc_wait(IpcHandle handle, std::int32_t limit, std::int32_t milliseconds);

// Peeks one byte: IPC_CHECK_INPUT (0) data waiting, IPC_CHECK_SHUT_DOWN (1) peer
// shut down, IPC_CHECK_FAILED (2) check failed, -2 bad handle. Blocks until one
// of those holds, so call it only after a wait reported input. Nothing is
// consumed: the byte looked at is the next one any read gets.
enum : IpcStatus { IPC_CHECK_INPUT = 0, IPC_CHECK_SHUT_DOWN = 1, IPC_CHECK_FAILED = 2 };
IpcStatus ipc_check_connection(IpcHandle handle);

// Read-ahead. A read of a connection takes from the socket what has come, up to
// the room of the channel's read-ahead (64 KiB, had on its first read), and keeps
// what the read did not ask for as the next bytes of the channel's stream; long
// reads go straight into the caller's room. Bytes held this way count as input
// waiting: ipc_wait reports a channel that holds some as ready at once (in its
// usual newest-first order), and ipc_check_connection gives 0 for it. Closing a
// channel drops what it holds. A value that a read refuses (-11, -12, a refused
// handshake) stays in the stream for the next read exactly as before.

// Bytes the channel holds unread in its read-ahead (0 for a closed channel or a
// bad handle): input that no wait on the socket itself sees.
std::int32_t ipc_stream_buffered(IpcHandle handle);

// ---- Non-blocking channels -------------------------------------------------------
// Internal: for a server that serves many connections on one thread and never
// waits on any one of them. A non-blocking channel is read and written with the calls of this
// section and through its output (ipc_drain); the blocking transfers above are not for it.

// Makes the channel non-blocking, and its close immediate (no linger: what is
// still unsent goes out, or not, after the close has returned). 0; -2 for a
// handle that names no open channel, -16 when the mode cannot be set.
IpcStatus ipc_set_nonblocking(IpcHandle handle);

// Takes what has come, at most n bytes: the count, 0 when nothing has come; -18
// when the peer has shut its side down, -15 when the connection was reset or
// aborted, -3 for another failure; -2 for a handle that names no open channel, a
// null buffer or n < 1.
IpcStatus ipc_receive_some(IpcHandle handle, void* buffer, std::int32_t n);

// The channel's input, the same bytes its blocking reads take first: a server
// fills it with what the socket has now, looks at what it holds and consumes
// what it has dealt with, so that a blocking read after serving goes on where
// serving stopped. The room (64 KiB) is had on first use and goes with the close.
//
// What the input holds (none for a closed channel): valid until the channel's
// next fill, read, consume or close.
struct IpcChannelIo;
struct IpcInput {
  const char* at = nullptr;
  std::int32_t size = 0;
  IpcChannelIo* channel = nullptr;  // whose input it is
};
// Takes what has come into the room behind what is held and sets `held` to all
// it holds then: the count taken, 0 when nothing has come or the room is full;
// -8 when there is no room to be had; the other statuses of ipc_receive_some.
IpcStatus ipc_input_fill(IpcHandle handle, IpcInput* held);
IpcInput ipc_input_held(IpcHandle handle);
// Drops the first n bytes of what `input` shows held (at most those): the bytes
// its channel still holds. `input` is not valid afterwards.
std::int32_t ipc_input_consume(const IpcInput& input, std::int32_t n);

// Whether the peer has gone, as far as a look that takes nothing and never waits
// can tell: -18 when its shutdown is the next thing in the stream, -15 when the
// connection was reset, 0 when a byte is waiting or nothing has come (so, while
// it is still sending, a peer that has gone cannot be told yet); -3 for another
// failure, -2 as below.
IpcStatus ipc_peer_gone(IpcHandle handle);

// Sends what the socket takes now, at most n bytes: the count, 0 when it takes
// nothing now; -15 when the connection was reset or the peer has gone, -4 for
// another failure; -2 as above.
IpcStatus ipc_send_some(IpcHandle handle, const void* buffer, std::int32_t n);

struct IpcReadiness {
  IpcHandle handle;
  bool watchRead;
  bool watchWrite;
  bool readable;  // out: input, a connection to accept, the peer's shutdown or an error
  bool writable;  // out: a send would not wait (or would fail)
};

// Waits until one of the `count` channels (1 to 64) is ready as watched, or for
// `limitMs` (< 0: no limit): the number of ready channels; 0 when the limit
// passed or a signal cut the wait short (no error text: the caller goes by its
// own clock); -2 for a count out of range or a handle that names no open
// channel; -7 when the wait fails.
IpcStatus ipc_poll_channels(IpcReadiness* set, std::int32_t count, std::int32_t limitMs);

// ---- A channel's output --------------------------------------------------------------
// Internal: how the core and the object layer write a message. Each channel has
// one output; a put appends a typed value to it, checked as the typed writes
// above check theirs (-2). A client then flushes the output (the whole message
// leaves in as few sends as its size allows); a server drains it as its
// non-blocking socket takes it. The bytes on the wire are those of the typed
// writes. Runs shorter than IPC_CONVERSION_PIECE are copied (elements turned to
// big-endian as they are copied); longer ones with IPC_MAY_KEEP stay in the
// writer's memory, which must then stay as it is until the output is empty, and
// are turned to big-endian piece by piece as they go out. A put fails with -8
// when the output cannot grow (what was put before stays).
//
// On a blocking channel, a put after which IPC_CONVERSION_PIECE bytes or a kept
// run wait sends the output as ipc_flush does, and gives that send's status: a
// long message streams out while the rest of it is put. On a non-blocking
// channel a put never sends. Closing the channel drops its output.

enum IpcKeep : std::uint8_t { IPC_COPY, IPC_MAY_KEEP };

IpcStatus ipc_put_values(IpcHandle handle, WireType type, const void* values, std::int32_t n,
                         IpcKeep keep);
IpcStatus ipc_put_bytes(IpcHandle handle, const char* values, std::int32_t n);
IpcStatus ipc_put_int16s(IpcHandle handle, const std::int16_t* values, std::int32_t n);
IpcStatus ipc_put_int32s(IpcHandle handle, const std::int32_t* values, std::int32_t n);
IpcStatus ipc_put_int64s(IpcHandle handle, const std::int64_t* values, std::int32_t n);
IpcStatus ipc_put_floats(IpcHandle handle, const float* values, std::int32_t n);
IpcStatus ipc_put_doubles(IpcHandle handle, const double* values, std::int32_t n);
// A zero-terminated text, its zero included (always copied).
IpcStatus ipc_put_string(IpcHandle handle, const char* text);
// The n texts textAt(list, 0) .. textAt(list, n - 1), each as ipc_put_string puts
// it; -2 for a null textAt or text, or a negative n.
IpcStatus ipc_put_strings(IpcHandle handle, const void* list, std::int32_t n, IpcTextAt textAt,
                          IpcKeep keep);
// n bytes as they are (copied).
IpcStatus ipc_put_raw(IpcHandle handle, const void* bytes, std::int32_t n);

// Sends the whole output, blocking as the typed writes do: 0, or the status of
// the failed send (-4, -10, -15; -8 when a conversion piece cannot be had). The
// output is empty afterwards either way; bytes sent before a failure stay sent.
// -2 for a handle that names no open channel.
IpcStatus ipc_flush(IpcHandle handle);
// Sends as much of the output as a non-blocking channel takes now (at most 512 KiB
// a call): the bytes moved, 0 when it took nothing; -15 when the connection was
// reset or the peer has gone, -4 for another failure, -8 as for ipc_flush (the
// output is then emptied); -2 as above.
IpcStatus ipc_drain(IpcHandle handle);
// Whether the channel has output not yet sent (false for a bad handle).
bool ipc_output_pending(IpcHandle handle);
// How many bytes of the channel's output are not yet sent (0 for a bad handle).
std::int64_t ipc_output_unsent(IpcHandle handle);
// With `only`, the channel's puts never send, as on a non-blocking channel: its
// output goes out by ipc_drain or ipc_flush alone (a client that sends ahead
// while it reads). The setting before (false for a bad handle).
bool ipc_output_drains_only(IpcHandle handle, bool only);
// Forgets the channel's output unsent.
void ipc_output_discard(IpcHandle handle);

// ---- Byte order -------------------------------------------------------------------
// Internal: for the layers above that turn elements themselves.

// n elements of `width` bytes (1, 2, 4 or 8) from host order to big-endian, from
// `in` into `out`; and big-endian to host order in place.
void ipc_to_big_endian(const void* in, void* out, std::int32_t n, std::int32_t width);
void ipc_to_host_order(void* elements, std::int32_t n, std::int32_t width);

// ---- Test hooks ---------------------------------------------------------------
// For the failure paths a healthy machine never takes. Not for production use.

// After the next `after` memory requests of the transport (table growth, host
// text copies, conversion buffer, string rooms) have been met, the `count` requests
// that follow fail as if memory had run out.
void ipc_test_fail_allocations(std::int32_t count, std::int32_t after = 0);

// The next `count` start-ups of the socket library fail.
void ipc_test_fail_startups(std::int32_t count);

// The next `count` requests for a stream buffer (a channel's read-ahead) fail:
// the reads concerned then go unbuffered.
void ipc_test_fail_stream_buffers(std::int32_t count);

// Take the transport back to how the process began, so that a case of a test
// binary finds what it would find alone; only while no other thread uses the
// transport. Every open channel closed and the table emptied (the next channel
// is handle 1); the calling thread's conversion buffer given back; the socket
// library counted as not started.
void ipc_test_reset_channels();
void ipc_test_reset_scratch();
void ipc_test_reset_startup();
