/*
 * Checks where the handshake key comes from, which values are valid and when each side reads it.
 * The server takes the key from the environment when it is created and keeps it, while the client
 * takes it when it connects. Tests therefore change the setting between these steps to give the
 * two sides different keys. Invalid values must stop both sides before any connection is made,
 * with an error that does not show the value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "core_peer.h"

using core_testing::createLocalServer;
using core_testing::handshakeBytes;
using core_testing::rawClient;
using testing_support::RawListener;
using testing_support::RawSocket;

namespace {

void setKey(const char* value) {
  // The 1 replaces an earlier value. The setting outlives the test, so each test sets or clears it
  // before relying on it.
  setenv(RPC_HANDSHAKE_KEY_SETTING, value, 1);
}

TEST(CoreHandshakeKey, DefaultIsTenPrintableCharacters) {
  unsetenv(RPC_HANDSHAKE_KEY_SETTING);
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1];
  ASSERT_EQ(rpc_handshake_key(key), IPC_OK);
  EXPECT_STREQ(key, RPC_DEFAULT_HANDSHAKE_KEY);
  ASSERT_EQ(std::strlen(key), 10u);
  for (char c : std::string(key)) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
  EXPECT_EQ(rpc_handshake_key(nullptr), IPC_ERR_ARGS);
}

TEST(CoreHandshakeKey, ValidSettingsIncludeTheEdgesOfPrintable) {
  // The space is 0x20 and the tilde 0x7e, the two ends of the accepted range.
  for (const char* value : {"abcdefghij", " ~ ~ ~ ~ ~", "0123456789"}) {
    setKey(value);
    char key[RPC_HANDSHAKE_KEY_LENGTH + 1];
    ASSERT_EQ(rpc_handshake_key(key), IPC_OK) << value;
    EXPECT_STREQ(key, value);
  }
}

TEST(CoreHandshakeKey, SameOverrideOnBothSidesLetsTheClientIn) {
  setKey("Sesame-123");
  IpcServerState* server = createLocalServer();
  ASSERT_NE(server, nullptr);
  // The server holds the key as it travels: one byte of tag, four of length, ten characters and
  // the closing zero, 16 in all.
  EXPECT_EQ(testing_support::Bytes(server->handshake, server->handshake + RPC_HANDSHAKE_BYTES),
            handshakeBytes("Sesame-123"));

  // What the client record sends is the overridden key.
  RawListener listener;
  IpcClientState* probe = rpc_client_create();
  ASSERT_EQ(rpc_client_connect(probe, "127.0.0.1", listener.port(), 1), IPC_OK);
  RawSocket seen = listener.accept();
  EXPECT_EQ(seen.receive(16), handshakeBytes("Sesame-123"));
  rpc_client_destroy(probe);

  IpcClientState* client = rpc_client_create();
  ASSERT_EQ(rpc_client_connect(client, "127.0.0.1", server->port, 1), IPC_OK);
  const IpcHandle accepted = rpc_server_accept(server);
  EXPECT_GT(accepted, 0) << ipc_last_error();
  EXPECT_EQ(server->connectionCount, 1u);

  // The default key no longer opens this server.
  RawSocket stranger = rawClient(server->port, handshakeBytes(RPC_DEFAULT_HANDSHAKE_KEY));
  // A refused peer gives 0 and is closed.
  EXPECT_EQ(rpc_server_accept(server), 0);
  EXPECT_TRUE(stranger.peerClosed());
  rpc_client_destroy(client);
  rpc_server_destroy(server);
}

TEST(CoreHandshakeKey, ServerKeepsTheKeyItWasCreatedWith) {
  setKey("ServerKey1");
  IpcServerState* server = createLocalServer();
  ASSERT_NE(server, nullptr);
  setKey("ClientKey2");
  IpcClientState* client = rpc_client_create();
  // The client only sends its key and does not wait for a verdict, so connecting succeeds even
  // with the wrong one.
  ASSERT_EQ(rpc_client_connect(client, "127.0.0.1", server->port, 1), IPC_OK);
  EXPECT_EQ(rpc_server_accept(server), 0);
  EXPECT_EQ(server->connectionCount, 0u);
  rpc_client_destroy(client);

  unsetenv(RPC_HANDSHAKE_KEY_SETTING);  // default on the client, override on the server
  client = rpc_client_create();
  ASSERT_EQ(rpc_client_connect(client, "127.0.0.1", server->port, 1), IPC_OK);
  EXPECT_EQ(rpc_server_accept(server), 0);
  rpc_client_destroy(client);
  rpc_server_destroy(server);
}

struct InvalidKey {
  const char* name;
  std::string value;
};

// Gives GoogleTest the case's name to print in place of the raw struct.
void PrintTo(const InvalidKey& c, std::ostream* os) {
  *os << c.name;
}

class CoreHandshakeKeyInvalid : public ::testing::TestWithParam<InvalidKey> {};

TEST_P(CoreHandshakeKeyInvalid, IsRefusedOnBothSidesWithoutShowingTheValue) {
  const std::string& value = GetParam().value;
#if defined(_WIN32)
  if (value.empty()) {
    GTEST_SKIP() << "Windows' C runtime holds no empty variable: setting one removes it";
  }
#endif
  setKey(value.c_str());

  // Known text in the buffer shows that a refused call writes nothing to it.
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1] = "untouched";
  EXPECT_EQ(rpc_handshake_key(key), IPC_ERR_ARGS);
  EXPECT_STREQ(key, "untouched");

  RawListener listener;
  IpcClientState* client = rpc_client_create();
  EXPECT_EQ(rpc_client_connect(client, "127.0.0.1", listener.port(), 1), IPC_ERR_ARGS);
  EXPECT_EQ(client->handle, 0);
  EXPECT_LT(listener.accept(200).fd(), 0) << "connected despite the invalid key";
  // Copied at once, because the failing server call below sets an error text of its own.
  const std::string clientError = ipc_last_error();
  rpc_client_destroy(client);

  setenv("QORLUX_RPC_LOCALACCESSONLY", "1", 1);
  EXPECT_EQ(rpc_server_create(), nullptr);
  const std::string serverError = ipc_last_error();

  for (const std::string& error : {clientError, serverError}) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("Invalid handshake key setting QORLUX_RPC_HANDSHAKE_KEY", 0), 0u)
        << error;
    // An empty text is found in any string, so the search would fail the test for no reason.
    if (!value.empty()) {
      EXPECT_EQ(error.find(value), std::string::npos) << error;
    }
  }
}

// Nine and eleven miss the length of ten on either side. The cases with a tab, delete, newline or
// accented letter are exactly ten bytes long, so only their characters can be the cause; delete,
// 0x7f, is the first value past the tilde.
INSTANTIATE_TEST_SUITE_P(
    Values, CoreHandshakeKeyInvalid,
    ::testing::Values(InvalidKey{"Empty", ""}, InvalidKey{"Nine", "z9y8x7w6v"},
                      InvalidKey{"Eleven", "z9y8x7w6v5u"}, InvalidKey{"WithTab", "z9y8x\tw6v5"},
                      InvalidKey{"WithDelete", "z9y8x\x7fw6v5"},
                      InvalidKey{"NonAscii", "z9y8x7w6\xc3\xa9"},  // ten bytes, not ASCII
                      InvalidKey{"WithNewline", "z9y8x7w6v\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
