// The answering endpoint of the object layer: a listening channel, up to 25
// accepted connections and the servants that answer requests by interface name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qor/rpc/Export.h"

struct IpcServerState;

namespace Qor::Rpc {

class IInterfaceServant;
class Request;
class Response;
class ServedConnections;

// Serving is driven by the caller, one step per serveOnce, on the caller's thread;
// nothing is locked and no thread is started, so a Server is driven by one thread
// at a time. No step ever waits on one connection: every connection is read and
// written as far as it allows, and each step hands out the oldest thing that has
// happened. The built-in interface "ServiceProvider" ("HasInterface",
// "GetAllInterfaces") is always answered. Servants are referred to, not owned:
// their owner keeps them alive as long as the server may dispatch to them. Not
// copied; share it through a shared pointer.
class QORRPC_API Server {
 public:
  // Also registers the standard argument types. Throws RpcException when the
  // server record cannot be made (the reason, e.g. an invalid handshake key
  // setting, is in the text).
  Server();
  // Closes every accepted connection and the listening channel.
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `port` (0 lets the system choose; getPort then tells which).
  // Throws CommunicationException (handle -1): for instance -6 when the port is
  // in use.
  void listen(std::int32_t port);

  // Makes `servant` answer its interface name, replacing an earlier servant of the
  // same name, and lists the name in the "ServiceProvider" table (a name given
  // twice is listed twice). Throws RpcException, with nothing registered, beyond
  // 31 servants and for an interface name of 256 bytes or more or with a zero
  // byte in it.
  void registerServant(IInterfaceServant& servant);

  // "localhost" for a local-only server, else the listening channel's host text;
  // empty before listen.
  const std::string& getHost() const;
  // The port listened on.
  std::int32_t getPort() const;

  // Keyed connections that send nothing for `seconds` after their last exchange
  // are closed without a word; 0 or less (the default): a connection between
  // requests may idle as long as it likes. Connections that have not completed
  // their key never keep a keyed client out: a newcomer that finds every slot
  // held takes the slot of the longest-waiting one.
  void setIdleLimit(std::int32_t seconds);

  // What the connections together may keep between requests for reuse (the
  // last request's arrays and texts, so that calls of like shape touch no fresh
  // memory): 64 MiB unless set. Beyond it, storage is given back as soon as a
  // request has been answered, the largest holder's first; 0 keeps nothing.
  // getKeptStorage tells how much is kept now.
  void setKeptStorageBudget(std::size_t bytes);
  std::size_t getKeptStorage() const;
  // What requests being read may hold together, across every connection, with
  // what is kept for reuse: 1 GiB unless set (kDefaultMemoryLimit). When it is
  // reached, what is kept is given back, and connections holding more than a
  // fiftieth of it are not read on (nor watched, nor held to the progress
  // limits: TCP holds their peers back) until memory is freed, but the one whose
  // request started first, so that requests keep being completed; smaller
  // requests are read on as ever. That one may take what is held past the limit
  // by its own remainder. A request whose arrays alone would need more than the
  // limit fails on the count that says so, and one whose storage the system
  // cannot give fails at once: its connection is closed and the step throws
  // (see serveOnce).
  static constexpr std::size_t kDefaultMemoryLimit = std::size_t{1} << 30;
  void setMemoryLimit(std::size_t bytes);
  std::size_t getMemoryLimit() const;

  // One serving step: it returns once a connection's key has been accepted or
  // one request has been answered (its answer goes out as far as the peer takes
  // it now, the rest in later steps), and throws for a connection lost or out of
  // step. Whatever happened first is handed out first; meanwhile the step reads
  // and writes every connection of this server (and only of this server) as far
  // as each allows. A limit of 0 or less waits without limit; otherwise the whole
  // step lasts at most that many milliseconds when `inMilliseconds` is non-zero,
  // else seconds. A refused connection (slots full, wrong key, no key within 30
  // s of its accept) is closed without a word and does not end the step.
  // Throws:
  //  - CommunicationException -10 (handle -1) when the limit passes, or the
  //    transport's status (handle -1) when waiting or accepting fails;
  //  - CommunicationException -18 / -19 with the connection's handle when a
  //    connection was closed by its peer / broke between requests;
  //  - CommunicationException with the failed transfer's status (handle -1) when
  //    a request cannot be read (the peer went or stalled in the middle of it:
  //    -15; a malformed value: -11, -12, ...) or its answer cannot be written;
  //  - RpcException "Invalid message arg data type: <code>" for a request with
  //    an argument type nobody creates; RpcException "A request needing <n>
  //    bytes is over the server's memory limit of <limit> bytes: its connection
  //    is closed", or "Out of memory reading a request: its connection is
  //    closed" (see setMemoryLimit).
  //  A connection reported with handle -1 is out of step: it is closed, and what
  //  it sent after the failure is never read as a request. The progress limits
  //  of a connection (a request's head within 11 s of its first byte, no 11 s
  //  without a byte moved while a request or answer is under way) fail it with
  //  -15.
  // What a servant throws is answered to the client, never thrown here.
  void serveOnce(std::int32_t timeLimit, std::int32_t inMilliseconds);

  // When accepting fails (the process is out of descriptors, say), the step
  // that meets it first throws its CommunicationException (handle -1); then
  // the server stops watching its listening socket, so that waiting peers cost
  // no time, and tries again every 0.5 s and whenever one of its connections
  // closes, without throwing again. New connections wait in the listen queue
  // meanwhile. The failure's text until the queue has been emptied again, for a
  // host to show once; empty while accepting works.
  const std::string& getAcceptFailure() const;

  // ---- Serving from a host's own event loop ----
  // A host that already waits on descriptors of its own (poll, epoll, an event
  // library, a simulation's scheduler) watches the server's beside them, waits
  // no longer than millisecondsToDeadline, and then calls serveReady.
  struct WatchedDescriptor {
    std::uint64_t descriptor;  // a socket: an int on POSIX, a SOCKET on Windows
    bool read;                 // watch for input (on the first: a connection to accept)
    bool write;                // watch for room to send (an answer waits for its peer)
  };
  static constexpr std::size_t kMostWatched = 26;
  // The descriptors to watch now, with the interest in each, into `set` (room for
  // kMostWatched): their count. It changes with every serving step: take it
  // afresh each turn. Empty before listen.
  std::size_t descriptorsToWatch(WatchedDescriptor* set) const;
  // Milliseconds until serveReady is due even if no descriptor is ready (a
  // connection's progress limit): 0 when work waits already, -1 for none.
  std::int32_t millisecondsToDeadline() const;
  // Does only what is ready now and never waits: reads, writes and accepts as far
  // as the connections allow, then hands out at most one thing that happened,
  // as serveOnce does. True when a key was accepted or a request answered, false
  // when nothing was ready. Throws as serveOnce does (never for a time limit).
  // Each call hands out one thing: a host calls it a bounded number of times a
  // turn (kMostWatched, say) so that its own work is never held up for longer.
  bool serveReady();

 protected:
  // Dispatches a request read from its connection (getHandle) and writes
  // exactly one response to it: through the core's handler for the built-in
  // interface, else through the servant of the interface name, else status 2
  // without arguments.
  virtual void handleRequest(Request& request);

  // Lets `servant` fill a fresh response to `request` and writes it back on the
  // request's connection. Whatever the servant throws becomes status 1: with the
  // exception's type name and what() text for a standard exception, without
  // arguments for anything else.
  void dispatchToServant(IInterfaceServant& servant, Request& request);

 private:
  struct StateDeleter {
    void operator()(IpcServerState* state) const noexcept;
  };

  void writeAnswer(std::int32_t handle, std::unique_ptr<Response> response);
  void dealWith(std::unique_ptr<Request> request);

  std::unique_ptr<IpcServerState, StateDeleter> state;
  std::unique_ptr<ServedConnections> serving;
  std::map<std::string, IInterfaceServant*> servants;
  std::size_t memoryLimit = kDefaultMemoryLimit;
  std::string host;  // set by listen
};

}  // namespace Qor::Rpc
