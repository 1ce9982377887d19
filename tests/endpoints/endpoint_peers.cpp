/*
 * Runs the far side of an endpoint test in a second process, and builds the handshake that raw
 * clients send first. Each child class's constructor runs in both processes: where the role
 * matches, it does the peer's work and ends the process with a result code; elsewhere it starts
 * that peer and takes the port from it.
 */
#include "endpoint_peers.h"

#include <chrono>

#include "core/rpc.h"
#include "qor/rpc/RpcException.h"
#include "test_servants.h"

namespace endpoint_peers {
namespace {

constexpr const char* kServingRole = "serving-child";
constexpr const char* kListeningRole = "listening-child";

int serveSteps(const ServerSetup& setup, int maxSteps) {
  Servants keep;  // outlives the server, which only refers to them
  Qor::Rpc::Server server;
  server.listen(0);
  try {
    setup(server, keep);
  } catch (...) {
    return 2;
  }
  // Sent only after setup has run, so a parent that holds the port finds the servants registered.
  if (!testing_support::sendToParent(server.getPort())) return 3;
  const std::int64_t end = testing_support::nowMs() + 60000;
  int served = 0;
  // A step that throws is not counted: with maxSteps 2, one failure and two normal returns take
  // three turns.
  while ((maxSteps < 0 || served < maxSteps) && testing_support::nowMs() < end) {
    try {
      server.serveOnce(1, 0);
      ++served;
    } catch (const Qor::Rpc::CommunicationException&) {
    }
  }
  return 0;
}

}  // namespace

Bytes handshakeBytes() {
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1] = {};
  rpc_handshake_key(key);
  return wireString(key);
}

testing_support::RawSocket connectWithHandshake(int port) {
  testing_support::RawSocket socket;
  // The key goes out only once connected; either failure hands back a closed socket.
  if (!socket.connectTo(port) || !socket.sendAll(handshakeBytes())) socket.close();
  return socket;
}

void registerTestServants(Qor::Rpc::Server& server, Servants& keep) {
  keep.push_back(std::make_unique<test_servants::Testing>());
  keep.push_back(std::make_unique<test_servants::Silent>());
  // Registers all that keep holds, so it should arrive empty.
  for (auto& servant : keep) server.registerServant(*servant);
}

ServingChild::ServingChild(ServerSetup setup, int maxSteps) {
  if (testing_support::selfPeerRole() == kServingRole) {
    testing_support::endSelfPeer(serveSteps(setup, maxSteps));
  }
  child = std::make_unique<testing_support::SelfPeer>(kServingRole,
                                                      testing_support::SelfPeer::Values{});
  port_ = child->receiveFromPeer();
}

ListeningChild::ListeningChild(std::function<int(testing_support::RawSocket& socket)> body) {
  if (testing_support::selfPeerRole() == kListeningRole) {
    testing_support::RawListener listener;
    // A body should not return 97 itself, or the two outcomes look alike.
    if (!testing_support::sendToParent(listener.port())) testing_support::endSelfPeer(97);
    testing_support::RawSocket socket = listener.accept(5000);
    testing_support::endSelfPeer(body(socket));
  }
  child = std::make_unique<testing_support::SelfPeer>(kListeningRole,
                                                      testing_support::SelfPeer::Values{});
  port_ = child->receiveFromPeer();
}

}  // namespace endpoint_peers
