#include "qorrpc/Server.h"

#include <utility>

#include "ServiceRegistry.h"
#include "SyncManager.h"
#include "empty_handle.h"

namespace qorrpc::wrap {

Server::Server() : Server(0) {}

Server::Server(int port)
    : server(std::make_shared<Qor::Rpc::Server>()),
      registry(std::make_shared<ServiceRegistry>()),
      syncManager(std::make_shared<SyncManager>()) {
  // A failing listen leaves the constructor; the members release what was made.
  server->listen(port);
  // The servants are passed by reference but live behind shared pointers, so copying or moving
  // this Server does not change their addresses.
  server->registerServant(*registry);
  server->registerServant(*syncManager);
}

Server::Server(const Server& other) = default;
Server::Server(Server&& other) noexcept = default;
Server::~Server() = default;
Server& Server::operator=(const Server& other) = default;
Server& Server::operator=(Server&& other) noexcept = default;

std::string Server::getHost() const {
  return heldBy(server, "qorrpc::wrap::Server").getHost();
}

int Server::getPort() const {
  return heldBy(server, "qorrpc::wrap::Server").getPort();
}

std::string Server::getAcceptFailure() const {
  return heldBy(server, "qorrpc::wrap::Server").getAcceptFailure();
}

void Server::setIdleLimit(int seconds) {
  heldBy(server, "qorrpc::wrap::Server").setIdleLimit(seconds);
}

void Server::setKeptStorageBudget(std::size_t bytes) {
  heldBy(server, "qorrpc::wrap::Server").setKeptStorageBudget(bytes);
}

void Server::setMemoryLimit(std::size_t bytes) {
  heldBy(server, "qorrpc::wrap::Server").setMemoryLimit(bytes);
}

bool Server::serveOneRequest(int timeLimit, int stopHandle) {
  // Taken outside the try, so nothing heldBy throws is handled as a communication failure.
  Qor::Rpc::Server& held = heldBy(server, "qorrpc::wrap::Server");
  try {
    held.serveOnce(timeLimit, 0);
    return true;
  } catch (const Qor::Rpc::CommunicationException& failure) {
    // With stopHandle -1 every communication failure returns false. With stopHandle 7, a failure
    // on handle 7 returns false and one on handle 9 returns true, so true does not prove that a
    // request was answered.
    return stopHandle != -1 && failure.getHandle() != stopHandle;
  }
}

std::size_t Server::descriptorsToWatch(Qor::Rpc::Server::WatchedDescriptor* set) const {
  return heldBy(server, "qorrpc::wrap::Server").descriptorsToWatch(set);
}

std::int32_t Server::millisecondsToDeadline() const {
  return heldBy(server, "qorrpc::wrap::Server").millisecondsToDeadline();
}

bool Server::serveReady() {
  Qor::Rpc::Server& held = heldBy(server, "qorrpc::wrap::Server");
  try {
    return held.serveReady();
  } catch (const Qor::Rpc::CommunicationException&) {
    // A failed connection counts as something handled, so a caller looping until false goes on to
    // the others.
    return true;
  }
}

}  // namespace qorrpc::wrap
