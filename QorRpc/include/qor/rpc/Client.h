// The calling endpoint of the object layer: one connection to one server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  //  - CommunicationException (handle -1) when writing or reading fails;
  //  - RpcException "Invalid message arg data type: <code>" for an unknown argument;
  //  - for a status other than 0: InterfaceNotFoundException (2),
  //    MethodNotFoundException (3), MethodArgumentException (4),
  //    InterfaceException (5), GeneralException (1 and any other value), or the
  //    ArgumentException met while building its text from malformed arguments.
  // Whatever the status, `response` keeps the status and arguments read.
  void makeRemoteCall(const Request& request, Response& response) override;

  const std::string& getHost() const override;
  std::int32_t getPort() const override;

 private:
  struct StateDeleter {
    void operator()(IpcClientState* state) const noexcept;
  };

  // Connects the record again after a lost connection; throws as connect does.
  void reconnect();
  void exchange(const Request& request, Response& response);

  std::unique_ptr<IpcClientState, StateDeleter> state;
  std::string host;  // empty until a successful connect
  // The record's port, kept apart so that reading it never meets a reconnect.
  std::int32_t port = 0;
  std::int32_t attempts = 1;
  std::int32_t connectLimitMs = 0;
  std::int32_t callLimitMs = 0;
  std::mutex calls;  // one call, or connect, at a time
};

}  // namespace Qor::Rpc
