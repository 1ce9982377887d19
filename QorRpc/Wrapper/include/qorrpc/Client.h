// The calling endpoint a host program uses: connected when constructed, then
// one remote call after another.
#pragma once

#include <memory>
#include <string>

#include "qor/rpc/Client.h"
#include "qor/rpc/Export.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace qorrpc::wrap {

// Holds one connected Qor::Rpc::Client. There is no reconnect; the connection
// closes when the client is destroyed. Not copied or moved. Everything runs on
// the caller's thread; calls must not overlap.
class QORRPC_API Client {
 public:
  // Connects to `host`:`port` with up to `attempts` attempts one second apart
  // (fewer than 1 count as 1), then sends the handshake. Throws
  // Qor::Rpc::CommunicationException (the status, handle -1) when no connection
  // could be made.
  Client(const std::string& host, int port, int attempts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the answer into `response`, visible through every
  // copy of that handle. Every exception of Qor::Rpc::Client::makeRemoteCall
  // passes through unchanged: CommunicationException, ConnectionException, the
  // RequestException of a status other than 0 (the response then keeps the
  // status and the arguments read), ArgumentException, RpcException.
  void makeRemoteCall(Request& request, Response& response);

 private:
  std::shared_ptr<Qor::Rpc::Client> client;
};

}  // namespace qorrpc::wrap
