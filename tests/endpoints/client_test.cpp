// The calling endpoint: connection state, and every response status turned into
// its exception (against a raw peer that answers with prepared bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include "endpoint_peers.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

namespace {

using namespace Qor::Rpc;
using endpoint_peers::Bytes;
using endpoint_peers::ServingChild;
using testing_support::concat;

// No server runs here, so the exception must come from the client's own state and not from a
// failed transfer.
TEST(ClientTest, ANeverConnectedClientRefusesCalls) {
  Client client;
  EXPECT_EQ(client.getHost(), "");
  EXPECT_EQ(client.getPort(), 0);
  Request request("Testing", "Twice");
  Response response;
  const auto e = endpoint_peers::callFailing<ConnectionException>(client, request, response);
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "Has not connected to the server");
}

TEST(ClientTest, AFailedConnectLeavesTheClientUnconnectedAndItMayTryAgain) {
  int deadPort = 0;
  {
    // The listener obtains a port and gives it up at the end of this block, which leaves a port
    // number where a connect is refused. The number has to be read while the listener exists.
    testing_support::RawListener closedAgain;
    deadPort = closedAgain.port();
  }
  Client client;
  try {
    client.connect("127.0.0.1", deadPort, 1);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_LT(e.getCode(), 0);
    EXPECT_EQ(e.getHandle(), -1);
  }
  // The host is still empty after the failure, so it is not taken over before the connection
  // stands.
  EXPECT_EQ(client.getHost(), "");
  Request request("Testing", "Twice");
  Response response;
  EXPECT_THROW(client.makeRemoteCall(request, response), ConnectionException);

  ServingChild server;
  ASSERT_GT(server.port(), 0);
  client.connect("127.0.0.1", server.port(), 1);
  EXPECT_EQ(client.getHost(), "127.0.0.1");
  EXPECT_EQ(client.getPort(), server.port());
  // Uses the same request and response as the refused call above: a refusal must leave both
  // usable.
  client.makeRemoteCall(request, response);
  EXPECT_EQ(response.getArg<std::string>(0), "second");
}

TEST(ClientTest, ASecondConnectChangesNothingAndContactsNobody) {
  ServingChild server;
  ASSERT_GT(server.port(), 0);
  testing_support::RawListener other;
  Client client;
  client.connect("127.0.0.1", server.port(), 1);
  client.connect("localhost", other.port(), 3);
  // Waits 300 ms for a connection that must not come; a negative descriptor means that nobody
  // connected to the second address.
  EXPECT_FALSE(other.accept(300).fd() >= 0);
  EXPECT_EQ(client.getHost(), "127.0.0.1");
  EXPECT_EQ(client.getPort(), server.port());
  Request request("Testing", "Twice");
  Response response;
  client.makeRemoteCall(request, response);
  EXPECT_EQ(response.getArg<std::string>(0), "second");
}

TEST(ClientTest, AfterTheServerHasGoneCallsFailAndTheHostStays) {
  ServingChild server(endpoint_peers::registerTestServants, 1);  // accepts, then ends
  ASSERT_GT(server.port(), 0);
  Client client;
  client.connect("127.0.0.1", server.port(), 1);
  // Waiting for the child to end before the first call makes sure that its side of the connection
  // is gone, so the calls cannot be answered by chance.
  ASSERT_EQ(server.wait(), 0);
  Request request("Testing", "Twice");
  // The second call must fail in the same way as the first, although the first has already met the
  // broken connection.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    Response response;
    const auto e = endpoint_peers::callFailing<CommunicationException>(client, request, response);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getHandle(), -1);
    EXPECT_EQ(client.getHost(), "127.0.0.1");
  }
}

// One response status as a peer sends it, and what the client must make of it.
struct StatusCase {
  const char* label;
  std::int32_t status;
  Bytes args;  // the argument values, after the count
  std::int32_t argCount;
  const std::type_info* thrown;  // null: the call returns
  // For an ArgumentException this is compared with the index and not with a status, as that
  // handler has no status to give.
  std::int32_t thrownStatus;
  std::string text;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.label;
}

class ClientStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ClientStatusTest, EveryStatusBecomesItsException) {
  using namespace endpoint_peers;
  const StatusCase& c = GetParam();
  const Bytes request = requestHead("Iface", "Meth", 0);
  // The peer answers once and reports through its exit code which step failed: 1 for unexpected
  // bytes from the client, 2 for a failed send, 3 when the client did not close within 5 seconds.
  // It reads the key and the request together, because nothing is sent back for the key.
  ListeningChild peer([&](testing_support::RawSocket& socket) {
    const Bytes expected = concat({handshakeBytes(), request});
    if (socket.receive(expected.size()) != expected) return 1;
    if (!socket.sendAll(concat({responseHead(c.status, c.argCount), c.args}))) return 2;
    return socket.peerClosed(5000) ? 0 : 3;
  });

  std::string text;
  const std::type_info* thrown = nullptr;
  std::int32_t thrownStatus = 0;
  // Declared outside the block so that it outlives the client and can be examined after an
  // exception.
  Response response;
  {
    // The inner block matters: leaving it destroys the client and closes the connection, which the
    // peer waits for. Otherwise peer.wait() would give 3.
    Client client;
    client.connect("127.0.0.1", peer.port(), 1);
    Request call("Iface", "Meth");
    try {
      client.makeRemoteCall(call, response);
    } catch (const RequestException& e) {
      // Caught by reference, so typeid gives the derived type. The type_info object lasts as long
      // as the program, so its address may be kept after the exception has gone.
      thrown = &typeid(e);
      thrownStatus = e.getStatus();
      text = e.what();
    } catch (const ArgumentException& e) {
      thrown = &typeid(e);
      // The text is not copied here, which is why the malformed case expects an empty one.
      thrownStatus = static_cast<std::int32_t>(e.getIndex());
    }
  }
  EXPECT_EQ(peer.wait(), 0);

  if (c.thrown == nullptr) {
    EXPECT_EQ(thrown, nullptr);
  } else {
    ASSERT_NE(thrown, nullptr);
    EXPECT_EQ(*thrown, *c.thrown) << thrown->name();
    EXPECT_EQ(thrownStatus, c.thrownStatus);
    EXPECT_EQ(text, c.text);
  }
  // The response keeps what was read, whatever the status.
  EXPECT_EQ(response.getStatus(), c.status);
  // For status 4, for example, the one argument holding the index must still be counted after the
  // exception.
  EXPECT_EQ(response.getArgCount(), static_cast<std::uint64_t>(c.argCount));
}

using endpoint_peers::wireByte;
using endpoint_peers::wireInt32;
using endpoint_peers::wireString;

// The common start of the texts expected from request exceptions; it names the interface and
// method of the call above.
const std::string kCalling = "Error calling Iface.Meth: ";

// Two String arguments under status 1 are joined as "std::runtime_error: boom", while a single one
// stands alone, as in "odd". Statuses 6 and -1 become a GeneralException reporting status 1, yet
// the response keeps the number received. In the last case the index under status 4 arrives as a
// String, so reading it as a number fails at argument 0 and an ArgumentException appears instead.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ClientStatusTest,
    ::testing::Values(
        StatusCase{"Ok", 0,
                   concat({wireByte(2), wireInt32(7), wireByte(6), wireString("s"), wireByte(0),
                           wireByte(1)}),
                   3, nullptr, 0, ""},
        StatusCase{"GeneralWithTypeAndText", 1,
                   concat({wireByte(6), wireString("std::runtime_error"), wireByte(6),
                           wireString("boom")}),
                   2, &typeid(GeneralException), 1, kCalling + "std::runtime_error: boom"},
        StatusCase{"GeneralBare", 1, {}, 0, &typeid(GeneralException), 1, kCalling},
        StatusCase{"InterfaceNotFound",
                   2,
                   {},
                   0,
                   &typeid(InterfaceNotFoundException),
                   2,
                   kCalling + "Unknown interface."},
        StatusCase{"MethodNotFound",
                   3,
                   {},
                   0,
                   &typeid(MethodNotFoundException),
                   3,
                   kCalling + "Unknown method."},
        StatusCase{"MethodArgument", 4, concat({wireByte(2), wireInt32(2)}), 1,
                   &typeid(MethodArgumentException), 4,
                   kCalling + "Bad or missing argument, index=2"},
        StatusCase{"InterfaceError", 5, concat({wireByte(2), wireInt32(-7)}), 1,
                   &typeid(InterfaceException), 5, kCalling + "Error code: -7"},
        StatusCase{"StatusSixIsGeneral", 6, concat({wireByte(6), wireString("odd")}), 1,
                   &typeid(GeneralException), 1, kCalling + "odd"},
        StatusCase{"NegativeStatusIsGeneral", -1, {}, 0, &typeid(GeneralException), 1, kCalling},
        StatusCase{"MalformedStatus4Argument", 4, concat({wireByte(6), wireString("x")}), 1,
                   &typeid(ArgumentException), 0, ""}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.label; });

}  // namespace
