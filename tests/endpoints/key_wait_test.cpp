// The 30 seconds a connection has for its key, served in the test process.
#include <gtest/gtest.h>

#include "endpoint_peers.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

namespace {

using namespace endpoint_peers;
using testing_support::nowMs;
using testing_support::RawSocket;

// Holds one silent connection open while fresh clients connect, call an unknown interface and
// close, and measures how long the silent one lasts. The server runs on this same thread and
// advances through serveOnce, so each thing a client does needs a serving step after it.
TEST(KeyWaitTest, ASilentConnectionIsClosedWithoutAWordAfterThirtySecondsWhileOthersAreServed) {
  Qor::Rpc::Server server;
  server.listen(0);
  RawSocket silent;
  ASSERT_TRUE(silent.connectTo(server.getPort()));
  const std::int64_t start = nowMs();
  int answered = 0;
  // The 40000 ms bound ends the loop if the silent connection is not closed; the upper check on
  // elapsed then fails.
  while (!silent.peerClosed(1) && nowMs() - start < 40000) {
    RawSocket good = connectWithHandshake(server.getPort());
    try {
      server.serveOnce(1000, 1);
      ASSERT_TRUE(good.sendAll(requestHead("Nowhere", "x", 0)));
      server.serveOnce(1000, 1);
      if (good.receive(responseHead(2, 0).size(), 1000) == responseHead(2, 0)) ++answered;
      good.close();
      server.serveOnce(1000, 1);  // the close
    } catch (const Qor::Rpc::CommunicationException&) {
    }
  }
  const std::int64_t elapsed = nowMs() - start;
  EXPECT_GE(elapsed, 29000);
  EXPECT_LE(elapsed, 35000);
  EXPECT_TRUE(silent.receiveUntilClosed(100).empty()) << "a refused connection got bytes";
  EXPECT_GT(answered, 10) << "other clients were not served during the wait";
}

}  // namespace
