// The process-wide channel table: handle h is entry h - 1. Every entry is on the
// free list (a stack: the last closed handle is given out first) or on the open
// list (newest first). The table grows by 20 entries and never shrinks.
#define IPC_SITE_BASE 3000
#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

struct IpcChannel {
  IpcSocket descriptor;
  std::int32_t serverSide;
  char* hostName;
  IpcServerState* owner;
};

struct IpcLinks {
  std::int32_t prev;
  std::int32_t next;
};

struct IpcChannelTable {
  IpcChannel* channels = nullptr;
  IpcLinks* links = nullptr;
  std::int32_t capacity = 0;
  std::int32_t freeHead = -1;
  std::int32_t openHead = -1;
};

constexpr std::int32_t kGrowth = 20;

IpcChannelTable table;

bool inRange(IpcHandle handle) {
  return handle >= 1 && handle <= table.capacity;
}

bool isOpen(IpcHandle handle) {
  return inRange(handle) && table.channels[handle - 1].descriptor != IPC_NO_DESCRIPTOR;
}

// Leaves the table as it was when either array cannot grow; an array that did grow
// just has room to spare.
bool grow() {
  std::int32_t capacity = table.capacity + kGrowth;
  auto* channels = static_cast<IpcChannel*>(
      ipc_memory_resize(table.channels, sizeof(IpcChannel) * static_cast<std::size_t>(capacity)));
  if (channels == nullptr) return false;
  table.channels = channels;
  auto* links = static_cast<IpcLinks*>(
      ipc_memory_resize(table.links, sizeof(IpcLinks) * static_cast<std::size_t>(capacity)));
  if (links == nullptr) return false;
  table.links = links;
  for (std::int32_t i = table.capacity; i < capacity; ++i) {
    table.channels[i] = IpcChannel{IPC_NO_DESCRIPTOR, 0, nullptr, nullptr};
    table.links[i] = IpcLinks{i == table.capacity ? -1 : i - 1, i + 1 == capacity ? -1 : i + 1};
  }
  table.freeHead = table.capacity;
  table.capacity = capacity;
  return true;
}

}  // namespace

IpcStatus ipc_register_channel(IpcSocket socket, std::int32_t serverSide, const char* host) {
  if (table.freeHead == -1 && !grow()) return IPC_FAIL(IPC_ERR_MEMORY);

  std::int32_t i = table.freeHead;
  table.freeHead = table.links[i].next;
  if (table.freeHead != -1) table.links[table.freeHead].prev = -1;

  table.links[i].prev = -1;
  table.links[i].next = table.openHead;
  if (table.openHead != -1) table.links[table.openHead].prev = i;
  table.openHead = i;

  // A host text that cannot be copied is no failure: the channel just has none.
  table.channels[i] =
      IpcChannel{socket, serverSide != 0 ? 1 : 0, ipc_memory_copy_text(host), nullptr};
  return i + 1;
}

IpcSocket ipc_descriptor(IpcHandle handle) {
  if (!inRange(handle)) {
    IPC_FAIL(IPC_ERR_ARGS);
    return IPC_NO_DESCRIPTOR;
  }
  return table.channels[handle - 1].descriptor;
}

IpcStatus ipc_host_name(IpcHandle handle, const char** host) {
  if (host == nullptr || !inRange(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  *host = table.channels[handle - 1].hostName;
  if (*host == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  return IPC_OK;
}

IpcStatus ipc_set_owner(IpcHandle handle, IpcServerState* owner) {
  if (!inRange(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  table.channels[handle - 1].owner = owner;
  return IPC_OK;
}

IpcServerState* ipc_owner(IpcHandle handle) {
  return inRange(handle) ? table.channels[handle - 1].owner : nullptr;
}

void ipc_close(IpcHandle handle) {
  if (!isOpen(handle)) return;
  std::int32_t i = handle - 1;
  IpcChannel& channel = table.channels[i];
  ipc_batch_drop(handle);
  ipc_stream_drop(handle);
  ipc_socket_close(channel.descriptor);

  IpcLinks& links = table.links[i];
  if (links.prev != -1) table.links[links.prev].next = links.next;
  if (links.next != -1) table.links[links.next].prev = links.prev;
  if (table.openHead == i) table.openHead = links.next;

  links.prev = -1;
  links.next = table.freeHead;
  if (table.freeHead != -1) table.links[table.freeHead].prev = i;
  table.freeHead = i;

  ipc_memory_free(channel.hostName);
  // The record that owned the connection may be gone by now; a closed entry keeps
  // no pointer to it.
  channel = IpcChannel{IPC_NO_DESCRIPTOR, 0, nullptr, nullptr};
}

std::int32_t ipc_channel_capacity() {
  return table.capacity;
}

bool ipc_is_open(IpcHandle handle) {
  return isOpen(handle);
}

IpcHandle ipc_first_open() {
  return table.openHead + 1;
}

IpcHandle ipc_next_open(IpcHandle handle) {
  return isOpen(handle) ? table.links[handle - 1].next + 1 : 0;
}

bool ipc_is_server_side(IpcHandle handle) {
  return isOpen(handle) && table.channels[handle - 1].serverSide != 0;
}

IpcHandle ipc_channel_of(IpcSocket socket) {
  for (std::int32_t i = table.openHead; i != -1; i = table.links[i].next) {
    if (table.channels[i].descriptor == socket) return i + 1;
  }
  return 0;
}
