// What the transport's own source files share beyond ipc.h: the one allocation
// seam and the walk over the open channels. Not for callers of the transport.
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

// ---- Open channels, newest first ------------------------------------------------

// The most recently opened channel, or 0 when none is open.
IpcHandle ipc_first_open();
// The channel opened before `handle`, or 0 after the oldest one.
IpcHandle ipc_next_open(IpcHandle handle);
// Whether an open channel is a listening channel or an accepted connection.
bool ipc_is_server_side(IpcHandle handle);
