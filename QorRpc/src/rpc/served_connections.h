// The connections of one server, served without ever waiting on any one of
// them: a connection takes its slot at accept, its key and its requests are read
// as their bytes come, and its answers go out as its peer reads them.
//
// Everything that happens is queued as an event, oldest first, and handed out
// one per call of next(), which polls only when none is queued: a key accepted,
// a request complete, a connection lost or out of step. While a request waits
// for its answer, or an answer for its peer, the connection's further input
// waits (one exchange at a time, as the protocol has it).
//
// Slots: a connection takes its slot at accept and gives it up the moment it is
// closed or lost; when all are held, a newcomer takes the slot of a connection
// whose peer has gone (its end of stream or a reset seen; requests it left
// queued are dropped, and it is reported as closed by its peer), else of the
// longest-waiting connection that has not completed its key once what has come
// on it is taken (closed without a word). It is itself closed at once when its
// own peer has gone, or when every slot is held by a keyed connection whose peer
// is still there.
//
// Progress limits: a key must come within 30 s of the accept (else the
// connection is closed without a word); a request's head (both names and the
// argument count) within kHeadSeconds of its first byte; and while a request is
// incomplete or an answer unsent, no more than kStallSeconds may pass without a
// byte moving. A connection over a limit is reported as a transfer that failed
// with -15 and closed. A connection between requests has no limit unless an idle
// limit is set (setIdleLimit).
//
// Memory: what the requests being read hold together, with what is kept for
// reuse, is held to the memory limit (setMemoryLimit). Once it is reached, what
// is kept is given back, and connections holding more than a small share of the
// limit are not read on (nor watched for input, and no progress limit runs for
// them: TCP holds their senders back) until memory is freed, but one: the one
// whose request started first, so that requests keep being completed. Smaller
// requests are read on as ever. A request that could never be held within the
// limit fails on the count that says so, and one whose storage cannot be had
// fails at once; both are reported as an RpcException and closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/rpc/Message.h"

struct IpcServerState;
struct RpcConnection;
struct IpcReadiness;
struct IpcInput;

namespace Qor::Rpc {

class ServedConnections {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHeadSeconds{11};
  static constexpr std::chrono::seconds kStallSeconds{11};

  struct Outcome {
    enum Kind { Accepted, RequestReady, Failed } kind;
    std::unique_ptr<Request> request;  // RequestReady: the request, read whole
    std::exception_ptr failure;        // Failed: what the step throws
  };

  explicit ServedConnections(IpcServerState* record);
  ~ServedConnections();
  ServedConnections(const ServedConnections&) = delete;
  ServedConnections& operator=(const ServedConnections&) = delete;

  // The listening channel no longer waits in accepts.
  void startListening();
  // Keyed connections that have sent nothing for `limit` since their last
  // exchange are closed without a word; none: they may idle for ever (the default).
  void setIdleLimit(std::optional<std::chrono::seconds> limit);
  // What all connections together may keep between requests for reuse (the last
  // request's arrays and texts); beyond it, storage is given back as soon as a
  // request has been answered, the largest first.
  static constexpr std::size_t kDefaultKeptBudget = std::size_t{64} << 20;
  void setKeptBudget(std::size_t bytes);
  std::size_t keptBytes() const;
  static constexpr std::size_t kDefaultMemoryLimit = std::size_t{1} << 30;
  void setMemoryLimit(std::size_t bytes);
  // What the requests being read, or not yet dealt with, hold now.
  std::size_t heldBytes() const { return heldTotal; }

  // The oldest event, serving the connections until there is one. Throws
  // CommunicationException -10 (handle -1) once `deadline` has passed with none,
  // and the status of a failed wait (handle -1). A failed connection is closed
  // by the call that reports it.
  Outcome next(std::optional<Clock::time_point> deadline);
  // The oldest event after one look at what is ready now, or none; never waits.
  // Throws as next() does, but never for a time limit.
  std::optional<Outcome> nextReady();

  // The text of the failure that keeps connections from being accepted (no
  // descriptor left, say), from the first failed accept until the listen queue
  // has been emptied again; empty while accepting works. The first failed
  // accept of such a spell is handed out as a failed event (handle -1); the
  // listening channel is then not watched, but tried again every 0.5 s and as
  // soon as a connection closes, and the accepts that fail are not reported.
  const std::string& acceptFailureText() const;

  // For a host's own loop: the channels to watch now and the interest in each,
  // into `set` (room for kMostWatched): their count. The listening channel comes
  // first.
  static constexpr std::int32_t kMostWatched = 1 + 25;
  std::int32_t watchList(IpcReadiness* set) const;
  // When nextReady must be called even if nothing is ready: `now` when something
  // waits already, a connection's next progress limit, or none.
  std::optional<Clock::time_point> nextLimit(Clock::time_point now) const;

  // The answer to the request handed out by next() for `handle` is put into the
  // channel's output, then endAnswer or dropAnswer.
  // The answer is complete: it goes out as far as the peer takes it now, the rest
  // later; `keep` holds what the output points into until then.
  void endAnswer(IpcHandle handle, std::unique_ptr<Response> keep);
  // Writing the answer failed half-way: the connection is out of step and closed.
  void dropAnswer(IpcHandle handle);
  // The request handed out for `handle` has been dealt with; its storage may
  // serve the connection's next request. A connection whose request got no
  // answer at all reads on (its peer waits in vain, but the slot is not lost).
  void finishRequest(IpcHandle handle, std::unique_ptr<Request> done);

 private:
  struct Connection;
  struct Event {
    Outcome::Kind kind;
    IpcHandle handle;  // the connection's; 0 for a failed accept
    std::exception_ptr failure;
  };

  std::optional<Outcome> takeEvent();
  std::int32_t watchSet(IpcReadiness* set, Connection** watched) const;
  Connection* find(IpcHandle handle) const;
  // What the connections left open by expire() wait for: the soonest of their
  // limits, and whether one holds input it has not taken yet.
  struct Due {
    std::optional<Clock::time_point> soonest;
    bool leftovers = false;
    void note(std::optional<Clock::time_point> limit, bool leftover);
    void noteLimit(std::optional<Clock::time_point> limit);
    // When the poll must return: now when input waits to be taken.
    std::optional<Clock::time_point> wakeAt(Clock::time_point now) const {
      return leftovers ? std::optional<Clock::time_point>(now) : soonest;
    }
  };
  void pollOnce(std::optional<Clock::time_point> deadline, Clock::time_point now,
                const Due& waiting);
  void admitWaiting(Clock::time_point now);
  void acceptFailed(IpcStatus status, Clock::time_point now);
  bool makeRoomFor(RpcConnection* newcomer, Clock::time_point now);
  void giveWay(Connection& connection, IpcStatus seen);
  void receive(Connection& connection, Clock::time_point now);
  void consume(Connection& connection, Clock::time_point now);
  void consume(Connection& connection, IpcInput input, Clock::time_point now);
  std::size_t takeFrom(Connection& connection, IpcInput input, Clock::time_point now);
  void afterReading(Connection& connection);
  void send(Connection& connection, Clock::time_point now);
  bool hasLeftover(const Connection& connection) const;
  // Over the memory limit: whether `connection` is not read on now.
  struct MemoryTurn {
    bool over = false;
    std::size_t share = 0;
    const Connection* through = nullptr;
    bool holdsBack(const Connection& connection) const;
  };
  // Whether the limit is reached: the one look a step under it pays for.
  bool atMemoryLimit() const { return memoryReached; }
  void judgeMemory() { memoryReached = heldTotal + keptTotal >= memoryLimit; }
  MemoryTurn memoryTurn() const;
  bool heldBack(const Connection& connection) const {
    return atMemoryLimit() && memoryTurn().holdsBack(connection);
  }
  void noteHeld(Connection& connection);
  void setHeld(Connection& connection, std::size_t bytes);
  void outOfMemory(Connection& connection);
  void lost(Connection& connection, IpcStatus status);
  void failed(Connection& connection, std::exception_ptr failure);
  Due expire(Clock::time_point now);
  void overLimit(Connection& connection);
  std::optional<Clock::time_point> limitOf(const Connection& connection) const;
  void close(Connection& connection);
  void sweepClosed();
  void removeClosed();
  void setKept(Connection& connection, std::size_t bytes);
  void keepWithinBudget();

  IpcServerState* record;
  std::vector<std::unique_ptr<Connection>> connections;
  std::deque<Event> events;
  std::uint64_t nextTurn = 0;
  std::uint32_t takenWithoutPoll = 0;  // requests read ahead taken since the last poll
  std::optional<std::chrono::seconds> idleLimit;
  std::size_t keptBudget = kDefaultKeptBudget;
  std::size_t keptTotal = 0;  // the connections' `kept` together
  std::size_t memoryLimit = kDefaultMemoryLimit;
  std::size_t heldTotal = 0;   // the connections' `held` together
  bool memoryReached = false;  // heldTotal and keptTotal together at memoryLimit
  // While accepting fails: the failure's text, and when the listening channel
  // is tried again (it is not watched until then).
  std::string acceptFailure;
  std::optional<Clock::time_point> acceptRetryAt;
};

}  // namespace Qor::Rpc
