#include <gtest/gtest.h>

#include <cstdlib>

#include "core_peer.h"

using testing_support::nowMs;

namespace {

TEST(CoreHandshakeTimeout, SilentPeerIsClosedAfterThirtySeconds) {
  unsetenv(RPC_HANDSHAKE_KEY_SETTING);
  IpcServerState* server = core_testing::createLocalServer();
  ASSERT_NE(server, nullptr);
  testing_support::RawSocket silent = core_testing::rawClient(server->port, {});
  const auto start = nowMs();
  EXPECT_EQ(rpc_server_accept(server), 0);
  const auto elapsed = nowMs() - start;
  EXPECT_GE(elapsed, 29000);
  EXPECT_LT(elapsed, 45000);
  EXPECT_EQ(server->connectionCount, 0u);
  EXPECT_TRUE(silent.receiveUntilClosed().empty());
  EXPECT_TRUE(silent.peerClosed());
  rpc_server_destroy(server);
}

}  // namespace
