// The transport: status codes, the process-wide channel table, typed values on
// the wire and waiting for input.
//
// Every operation reports its outcome as an IpcStatus: 0 on success, a negative
// code of the status table on failure, or a positive IpcHandle for operations that
// open or find a channel. Nothing here throws. Each failure also leaves the
// process-wide last-error text "<status text> at line <n> in file QorRpc\src\ipc".
//
// All state (channel table, conversion buffer, last error, start flag) is
// process-wide and unlocked: call the transport from one thread at a time.
#pragma once

#include <cstdint>

using IpcStatus = std::int32_t;
using IpcHandle = std::int32_t;
using IpcSocket = std::uint64_t;

struct IpcServerState;

// ---- Status codes and last error ------------------------------------------

enum : IpcStatus {
  IPC_OK = 0,
  IPC_ERR_INIT = -1,
  IPC_ERR_ARGS = -2,
  IPC_ERR_READ = -3,
  IPC_ERR_WRITE = -4,
  IPC_ERR_HOST_NAME = -5,
  IPC_ERR_SOCKET = -6,
  IPC_ERR_CONNECT = -7,
  IPC_ERR_MEMORY = -8,
  IPC_ERR_UNKNOWN = -9,
  IPC_ERR_TIMEOUT = -10,
  IPC_ERR_DATA_TYPE = -11,
  IPC_ERR_DATA_LENGTH = -12,
  IPC_ERR_CORRUPTED = -13,
  IPC_ERR_SIZE_MISMATCH = -14,
  IPC_ERR_CLOSED = -15,
  IPC_ERR_STATUS_UPDATE = -16,
  IPC_ERR_CLIENT_PORT = -17,
  IPC_ERR_PEER_CLOSED = -18,
  IPC_ERR_DIRTY = -19,
  IPC_ERR_SERVER_MODE = -20,
  IPC_ERR_RECORDING_READ = -21,
  IPC_ERR_RECORDING_DATA = -22,
  IPC_ERR_RECORDING = -23,
};

// The table's text for codes -23 to 0, "UNKNOWN" for any other value. Constant,
// owned by the table.
const char* ipc_status_text(IpcStatus code);

// Replaces the last-error text with "<statusText> at line <line> in file
// QorRpc\src\ipc". Internal to the transport; use IPC_FAIL at a reporting site.
void ipc_set_error(const char* statusText, int line);

// The last-error text: empty until the first failure, then the most recent one.
const char* ipc_last_error();

// Reports `code` at the calling line and yields it: `return IPC_FAIL(IPC_ERR_ARGS);`
#define IPC_FAIL(code) (ipc_set_error(ipc_status_text(code), __LINE__), (code))

// Starts the socket library once per process: 0, or -1 (tried again next call).
IpcStatus ipc_startup();

// ---- Channel table and connections ------------------------------------------

// The descriptor of a closed entry, and what ipc_descriptor gives for a bad handle.
constexpr IpcSocket IPC_NO_DESCRIPTOR = static_cast<IpcSocket>(-2);

// Takes the socket into the table: the new handle, or -8 with the table unchanged.
// `host` is copied (none when null or when the copy cannot be had).
IpcStatus ipc_register_channel(IpcSocket socket, std::int32_t serverSide, const char* host);

// The channel's socket; IPC_NO_DESCRIPTOR (with the -2 text) for a handle outside
// 1..capacity, IPC_NO_DESCRIPTOR for a closed entry.
IpcSocket ipc_descriptor(IpcHandle handle);

// 0 and the channel's own host text (not a copy) in *host; -2 when host is null,
// the handle is outside 1..capacity or the channel has no host text.
IpcStatus ipc_host_name(IpcHandle handle, const char** host);

IpcStatus ipc_set_owner(IpcHandle handle, IpcServerState* owner);
IpcServerState* ipc_owner(IpcHandle handle);  // none for a bad handle, no error text

// Connects over IPv4 with at least one attempt, one second apart: a client handle.
IpcStatus ipc_connect(const char* host, std::int32_t port, std::int32_t attempts);

// Listens on the wildcard address (anyAddress != 0) or on 127.0.0.1; a port of 0
// lets the system choose and the chosen port is written back.
IpcStatus ipc_listen(std::int32_t anyAddress, std::int32_t* port);

// Accepts one connection on a listening channel: its handle, or negative.
IpcStatus ipc_accept(IpcHandle listenHandle);

// Shuts down and closes an open channel; does nothing for any other handle.
void ipc_close(IpcHandle handle);

// Keep-alive, linger 10 s, no send/receive time-out, no delay. Results ignored.
void ipc_set_socket_options(IpcSocket socket);

// Number of allocated table entries (grows by 20, never shrinks).
std::int32_t ipc_channel_capacity();

// Whether the handle names an open channel.
bool ipc_is_open(IpcHandle handle);

// ---- Wire values ----------------------------------------------------------------

enum WireType : std::uint8_t {
  WIRE_STRING = 0,
  WIRE_BYTE = 1,
  WIRE_INT16 = 2,
  WIRE_INT32 = 3,
  WIRE_INT64 = 4,
  WIRE_FLOAT = 5,
  WIRE_DOUBLE = 6,
};

// Move exactly n bytes. 0, or -2, -3/-4, -10, -15.
IpcStatus ipc_read_raw(IpcSocket socket, void* buffer, std::int32_t n);
IpcStatus ipc_write_raw(IpcSocket socket, const void* buffer, std::int32_t n);

// One typed value of n elements: type byte, big-endian count, big-endian elements.
IpcStatus ipc_write_bytes(IpcHandle handle, const char* values, std::int32_t n);
IpcStatus ipc_write_int16s(IpcHandle handle, const std::int16_t* values, std::int32_t n);
IpcStatus ipc_write_int32s(IpcHandle handle, const std::int32_t* values, std::int32_t n);
IpcStatus ipc_write_int64s(IpcHandle handle, const std::int64_t* values, std::int32_t n);
IpcStatus ipc_write_floats(IpcHandle handle, const float* values, std::int32_t n);
IpcStatus ipc_write_doubles(IpcHandle handle, const double* values, std::int32_t n);
// A zero-terminated text, its zero included.
IpcStatus ipc_write_string(IpcHandle handle, const char* text);

// Reads one typed value that must carry `expected` and exactly n elements
// (-11 / -12 otherwise, with the elements left unread).
IpcStatus ipc_read_values(IpcHandle handle, void* room, std::int32_t n, WireType expected);
IpcStatus ipc_read_bytes(IpcHandle handle, char* room, std::int32_t n);
IpcStatus ipc_read_int16s(IpcHandle handle, std::int16_t* room, std::int32_t n);
IpcStatus ipc_read_int32s(IpcHandle handle, std::int32_t* room, std::int32_t n);
IpcStatus ipc_read_int64s(IpcHandle handle, std::int64_t* room, std::int32_t n);
IpcStatus ipc_read_floats(IpcHandle handle, float* room, std::int32_t n);
IpcStatus ipc_read_doubles(IpcHandle handle, double* room, std::int32_t n);

// A string value into `room` bytes (-12 when its count exceeds the room).
IpcStatus ipc_read_string(IpcHandle handle, char* buffer, std::int32_t room);

// A string value into newly allocated room (free with std::free); the caller owns
// it. On failure *text is null. Memory grows with the bytes that arrive, not with
// the count the peer announces.
IpcStatus ipc_read_string_alloc(IpcHandle handle, char** text);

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

// Waits until a channel has input: `handle` > 0 watches that channel alone,
// otherwise every open server-side channel (newest first, at most 64). A limit of
// 0 or less waits forever; `milliseconds` != 0 counts the limit in milliseconds.
// The handle of the newest ready channel, or -7, -9 (nothing open), -10.
IpcStatus ipc_wait(IpcHandle handle, std::int32_t limit, std::int32_t milliseconds);

// Peeks one byte: 0 data waiting, 1 peer shut down, 2 check failed, -2 bad handle.
// Blocks until one of those holds, so call it only after a wait reported input.
IpcStatus ipc_check_connection(IpcHandle handle);
