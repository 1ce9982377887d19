// The calling endpoint of the object layer: one connection to one server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qor/rpc/Export.h"
#include "qor/rpc/IClient.h"

struct IpcClientState;

namespace Qor::Rpc {

// Owns one connection, made by connect and closed by the destructor. The client
// counts as connected exactly when getHost() is not empty, from the first
// successful connect on. Not copied; share it through a shared pointer.
//
// Threads: a client may be shared by threads. Its calls are serialized: one
// exchange at a time on its connection, the others waiting their turn, on the
// callers' own threads.
//
// A lost connection: a call whose sending or reading fails (the peer closed or
// reset the connection, the call's time limit ran out, a malformed answer)
// throws as below and closes the connection, which is out of step by then. The
// next call connects again, to the same host and port with the attempts and the
// connect time limit given, before it sends; when that connect fails, the call
// throws its CommunicationException (handle -1) and the call after tries again.
class QORRPC_API Client : public IClient {
 public:
  // Also registers the standard argument types, so that responses can be read.
  Client();
  // Closes the connection, if one is open.
  ~Client() override;

  // Connects with `attempts` attempts one second apart (fewer than 1 count as 1)
  // and sends the handshake. Does nothing at all when already connected, whatever
  // the arguments. Throws CommunicationException (the core's status, handle -1)
  // when no connection could be made; the client then stays unconnected.
  void connect(const std::string& host, std::int32_t port, std::int32_t attempts);

  // A limit for each connection attempt, of connect and of the connects after a
  // lost connection: an attempt that has not succeeded within `milliseconds` fails
  // (and is followed by the usual pause of one second). 0 or less: as long as the
  // system lets it (the default).
  void setConnectTimeLimit(std::int32_t milliseconds);

  // A limit for each whole call from now on: sending the request and reading the
  // whole answer. When it runs out, the call throws CommunicationException -10
  // "Time out" (handle -1) and the connection is closed (see above). 0 or less: no
  // limit (the default).
  void setCallTimeLimit(std::int32_t milliseconds);

  // One remote call; blocks until the answer has been read. Throws:
  //  - ConnectionException "Has not connected to the server" before a connect;
  //  - CommunicationException (handle -1) when writing or reading fails, -12
  //    for an answer past the answer limit, -8 when memory for the answer
  //    cannot be had;
  //  - RpcException "Invalid message arg data type: <code>" for an unknown argument;
  //  - for a status other than 0: InterfaceNotFoundException (2),
  //    MethodNotFoundException (3), MethodArgumentException (4),
  //    InterfaceException (5), GeneralException (1 and any other value), or the
  //    ArgumentException met while building its text from malformed arguments.
  // Whatever the status, `response` keeps the status and arguments read.
  void makeRemoteCall(const Request& request, Response& response) override;

  // One call of a pipelined run: the request sent and the response its answer
  // is read into (a response of its own; one shared by two calls keeps the later
  // answer). Both stay the caller's and must live until the run returns.
  struct PipelinedCall {
    const Request* request;
    Response* response;
  };

  // Sends the requests of `calls` one after another without waiting for each
  // answer, and reads the answers as they come, in order, each into its call's
  // response; returns when every answer has been read. Sending and reading
  // interleave, so a server that answers before it reads on never blocks the
  // run. Against any server that answers a connection's requests in order.
  //
  // An answer's status is not thrown: each response keeps the status and the
  // arguments read, and the caller looks at getStatus() (throwForStatus raises
  // what makeRemoteCall would). Throws ConnectionException before a connect,
  // CommunicationException -2 for a call without request or response and the
  // CommunicationException of a failed reconnect (nothing sent in either case), and
  // PipelineException when sending or reading fails part-way: it says how many
  // calls, from the first on, were answered; the connection is then closed and
  // the next call connects again, as after a lost connection. The call time
  // limit, when set, applies to each answer: it must be read within the limit
  // of the one before (of the start, for the first).
  void makePipelinedCalls(std::span<const PipelinedCall> calls);

  // The window of a pipelined run: requests go out while fewer than `bytes`
  // bytes of earlier requests await their answers (one request always may), so
  // at most `bytes` plus one request are on their way at any time, and the
  // answers waiting for this client never outgrow what those requests ask for.
  // Values below 1 count as 1 (one call at a time). 64 KiB by default.
  void setPipelineWindow(std::int32_t bytes);
  // The most bytes an answer may take on the wire, from the next call on: a call
  // whose answer would pass it throws CommunicationException -12 "Invalid data
  // length" and closes the connection, as after a lost connection. Each
  // argument beyond the sixteenth and each text of a StringArray also counts
  // the memory its object holds (64 bytes). A value announced longer than what
  // is left is refused before room is had for it. In a pipelined run each
  // answer has the limit to itself. 0 (the default): no limit.
  void setAnswerLimit(std::size_t bytes);

  // Throws what makeRemoteCall throws for the status of `response`, an answer
  // to `request`; returns for status 0.
  static void throwForStatus(const Request& request, const Response& response);

  const std::string& getHost() const override;
  std::int32_t getPort() const override;

 private:
  struct StateDeleter {
    void operator()(IpcClientState* state) const noexcept;
  };

  // One call, or connect, at a time. A turn nobody holds is taken with one
  // atomic step; a thread that finds it held sleeps on the atomic until the
  // holder gives it back, as on a mutex.
  class Turn {
   public:
    void lock();
    void unlock();

   private:
    std::atomic<std::int32_t> state{0};  // 0 free, 1 held, 2 held and waited for
  };

  // Connects the record again after a lost connection; throws as connect does.
  void reconnect();
  void exchange(const Request& request, Response& response);
  // The call's time and answer limits on the connection, or none.
  void setLimits(std::int32_t handle, bool on) const;

  std::unique_ptr<IpcClientState, StateDeleter> state;
  std::string host;  // empty until a successful connect
  // The record's port, kept apart so that reading it never meets a reconnect.
  std::int32_t port = 0;
  std::int32_t attempts = 1;
  std::int32_t connectLimitMs = 0;
  std::int32_t callLimitMs = 0;
  std::int32_t pipelineWindow = 64 * 1024;
  std::size_t answerLimit = 0;
  bool limited = false;  // a call time limit or an answer limit is set
  Turn calls;
};

}  // namespace Qor::Rpc
