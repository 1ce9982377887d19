// Reporting sites of this file are numbered from 31000 (see IPC_FAIL).
#define IPC_SITE_BASE 31000
#include "served_connections.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "core/rpc.h"
#include "ipc/ipc.h"
#include "large_storage.h"
#include "qor/rpc/RpcException.h"
#include "request_reader.h"

namespace Qor::Rpc {

static_assert(ServedConnections::kMostWatched == 1 + RPC_MAX_CONNECTIONS);

namespace {

// Runs of array elements at least this long are received straight into the
// array; shorter ones come through the channel's input with what follows them.
constexpr std::size_t kDirectFrom = 16 * 1024;
// What one connection may take of a poll's turn, so that a fast sender cannot
// keep the others waiting for its bytes to be read.
constexpr std::int64_t kMostBytesPerTurn = std::int64_t{512} << 10;
// Every connection the listen queue holds is taken on each turn of the
// listener (those beyond the slots closed at once), so that a burst does not
// overflow the queue while it waits for later turns. The bound only keeps a
// flood that never lets the queue empty from holding the turn.
constexpr int kMostAdmitsPerTurn = 256;
constexpr std::int32_t kLongestPollMs = 1 << 30;
// While accepting fails (no descriptor left, most often), the listening channel
// is not watched, since it would be ready at once again and again; it is tried
// again after this long, and as soon as a connection of this server closes.
constexpr std::chrono::milliseconds kAcceptRetry{500};
// Requests read ahead that may be taken between two polls, each as soon as the
// answer before it is out: a pipelining peer costs no poll per request, and a
// peer whose request came meanwhile waits at most this many steps longer for
// the poll that sees it than if every step polled.
constexpr std::uint32_t kMostTakenWithoutPoll = 4;

// Over the memory limit, a connection holding at most this share of it is read
// on: all slots together then hold at most half of the limit.
constexpr std::size_t kReadOnShare = 2 * RPC_MAX_CONNECTIONS;
// Input taken at once from which what a request holds is counted.
constexpr std::int32_t kCountedFrom = 4096;
// Frees at least this large are given back to the system at once; so is what a
// request let go of when that is as much (storage not kept for reuse).
constexpr std::size_t kGiveBackFrom = std::size_t{1} << 20;

std::exception_ptr communicationFailure(IpcStatus code, IpcHandle handle) {
  return std::make_exception_ptr(CommunicationException(code, handle));
}

}  // namespace

// The serving machinery's part of a connection; the core's record (phase, slot,
// key) is `core`, which is kept with the channel and leads back here.
struct ServedConnections::Connection {
  explicit Connection(RpcConnection* core) : core(core) { core->served = this; }
  RpcPhase& phase() const { return core->phase; }
  IpcHandle handle() const { return core->handle; }

  RpcConnection* core;
  std::uint64_t turn = 0;  // order among ready connections: who has waited longest
  Clock::time_point acceptedAt;
  Clock::time_point requestStartedAt;
  Clock::time_point lastProgressAt;
  RequestReader reader;
  std::unique_ptr<Response> answerKept;
  // Whether the channel's input held bytes when this connection last stopped
  // taking them: it alone takes from that input, so a look at it can wait.
  bool inputLeft = false;
  bool unanswered = false;  // its request was handed out and has not been answered
  std::size_t kept = 0;     // the reader's keptBytes() since its last request was dealt with
  std::size_t held = 0;     // what its request holds, from its first byte until it is dealt with
  std::optional<Clock::time_point> seenThereAt;  // the turn in which its peer was last seen there
};

ServedConnections::ServedConnections(IpcServerState* record) : record(record) {}
ServedConnections::~ServedConnections() {
  for (const auto& connection : connections) {
    rpc_server_close_connection(record, connection->handle());
  }
}

void ServedConnections::setIdleLimit(std::optional<std::chrono::seconds> limit) {
  idleLimit = limit;
}

void ServedConnections::startListening() {
  const IpcStatus status = rpc_server_listen_without_waiting(record);
  if (status < 0) throw CommunicationException(status, -1);
}

std::optional<ServedConnections::Outcome> ServedConnections::takeEvent() {
  if (events.empty()) return std::nullopt;
  Event event = std::move(events.front());
  events.pop_front();
  // A connection stays in the list until the event that reports its failure has
  // been handed out, so every event's connection is found.
  Connection* connection = event.handle != 0 ? find(event.handle) : nullptr;
  switch (event.kind) {
    case Outcome::Accepted:
      return Outcome{Outcome::Accepted, nullptr, nullptr};
    case Outcome::RequestReady:
      // A connection that gave way to a newcomer left its request behind.
      if (connection == nullptr || connection->phase() != RpcPhase::Waiting) {
        return takeEvent();
      }
      connection->unanswered = true;
      // What was kept is the request's now, or goes as it is taken.
      setKept(*connection, 0);
      return Outcome{Outcome::RequestReady, connection->reader.takeRequest(event.handle), nullptr};
    case Outcome::Failed:
      if (connection != nullptr) {
        close(*connection);
        sweepClosed();
      }
      break;
  }
  return Outcome{Outcome::Failed, nullptr, event.failure};
}

ServedConnections::Outcome ServedConnections::next(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (!events.empty()) {
      if (std::optional<Outcome> outcome = takeEvent()) return std::move(*outcome);
    }
    const Clock::time_point now = Clock::now();
    const Due due = expire(now);
    sweepClosed();
    if (!events.empty()) continue;
    if (deadline && now >= *deadline) throw CommunicationException(IPC_FAIL(IPC_ERR_TIMEOUT), -1);
    pollOnce(deadline, now, due);
    sweepClosed();
  }
}

std::optional<ServedConnections::Outcome> ServedConnections::nextReady() {
  if (std::optional<Outcome> outcome = takeEvent()) return outcome;
  const Clock::time_point now = Clock::now();
  const Due due = expire(now);
  sweepClosed();
  if (events.empty()) {
    // A deadline of now: the poll only asks what is ready.
    pollOnce(now, now, due);
    sweepClosed();
  }
  return takeEvent();
}

std::int32_t ServedConnections::watchSet(IpcReadiness* set, Connection** watched) const {
  std::int32_t count = 0;
  const bool accepting = !acceptRetryAt.has_value();
  set[count++] = IpcReadiness{rpc_server_listen_handle(record), accepting, false, false, false};
  const MemoryTurn memory = atMemoryLimit() ? memoryTurn() : MemoryTurn{};
  for (const auto& connection : connections) {
    const RpcPhase phase = connection->phase();
    const bool reading = (phase == RpcPhase::AwaitingKey || phase == RpcPhase::Reading) &&
                         !memory.holdsBack(*connection);
    const bool answering = phase == RpcPhase::Answering;
    if (!reading && !answering) continue;
    watched[count] = connection.get();
    set[count++] = IpcReadiness{connection->handle(), reading, answering, false, false};
  }
  return count;
}

std::int32_t ServedConnections::watchList(IpcReadiness* set) const {
  Connection* watched[kMostWatched] = {};
  return watchSet(set, watched);
}

std::optional<ServedConnections::Clock::time_point> ServedConnections::nextLimit(
    Clock::time_point now) const {
  if (!events.empty()) return now;
  Due due;
  const MemoryTurn memory = atMemoryLimit() ? memoryTurn() : MemoryTurn{};
  for (const auto& connection : connections) {
    if (memory.holdsBack(*connection)) continue;
    due.note(limitOf(*connection), hasLeftover(*connection));
  }
  due.noteLimit(acceptRetryAt);
  return due.wakeAt(now);
}

void ServedConnections::Due::note(std::optional<Clock::time_point> limit, bool leftover) {
  noteLimit(limit);
  leftovers = leftovers || leftover;
}

void ServedConnections::Due::noteLimit(std::optional<Clock::time_point> limit) {
  if (limit && (!soonest || *limit < *soonest)) soonest = limit;
}

void ServedConnections::pollOnce(std::optional<Clock::time_point> deadline, Clock::time_point now,
                                 const Due& waiting) {
  if (atMemoryLimit()) keepWithinBudget();
  IpcReadiness set[kMostWatched];
  // Filled by watchSet for every watched connection, the only entries read.
  Connection* watched[kMostWatched];
  const std::int32_t count = watchSet(set, watched);
  const bool leftovers = waiting.leftovers;
  std::optional<Clock::time_point> wakeAt = waiting.wakeAt(now);
  if (acceptRetryAt && (!wakeAt || *acceptRetryAt < *wakeAt)) wakeAt = acceptRetryAt;
  if (deadline && (!wakeAt || *deadline < *wakeAt)) wakeAt = deadline;

  std::int32_t waitMs = -1;
  if (wakeAt) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
    waitMs = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, kLongestPollMs));
  }
  const IpcStatus ready = ipc_poll_channels(set, count, waitMs);
  if (ready < 0) throw CommunicationException(ready, -1);
  takenWithoutPoll = 0;
  const bool retryAccept = acceptRetryAt && Clock::now() >= *acceptRetryAt;
  if (ready == 0 && !leftovers && !retryAccept) return;

  // Those that have waited longest take their turn first; a waiting accept after them.
  std::int32_t order[RPC_MAX_CONNECTIONS];
  std::int32_t due = 0;
  for (std::int32_t i = 1; i < count; ++i) {
    if (set[i].readable || set[i].writable || (set[i].watchRead && hasLeftover(*watched[i]))) {
      order[due++] = i;
    }
  }
  if (due > 1)
    std::sort(order, order + due,
              [&](std::int32_t a, std::int32_t b) { return watched[a]->turn < watched[b]->turn; });
  const Clock::time_point turnTime = Clock::now();
  for (const std::int32_t i : std::span(order, static_cast<std::size_t>(due))) {
    Connection& connection = *watched[i];
    if (set[i].writable && connection.phase() == RpcPhase::Answering) {
      send(connection, turnTime);
      continue;
    }
    // Who may read is judged afresh for each: those before may have reached the limit.
    if (heldBack(connection)) continue;
    try {
      if (hasLeftover(connection)) consume(connection, turnTime);
      if (set[i].readable) receive(connection, turnTime);
    } catch (const std::bad_alloc&) {
      outOfMemory(connection);
    }
  }
  if (set[0].readable || retryAccept) admitWaiting(turnTime);
}

void ServedConnections::admitWaiting(Clock::time_point now) {
  // Connections that went without a word in this turn leave their slots first.
  sweepClosed();
  acceptRetryAt.reset();
  for (int i = 0; i < kMostAdmitsPerTurn; ++i) {
    const RpcAdmission admission = rpc_server_admit(record);
    if (admission.kind == RpcAdmission::Failed) {
      acceptFailed(admission.handle, now);
      return;
    }
    if (admission.kind == RpcAdmission::NoneWaiting) {
      acceptFailure.clear();
      return;
    }
    if (admission.kind == RpcAdmission::Refused) continue;
    if (admission.kind == RpcAdmission::Full && !makeRoomFor(admission.connection, now)) {
      rpc_server_close_connection(record, admission.handle);
      continue;
    }
    std::unique_ptr<Connection> connection;
    try {
      connection = std::make_unique<Connection>(admission.connection);
    } catch (...) {
      // No room for its serving part: the connection goes as a refused one does.
      rpc_server_close_connection(record, admission.handle);
      throw;
    }
    connection->turn = nextTurn++;
    connection->acceptedAt = connection->lastProgressAt = now;
    connection->reader.setMemoryLimit(memoryLimit);
    connections.push_back(std::move(connection));
    // The key usually comes with the connection: no need to wait for a poll to say so.
    try {
      receive(*connections.back(), now);
    } catch (const std::bad_alloc&) {
      outOfMemory(*connections.back());
    }
    // One gone at once gives its descriptor back before the next is accepted.
    if (connections.back()->phase() == RpcPhase::Closed) sweepClosed();
  }
}

// Reported once, by the step that meets it first; until the listen queue has
// been emptied again, the accepts that fail say nothing more, also when some
// succeed between them (a descriptor freed now and then).
void ServedConnections::acceptFailed(IpcStatus status, Clock::time_point now) {
  acceptRetryAt = now + kAcceptRetry;
  if (!acceptFailure.empty()) return;
  const CommunicationException failure(status, -1, ipc_last_reason());
  acceptFailure = failure.what();
  if (!failure.getReason().empty()) acceptFailure += " (" + failure.getReason() + ")";
  events.push_back({Outcome::Failed, 0, std::make_exception_ptr(failure)});
}

const std::string& ServedConnections::acceptFailureText() const {
  return acceptFailure;
}

// All slots are held. A connection whose peer has gone gives way first, the
// longest-held first: what it left queued could only be answered into the void
// (or, after a half-close, to a peer that is answered while there is room). Then
// one that has truly not completed its key: what has come on each is taken
// first, the longest-waiting first, so that a key already in its socket makes
// it keyed; the first that is still without its key is closed without a word,
// as if its time for the key had run out. Only keyed connections whose peer is
// there keep their slots, and a newcomer whose own peer has gone takes none. A
// peer seen there is not looked at again in the same turn, so that a flood of
// newcomers costs one look per connection and turn.
bool ServedConnections::makeRoomFor(RpcConnection* newcomer, Clock::time_point now) {
  if (ipc_peer_gone(newcomer->handle) != 0) return false;
  Connection* gone = nullptr;
  IpcStatus goneSeen = 0;
  Connection* keyless[RPC_MAX_CONNECTIONS];
  std::size_t keylessCount = 0;
  for (const auto& connection : connections) {
    const RpcPhase phase = connection->phase();
    if (phase == RpcPhase::Failed || phase == RpcPhase::Closed) continue;
    if (connection->seenThereAt != now) {
      const IpcStatus seen = ipc_peer_gone(connection->handle());
      if (seen == 0) {
        connection->seenThereAt = now;
      } else if (gone == nullptr || connection->acceptedAt < gone->acceptedAt) {
        gone = connection.get();
        goneSeen = seen;
      }
    }
    if (phase == RpcPhase::AwaitingKey && keylessCount < RPC_MAX_CONNECTIONS) {
      keyless[keylessCount++] = connection.get();
    }
  }
  if (gone != nullptr) {
    giveWay(*gone, goneSeen);
  } else {
    // In the order they were accepted, as the list holds them.
    for (Connection* waiting : std::span(keyless, keylessCount)) {
      receive(*waiting, now);
      if (waiting->phase() == RpcPhase::AwaitingKey) close(*waiting);
      // Evicted, or gone or failed as its input was taken: its slot is free.
      if (waiting->core->slot < 0) break;
    }
  }
  sweepClosed();
  return rpc_server_take_slot(newcomer);
}

// Reported as if its end had been read: a request it had completed is dropped
// with the rest of its input.
void ServedConnections::giveWay(Connection& connection, IpcStatus seen) {
  const RpcPhase phase = connection.phase();
  if (phase != RpcPhase::Waiting && phase != RpcPhase::Answering) {
    lost(connection, seen);
    return;
  }
  const IpcStatus code = seen == IPC_ERR_PEER_CLOSED ? IPC_ERR_PEER_CLOSED : IPC_ERR_DIRTY;
  failed(connection, communicationFailure(code, connection.handle()));
}

void ServedConnections::receive(Connection& connection, Clock::time_point now) {
  std::int64_t taken = 0;
  while (taken < kMostBytesPerTurn &&
         (connection.phase() == RpcPhase::AwaitingKey || connection.phase() == RpcPhase::Reading)) {
    if (taken > 0 && heldBack(connection)) return;
    const std::span<char> direct =
        connection.inputLeft ? std::span<char>() : connection.reader.directRoom();
    IpcStatus got = 0;
    IpcInput input;
    if (direct.size() >= kDirectFrom) {
      const auto room = static_cast<std::int32_t>(
          std::min<std::size_t>(direct.size(), std::numeric_limits<std::int32_t>::max()));
      got = ipc_receive_some(connection.handle(), direct.data(), room);
      if (got > 0) connection.reader.tookDirect(static_cast<std::size_t>(got));
    } else {
      got = ipc_input_fill(connection.handle(), &input);
    }
    if (got <= 0) {
      if (got < 0) lost(connection, got);
      return;
    }
    connection.lastProgressAt = now;
    taken += got;
    if (direct.size() >= kDirectFrom) {
      afterReading(connection);
      noteHeld(connection);
    } else {
      consume(connection, input, now);
    }
  }
}

void ServedConnections::consume(Connection& connection, Clock::time_point now) {
  consume(connection, ipc_input_held(connection.handle()), now);
}

// Throws std::bad_alloc when the request's storage cannot be had; the caller
// gives the connection up (outOfMemory).
void ServedConnections::consume(Connection& connection, IpcInput input, Clock::time_point now) {
  const auto used = static_cast<std::int32_t>(takeFrom(connection, input, now));
  connection.inputLeft = ipc_input_consume(input, used) > 0;
  // A request of a few KiB holds at most a first room or two besides: only
  // larger ones are counted.
  if (used >= kCountedFrom || connection.held != 0) noteHeld(connection);
}

// Storage for the request could not be had: the connection is given up at once,
// what it holds given back first, so that the failure can be reported. Its
// input is never looked at again.
void ServedConnections::outOfMemory(Connection& connection) {
  connection.reader.abandon();
  setHeld(connection, 0);
  setKept(connection, 0);
  connection.inputLeft = false;
  giveBackFreedMemory();
  std::exception_ptr failure;
  try {
    failure = std::make_exception_ptr(
        RpcException("Out of memory reading a request: its connection is closed"));
  } catch (...) {
    failure = std::current_exception();
  }
  failed(connection, std::move(failure));
}

void ServedConnections::setMemoryLimit(std::size_t bytes) {
  memoryLimit = bytes;
  judgeMemory();
  for (const auto& connection : connections) connection->reader.setMemoryLimit(bytes);
}

inline void ServedConnections::setHeld(Connection& connection, std::size_t bytes) {
  heldTotal = heldTotal - connection.held + bytes;
  connection.held = bytes;
  judgeMemory();
}

inline void ServedConnections::noteHeld(Connection& connection) {
  setHeld(connection, connection.reader.heldBytes());
}

ServedConnections::MemoryTurn ServedConnections::memoryTurn() const {
  MemoryTurn turn;
  if (!atMemoryLimit()) return turn;
  turn.over = true;
  turn.share = memoryLimit / kReadOnShare;
  for (const auto& connection : connections) {
    if (connection->phase() != RpcPhase::Reading || connection->held <= turn.share) continue;
    if (turn.through == nullptr || connection->requestStartedAt < turn.through->requestStartedAt) {
      turn.through = connection.get();
    }
  }
  return turn;
}

bool ServedConnections::MemoryTurn::holdsBack(const Connection& connection) const {
  return over && connection.held > share && &connection != through;
}

// What the connection deals with of the input it holds: the bytes used.
std::size_t ServedConnections::takeFrom(Connection& connection, IpcInput input,
                                        Clock::time_point now) {
  const auto available = static_cast<std::size_t>(input.size);
  std::size_t used = 0;
  while (used < available) {
    const char* at = input.at + used;
    if (connection.phase() == RpcPhase::AwaitingKey) {
      std::size_t keyBytes = 0;
      const RpcKeyCheck check =
          rpc_connection_take_key(connection.core, at, available - used, &keyBytes);
      used += keyBytes;
      if (check == RpcKeyCheck::Refused) {
        close(connection);
        return used;
      }
      if (check == RpcKeyCheck::Matches) {
        events.push_back({Outcome::Accepted, connection.handle(), nullptr});
      }
      continue;
    }
    if (connection.phase() != RpcPhase::Reading) return used;
    const bool wasStarted = connection.reader.started();
    used += connection.reader.take(at, available - used);
    if (!wasStarted) connection.requestStartedAt = now;
    afterReading(connection);
  }
  return used;
}

void ServedConnections::afterReading(Connection& connection) {
  switch (connection.reader.state()) {
    case RequestReader::State::Reading:
      break;
    case RequestReader::State::Complete:
      connection.phase() = RpcPhase::Waiting;
      events.push_back({Outcome::RequestReady, connection.handle(), nullptr});
      break;
    case RequestReader::State::Failed:
      try {
        connection.reader.throwFailure();
      } catch (...) {
        failed(connection, std::current_exception());
      }
      connection.reader.abandon();
      break;
  }
}

// A connection lost between requests is reported with its handle, one lost in
// the middle of a request as the failed read it interrupts.
void ServedConnections::lost(Connection& connection, IpcStatus status) {
  if (connection.phase() == RpcPhase::AwaitingKey) {
    close(connection);
    return;
  }
  if (!connection.reader.started()) {
    const IpcStatus code = status == IPC_ERR_PEER_CLOSED ? IPC_ERR_PEER_CLOSED : IPC_ERR_DIRTY;
    failed(connection, communicationFailure(code, connection.handle()));
  } else {
    const IpcStatus code = status == IPC_ERR_PEER_CLOSED ? IPC_ERR_CLOSED : status;
    failed(connection, communicationFailure(code, -1));
  }
}

// The slot is free at once: a newcomer in this same turn (a client reconnecting
// the moment it closed) must not be refused for a connection that is gone. The
// channel stays open until the step that reports it, so its handle is not given
// to anyone else before then.
void ServedConnections::failed(Connection& connection, std::exception_ptr failure) {
  rpc_server_release_slot(connection.core);
  connection.phase() = RpcPhase::Failed;
  connection.answerKept.reset();
  events.push_back({Outcome::Failed, connection.handle(), std::move(failure)});
}

void ServedConnections::send(Connection& connection, Clock::time_point now) {
  const IpcStatus sent = ipc_drain(connection.handle());
  if (sent < 0) {
    failed(connection, communicationFailure(sent, -1));
    return;
  }
  if (sent > 0) connection.lastProgressAt = now;
  if (ipc_output_pending(connection.handle())) return;
  connection.answerKept.reset();
  connection.phase() = RpcPhase::Reading;
  // What came behind the request is the next one's start; it is read in the
  // next poll's turn, behind those that have waited longer.
  connection.turn = nextTurn++;
}

bool ServedConnections::hasLeftover(const Connection& connection) const {
  return connection.phase() == RpcPhase::Reading && connection.inputLeft;
}

std::optional<ServedConnections::Clock::time_point> ServedConnections::limitOf(
    const Connection& connection) const {
  switch (connection.phase()) {
    case RpcPhase::AwaitingKey:
      return connection.acceptedAt + std::chrono::seconds(RPC_HANDSHAKE_WAIT_SECONDS);
    case RpcPhase::Reading:
      if (!connection.reader.started()) {
        if (!idleLimit) return std::nullopt;
        return connection.lastProgressAt + *idleLimit;
      }
      if (!connection.reader.headComplete()) {
        return std::min(connection.requestStartedAt + kHeadSeconds,
                        connection.lastProgressAt + kStallSeconds);
      }
      return connection.lastProgressAt + kStallSeconds;
    case RpcPhase::Answering:
      return connection.lastProgressAt + kStallSeconds;
    case RpcPhase::Waiting:
    case RpcPhase::Failed:
    case RpcPhase::Closed:
      break;
  }
  return std::nullopt;
}

ServedConnections::Due ServedConnections::expire(Clock::time_point now) {
  Due due;
  const MemoryTurn memory = atMemoryLimit() ? memoryTurn() : MemoryTurn{};
  for (const auto& connection : connections) {
    // Not read on: its peer waits for us, not we for it.
    if (memory.holdsBack(*connection)) {
      connection->lastProgressAt = now;
      continue;
    }
    const auto limit = limitOf(*connection);
    if (!limit || now < *limit) {
      due.note(limit, hasLeftover(*connection));
      continue;
    }
    overLimit(*connection);
  }
  return due;
}

void ServedConnections::overLimit(Connection& connection) {
  const bool idle = connection.phase() == RpcPhase::Reading && !connection.reader.started();
  if (connection.phase() == RpcPhase::AwaitingKey || idle) {
    close(connection);
  } else {
    failed(connection, communicationFailure(IPC_ERR_CLOSED, -1));
  }
}

// The channel leads to its record, and the record to its serving part.
ServedConnections::Connection* ServedConnections::find(IpcHandle handle) const {
  const RpcConnection* core = rpc_connection_of(handle);
  if (core == nullptr || core->server != record) return nullptr;
  return static_cast<Connection*>(core->served);
}

void ServedConnections::endAnswer(IpcHandle handle, std::unique_ptr<Response> keep) {
  Connection* connection = find(handle);
  if (connection == nullptr) return;
  connection->unanswered = false;
  connection->answerKept = std::move(keep);
  connection->phase() = RpcPhase::Answering;
  connection->lastProgressAt = Clock::now();
  send(*connection, connection->lastProgressAt);
}

void ServedConnections::dropAnswer(IpcHandle handle) {
  ipc_output_discard(handle);
  Connection* connection = find(handle);
  if (connection == nullptr) return;
  close(*connection);
  sweepClosed();
}

void ServedConnections::setKeptBudget(std::size_t bytes) {
  keptBudget = bytes;
  keepWithinBudget();
}

std::size_t ServedConnections::keptBytes() const {
  return keptTotal;
}

void ServedConnections::setKept(Connection& connection, std::size_t bytes) {
  if (bytes == connection.kept) return;
  keptTotal = keptTotal - connection.kept + bytes;
  connection.kept = bytes;
  judgeMemory();
}

// Reuse makes calls of like shape fast, but what idle peers leave behind must
// not add up beyond the budget: the largest holders give theirs back first. At
// the memory limit nothing is kept.
void ServedConnections::keepWithinBudget() {
  const std::size_t budget =
      heldTotal < memoryLimit ? std::min(keptBudget, memoryLimit - heldTotal) : 0;
  std::size_t given = 0;
  while (keptTotal > budget) {
    const auto largest =
        std::max_element(connections.begin(), connections.end(),
                         [](const auto& a, const auto& b) { return a->kept < b->kept; });
    if (largest == connections.end() || (*largest)->kept == 0) break;
    Connection& holder = **largest;
    given += holder.kept;
    holder.reader.dropKept();
    setKept(holder, 0);
  }
  if (given >= kGiveBackFrom) giveBackFreedMemory();
}

void ServedConnections::finishRequest(IpcHandle handle, std::unique_ptr<Request> done) {
  Connection* connection = find(handle);
  if (connection == nullptr) return;
  connection->reader.recycle(std::move(done));
  const std::size_t held = connection->held;
  if (held != 0) setHeld(*connection, 0);
  setKept(*connection, connection->reader.keptBytes());
  if (keptTotal > keptBudget || atMemoryLimit()) keepWithinBudget();
  // Storage kept for the next request is not given back: calls of like shape
  // reuse it without touching fresh pages.
  if (held >= kGiveBackFrom && connection->kept + kGiveBackFrom <= held) giveBackFreedMemory();
  bool takeNow = false;
  if (connection->unanswered) {
    connection->unanswered = false;
    connection->phase() = RpcPhase::Reading;
    connection->turn = nextTurn++;
    takeNow = true;
  } else if (hasLeftover(*connection) && takenWithoutPoll < kMostTakenWithoutPoll) {
    // Its answer is out and its next request came with this one: taken now, behind
    // whoever the last poll found ready, rather than after another poll.
    ++takenWithoutPoll;
    takeNow = true;
  }
  if (!takeNow) return;
  try {
    consume(*connection, Clock::now());
  } catch (const std::bad_alloc&) {
    outOfMemory(*connection);
  }
}

// The slot is free at once, for a newcomer of this same turn; the channel
// closes at the next sweep.
void ServedConnections::close(Connection& connection) {
  rpc_server_release_slot(connection.core);
  connection.phase() = RpcPhase::Closed;
}

void ServedConnections::sweepClosed() {
  // Most steps close nothing: one look at each phase is all they cost.
  for (const auto& connection : connections) {
    if (connection->phase() == RpcPhase::Closed) return removeClosed();
  }
}

void ServedConnections::removeClosed() {
  std::size_t given = 0;
  const auto gone = std::remove_if(connections.begin(), connections.end(), [&](const auto& c) {
    if (c->phase() != RpcPhase::Closed) return false;
    given += c->kept + c->held;
    keptTotal -= c->kept;
    heldTotal -= c->held;
    judgeMemory();
    rpc_server_close_connection(record, c->handle());
    return true;
  });
  // A descriptor is free now: an accept that found none may find one.
  if (gone != connections.end()) acceptRetryAt.reset();
  connections.erase(gone, connections.end());
  if (given >= kGiveBackFrom) giveBackFreedMemory();
}

}  // namespace Qor::Rpc
