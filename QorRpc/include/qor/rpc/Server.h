// The answering endpoint of the object layer: a listening channel, up to 25
// accepted connections and the servants that answer requests by interface name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qor/rpc/Export.h"

struct IpcServerState;

namespace Qor::Rpc {

class IInterfaceServant;
class Request;

// Serving is driven by one thread at a time, one step per serveOnce, on that thread;
// nothing is locked and no thread is started. The built-in interface
// "ServiceProvider" ("HasInterface", "GetAllInterfaces") is always answered.
// Servants are referred to, not owned: their owner keeps them alive as long as the
// server may dispatch to them. Not copied; share it through a shared pointer.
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

  // One serving step: waits for input over every server-side channel of the
  // process, then either accepts one connection or answers one request, and
  // returns. A limit of 0 or less waits without limit; otherwise it counts
  // milliseconds when `inMilliseconds` is non-zero, else seconds. A refused
  // connection makes the step wait again with the full limit; input for another
  // server of the process is skipped and the step waits again for what remains
  // of the limit only. Without a limit the step keeps skipping for as long as
  // that input stays pending, so give every server of a process a limit.
  // Throws:
  //  - CommunicationException -10 (handle -1) when the limit passes, or the
  //    transport's status (handle -1) when waiting, accepting, reading the request
  //    or writing the response fails;
  //  - CommunicationException -18 / -19 with the connection's handle when a
  //    connection was closed by its peer / is broken; it is closed and its slot
  //    freed;
  //  - RpcException "Invalid message arg data type: <code>" for a request with an
  //    argument type nobody creates; the connection stays open.
  // What a servant throws is answered to the client, never thrown here.
  void serveOnce(std::int32_t timeLimit, std::int32_t inMilliseconds);

 protected:
  // Reads one request from the connection, dispatches it and writes exactly one
  // response: through the core's handler for the built-in interface, else through
  // the servant of the interface name, else status 2 without arguments.
  virtual void handleRequest(int handle);

  // Lets `servant` fill a fresh response to `request` and writes it back on the
  // request's connection. Whatever the servant throws becomes status 1: with the
  // exception's type name and what() text for a standard exception, without
  // arguments for anything else.
  void dispatchToServant(IInterfaceServant& servant, Request& request);

 private:
  struct StateDeleter {
    void operator()(IpcServerState* state) const noexcept;
  };

  std::unique_ptr<IpcServerState, StateDeleter> state;
  std::map<std::string, IInterfaceServant*> servants;
  std::string host;  // set by listen
};

}  // namespace Qor::Rpc
