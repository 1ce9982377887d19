// What the transport's own source files share beyond ipc.h: the allocation seam,
// the walk over the open channels, byte order, and the stream buffers of a
// channel (read-ahead and message batch). Not for callers of the transport.
#pragma once

#include <cstddef>

#include "ipc/ipc.h"

// ---- Memory ---------------------------------------------------------------------
// Every allocation of the transport goes through here, so that the failure paths
// can be exercised (ipc_test_fail_allocations).

// Like realloc for a size > 0: the resized block, or null (the old block is then
// untouched).
void* ipc_memory_resize(void* block, std::size_t size);
void ipc_memory_free(void* block);
// A newly allocated copy of `text`, or null when text is null or no room can be had.
char* ipc_memory_copy_text(const char* text);
// The stream buffers (read-ahead, message batch). Apart from the other requests:
// a buffer that cannot be had only makes transfers unbuffered, never fails one
// (ipc_test_fail_stream_buffers).
void* ipc_memory_stream_buffer(void* block, std::size_t size);

// ---- Open channels, newest first ------------------------------------------------

// The most recently opened channel, or 0 when none is open.
IpcHandle ipc_first_open();
// The channel opened before `handle`, or 0 after the oldest one.
IpcHandle ipc_next_open(IpcHandle handle);
// Whether an open channel is a listening channel or an accepted connection.
bool ipc_is_server_side(IpcHandle handle);
// The open channel whose descriptor is `socket`, or 0.
IpcHandle ipc_channel_of(IpcSocket socket);

// ---- Typed values (wire_values.cpp) ----------------------------------------------

// Bytes of one element of `type` (1 for a String's bytes), 0 for any other code.
std::int32_t ipc_wire_width(WireType type);
// The head of the channel's next value: its type byte and its count, turned to host
// order (statuses of ipc_stream_read).
IpcStatus ipc_read_value_head(IpcHandle handle, unsigned char* type, std::int32_t* count);

// ---- Raw transfers on a socket ------------------------------------------------------

// The loops of ipc_read_raw / ipc_write_raw on the socket itself, bypassing the
// channel's stream buffers (same statuses).
IpcStatus ipc_socket_read_exact(IpcSocket socket, void* buffer, std::int32_t n);
IpcStatus ipc_socket_write_exact(IpcSocket socket, const void* buffer, std::int32_t n);

// ---- Read-ahead (read_ahead.cpp) ----------------------------------------------------
// Each connection may hold bytes it has received but nobody has read yet. They
// are the next bytes of its stream: every read of the channel takes them first,
// and a wait or a connection check counts them as input waiting.

// Exactly n bytes of the channel's stream into `buffer` (statuses of ipc_read_raw).
IpcStatus ipc_stream_read(IpcHandle handle, void* buffer, std::int32_t n);
// Exactly n elements of `width` bytes into `room`, turned from big-endian to host
// order piece by piece as they arrive.
IpcStatus ipc_stream_read_elements(IpcHandle handle, void* room, std::int32_t n,
                                   std::int32_t width);
// Bytes the channel holds unread (0 for a closed channel or a bad handle).
std::int32_t ipc_stream_buffered(IpcHandle handle);
// Blocks until the channel has input and takes what has come into its
// read-ahead: 1 bytes are held, 0 the peer has shut down, -1 the receive failed,
// -2 there is no buffer to take them into.
int ipc_stream_fill(IpcHandle handle);
// Forgets what the channel holds (it is being closed).
void ipc_stream_drop(IpcHandle handle);

// ---- Message batch (message_batch.cpp) ----------------------------------------------

// Whether a batch with a room is open on the channel: its writes are gathered.
bool ipc_batch_is_open(IpcHandle handle);
// Appends n bytes as they are; large runs go out from the caller's memory. The
// status of a send this had to make, else 0.
IpcStatus ipc_batch_put(IpcHandle handle, const void* bytes, std::int32_t n);
// Appends n elements of `width` bytes turned to big-endian, sent in pieces of the
// batch's room when they do not fit.
IpcStatus ipc_batch_put_big_endian(IpcHandle handle, const void* values, std::int32_t n,
                                   std::int32_t width);
// Whether `socket` is the socket of the channel that has an open batch.
bool ipc_batch_owns_socket(IpcSocket socket);
// Drops the channel's batch and what it holds (the channel is being closed).
void ipc_batch_drop(IpcHandle handle);

// ---- Outbox capture (outbox.cpp) ------------------------------------------------------

// Whether a capture is in force for the channel / for the channel of `socket`.
bool ipc_outbox_captures(IpcHandle handle);
bool ipc_outbox_captures_socket(IpcSocket socket);
// Queues n bytes as they are (0, or -8 when the box cannot grow); a long run is
// kept by pointer only when `mayKeepPointer`.
IpcStatus ipc_outbox_put(const void* bytes, std::int32_t n, bool mayKeepPointer);
// Queues n elements of `width` bytes, to go out big-endian.
IpcStatus ipc_outbox_put_elements(const void* values, std::int32_t n, std::int32_t width);
