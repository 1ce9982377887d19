// The answering endpoint a host program uses: listening when constructed,
// answering "ServiceProvider", "ServiceRegistry" and "SyncManager", one serving
// step per serveOneRequest.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qor/rpc/Export.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

namespace qorrpc::wrap {

class ServiceRegistry;
class SyncManager;

// Holds a Qor::Rpc::Server and the two setup servants it answers with; copies
// share all three, so the servants live exactly as long as some handle holds
// the server. A move leaves the source empty; an empty handle may only be
// assigned to or destroyed (any other use throws std::logic_error). When the
// last handle goes, the servants are destroyed first, then the server, which
// closes every connection and the listening channel.
//
// The library serves only inside serveOneRequest, on the caller's thread. A
// server is driven by one thread at a time: a handle and what it holds must not be
// used from two threads at once. Other endpoints may be used on other threads.
class QORRPC_API Server {
 public:
  // Listens on a port the system chooses (getPort tells which).
  Server();
  // Listens on `port` (0: the system chooses) and registers the servants.
  // Throws Qor::Rpc::CommunicationException (handle -1) when listening fails,
  // e.g. -6 for a port in use; nothing is left behind then.
  explicit Server(int port);
  Server(const Server& other);
  Server(Server&& other) noexcept;
  ~Server();
  Server& operator=(const Server& other);
  Server& operator=(Server&& other) noexcept;

  // "localhost" when local-only listening is set, else the listening channel's
  // host text.
  std::string getHost() const;
  // The port listened on, also when the system chose it.
  int getPort() const;

  // Closes keyed connections that send nothing for `seconds` after their last
  // exchange (Qor::Rpc::Server::setIdleLimit); 0 or less: never (the default).
  void setIdleLimit(int seconds);

  // What idle connections together may keep for reuse between requests
  // (Qor::Rpc::Server::setKeptStorageBudget); 64 MiB unless set.
  void setKeptStorageBudget(std::size_t bytes);
  // What requests being read may hold together (Qor::Rpc::Server::
  // setMemoryLimit); 1 GiB unless set. A request beyond it, or whose storage
  // cannot be had, closes its connection and throws RpcException from the step.
  void setMemoryLimit(std::size_t bytes);

  // The text of the failure that keeps the server from accepting connections
  // (no descriptor left, say), empty while accepting works
  // (Qor::Rpc::Server::getAcceptFailure): serveOneRequest reports no
  // communication failure, so a host that logs shows this once it appears.
  std::string getAcceptFailure() const;

  // One serving step of at most `timeLimit` seconds (0 or less: no limit): it
  // ends once a connection's key is accepted or one request answered, never
  // waiting on one connection (Qor::Rpc::Server::serveOnce). Returns true when
  // the step completed. A communication failure of the step is not thrown: the
  // result is false when `stopHandle` is -1 or equals the failing connection's
  // handle (a connection found closed or broken), true otherwise. So with -1 the
  // result is false after the time limit passes or any connection goes; with a
  // connection's handle, false only when that connection goes. Every other
  // exception of the step leaves unchanged, e.g. the RpcException "Invalid
  // message arg data type: <code>" for an argument kind nobody knows, or the
  // one of a request over the memory limit.
  bool serveOneRequest(int timeLimit, int stopHandle);

  // Serving from a host's own event loop (see Qor::Rpc::Server): the descriptors
  // to watch now, the milliseconds until the server is due even with nothing
  // ready (-1: none), and a step that does only what is ready and never waits.
  // serveReady gives false when nothing was ready, true when a key was accepted,
  // a request answered or a connection found closed or broken (closed, not
  // thrown); every other exception of the step leaves unchanged.
  std::size_t descriptorsToWatch(Qor::Rpc::Server::WatchedDescriptor* set) const;
  std::int32_t millisecondsToDeadline() const;
  bool serveReady();

 private:
  // Field order is the release order of assignments; the destructor releases
  // in the reverse order: syncManager, registry, server.
  std::shared_ptr<Qor::Rpc::Server> server;
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<SyncManager> syncManager;
};

}  // namespace qorrpc::wrap
