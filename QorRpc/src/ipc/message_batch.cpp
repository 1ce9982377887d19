// The message batch: the typed writes of one message gathered in one room and
// sent together, since each send on a connection costs about as much as a small
// message takes to cross it.
#define IPC_SITE_BASE 8000
#include <algorithm>
#include <climits>
#include <cstring>

#include "ipc/ipc_internal.h"

namespace {

// Big enough for any request or response of small values in one send, and for
// pieces of a large array that the conversion finds still in the cache.
constexpr std::int32_t kRoom = IPC_CONVERSION_PIECE;

// One per thread: a thread writes one message at a time.
struct Batch {
  IpcHandle handle;  // 0 while no batch is open
  std::int32_t depth;
  char* bytes;  // kRoom bytes once had, kept for the thread's next batch
  std::int32_t used;
  IpcOpenChannel channel;  // of `handle`, found when the batch opened
};
IPC_THREAD_STATE Batch batch{0, 0, nullptr, 0, IpcOpenChannel{}};

struct RoomRelease {
  ~RoomRelease() {
    ipc_memory_free(batch.bytes);
    batch.bytes = nullptr;
  }
};

IpcStatus sendOut(const void* bytes, std::int32_t n) {
  return ipc_socket_write_exact(batch.channel.socket, bytes, n, batch.channel.io->deadline);
}

IpcStatus sendGathered() {
  const std::int32_t used = batch.used;
  batch.used = 0;
  if (used == 0) return IPC_OK;
  return sendOut(batch.bytes, used);
}

}  // namespace

IpcStatus ipc_batch_begin(IpcHandle handle) {
  const IpcOpenChannel channel = ipc_open_channel(handle);
  if (channel.socket == IPC_NO_DESCRIPTOR) return IPC_FAIL(IPC_ERR_ARGS);
  if (batch.depth > 0) {
    if (batch.handle != handle) return IPC_FAIL(IPC_ERR_ARGS);
    ++batch.depth;
    return IPC_OK;
  }
  // Without a room the batch is open all the same and its writes go out one by
  // one, as outside a batch.
  if (batch.bytes == nullptr) {
    batch.bytes = static_cast<char*>(ipc_memory_stream_buffer(nullptr, kRoom));
    thread_local RoomRelease release;
    (void)release;
  }
  batch.handle = handle;
  batch.channel = channel;
  batch.depth = 1;
  batch.used = 0;
  return IPC_OK;
}

IpcStatus ipc_batch_end(IpcHandle handle) {
  if (batch.depth == 0 || batch.handle != handle) return IPC_FAIL(IPC_ERR_ARGS);
  if (--batch.depth > 0) return IPC_OK;
  const IpcStatus status = sendGathered();
  batch.handle = 0;
  return status;
}

bool ipc_batch_is_open(IpcHandle handle) {
  return batch.depth > 0 && batch.handle == handle && batch.bytes != nullptr;
}

bool ipc_batch_owns_socket(IpcSocket socket) {
  return batch.depth > 0 && batch.bytes != nullptr && batch.channel.socket == socket;
}

IpcStatus ipc_batch_put(IpcHandle handle, const void* bytes, std::int32_t n) {
  if (!ipc_batch_is_open(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  if (n > kRoom - batch.used) {
    const IpcStatus status = sendGathered();
    if (status != IPC_OK) return status;
    if (n > kRoom) return sendOut(bytes, n);
  }
  std::memcpy(batch.bytes + batch.used, bytes, static_cast<std::size_t>(n));
  batch.used += n;
  return IPC_OK;
}

// Written straight into the room: most texts are a few bytes, where the calls
// of two puts per text would cost more than the copying.
IpcStatus ipc_batch_put_texts(IpcHandle handle, const void* list, std::int32_t n,
                              IpcTextAt textAt) {
  if (!ipc_batch_is_open(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  constexpr std::int32_t kHead = 5;
  for (std::int32_t i = 0; i < n; ++i) {
    const char* text = textAt(list, i);
    if (text == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
    const std::size_t length = std::strlen(text);
    if (length >= static_cast<std::size_t>(INT32_MAX)) return IPC_FAIL(IPC_ERR_ARGS);
    const auto count = static_cast<std::int32_t>(length + 1);
    unsigned char head[kHead] = {WIRE_STRING, static_cast<unsigned char>(count >> 24),
                                 static_cast<unsigned char>(count >> 16),
                                 static_cast<unsigned char>(count >> 8),
                                 static_cast<unsigned char>(count)};
    if (count > kRoom - kHead - batch.used) {
      IpcStatus status = ipc_batch_put(handle, head, kHead);
      if (status == IPC_OK) status = ipc_batch_put(handle, text, count);
      if (status != IPC_OK) return status;
      continue;
    }
    char* out = batch.bytes + batch.used;
    std::memcpy(out, head, kHead);
    std::memcpy(out + kHead, text, static_cast<std::size_t>(count));
    batch.used += kHead + count;
  }
  return IPC_OK;
}

IpcStatus ipc_batch_put_big_endian(IpcHandle handle, const void* values, std::int32_t n,
                                   std::int32_t width) {
  if (!ipc_batch_is_open(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  const auto* in = static_cast<const char*>(values);
  while (n > 0) {
    std::int32_t fit = std::min(n, (kRoom - batch.used) / width);
    if (fit == 0) {
      const IpcStatus status = sendGathered();
      if (status != IPC_OK) return status;
      fit = std::min(n, kRoom / width);
    }
    ipc_to_big_endian(in, batch.bytes + batch.used, fit, width);
    batch.used += fit * width;
    in += static_cast<std::size_t>(fit) * width;
    n -= fit;
  }
  return IPC_OK;
}

void ipc_batch_drop(IpcHandle handle) {
  if (batch.depth == 0 || batch.handle != handle) return;
  batch.handle = 0;
  batch.depth = 0;
  batch.used = 0;
}
