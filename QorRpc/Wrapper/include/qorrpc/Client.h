// The calling endpoint a host program uses: connected when constructed, then
// one remote call after another.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qor/rpc/Client.h"
#include "qor/rpc/Export.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace qorrpc::wrap {

// Holds one connected Qor::Rpc::Client; the connection closes when the client
// is destroyed. Not copied or moved. A client may be shared by threads: its calls
// are serialized, one exchange at a time on its connection.
//
// A call that loses the connection (the peer closed or reset it, the call's time
// limit ran out) throws and closes it; the next call connects again with the
// attempts and the connect time limit this client was built with, and throws
// CommunicationException (handle -1) if that connect fails (see
// Qor::Rpc::Client).
class QORRPC_API Client {
 public:
  // Connects to `host`:`port` with up to `attempts` attempts one second apart
  // (fewer than 1 count as 1), then sends the handshake. Throws
  // Qor::Rpc::CommunicationException (the status, handle -1) when no connection
  // could be made.
  Client(const std::string& host, int port, int attempts);
  // The same with each attempt given up after `connectTimeLimitMs` milliseconds
  // (0 or less: as long as the system lets it), here and on every later connect.
  Client(const std::string& host, int port, int attempts, int connectTimeLimitMs);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the answer into `response`, visible through every
  // copy of that handle. Every exception of Qor::Rpc::Client::makeRemoteCall
  // passes through unchanged: CommunicationException, ConnectionException, the
  // RequestException of a status other than 0 (the response then keeps the
  // status and the arguments read), ArgumentException, RpcException.
  void makeRemoteCall(Request& request, Response& response);

  // Sends every request of `requests` without waiting for each answer and reads
  // the answers as they come, in order: the answer to requests[i] into
  // responses[i]. `responses` is first made as long as `requests` (new empty
  // responses at its end, or its extra ones dropped). An answer's status is not
  // thrown: each response keeps it (getStatus), and Qor::Rpc::Client::
  // throwForStatus raises what makeRemoteCall would. Throws
  // Qor::Rpc::PipelineException when sending or reading fails part-way: its
  // getAnswered() first calls have their answers; the connection is then closed
  // and made again by the next call (see Qor::Rpc::Client::makePipelinedCalls).
  void makePipelinedCalls(const std::vector<Request>& requests, std::vector<Response>& responses);
  // Requests of a pipelined run go out while fewer than `bytes` bytes of earlier
  // ones await their answers; below 1 counts as 1. 64 KiB by default.
  void setPipelineWindow(int bytes);
  // The most bytes an answer may take (Qor::Rpc::Client::setAnswerLimit); 0,
  // the default: no limit.
  void setAnswerLimit(std::size_t bytes);

  // A limit for each whole call from now on (sending the request and reading the
  // whole answer), in milliseconds; 0 or less: none (the default). When it runs
  // out, the call throws Qor::Rpc::CommunicationException -10 "Time out" and the
  // connection is closed, to be made again by the next call.
  void setCallTimeLimit(int milliseconds);
  // A limit for each connection attempt of the connects after a lost connection,
  // in milliseconds; 0 or less: as long as the system lets it.
  void setConnectTimeLimit(int milliseconds);

 private:
  std::shared_ptr<Qor::Rpc::Client> client;
};

}  // namespace qorrpc::wrap
