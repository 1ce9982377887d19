// Outboxes: answers queued for a non-blocking channel and sent as its peer
// reads. Large runs stay in the writer's memory; wide elements are turned to
// big-endian one piece at a time, just before the piece goes out.
#define IPC_SITE_BASE 10000
#include <algorithm>
#include <cstring>

#include "ipc/ipc_internal.h"

namespace {

constexpr std::int32_t kKeepByPointer = 4 * 1024;
constexpr std::int64_t kMostPerSend = std::int64_t{512} << 10;
// Copy room beyond this is given back once the box is empty.
constexpr std::size_t kKeptCopyRoom = 256 * 1024;

struct Run {
  const char* data;    // the writer's memory; null for bytes of the box's own copy
  std::size_t offset;  // where in the copy, when data is null
  std::int64_t bytes;  // on the wire
  std::int32_t width;  // above 1: elements still in host order
};

struct Capture {
  IpcOutbox* box = nullptr;
  IpcHandle handle = 0;
  bool copyAll = false;
};
// Each thread answers its own server's requests: the capture is the thread's own.
IPC_THREAD_STATE Capture capture;

}  // namespace

struct IpcOutbox {
  char* copy;
  std::size_t copyUsed;
  std::size_t copyRoom;
  Run* runs;
  std::int32_t runCount;
  std::int32_t runRoom;
  std::int32_t current;        // the run going out
  std::int64_t sentOfCurrent;  // its bytes already sent
  char* piece;                 // the converted piece of a run of wide elements
  std::int32_t pieceFilled;
  std::int32_t pieceSent;
  std::int64_t queuedEver;  // bytes queued since the box was made
};

namespace {

bool addRun(IpcOutbox* box, const Run& run) {
  if (box->runCount == box->runRoom) {
    const std::int32_t room = std::max(8, box->runRoom * 2);
    auto* grown = static_cast<Run*>(
        ipc_memory_resize(box->runs, sizeof(Run) * static_cast<std::size_t>(room)));
    if (grown == nullptr) return false;
    box->runs = grown;
    box->runRoom = room;
  }
  box->runs[box->runCount++] = run;
  return true;
}

// Room for n more bytes at the end of the copy: where they go, or null.
char* copyRoomFor(IpcOutbox* box, std::size_t n) {
  if (box->copyRoom - box->copyUsed < n) {
    const std::size_t room = std::max({std::size_t{1024}, box->copyRoom * 2, box->copyUsed + n});
    auto* grown = static_cast<char*>(ipc_memory_resize(box->copy, room));
    if (grown == nullptr) return nullptr;
    box->copy = grown;
    box->copyRoom = room;
  }
  return box->copy + box->copyUsed;
}

// The n bytes just written at the end of the copy join its last run, or start one.
bool commitCopied(IpcOutbox* box, std::size_t n) {
  const std::size_t offset = box->copyUsed;
  box->copyUsed += n;
  if (box->runCount > 0) {
    Run& last = box->runs[box->runCount - 1];
    if (last.data == nullptr && last.offset + static_cast<std::size_t>(last.bytes) == offset) {
      last.bytes += static_cast<std::int64_t>(n);
      return true;
    }
  }
  return addRun(box, Run{nullptr, offset, static_cast<std::int64_t>(n), 1});
}

IpcStatus queue(const void* values, std::int32_t n, std::int32_t width, bool mayKeepPointer) {
  IpcOutbox* box = capture.box;
  if (box == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  const std::int32_t bytes = n * width;
  if (bytes == 0) return IPC_OK;
  box->queuedEver += bytes;
  if (mayKeepPointer && !capture.copyAll && bytes >= kKeepByPointer) {
    if (!addRun(box, Run{static_cast<const char*>(values), 0, bytes, width})) {
      return IPC_FAIL(IPC_ERR_MEMORY);
    }
    return IPC_OK;
  }
  char* at = copyRoomFor(box, static_cast<std::size_t>(bytes));
  if (at == nullptr) return IPC_FAIL(IPC_ERR_MEMORY);
  if (width == 1) {
    std::memcpy(at, values, static_cast<std::size_t>(bytes));
  } else {
    ipc_to_big_endian(values, at, n, width);
  }
  if (!commitCopied(box, static_cast<std::size_t>(bytes))) return IPC_FAIL(IPC_ERR_MEMORY);
  return IPC_OK;
}

void empty(IpcOutbox* box) {
  box->runCount = 0;
  box->current = 0;
  box->sentOfCurrent = 0;
  box->copyUsed = 0;
  box->pieceFilled = box->pieceSent = 0;
  ipc_memory_free(box->piece);
  box->piece = nullptr;
  if (box->copyRoom > kKeptCopyRoom) {
    ipc_memory_free(box->copy);
    box->copy = nullptr;
    box->copyRoom = 0;
  }
}

// The next bytes of the current run ready to go out, converted where needed.
// False when the conversion piece cannot be had.
bool nextBytes(IpcOutbox* box, const char** from, std::int32_t* length) {
  const Run& run = box->runs[box->current];
  const std::int64_t left = run.bytes - box->sentOfCurrent;
  if (run.width == 1) {
    const char* base = run.data != nullptr ? run.data : box->copy + run.offset;
    *from = base + box->sentOfCurrent;
    *length = static_cast<std::int32_t>(std::min<std::int64_t>(left, kMostPerSend));
    return true;
  }
  if (box->pieceSent == box->pieceFilled) {
    if (box->piece == nullptr) {
      box->piece = static_cast<char*>(ipc_memory_resize(nullptr, IPC_CONVERSION_PIECE));
      if (box->piece == nullptr) return false;
    }
    const auto elements =
        static_cast<std::int32_t>(std::min<std::int64_t>(left, IPC_CONVERSION_PIECE) / run.width);
    ipc_to_big_endian(run.data + box->sentOfCurrent, box->piece, elements, run.width);
    box->pieceFilled = elements * run.width;
    box->pieceSent = 0;
  }
  *from = box->piece + box->pieceSent;
  *length = box->pieceFilled - box->pieceSent;
  return true;
}

}  // namespace

IpcOutbox* ipc_outbox_create() {
  auto* box = static_cast<IpcOutbox*>(ipc_memory_resize(nullptr, sizeof(IpcOutbox)));
  if (box != nullptr) *box = IpcOutbox{nullptr, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0};
  return box;
}

void ipc_outbox_destroy(IpcOutbox* box) {
  if (box == nullptr) return;
  if (capture.box == box) capture = Capture{};
  ipc_memory_free(box->copy);
  ipc_memory_free(box->runs);
  ipc_memory_free(box->piece);
  ipc_memory_free(box);
}

IpcStatus ipc_outbox_capture(IpcOutbox* box, IpcHandle handle, bool copyAll) {
  if (box == nullptr || !ipc_is_open(handle) || capture.box != nullptr) {
    return IPC_FAIL(IPC_ERR_ARGS);
  }
  capture = Capture{box, handle, copyAll};
  return IPC_OK;
}

void ipc_outbox_end_capture() {
  capture = Capture{};
}

bool ipc_outbox_captures(IpcHandle handle) {
  return capture.box != nullptr && capture.handle == handle;
}

bool ipc_outbox_captures_socket(IpcSocket socket) {
  return capture.box != nullptr && ipc_descriptor(capture.handle) == socket;
}

IpcStatus ipc_outbox_put(const void* bytes, std::int32_t n, bool mayKeepPointer) {
  return queue(bytes, n, 1, mayKeepPointer);
}

IpcStatus ipc_outbox_put_elements(const void* values, std::int32_t n, std::int32_t width) {
  return queue(values, n, width, true);
}

IpcStatus ipc_outbox_send(IpcOutbox* box, IpcHandle handle) {
  if (box == nullptr) return IPC_FAIL(IPC_ERR_ARGS);
  std::int64_t moved = 0;
  while (box->current < box->runCount && moved < kMostPerSend) {
    const char* from = nullptr;
    std::int32_t length = 0;
    if (!nextBytes(box, &from, &length)) {
      empty(box);
      return IPC_FAIL(IPC_ERR_MEMORY);
    }
    const IpcStatus sent = ipc_send_some(handle, from, length);
    if (sent < 0) {
      empty(box);
      return sent;
    }
    if (sent == 0) break;
    moved += sent;
    box->sentOfCurrent += sent;
    if (box->runs[box->current].width != 1) box->pieceSent += sent;
    if (box->sentOfCurrent == box->runs[box->current].bytes) {
      ++box->current;
      box->sentOfCurrent = 0;
      box->pieceFilled = box->pieceSent = 0;
    }
  }
  if (box->current == box->runCount) empty(box);
  return static_cast<IpcStatus>(std::min<std::int64_t>(moved, INT32_MAX));
}

std::int64_t ipc_outbox_queued_ever(const IpcOutbox* box) {
  return box == nullptr ? 0 : box->queuedEver;
}

bool ipc_outbox_empty(const IpcOutbox* box) {
  return box == nullptr || box->runCount == 0;
}
