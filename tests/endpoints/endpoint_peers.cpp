#include "endpoint_peers.h"

#include <chrono>

#include "core/rpc.h"
#include "qor/rpc/RpcException.h"
#include "test_servants.h"

namespace endpoint_peers {
namespace {

int serveSteps(const ServerSetup& setup, int maxSteps, testing_support::Pipe& portPipe) {
  Servants keep;  // outlives the server, which only refers to them
  Qor::Rpc::Server server;
  server.listen(0);
  try {
    setup(server, keep);
  } catch (...) {
    return 2;
  }
  portPipe.send(server.getPort());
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

ServingChild::ServingChild(ServerSetup setup, int maxSteps)
    : child([this, setup = std::move(setup), maxSteps] {
        return serveSteps(setup, maxSteps, portPipe);
      }) {
  port_ = static_cast<int>(portPipe.receive(10000));
}

}  // namespace endpoint_peers
