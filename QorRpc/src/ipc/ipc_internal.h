// What the transport's own source files share beyond ipc.h: the allocation seam,
// the walk over the open channels, byte order, and the stream buffers of a
// channel (read-ahead and output). Not for callers of the transport.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ipc/ipc.h"

// Thread-local state that every call touches (conversion buffer, last error)
// is reached without the library's general-dynamic look-up where the platform
// allows, which would cost more than the rest of a small call's bookkeeping.
#if defined(__ELF__)
#define IPC_THREAD_STATE thread_local __attribute__((tls_model("initial-exec")))
#else
#define IPC_THREAD_STATE thread_local
#endif

// The slow path of a fast one, kept out of line so that the fast path needs no
// room on the stack for it.
#if defined(__GNUC__)
#define IPC_OUT_OF_LINE __attribute__((noinline))
#else
#define IPC_OUT_OF_LINE
#endif

// ---- Memory ---------------------------------------------------------------------
// Every allocation of the transport goes through here, so that the failure paths
// can be exercised (ipc_test_fail_allocations).

// Like realloc for a size > 0: the resized block, or null (the old block is then
// untouched).
void* ipc_memory_resize(void* block, std::size_t size);
void ipc_memory_free(void* block);
// A newly allocated copy of `text`, or null when text is null or no room can be had.
char* ipc_memory_copy_text(const char* text);
// The stream buffers (a channel's read-ahead). Apart from the other requests:
// a buffer that cannot be had only makes transfers unbuffered, never fails one
// (ipc_test_fail_stream_buffers).
void* ipc_memory_stream_buffer(void* block, std::size_t size);

// ---- Open channels ------------------------------------------------------------------
// The table is shared by every thread: each operation takes its lock to find or
// change an entry and never holds it across a socket call.

// A run of a channel's output kept in the writer's memory; it goes out after
// the copied bytes before `at` in the output's copy. Elements wider than a byte
// are still in host order: they are turned to big-endian piece by piece as they
// go out. Everything else is copied, already in wire order.
struct IpcOutputRun {
  const char* data;
  std::size_t at;      // copied bytes that go out before it
  std::int64_t bytes;  // on the wire
  std::int32_t width;
};

// A channel's output (output_buffer.cpp): the copied bytes, with the kept runs
// placed between them, oldest first.
struct IpcOutput {
  char* copy = nullptr;
  std::size_t copyUsed = 0;
  std::size_t copyRoom = 0;
  std::size_t copySent = 0;
  IpcOutputRun* kept = nullptr;
  std::int32_t keptCount = 0;
  std::int32_t keptRoom = 0;
  std::int32_t current = 0;        // the next kept run to go out
  std::int64_t sentOfCurrent = 0;  // its bytes already sent
  char* piece = nullptr;           // the converted piece of a kept run of wide elements
  std::int32_t pieceFilled = 0;
  std::int32_t pieceSent = 0;
  bool drained = false;  // a non-blocking channel's: only ipc_drain sends it
};

// A channel's own stream state. It lives in the channel's table entry, which
// never moves, and is used by the channel's holder without the table's lock (one
// thread at a time per channel); other threads only read `held`. Reset when the
// channel closes.
struct IpcChannelIo {
  char* readAhead = nullptr;          // the read-ahead's room, had on the channel's first read
  std::int32_t start = 0;             // first byte not yet read
  std::int32_t end = 0;               // one past the last byte held
  std::atomic<std::int32_t> held{0};  // end - start, for waits on any thread
  // ipc_clock_ms() by which transfers must end; 0 when the channel has neither a
  // time limit nor a read limit, IPC_NO_DEADLINE when it has a read limit alone.
  // Transfers of a channel with neither take the plain path.
  std::int64_t deadline = 0;
  std::int64_t readRoom = -1;  // bytes its reads may still receive; -1 no read limit
  IpcOutput output;
};

struct IpcOpenChannel {
  IpcSocket socket = IPC_NO_DESCRIPTOR;  // IPC_NO_DESCRIPTOR: no open channel
  IpcChannelIo* io = nullptr;
};

// What finding an open channel reads of its table entry (channel_table.cpp): the
// descriptor, written under the table's lock and read atomically, and the
// stream state, which never moves while the process lives.
struct IpcChannelPlace {
  std::atomic<IpcSocket> descriptor{IPC_NO_DESCRIPTOR};
  IpcChannelIo io;
};

// Room for 1,310,720 channels, far beyond what a process may have open.
constexpr std::int32_t IPC_MOST_CHANNELS = 20 << 16;
// The table's index: the place of the entry of handle h at h - 1 for every
// handle up to the capacity, stored once the entry is made; null beyond. Its
// untouched pages cost no memory.
extern std::atomic<IpcChannelPlace*> ipc_channel_places[IPC_MOST_CHANNELS];

// The place of the handle's entry; null for a handle outside 1..capacity.
inline IpcChannelPlace* ipc_channel_place(IpcHandle handle) {
  const auto i = static_cast<std::uint32_t>(handle) - 1;
  if (i >= static_cast<std::uint32_t>(IPC_MOST_CHANNELS)) return nullptr;
  return ipc_channel_places[i].load(std::memory_order_acquire);
}

// The open channel's socket and stream state; none (without an error text) for a
// handle that names no open channel. Inline and without a lock: every transfer
// and every put begins here.
inline IpcOpenChannel ipc_open_channel(IpcHandle handle) {
  IpcChannelPlace* place = ipc_channel_place(handle);
  if (place == nullptr) return IpcOpenChannel{};
  const IpcSocket socket = place->descriptor.load(std::memory_order_acquire);
  if (socket == IPC_NO_DESCRIPTOR) return IpcOpenChannel{};
  return IpcOpenChannel{socket, &place->io};
}
// The most recently opened channel, or 0 when none is open.
IpcHandle ipc_first_open();
// Up to `most` open server-side channels, newest first, in one look at the table:
// their handles and channels. The number found.
int ipc_server_side_channels(IpcHandle* handles, IpcOpenChannel* channels, int most);
// The open channel whose descriptor is `socket`, or 0.
IpcHandle ipc_channel_of(IpcSocket socket);

// The channel's host text stays as it is (the peer's dotted address) until
// ipc_host_name is first asked for it, which then looks the peer's name up and
// keeps it where there is one. Accepting never waits on the name service.
void ipc_defer_peer_name(IpcHandle handle, std::uint32_t peerAddress);

// ---- Time and read limits (time_limits.cpp) ------------------------------------------

constexpr std::int64_t IPC_NO_DEADLINE = INT64_MAX;

// A steady clock in milliseconds.
std::int64_t ipc_clock_ms();

// One send or receive that must end by `deadline` (ipc_clock_ms(); 0 or
// IPC_NO_DEADLINE: no limit, a plain blocking transfer). A limit that has passed
// gives TimedOut without a transfer, also when the socket has bytes to give.
struct IpcTransferResult;
IpcTransferResult ipc_receive_by(IpcSocket socket, void* buffer, std::int32_t n,
                                 std::int64_t deadline);
IpcTransferResult ipc_send_by(IpcSocket socket, const void* buffer, std::int32_t n,
                              std::int64_t deadline);
// Takes n bytes off what the channel's read limit leaves: false, with nothing
// taken, when fewer are left. Always true without a read limit.
bool ipc_take_read_room(IpcChannelIo* io, std::int64_t n);

// ---- Conversion buffer (conversion_buffer.cpp) -------------------------------------

// The calling thread's conversion buffer, holding at least `bytes` bytes; null
// when it cannot grow (it is then dropped: ipc_scratch_size gives 0).
char* ipc_conversion_buffer(std::size_t bytes);

// ---- Exact transfers on a socket (raw_transfers.cpp) --------------------------------

// One loop that moves exactly n bytes, judged transfer by transfer: judge() gives
// 0 to go on (bytes moved; nothing moved, fewer than IPC_STALL_TRANSFERS times in
// a row; a signal), or else reports and gives the loop's failure: -15 when the
// connection was closed or the IPC_STALL_TRANSFERS-th transfer in a row moved
// nothing, -10 for a time-out, `otherFailure` (-3 reading, -4 writing) otherwise.
enum class IpcTransfer;
struct IpcExactLoop {
  int emptyInARow = 0;
  IpcStatus judge(IpcTransfer kind, IpcStatus otherFailure);
};

// The loops of ipc_read_raw / ipc_write_raw on the socket itself, bypassing the
// channel's stream buffers (same statuses), each transfer ending by `deadline`
// (see ipc_receive_by).
IpcStatus ipc_socket_read_exact(IpcSocket socket, void* buffer, std::int32_t n,
                                std::int64_t deadline);
IpcStatus ipc_socket_write_exact(IpcSocket socket, const void* buffer, std::int32_t n,
                                 std::int64_t deadline);

// ---- Read-ahead (read_ahead.cpp) ----------------------------------------------------
// Each connection may hold bytes it has received but nobody has read yet. They
// are the next bytes of its stream: every read of the channel takes them first,
// and a wait or a connection check counts them as input waiting.

// A channel's reads take the channel found once by their caller (-2 for none).
// Exactly n bytes of the channel's stream into `buffer` (statuses of ipc_read_raw).
IpcStatus ipc_stream_read(const IpcOpenChannel& channel, void* buffer, std::int32_t n);
// Feeds the decoder the channel's stream until it gives more than
// IPC_DECODE_MORE (what it gives), filling the read-ahead as it needs bytes and
// receiving long runs straight into its lent room; a failed receive gives its
// status (-3, -10, -15) with IPC_DECODE_DONE. Takes nothing past the value.
IpcDecoded ipc_stream_decode(const IpcOpenChannel& channel, IpcValueDecoder* decoder);
// One numeric value of one element (`type` 1..6) into `room`, in host order:
// what ipc_stream_decode gives for it, taken where it lies when the read-ahead
// holds it whole (as an answer's status, count and codes mostly lie).
IpcStatus ipc_stream_read_single(const IpcOpenChannel& channel, void* room, WireType type);
// Blocks until the channel has input and takes what has come into its
// read-ahead: Held bytes are held, ShutDown the peer has shut down, Failed the
// receive failed (or the channel is closed), NoRoom there is no buffer to take
// them into.
enum class IpcFill { Held, ShutDown, Failed, NoRoom };
IpcFill ipc_stream_fill(IpcHandle handle);

// ---- Non-blocking transfers (nonblocking.cpp) ---------------------------------------

// What one non-blocking transfer came to as a status: the bytes moved, 0 for
// nothing now, -18 for the peer's shutdown, -15 for a reset, `otherFailure`
// for any other failure (each reported at its own site).
struct IpcNowResult;
IpcStatus ipc_now_status(const IpcNowResult& result, IpcStatus otherFailure);

// ---- Stream state (channel_io.cpp) ---------------------------------------------------

// Forgets what the channel holds, what it has still to send and its time limit
// (it is being closed); memory only, no socket call.
void ipc_stream_drop(IpcChannelIo* io);
