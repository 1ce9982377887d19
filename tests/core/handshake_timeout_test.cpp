#include <gtest/gtest.h>

#include <cstdlib>

#include "core_peer.h"

using testing_support::nowMs;

namespace {

// The thirty seconds hold for the whole key, not for its first byte: a peer
// that sends part of it and then nothing is closed as a silent one is.
TEST(CoreHandshakeTimeout, PeerWithoutItsWholeKeyIsClosedAfterThirtySeconds) {
  unsetenv(RPC_HANDSHAKE_KEY_SETTING);
  const testing_support::Bytes key = core_testing::handshakeBytes();
  const struct {
    const char* name;
    testing_support::Bytes sent;
  } cases[] = {
      {"nothing", {}},
      {"half of the key", testing_support::Bytes(key.begin(), key.begin() + key.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcServerState* server = core_testing::createLocalServer();
    ASSERT_NE(server, nullptr);
    testing_support::RawSocket peer = core_testing::rawClient(server->port, c.sent);
    const auto start = nowMs();
    EXPECT_EQ(rpc_server_accept(server), 0);
    const auto elapsed = nowMs() - start;
    EXPECT_GE(elapsed, 29000);
    EXPECT_LT(elapsed, 45000);
    EXPECT_EQ(server->connectionCount, 0u);
    EXPECT_TRUE(peer.receiveUntilClosed().empty());
    EXPECT_TRUE(peer.peerClosed());
    rpc_server_destroy(server);
  }
}

}  // namespace
