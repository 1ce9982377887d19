/*
 * Checks the client record through connecting, reconnecting, failing and being destroyed, with raw
 * listeners of the test as servers. A connect sends the handshake and returns without an answer,
 * so one thread can connect first and then accept and read the peer's side. The fixture owns one
 * record per test and expects its destruction to succeed in whatever state the test left it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core_peer.h"
#include "wire_cases.h"

using core_testing::handshakeBytes;
using testing_support::RawListener;
using testing_support::RawSocket;
using testing_support::toHex;
using testing_support::wireCaseHex;

namespace {

class CoreClientRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting belongs to the whole process; a key left in it would change the expected
    // handshake bytes.
    unsetenv(RPC_HANDSHAKE_KEY_SETTING);
    client_ = rpc_client_create();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(rpc_client_destroy(client_), IPC_OK); }

  IpcClientState* client_ = nullptr;
};

TEST_F(CoreClientRecord, NewRecordIsAllZeros) {
  EXPECT_EQ(client_->handle, 0);
  EXPECT_EQ(client_->host[0], '\0');
  EXPECT_EQ(client_->port, 0);
}

TEST_F(CoreClientRecord, ConnectSendsTheSixteenHandshakeBytesAndKeepsHostAndPort) {
  RawListener listener;
  ASSERT_EQ(rpc_client_connect(client_, "127.0.0.1", listener.port(), 1), IPC_OK)
      << ipc_last_error();
  RawSocket server = listener.accept();
  ASSERT_GE(server.fd(), 0);
  // Asks for one byte more than the 16 expected, so that an extra byte would show.
  EXPECT_EQ(toHex(server.receive(17, 500)), wireCaseHex("handshake.default"));
  EXPECT_GT(client_->handle, 0);
  EXPECT_STREQ(client_->host, "127.0.0.1");
  EXPECT_EQ(client_->port, listener.port());
}

TEST_F(CoreClientRecord, ReconnectClosesTheFirstChannel) {
  RawListener first;
  RawListener second;
  ASSERT_EQ(rpc_client_connect(client_, "127.0.0.1", first.port(), 1), IPC_OK);
  RawSocket firstPeer = first.accept();
  ASSERT_EQ(rpc_client_connect(client_, "127.0.0.1", second.port(), 1), IPC_OK);
  RawSocket secondPeer = second.accept();
  // The handshake is read first, so that only the end of the stream is left for peerClosed.
  EXPECT_EQ(firstPeer.receive(16).size(), 16u);
  EXPECT_TRUE(firstPeer.peerClosed());
  EXPECT_EQ(secondPeer.receive(16), handshakeBytes());
  EXPECT_EQ(client_->port, second.port());
}

TEST_F(CoreClientRecord, FailedConnectLeavesTheRecordUnconnected) {
  RawListener listener;
  ASSERT_EQ(rpc_client_connect(client_, "127.0.0.1", listener.port(), 1), IPC_OK);
  RawSocket peer = listener.accept();
  int deadPort = 0;
  {
    // Leaving this block closes the listener, which gives a port where nobody listens any more.
    RawListener closedAgain;
    deadPort = closedAgain.port();
  }
  EXPECT_EQ(rpc_client_connect(client_, "127.0.0.1", deadPort, 1), IPC_ERR_SOCKET);
  // The old channel is given up even though the new connection failed.
  EXPECT_EQ(client_->handle, 0);
  EXPECT_EQ(peer.receive(16).size(), 16u);
  EXPECT_TRUE(peer.peerClosed());
}

TEST_F(CoreClientRecord, HostTextLongerThan255IsRefusedBeforeConnecting) {
  RawListener listener;
  const std::string tooLong(256, 'h');
  // An unchanged capacity and no arriving connection show that the refusal came before any channel
  // was made.
  const int tablesBefore = ipc_channel_capacity();
  EXPECT_EQ(rpc_client_connect(client_, tooLong.c_str(), listener.port(), 1), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_client_connect(client_, nullptr, listener.port(), 1), IPC_ERR_ARGS);
  EXPECT_EQ(client_->handle, 0);
  EXPECT_EQ(ipc_channel_capacity(), tablesBefore);
  EXPECT_LT(listener.accept(200).fd(), 0);
}

TEST(CoreClientRecordNull, NullRecordIsRefused) {
  EXPECT_EQ(rpc_client_connect(nullptr, "127.0.0.1", 1, 1), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_client_destroy(nullptr), IPC_ERR_ARGS);
}

}  // namespace
