#include "endpoint_peers.h"

#include <chrono>

#include "core/rpc.h"
#include "qor/rpc/RpcException.h"
#include "test_servants.h"

namespace endpoint_peers {
namespace {

void appendBigEndian32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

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

Bytes wireString(const std::string& text) {
  Bytes out{0};
  appendBigEndian32(out, static_cast<std::uint32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

Bytes wireInt32(std::int32_t value) {
  Bytes out{3};
  appendBigEndian32(out, 1);
  appendBigEndian32(out, static_cast<std::uint32_t>(value));
  return out;
}

Bytes wireByte(std::uint8_t value) {
  Bytes out{1};
  appendBigEndian32(out, 1);
  out.push_back(value);
  return out;
}

Bytes handshakeBytes() {
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1] = {};
  rpc_handshake_key(key);
  return wireString(key);
}

Bytes requestHead(const std::string& interfaceName, const std::string& methodName,
                  std::int32_t argCount) {
  return testing_support::concat(
      {wireString(interfaceName), wireString(methodName), wireInt32(argCount)});
}

Bytes responseHead(std::int32_t status, std::int32_t argCount) {
  return testing_support::concat({wireInt32(status), wireInt32(argCount)});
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
