/*
 * Exercises the server record over real loopback sockets: listening, the key check, connection
 * slots, the interface table and destruction. The main fixture makes a listening server before a
 * test and destroys it afterwards; raw clients connect, the server accepts or admits them, and the
 * test compares the record's fields with what the client sees on its socket. The lifecycle and
 * local-only tests create their own records, because they need to choose the moment of creation,
 * listening or destruction. Settings are put into the environment before a record is created,
 * since a later change must not reach it.
 */
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core_peer.h"

using core_testing::acceptRawClient;
using core_testing::createLocalServer;
using core_testing::handshakeBytes;
using core_testing::rawClient;
using core_testing::wireInt32;
using core_testing::wireString;
using testing_support::Bytes;
using testing_support::concat;
using testing_support::fromHex;
using testing_support::nowMs;
using testing_support::RawSocket;

namespace {

// Owns one listening server per test. When SetUp fails, gtest skips the test body but still runs
// TearDown, where destroying the null record gives IPC_ERR_ARGS and so a second failure message.
class CoreServerRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(RPC_HANDSHAKE_KEY_SETTING);
    server_ = createLocalServer();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(rpc_server_destroy(server_), IPC_OK); }

  // The peer saw its connection closed and nothing written to it.
  static void expectClosedSilently(RawSocket& client) {
    // Reading to the end comes first: an empty result shows that no byte was sent, and the second
    // check shows that the read ended by a close and not by a timeout.
    EXPECT_TRUE(client.receiveUntilClosed().empty());
    EXPECT_TRUE(client.peerClosed());
  }

  IpcServerState* server_ = nullptr;
};

TEST_F(CoreServerRecord, NewRecordHasServiceProviderAsRowZero) {
  // Row 0 is taken from creation on, so the interfaces that later tests add start at row 1 and
  // their expected counts include this one.
  EXPECT_EQ(server_->interfaceCount, 1u);
  EXPECT_STREQ(server_->interfaces[0].name, "ServiceProvider");
  EXPECT_EQ(server_->interfaces[0].handler, &rpc_service_provider);
  EXPECT_EQ(server_->connectionCount, 0u);
}

TEST_F(CoreServerRecord, ListenOnPortZeroKeepsTheChosenPort) {
  EXPECT_GT(server_->listenHandle, 0);
  EXPECT_GT(server_->port, 0);
  EXPECT_EQ(rpc_server_port(server_), server_->port);
  RawSocket probe;
  // No accept is needed for this: the system completes the connection in the listener's queue.
  EXPECT_TRUE(probe.connectTo(server_->port));
}

TEST_F(CoreServerRecord, CorrectKeyIsAcceptedIntoTheFirstSlotWithTheServerAsOwner) {
  RawSocket client;
  const IpcHandle handle = acceptRawClient(server_, client);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(server_->connectionCount, 1u);
  ASSERT_NE(server_->connections[0], nullptr);
  EXPECT_EQ(server_->connections[0]->handle, handle);
  // The handle leads both to the connection record and to the server that owns it; the service
  // provider tests depend on the second lookup.
  EXPECT_EQ(rpc_connection_of(handle), server_->connections[0]);
  EXPECT_EQ(rpc_server_of(handle), server_);
  EXPECT_TRUE(client.receive(1, 200).empty());  // nothing is said back
  EXPECT_FALSE(client.peerClosed(100));
}

// One first value that is not the key, sent whole as soon as the client connects.
struct RefusedFirstValue {
  const char* name;
  Bytes bytes;
  const char* lastErrorStart;  // the step that refused it, or null when no transport failure
};

TEST_F(CoreServerRecord, WrongFirstValueIsClosedWithNothingWritten) {
  // "QorRpc/1.1" is as long as the key, so only comparing the text can refuse it, while
  // "QorRpc/1.0x" is one character longer and is refused for its length. In the case without the
  // zero, the head announces 0a, ten bytes, which covers the characters but not the closing zero
  // that the key carries.
  const RefusedFirstValue cases[] = {
      {"another ten characters", wireString("QorRpc/1.1"), nullptr},
      {"the key and more", wireString("QorRpc/1.0x"), "Invalid data length"},
      {"the key without its zero",
       concat({fromHex("00 00 00 00 0a"), testing_support::bytesOf("QorRpc/1.0")}), nullptr},
      {"a shorter text", wireString("QorRpc"), nullptr},
      {"an Int32 value", wireInt32(7), "Invalid data type"},
      {"the key in upper case", wireString("QORRPC/1.0"), nullptr},
  };
  // All cases run against the same server, so a refusal must also leave it able to accept the next
  // client.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client = rawClient(server_->port, c.bytes);
    EXPECT_EQ(rpc_server_accept(server_), 0);
    if (c.lastErrorStart != nullptr) {
      // rfind with position 0 can only match at the very start, which makes this a "starts with"
      // test; the rest of the message is left open.
      EXPECT_EQ(std::string(ipc_last_error()).rfind(c.lastErrorStart, 0), 0u) << ipc_last_error();
    }
    EXPECT_EQ(server_->connectionCount, 0u);
    expectClosedSilently(client);
  }
}

// The key as its bytes come, in pieces of every size: judged on what has come,
// and nothing taken beyond the key.
TEST_F(CoreServerRecord, AKeyTakenInPiecesIsJudgedOnWhatHasCome) {
  Bytes key = handshakeBytes();
  key.insert(key.end(), {0x03, 0x00});  // what follows the key: the next request
  struct Case {
    const char* name;
    std::size_t piece;
    std::size_t wrongAt;  // the byte changed, or key.size() for none
  };
  // With pieces of 2 and byte 4 wrong, the pieces cover bytes 0-1, 2-3 and 4-5. The refusal must
  // come with the third at the latest, when 6 bytes are taken, which is wrongAt + piece.
  const Case cases[] = {
      {"one byte at a time", 1, key.size()},
      {"three at a time", 3, key.size()},
      {"all at once", key.size(), key.size()},
      {"a wrong head byte", 2, 4},
      {"a wrong last byte", 5, RPC_HANDSHAKE_BYTES - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sent = key;
    // Flipping one bit guarantees a different byte. The check before it is needed because
    // key.size() means "none" and would index past the end.
    if (c.wrongAt < sent.size()) sent[c.wrongAt] ^= 0x20;
    // Built by hand with no channel behind it, as the check works on the bytes it is given. It
    // stays outside the loop because a call sees only its own piece, so progress must be kept in
    // the record between calls.
    RpcConnection connection{server_, 1, -1, RpcPhase::AwaitingKey, 0, IPC_OK, nullptr};
    std::size_t at = 0;
    RpcKeyCheck check = RpcKeyCheck::Incomplete;
    while (check == RpcKeyCheck::Incomplete && at < sent.size()) {
      const std::size_t n = std::min(c.piece, sent.size() - at);
      std::size_t used = 0;
      check = rpc_connection_take_key(&connection, reinterpret_cast<const char*>(sent.data()) + at,
                                      n, &used);
      EXPECT_LE(used, n);
      at += used;
      // While the key is incomplete, the whole piece must have been used; an unused rest would
      // mean that the check stopped before it could judge.
      if (check == RpcKeyCheck::Incomplete) {
        EXPECT_EQ(used, n);
      }
    }
    if (c.wrongAt < key.size()) {
      EXPECT_EQ(check, RpcKeyCheck::Refused);
      // A refusal may come earlier than the whole key, but not later than the piece that holds the
      // wrong byte.
      EXPECT_LE(at, c.wrongAt + c.piece);
    } else {
      EXPECT_EQ(check, RpcKeyCheck::Matches);
      // Holds for the "all at once" case too, where the piece contains two bytes beyond the key
      // that must be reported as unused.
      EXPECT_EQ(at, static_cast<std::size_t>(RPC_HANDSHAKE_BYTES)) << "bytes beyond the key taken";
    }
  }
}

// A client may send its first request with its key: the accept takes the key
// alone and leaves the request to the reads that follow.
TEST_F(CoreServerRecord, BytesBehindTheKeyAreLeftForTheFirstRequest) {
  RawSocket client = rawClient(server_->port, concat({handshakeBytes(), wireInt32(7)}));
  const IpcHandle handle = rpc_server_accept(server_);
  ASSERT_GT(handle, 0) << ipc_last_error();
  std::int32_t value = 0;
  // If the accept had taken even one byte too many, this read would start inside the Int32 value
  // and could not give 7.
  EXPECT_EQ(ipc_read_int32s(handle, &value, 1), IPC_OK) << ipc_last_error();
  EXPECT_EQ(value, 7);
}

TEST_F(CoreServerRecord, PeerThatShutsDownBeforeItsKeyIsRefused) {
  RawSocket client = rawClient(server_->port, {});
  // Ending only the sending side lets the server see the end of the stream instead of waiting for
  // a key, while the client can still read and so notice the close.
  client.shutdownWrite();
  EXPECT_EQ(rpc_server_accept(server_), 0);
  EXPECT_EQ(server_->connectionCount, 0u);
  expectClosedSilently(client);
}

TEST_F(CoreServerRecord, FullSlotsRefuseBeforeTheHandshakeAndAFreedSlotIsReused) {
  std::vector<RawSocket> clients(RPC_MAX_CONNECTIONS);
  for (auto& client : clients) ASSERT_GT(acceptRawClient(server_, client), 0);
  ASSERT_EQ(server_->connectionCount, RPC_MAX_CONNECTIONS);

  // Sends nothing: an accept that waited for a key would take 30 seconds.
  RawSocket extra = rawClient(server_->port, {});
  const auto start = nowMs();
  EXPECT_EQ(rpc_server_accept(server_), 0);
  // Five seconds leaves room for a slow machine and is still far below the 30 second wait for a
  // key.
  EXPECT_LT(nowMs() - start, 5000);
  EXPECT_EQ(server_->connectionCount, RPC_MAX_CONNECTIONS);
  expectClosedSilently(extra);

  // The handle is copied out first, because the slot is empty once the connection has been closed.
  const IpcHandle freed = server_->connections[7]->handle;
  EXPECT_EQ(rpc_server_close_connection(server_, freed), IPC_OK);
  EXPECT_EQ(server_->connections[7], nullptr);
  EXPECT_EQ(server_->connectionCount, RPC_MAX_CONNECTIONS - 1);
  EXPECT_TRUE(clients[7].peerClosed());

  RawSocket next;
  const IpcHandle handle = acceptRawClient(server_, next);
  EXPECT_GT(handle, 0);
  // Slot 7 is the only free one, so the new client must land there and not behind the last slot.
  ASSERT_NE(server_->connections[7], nullptr);
  EXPECT_EQ(server_->connections[7]->handle, handle);
  EXPECT_EQ(server_->connectionCount, RPC_MAX_CONNECTIONS);
}

// The admission without waiting: each connection gets its record at once, a
// slot while there is one, and keeps the record without a slot when all are
// held, until a slot is given up for it.
TEST_F(CoreServerRecord, AdmittedConnectionsKeepTheirRecordWithTheirChannel) {
  // Has to come before the first admit: the helper below polls, and relies on an admit that finds
  // nobody returning NoneWaiting at once.
  ASSERT_EQ(rpc_server_listen_without_waiting(server_), IPC_OK);
  // Connects a client that sends nothing and polls until the server has seen it. 500 tries with
  // pauses of 10 ms give the connection about 5 seconds to arrive; after that NoneWaiting is
  // returned and the caller's assertion fails. The socket is stored in the caller's vector, which
  // keeps it open.
  const auto admitNext = [this](RawSocket& client) {
    client = rawClient(server_->port, {});
    RpcAdmission admission{RpcAdmission::NoneWaiting, 0, nullptr};
    for (int tries = 0; tries < 500 && admission.kind == RpcAdmission::NoneWaiting; ++tries) {
      admission = rpc_server_admit(server_);
      if (admission.kind == RpcAdmission::NoneWaiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return admission;
  };
  std::vector<RawSocket> clients(RPC_MAX_CONNECTIONS + 1);
  std::vector<RpcConnection*> records;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const RpcAdmission admission = admitNext(clients[i]);
    // One client more than there are slots: the last gets Full, yet also a record, with slot -1.
    const bool last = i == RPC_MAX_CONNECTIONS;
    ASSERT_EQ(admission.kind, last ? RpcAdmission::Full : RpcAdmission::Admitted) << i;
    ASSERT_NE(admission.connection, nullptr);
    EXPECT_EQ(rpc_connection_of(admission.handle), admission.connection);
    EXPECT_EQ(admission.connection->phase, RpcPhase::AwaitingKey);
    EXPECT_EQ(admission.connection->slot, last ? -1 : static_cast<std::int32_t>(i));
    records.push_back(admission.connection);
  }
  RpcConnection* newcomer = records.back();
  EXPECT_FALSE(rpc_server_take_slot(newcomer));

  // A lost connection gives its slot up before its channel closes.
  RpcConnection* lost = records[3];
  // Releasing frees the slot only. The record and its channel live on, which is why the peer still
  // sees an open connection further down.
  rpc_server_release_slot(lost);
  EXPECT_EQ(lost->slot, -1);
  EXPECT_EQ(server_->connections[3], nullptr);
  EXPECT_TRUE(rpc_server_take_slot(newcomer));
  EXPECT_EQ(newcomer->slot, 3);
  EXPECT_EQ(server_->connectionCount, RPC_MAX_CONNECTIONS);
  // Saved because the record can no longer be looked up after the close, and the handle is needed
  // to show that.
  const IpcHandle lostHandle = lost->handle;
  EXPECT_FALSE(clients[3].peerClosed(100));
  EXPECT_EQ(rpc_server_close_connection(server_, lostHandle), IPC_OK);
  EXPECT_EQ(rpc_connection_of(lostHandle), nullptr);
  EXPECT_TRUE(clients[3].peerClosed());
  // The lost connection held no slot when it closed, so the count must not drop; slot 3 belongs to
  // the newcomer by then.
  EXPECT_EQ(server_->connectionCount, RPC_MAX_CONNECTIONS);
}

TEST_F(CoreServerRecord, CloseConnectionOutsideTheSlotsStillClosesAndKeepsTheCount) {
  RawSocket kept;
  ASSERT_GT(acceptRawClient(server_, kept), 0);
  // A channel opened from the client side: a valid handle that the server's slots do not hold.
  const IpcHandle loose = ipc_connect("127.0.0.1", server_->port, 1);
  ASSERT_GT(loose, 0);
  EXPECT_EQ(rpc_server_close_connection(server_, loose), IPC_OK);
  EXPECT_FALSE(ipc_is_open(loose));
  EXPECT_EQ(rpc_server_close_connection(server_, 0), IPC_OK);  // 0 names no slot
  EXPECT_EQ(server_->connectionCount, 1u);
  EXPECT_FALSE(kept.peerClosed(100));
}

TEST_F(CoreServerRecord, AddInterfaceKeepsOrderAndRefusesPastItsLimits) {
  EXPECT_EQ(rpc_server_add_interface(server_, "SyncManager", nullptr), IPC_OK);
  EXPECT_EQ(rpc_server_add_interface(server_, "SyncManager", nullptr), IPC_OK);  // again, a row
  EXPECT_EQ(rpc_server_add_interface(server_, std::string(256, 'n').c_str(), nullptr),
            IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_add_interface(server_, nullptr, nullptr), IPC_ERR_ARGS);
  const std::string longest(255, 'l');
  EXPECT_EQ(rpc_server_add_interface(server_, longest.c_str(), nullptr), IPC_OK);
  // ServiceProvider, SyncManager twice and the 255-character name make 4; the two refused calls
  // added nothing.
  EXPECT_EQ(server_->interfaceCount, 4u);
  EXPECT_STREQ(server_->interfaces[1].name, "SyncManager");
  EXPECT_STREQ(server_->interfaces[2].name, "SyncManager");
  EXPECT_EQ(server_->interfaces[3].name, longest);

  while (server_->interfaceCount < RPC_MAX_INTERFACES) {
    ASSERT_EQ(rpc_server_add_interface(server_, "Row", nullptr), IPC_OK);
  }
  // The full table is copied so that the refused call can be checked against every byte of the
  // record, not only the row count.
  const IpcServerState before = *server_;
  EXPECT_EQ(rpc_server_add_interface(server_, "Row33", nullptr), IPC_ERR_ARGS);
  EXPECT_EQ(std::memcmp(&before, server_, sizeof before), 0);
}

// A row is found by its whole name only: not by a part of it, nor by a name that
// begins with it, and a name too long for any row finds none.
TEST_F(CoreServerRecord, FindInterfaceMatchesWholeNamesOnly) {
  const std::string longest(255, 'l');
  // "Sync" goes in before "SyncManager" on purpose: a search that accepted a matching beginning
  // would stop at row 1 for "SyncManager" instead of going on to row 2.
  for (const char* name : {"Sync", "SyncManager", "", longest.c_str()}) {
    ASSERT_EQ(rpc_server_add_interface(server_, name, nullptr), IPC_OK);
  }
  const std::string tooLong = longest + "l";
  const struct {
    const char* name;
    std::int32_t row;  // -1: none
  } cases[] = {
      {"ServiceProvider", 0}, {"Sync", 1},     {"SyncManager", 2},    {"", 3},
      {longest.c_str(), 4},   {"SyncM", -1},   {"SyncManagers", -1},  {"syncmanager", -1},
      {"ServiceProvide", -1}, {"Service", -1}, {tooLong.c_str(), -1}, {"SyncManager\n", -1},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure message does not print 255 characters.
    SCOPED_TRACE(std::string(c.name).substr(0, 20));
    const IpcInterfaceEntry* found = rpc_server_find_interface(server_, c.name);
    // Compares addresses: the result must point at the row inside the server's own table, not at a
    // copy.
    EXPECT_EQ(found, c.row < 0 ? nullptr : &server_->interfaces[c.row]);
  }
  EXPECT_EQ(rpc_server_find_interface(server_, nullptr), nullptr);
  EXPECT_EQ(rpc_server_find_interface(nullptr, "ServiceProvider"), nullptr);
}

TEST(CoreServerRecordNull, NullRecordIsRefused) {
  const char* host = nullptr;
  EXPECT_EQ(rpc_server_add_interface(nullptr, "A", nullptr), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_listen(nullptr, 0), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_host(nullptr, &host), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_port(nullptr), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_accept(nullptr), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_close_connection(nullptr, 1), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_server_destroy(nullptr), IPC_ERR_ARGS);
}

TEST(CoreServerRecordLifecycle, DestroyClosesEveryConnectionAndTheListener) {
  unsetenv(RPC_HANDSHAKE_KEY_SETTING);
  IpcServerState* server = createLocalServer();
  ASSERT_NE(server, nullptr);
  RawSocket first;
  RawSocket second;
  ASSERT_GT(acceptRawClient(server, first), 0);
  ASSERT_GT(acceptRawClient(server, second), 0);
  // Read before the destroy, since the record must not be touched afterwards.
  const int port = server->port;
  EXPECT_EQ(rpc_server_destroy(server), IPC_OK);
  EXPECT_TRUE(first.peerClosed());
  EXPECT_TRUE(second.peerClosed());
  RawSocket late;
  EXPECT_FALSE(late.connectTo(port));
}

TEST(CoreServerRecordLifecycle, DestroyWithoutListenOrAfterAFailedListenClosesNothing) {
  setenv("QORLUX_RPC_LOCALACCESSONLY", "1", 1);
  IpcServerState* never = rpc_server_create();
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(rpc_server_destroy(never), IPC_OK);

  IpcServerState* holder = core_testing::createLocalServer();
  ASSERT_NE(holder, nullptr);
  IpcServerState* clash = rpc_server_create();
  ASSERT_NE(clash, nullptr);
  // The holder is still listening on this port, so the second listen fails and leaves a negative
  // listenHandle for destroy to deal with.
  EXPECT_LT(rpc_server_listen(clash, holder->port), 0);
  EXPECT_LT(clash->listenHandle, 0);
  EXPECT_EQ(rpc_server_destroy(clash), IPC_OK);
  // Destroying the record whose listen failed must not have closed the listener that holds the
  // port.
  EXPECT_TRUE(ipc_is_open(holder->listenHandle));
  EXPECT_EQ(rpc_server_destroy(holder), IPC_OK);
}

// ---- Local-only setting -------------------------------------------------------------

struct LocalOnlyCase {
  const char* name;
  const char* value;  // null: unset
  std::int32_t localOnly;
};

// gtest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const LocalOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class CoreServerLocalOnly : public ::testing::TestWithParam<LocalOnlyCase> {};

TEST_P(CoreServerLocalOnly, SettingIsReadExactlyAtCreation) {
  unsetenv(RPC_HANDSHAKE_KEY_SETTING);
  // "Unset" needs its own branch, as setenv takes a string and cannot express a missing variable.
  if (GetParam().value == nullptr) {
    unsetenv("QORLUX_RPC_LOCALACCESSONLY");
  } else {
    setenv("QORLUX_RPC_LOCALACCESSONLY", GetParam().value, 1);
  }
  IpcServerState* server = rpc_server_create();
  ASSERT_NE(server, nullptr);
  // Switches the setting to its opposite after creation. For "One" it becomes "0", so a listen
  // that read it again would bind to all addresses and fail the check below.
  setenv("QORLUX_RPC_LOCALACCESSONLY", GetParam().localOnly ? "0" : "1", 1);  // too late
  EXPECT_EQ(server->localOnly, GetParam().localOnly);
  ASSERT_GT(rpc_server_listen(server, 0), 0) << ipc_last_error();
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Asks the system for the address really bound, so the test does not rely on the record's own
  // flag.
  ASSERT_EQ(getsockname(static_cast<int>(ipc_descriptor(server->listenHandle)),
                        reinterpret_cast<sockaddr*>(&bound), &length),
            0);
  const char* host = nullptr;
  EXPECT_EQ(rpc_server_host(server, &host), IPC_OK);
  if (server->localOnly) {
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_STREQ(host, "localhost");
  } else {
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_ANY);
    const char* channelHost = nullptr;
    ASSERT_EQ(ipc_host_name(server->listenHandle, &channelHost), IPC_OK);
    // EXPECT_EQ on two char pointers compares the addresses, not the characters, so equal text
    // stored elsewhere would fail.
    EXPECT_EQ(host, channelHost);  // the listening channel's own text
  }
  EXPECT_EQ(rpc_server_destroy(server), IPC_OK);
}

// Of the listed values only "1" and "true" switch it on; other case or a blank on either side
// leaves it off. The names contain letters only because gtest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(
    Values, CoreServerLocalOnly,
    ::testing::Values(LocalOnlyCase{"Unset", nullptr, 0}, LocalOnlyCase{"One", "1", 1},
                      LocalOnlyCase{"True", "true", 1}, LocalOnlyCase{"UpperCaseTrue", "TRUE", 0},
                      LocalOnlyCase{"Yes", "yes", 0}, LocalOnlyCase{"BlankThenOne", " 1", 0},
                      LocalOnlyCase{"OneThenBlank", "1 ", 0}, LocalOnlyCase{"Zero", "0", 0},
                      LocalOnlyCase{"Empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
