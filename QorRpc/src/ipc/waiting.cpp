// Waiting for input on one channel or on every server-side channel, and the check
// of a connection that a wait has reported.
#define IPC_SITE_BASE 6000
#include <algorithm>
#include <chrono>

#include "ipc/ipc_internal.h"
#include "ipc/socket.h"

namespace {

// The clock of whole seconds that an interrupted wait measures what remains by.
std::int64_t wholeSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// One poll lasts at most this long (it takes an int of milliseconds); a longer
// limit is waited out in slices.
constexpr std::int64_t kLongestSliceMs = std::int64_t{1} << 30;

struct WatchSet {
  IpcHandle handles[IPC_SOCKET_POLL_MAX];
  IpcOpenChannel channels[IPC_SOCKET_POLL_MAX];
  IpcPollEntry entries[IPC_SOCKET_POLL_MAX];
  bool held[IPC_SOCKET_POLL_MAX];
  int count = 0;

  // Built in open-list order, so the first readable entry is the newest channel.
  void collect(IpcHandle handle) {
    if (handle > 0) {
      channels[0] = ipc_open_channel(handle);
      handles[0] = handle;
      count = channels[0].socket == IPC_NO_DESCRIPTOR ? 0 : 1;
    } else {
      count = ipc_server_side_channels(handles, channels, IPC_SOCKET_POLL_MAX);
    }
    for (int i = 0; i < count; ++i)
      entries[i] = IpcPollEntry{channels[i].socket, false, true, false, false};
  }

  // Whether a channel of the set has been closed (on another thread) since it
  // was collected: a wait on its socket proves nothing then.
  bool stale() const {
    for (int i = 0; i < count; ++i) {
      if (ipc_open_channel(handles[i]).socket != channels[i].socket) return true;
    }
    return false;
  }
};

}  // namespace

IpcStatus ipc_wait(IpcHandle handle, std::int32_t limit, std::int32_t milliseconds) {
  std::int64_t start = wholeSeconds();
  if (ipc_first_open() == 0) return IPC_FAIL(IPC_ERR_UNKNOWN);

  bool limited = limit > 0;
  std::int64_t limitMs = limited ? (milliseconds != 0 ? limit : std::int64_t{limit} * 1000) : -1;

  WatchSet set;
  set.collect(handle);
  // Only client channels are open. Nothing could ever become ready, so the wait
  // fails at once instead of sleeping out its limit (or for good).
  if (set.count == 0) return IPC_FAIL(IPC_ERR_CONNECT);

  // Bytes a read-ahead holds are input waiting as much as those in a socket. The
  // sockets are still looked at (without waiting), so that a newer channel with
  // input keeps its place in front.
  bool held = false;
  for (int i = 0; i < set.count; ++i) {
    set.held[i] = set.channels[i].io->held.load(std::memory_order_relaxed) > 0;
    held = held || set.held[i];
  }
  if (held) {
    IpcPollResult result = ipc_socket_poll(set.entries, set.count, 0);
    for (int i = 0; i < set.count; ++i) {
      if (set.held[i] || (result == IpcPollResult::Ready && set.entries[i].readable)) {
        return set.handles[i];
      }
    }
  }

  std::int64_t remainingMs = limitMs;
  for (;;) {
    std::int64_t sliceMs = limited ? std::min(remainingMs, kLongestSliceMs) : -1;
    IpcPollResult result =
        ipc_socket_poll(set.entries, set.count, static_cast<std::int32_t>(sliceMs));
    if (result == IpcPollResult::Ready) break;
    if (result == IpcPollResult::Failed) {
      // Another thread closed one of the channels watched over all: watch the
      // channels open now instead.
      if (handle > 0 || !set.stale()) return IPC_FAIL(IPC_ERR_CONNECT);
      set.collect(handle);
      if (set.count == 0) return IPC_FAIL(IPC_ERR_CONNECT);
      result = IpcPollResult::Interrupted;
    }
    bool wholeLimitWaited = result == IpcPollResult::TimedOut && sliceMs == remainingMs;
    if (wholeLimitWaited) return IPC_FAIL(IPC_ERR_TIMEOUT);
    if (limited) {
      remainingMs = limitMs - (wholeSeconds() - start) * 1000;
      if (remainingMs <= 0) return IPC_FAIL(IPC_ERR_TIMEOUT);
    }
  }

  for (int i = 0; i < set.count; ++i) {
    if (set.entries[i].readable) return set.handles[i];
  }
  return IPC_FAIL(IPC_ERR_CONNECT);
}

IpcStatus ipc_check_connection(IpcHandle handle) {
  if (!ipc_is_open(handle)) return IPC_FAIL(IPC_ERR_ARGS);
  // Taking what has come into the read-ahead tells the same as a peek and saves
  // the request that follows a receive of its own. The bytes stay the channel's
  // next ones.
  switch (ipc_stream_fill(handle)) {
    case IpcFill::Held:
      return IPC_CHECK_INPUT;
    case IpcFill::ShutDown:
      return IPC_CHECK_SHUT_DOWN;
    case IpcFill::Failed:
      return IPC_CHECK_FAILED;
    case IpcFill::NoRoom:
      break;
  }
  switch (ipc_socket_peek(ipc_descriptor(handle))) {
    case 1:
      return IPC_CHECK_INPUT;
    case 0:
      return IPC_CHECK_SHUT_DOWN;
    default:
      return IPC_CHECK_FAILED;
  }
}
