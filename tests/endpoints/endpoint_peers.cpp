#include "endpoint_peers.h"

#include <chrono>
#include <cstring>
#include <string>

#include "core/rpc.h"
#include "qor/rpc/RpcException.h"
#include "test_servants.h"

namespace endpoint_peers {
namespace {

constexpr const char* kServingRole = "serving-child";
constexpr int kPortWaitMs = 10000;

int serveSteps(const ServerSetup& setup, int maxSteps, int reportPort) {
  Servants keep;  // outlives the server, which only refers to them
  Qor::Rpc::Server server;
  server.listen(0);
  try {
    setup(server, keep);
  } catch (...) {
    return 2;
  }
  testing_support::RawSocket report;
  const std::int32_t port = server.getPort();
  Bytes portBytes(sizeof port);
  std::memcpy(portBytes.data(), &port, sizeof port);
  if (!report.connectTo(reportPort) || !report.sendAll(portBytes)) return 3;
  report.close();
  const std::int64_t end = testing_support::nowMs() + 60000;
  int served = 0;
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
  if (!socket.connectTo(port) || !socket.sendAll(handshakeBytes())) socket.close();
  return socket;
}

void registerTestServants(Qor::Rpc::Server& server, Servants& keep) {
  keep.push_back(std::make_unique<test_servants::Testing>());
  keep.push_back(std::make_unique<test_servants::Silent>());
  for (auto& servant : keep) server.registerServant(*servant);
}

ServingChild::ServingChild(ServerSetup setup, int maxSteps) {
  if (testing_support::selfPeerRole() == kServingRole) {
    testing_support::endSelfPeer(
        serveSteps(setup, maxSteps, std::stoi(testing_support::selfPeerValue("REPORTS"))));
  }
  testing_support::RawListener reports;
  child = std::make_unique<testing_support::SelfPeer>(
      kServingRole, testing_support::SelfPeer::Values{{"REPORTS", std::to_string(reports.port())}});
  testing_support::RawSocket report = reports.accept(kPortWaitMs);
  const Bytes value = report.receive(sizeof(std::int32_t), kPortWaitMs);
  if (value.size() == sizeof(std::int32_t)) std::memcpy(&port_, value.data(), sizeof(std::int32_t));
}

}  // namespace endpoint_peers
