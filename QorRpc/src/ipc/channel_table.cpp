// The process-wide channel table: handle h is entry h - 1. Every entry is on the
// free list (a stack: the last closed handle is given out first) or on the open
// list (newest first). The table grows by 20 entries and never shrinks.
//
// Entries live in chunks of 20 that never move once made, so that a channel's
// stream state can be used by its holder while other threads open and close
// channels. A fixed index holds every entry's place, so finding an open channel
// (what every transfer does first) takes no lock and no division: it reads the
// entry's place and its descriptor, each written under the lock and read
// atomically. The lock guards the lists and every other field of an entry.
#define IPC_SITE_BASE 3000
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

// The place a lookup reads comes first; the rest is the lock's.
struct IpcChannel : IpcChannelPlace {
  std::int32_t serverSide = 0;
  char* hostName = nullptr;
  // An accepted connection's host text is its dotted address until someone asks
  // for it; then the peer's name is looked up once (see ipc_defer_peer_name).
  bool nameLookupDue = false;
  std::uint32_t peerAddress = 0;
  // The layer above's record, opaque here; read without the lock, as the
  // descriptor is, since the server finds a connection's record on every call.
  std::atomic<void*> owner{nullptr};
  std::int32_t prev = -1;  // place in the free list or the open list, -1 for none
  std::int32_t next = -1;
};

constexpr std::int32_t kGrowth = 20;
static_assert(IPC_MOST_CHANNELS % kGrowth == 0);

struct IpcChannelTable {
  std::atomic<std::int32_t> capacity{0};
  std::int32_t freeHead = -1;
  std::int32_t openHead = -1;
};

std::mutex tableLock;
IpcChannelTable table;

using Guard = std::lock_guard<std::mutex>;

// Entry kGrowth * c begins chunk c.
IpcChannel& entryAt(std::int32_t i) {
  return *static_cast<IpcChannel*>(ipc_channel_places[i].load(std::memory_order_relaxed));
}

// The capacity is stored after its entries' places, so a handle in range has its entry.
bool inRange(IpcHandle handle) {
  return handle >= 1 && handle <= table.capacity.load(std::memory_order_acquire);
}

IpcSocket descriptorOf(IpcHandle handle) {
  return entryAt(handle - 1).descriptor.load(std::memory_order_acquire);
}

bool isOpen(IpcHandle handle) {
  return inRange(handle) && descriptorOf(handle) != IPC_NO_DESCRIPTOR;
}

// Leaves the table as it was when the chunk cannot be had or the index is full.
bool grow() {
  const std::int32_t first = table.capacity.load(std::memory_order_relaxed);
  if (first >= IPC_MOST_CHANNELS) return false;
  auto* chunk = static_cast<IpcChannel*>(ipc_memory_resize(nullptr, sizeof(IpcChannel) * kGrowth));
  if (chunk == nullptr) return false;
  const std::int32_t capacity = first + kGrowth;
  for (std::int32_t k = 0; k < kGrowth; ++k) {
    IpcChannel* entry = new (&chunk[k]) IpcChannel();
    entry->prev = k == 0 ? -1 : first + k - 1;
    entry->next = first + k + 1 == capacity ? -1 : first + k + 1;
    ipc_channel_places[first + k].store(entry, std::memory_order_release);
  }
  table.freeHead = first;
  table.capacity.store(capacity, std::memory_order_release);
  return true;
}

// The handle's entry, or null for a handle outside 1..capacity.
IpcChannel* placeOf(IpcHandle handle) {
  return static_cast<IpcChannel*>(ipc_channel_place(handle));
}

}  // namespace

std::atomic<IpcChannelPlace*> ipc_channel_places[IPC_MOST_CHANNELS] = {};

IpcStatus ipc_register_channel(IpcSocket socket, std::int32_t serverSide, const char* host) {
  Guard guard(tableLock);
  if (table.freeHead == -1 && !grow()) return IPC_FAIL(IPC_ERR_MEMORY);

  const std::int32_t i = table.freeHead;
  IpcChannel& channel = entryAt(i);
  table.freeHead = channel.next;
  if (table.freeHead != -1) entryAt(table.freeHead).prev = -1;

  channel.prev = -1;
  channel.next = table.openHead;
  if (table.openHead != -1) entryAt(table.openHead).prev = i;
  table.openHead = i;

  channel.descriptor.store(socket, std::memory_order_release);
  channel.serverSide = serverSide != 0 ? 1 : 0;
  // A host text that cannot be copied is no failure: the channel just has none.
  channel.hostName = ipc_memory_copy_text(host);
  channel.nameLookupDue = false;
  channel.owner.store(nullptr, std::memory_order_release);
  return i + 1;
}

IpcSocket ipc_descriptor(IpcHandle handle) {
  if (inRange(handle)) return descriptorOf(handle);
  IPC_FAIL(IPC_ERR_ARGS);
  return IPC_NO_DESCRIPTOR;
}

void ipc_defer_peer_name(IpcHandle handle, std::uint32_t peerAddress) {
  Guard guard(tableLock);
  if (!isOpen(handle)) return;
  IpcChannel& channel = entryAt(handle - 1);
  channel.nameLookupDue = true;
  channel.peerAddress = peerAddress;
}

namespace {

// The lookup runs without the lock, since the name service may take seconds;
// its name is kept only if the entry is still the channel it was asked for.
void lookUpDueName(IpcHandle handle) {
  std::uint32_t address = 0;
  IpcSocket socket = IPC_NO_DESCRIPTOR;
  {
    Guard guard(tableLock);
    if (!isOpen(handle)) return;
    IpcChannel& channel = entryAt(handle - 1);
    if (!channel.nameLookupDue) return;
    channel.nameLookupDue = false;
    address = channel.peerAddress;
    socket = channel.descriptor;
  }
  char name[200] = "";
  if (!ipc_socket_reverse_lookup(address, name, sizeof name)) return;
  char* copy = ipc_memory_copy_text(name);
  if (copy == nullptr) return;
  {
    Guard guard(tableLock);
    if (isOpen(handle) && entryAt(handle - 1).descriptor == socket) {
      std::swap(entryAt(handle - 1).hostName, copy);
    }
  }
  ipc_memory_free(copy);
}

}  // namespace

IpcStatus ipc_host_name(IpcHandle handle, const char** host) {
  if (host != nullptr) {
    lookUpDueName(handle);
    Guard guard(tableLock);
    if (inRange(handle)) {
      *host = entryAt(handle - 1).hostName;
      if (*host != nullptr) return IPC_OK;
    }
  }
  return IPC_FAIL(IPC_ERR_ARGS);
}

IpcStatus ipc_set_owner(IpcHandle handle, void* owner) {
  {
    Guard guard(tableLock);
    if (inRange(handle)) {
      entryAt(handle - 1).owner.store(owner, std::memory_order_release);
      return IPC_OK;
    }
  }
  return IPC_FAIL(IPC_ERR_ARGS);
}

void* ipc_owner(IpcHandle handle) {
  const IpcChannel* channel = placeOf(handle);
  return channel != nullptr ? channel->owner.load(std::memory_order_acquire) : nullptr;
}

void ipc_close(IpcHandle handle) {
  const IpcOpenChannel open = ipc_open_channel(handle);
  if (open.socket == IPC_NO_DESCRIPTOR) return;
  // The stream state is the holder's, so it is let go before the entry can be
  // handed to another channel.
  ipc_stream_drop(open.io);

  char* hostName = nullptr;
  {
    Guard guard(tableLock);
    if (!isOpen(handle)) return;
    const std::int32_t i = handle - 1;
    IpcChannel& channel = entryAt(i);
    if (channel.prev != -1) entryAt(channel.prev).next = channel.next;
    if (channel.next != -1) entryAt(channel.next).prev = channel.prev;
    if (table.openHead == i) table.openHead = channel.next;

    channel.prev = -1;
    channel.next = table.freeHead;
    if (table.freeHead != -1) entryAt(table.freeHead).prev = i;
    table.freeHead = i;

    hostName = channel.hostName;
    // The record that owned the connection may be gone by now; a closed entry
    // keeps no pointer to it.
    channel.descriptor.store(IPC_NO_DESCRIPTOR, std::memory_order_release);
    channel.serverSide = 0;
    channel.hostName = nullptr;
    channel.nameLookupDue = false;
    channel.owner.store(nullptr, std::memory_order_release);
  }
  // The socket stays open until here, so no new channel can be given its number
  // while the entry still names it.
  ipc_socket_close(open.socket);
  ipc_memory_free(hostName);
}

void ipc_close_at_once(IpcHandle handle) {
  const IpcOpenChannel open = ipc_open_channel(handle);
  if (open.socket != IPC_NO_DESCRIPTOR) ipc_socket_linger_off(open.socket);
  ipc_close(handle);
}

void ipc_test_reset_channels() {
  for (IpcHandle open = ipc_first_open(); open > 0; open = ipc_first_open()) {
    ipc_close_at_once(open);
  }
  Guard guard(tableLock);
  const std::int32_t capacity = table.capacity.load(std::memory_order_relaxed);
  table.capacity.store(0, std::memory_order_release);
  for (std::int32_t first = 0; first < capacity; first += kGrowth) {
    IpcChannel* chunk = &entryAt(first);
    for (std::int32_t k = 0; k < kGrowth; ++k) {
      ipc_channel_places[first + k].store(nullptr, std::memory_order_relaxed);
      chunk[k].~IpcChannel();
    }
    ipc_memory_free(chunk);
  }
  table.freeHead = table.openHead = -1;
}

std::int32_t ipc_channel_capacity() {
  return table.capacity.load(std::memory_order_acquire);
}

bool ipc_is_open(IpcHandle handle) {
  return isOpen(handle);
}

IpcHandle ipc_first_open() {
  Guard guard(tableLock);
  return table.openHead + 1;
}

int ipc_server_side_channels(IpcHandle* handles, IpcOpenChannel* channels, int most) {
  Guard guard(tableLock);
  int found = 0;
  for (std::int32_t i = table.openHead; i != -1 && found < most; i = entryAt(i).next) {
    IpcChannel& channel = entryAt(i);
    if (channel.serverSide == 0) continue;
    handles[found] = i + 1;
    channels[found] =
        IpcOpenChannel{channel.descriptor.load(std::memory_order_relaxed), &channel.io};
    ++found;
  }
  return found;
}

IpcHandle ipc_channel_of(IpcSocket socket) {
  Guard guard(tableLock);
  for (std::int32_t i = table.openHead; i != -1; i = entryAt(i).next) {
    if (entryAt(i).descriptor.load(std::memory_order_relaxed) == socket) return i + 1;
  }
  return 0;
}
