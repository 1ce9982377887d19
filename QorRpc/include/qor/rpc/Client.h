// The calling endpoint of the object layer: one connection to one server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qor/rpc/Export.h"
#include "qor/rpc/IClient.h"

struct IpcClientState;

namespace Qor::Rpc {

// Owns one connection, made once by connect and closed by the destructor. The
// client counts as connected exactly when getHost() is not empty; there is no
// disconnect and no reconnect. Not copied; share it through a shared pointer.
// Everything runs on the caller's thread; calls must not overlap.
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

  std::unique_ptr<IpcClientState, StateDeleter> state;
  std::string host;  // empty until a successful connect
};

}  // namespace Qor::Rpc
