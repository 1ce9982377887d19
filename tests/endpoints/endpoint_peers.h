// Peers for the endpoint tests: wire bytes written by hand, raw clients that have
// done the handshake, and a server serving in a peer process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/rpc/IClient.h"
#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Server.h"
#include "self_peer.h"
#include "test_support.h"
#include "wire_bytes.h"

namespace endpoint_peers {

using testing_support::Bytes;

using testing_support::requestHead;
using testing_support::responseHead;
using testing_support::wireByte;
using testing_support::wireInt32;
using testing_support::wireString;

Bytes handshakeBytes();  // the key as a string value

// A raw socket on 127.0.0.1:port that has sent the handshake; invalid on failure.
testing_support::RawSocket connectWithHandshake(int port);

// Makes the call and gives the exception of class E that it threw; a test
// failure (and nothing) when it returned. Other exceptions pass through.
template <typename E>
std::optional<E> callFailing(Qor::Rpc::IClient& client, const Qor::Rpc::Request& request,
                             Qor::Rpc::Response& response) {
  try {
    client.makeRemoteCall(request, response);
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "the call returned";
  return std::nullopt;
}

using Servants = std::vector<std::unique_ptr<Qor::Rpc::IInterfaceServant>>;
// Registers servants on the child's server; they live in `keep` until the child ends.
using ServerSetup = std::function<void(Qor::Rpc::Server& server, Servants& keep)>;

// The test servants "Testing" and "Silent" (test_servants.h), in that order.
void registerTestServants(Qor::Rpc::Server& server, Servants& keep);

// A peer process (the test program started again, see self_peer.h; one per
// test) that constructs a server, listens on a port the system chooses, runs
// `setup`, tells the port back, then serves steps (1-second limit each,
// communication failures dropped) until `maxSteps` steps have returned normally
// (-1: until stopped, at most a minute). The peer exits 0 after its steps, 2
// when setup threw.
class ServingChild {
 public:
  explicit ServingChild(ServerSetup setup = registerTestServants, int maxSteps = -1);
  // The port, or -1 when the peer did not get to serve.
  int port() const { return port_; }
  int wait(int timeoutMs = 10000) { return child ? child->wait(timeoutMs) : -1; }

 private:
  std::unique_ptr<testing_support::SelfPeer> child;
  int port_ = -1;
};

// A peer process that plays a server byte for byte: it listens on a port the
// system chooses, tells it back, accepts one connection (5 seconds at most) and
// exits with what `body` returns for it.
class ListeningChild {
 public:
  explicit ListeningChild(std::function<int(testing_support::RawSocket& socket)> body);
  // The port, or -1 when the peer did not get to listen.
  int port() const { return port_; }
  int wait(int timeoutMs = 10000) { return child ? child->wait(timeoutMs) : -1; }

 private:
  std::unique_ptr<testing_support::SelfPeer> child;
  int port_ = -1;
};

}  // namespace endpoint_peers
