// Serving steps, with the server in the test process and raw peers writing the
// protocol by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "endpoint_peers.h"
#include "ipc/ipc.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "test_servants.h"

namespace {

using namespace Qor::Rpc;
using namespace endpoint_peers;
using testing_support::concat;
using testing_support::nowMs;
using testing_support::RawSocket;

// Asks the ipc layer about each handle from 1 to its capacity, by number alone and without naming
// a server. Two such sets, taken before and after a step, show which connections the step closed.
std::set<IpcHandle> openHandles() {
  std::set<IpcHandle> open;
  for (IpcHandle h = 1; h <= ipc_channel_capacity(); ++h) {
    if (ipc_is_open(h)) open.insert(h);
  }
  return open;
}

// A listening server with the test servants, in this process.
class ServerStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice to the system, so tests never collide on a fixed number. Tests read
    // the real port back with getPort().
    server.listen(0);
    registerTestServants(server, servants);
  }

  // A raw client whose connection the server has accepted.
  RawSocket acceptedClient() {
    // Client and server share one thread, so the connection and its key have to be on their way
    // before the server runs. The listener's queue holds them until the step below.
    RawSocket socket = connectWithHandshake(server.getPort());
    EXPECT_GE(socket.fd(), 0);
    // This step is used up by taking the connection in. A request sent afterwards is therefore
    // answered by the next serveOnce, which is what the tests count on. The second argument 0
    // makes the 5 mean seconds.
    server.serveOnce(5, 0);
    return socket;
  }

  // Declared before the server so that it is destroyed after it: the server is handed references
  // to the servants kept here.
  Servants servants;
  Server server;
};

// The wait the step throws after, as code and handle; -1000 when nothing threw.
template <typename F>
std::pair<IpcStatus, IpcHandle> communicationFailure(F step) {
  // Only CommunicationException is turned into a result. Any other exception passes through and
  // fails the calling test.
  try {
    step();
  } catch (const CommunicationException& e) {
    return {e.getCode(), e.getHandle()};
  }
  // A value such as -1 would not do here, because the tests expect -1 as the handle of a timeout.
  return {-1000, -1000};
}

// One limit for serveOnce and the bounds on how long the step may take. The flag picks the unit of
// the limit: {2, 0} is 2 seconds and {500, 1} is 500 milliseconds. The bounds are in milliseconds
// either way.
struct LimitCase {
  std::int32_t limit;
  std::int32_t inMilliseconds;
  std::int64_t atLeastMs;
  std::int64_t atMostMs;
};

class ServeOnceLimitTest : public ServerStepTest,
                           public ::testing::WithParamInterface<LimitCase> {};

// One step that must time out with handle -1 within the case's bounds.
void expectTimeOut(Server& server, const LimitCase& c) {
  const std::int64_t start = nowMs();
  const auto failure = communicationFailure([&] { server.serveOnce(c.limit, c.inMilliseconds); });
  const std::int64_t elapsed = nowMs() - start;
  EXPECT_EQ(failure.first, IPC_ERR_TIMEOUT);
  EXPECT_EQ(failure.second, -1);
  // The lower bounds sit slightly under the limit, for example 1900 for 2000 ms, to allow for
  // timer rounding. The upper ones are generous so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, c.atLeastMs);
  EXPECT_LE(elapsed, c.atMostMs);
}

TEST_P(ServeOnceLimitTest, NoActivityTimesOutWithHandleMinusOne) {
  expectTimeOut(server, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Limits, ServeOnceLimitTest,
                         ::testing::Values(LimitCase{2, 0, 1900, 4000},
                                           LimitCase{500, 1, 450, 2500}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           // Gives 2Seconds and 500Milliseconds. Test names have to be unique
                           // within the suite and may not contain spaces or punctuation.
                           return std::to_string(info.param.limit) +
                                  (info.param.inMilliseconds ? "Milliseconds" : "Seconds");
                         });

TEST_F(ServerStepTest, WithoutALimitTheStepWaitsForActivity) {
  const int port = server.getPort();
  // The only activity comes from another process, since this thread is blocked inside serveOnce
  // meanwhile.
  testing_support::ChildProcess late(port, [](int port) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    RawSocket socket = connectWithHandshake(port);
    return socket.peerClosed(5000) ? 0 : 1;
  });
  const std::int64_t start = nowMs();
  server.serveOnce(0, 0);
  // The child starts its 600 ms before the clock is read here, so the step may measure a little
  // less than that. 500 still shows that it waited for the connection.
  EXPECT_GE(nowMs() - start, 500);
}

// A refused connection does not end the step, nor does it stretch its limit: a
// stream of wrong keys cannot keep a host's loop from getting control back.
TEST_F(ServerStepTest, ARefusedConnectionNeitherEndsTheStepNorStretchesItsLimit) {
  const int port = server.getPort();
  testing_support::ChildProcess wrongKey([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    RawSocket socket;
    // The exit codes keep the two failures apart: 1 when the peer could not connect or send, 2
    // when the server left the connection open for 5 seconds.
    if (!socket.connectTo(port) || !socket.sendAll(wireString("NotTheKey!"))) return 1;
    return socket.peerClosed(5000) ? 0 : 2;
  });
  const std::int64_t start = nowMs();
  const auto failure = communicationFailure([&] { server.serveOnce(2, 0); });
  const std::int64_t elapsed = nowMs() - start;
  EXPECT_EQ(wrongKey.wait(), 0) << "the connection is refused";
  EXPECT_EQ(failure.first, IPC_ERR_TIMEOUT);
  // The wrong key arrives about 700 ms after the child starts. A step that ended with the refusal
  // would stay far below this bound.
  EXPECT_GE(elapsed, 1900);
  EXPECT_LE(elapsed, 3500);
}

TEST_F(ServerStepTest, TheFirstStepAcceptsAndTheNextAnswers) {
  RawSocket client = connectWithHandshake(server.getPort());
  // The request is already waiting behind the key when the first step runs, so the test shows that
  // accepting a connection and answering on it are separate steps even then.
  ASSERT_TRUE(client.sendAll(requestHead("ServiceProvider", "GetAllInterfaces", 0)));
  server.serveOnce(5, 0);
  // Waits up to 300 ms for a single byte; an empty result means the first step answered nothing.
  EXPECT_TRUE(client.receive(1, 300).empty());
  server.serveOnce(5, 0);
  // Status 0 with one argument: type code 13 for a string array, the count 3, then the names. The
  // built-in interface comes first, followed by the servants in the order they were registered.
  const Bytes expected =
      concat({responseHead(0, 1), wireByte(13), wireInt32(3), wireString("ServiceProvider"),
              wireString("Testing"), wireString("Silent")});
  EXPECT_EQ(testing_support::toHex(client.receive(expected.size())),
            testing_support::toHex(expected));
}

// A request and the complete answer it must get, both as raw bytes. The label becomes part of the
// test name, so it may hold only letters, digits and underscores.
struct WireCase {
  const char* label;
  Bytes request;
  Bytes response;
};

// GoogleTest finds this overload by argument type when it prints a parameter. Without it, the
// output would be a dump of the struct's bytes.
void PrintTo(const WireCase& c, std::ostream* out) {
  *out << c.label;
}

class ServerWireTest : public ServerStepTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ServerWireTest, OneRequestGetsExactlyItsResponse) {
  RawSocket client = acceptedClient();
  ASSERT_TRUE(client.sendAll(GetParam().request));
  server.serveOnce(5, 0);
  // Asks for one byte more than expected, so that anything sent after the right answer shows up as
  // a difference. When the answer is correct, the receive runs into its 500 ms limit.
  EXPECT_EQ(testing_support::toHex(client.receive(GetParam().response.size() + 1, 500)),
            testing_support::toHex(GetParam().response));
}

// The status tells how far a request got: 2 for an unknown interface, 3 for an unknown method, 4
// for an unusable argument and 1 for a handler that threw. Status 4 carries the argument's index:
// NeedsTwo is sent only argument 0, so the answer names 1. A standard exception adds its type name
// and text, while a thrown int has neither and adds no arguments.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServerWireTest,
    ::testing::Values(
        WireCase{"UnknownInterface", requestHead("Nowhere", "x", 0), responseHead(2, 0)},
        WireCase{"UnknownMethod", requestHead("Testing", "Nope", 0), responseHead(3, 0)},
        WireCase{"CoreUnknownMethod", requestHead("ServiceProvider", "hasinterface", 0),
                 responseHead(3, 0)},
        WireCase{"ServantArgument",
                 concat({requestHead("Testing", "NeedsTwo", 1), wireByte(2), wireInt32(1)}),
                 concat({responseHead(4, 1), wireByte(2), wireInt32(1)})},
        WireCase{"CoreArgument", requestHead("ServiceProvider", "HasInterface", 0),
                 concat({responseHead(4, 1), wireByte(2), wireInt32(0)})},
        WireCase{"CoreFound",
                 concat({requestHead("ServiceProvider", "HasInterface", 1), wireByte(6),
                         wireString("Silent")}),
                 concat({responseHead(0, 1), wireByte(0), wireByte(1)})},
        WireCase{"StandardException", requestHead("Testing", "ThrowsRuntime", 0),
                 concat({responseHead(1, 2), wireByte(6), wireString("std::runtime_error"),
                         wireByte(6), wireString("disk on fire")})},
        WireCase{"OtherThrow", requestHead("Testing", "ThrowsInt", 0), responseHead(1, 0)}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.label; });

// The built-in interface answers every shape of request as its handler does,
// whether the request's arguments need cells of their own or not: none, one
// text, one of another kind, and more than one.
Bytes textArg(const std::string& text) {
  return concat({wireByte(6), wireString(text)});
}
Bytes int32Arg(std::int32_t value) {
  return concat({wireByte(2), wireInt32(value)});
}
const Bytes kEveryRow =
    concat({responseHead(0, 1), wireByte(13), wireInt32(3), wireString("ServiceProvider"),
            wireString("Testing"), wireString("Silent")});
// Type code 0 and then the value: 1 for found, and 0 in the constant below.
const Bytes kFound = concat({responseHead(0, 1), wireByte(0), wireByte(1)});
const Bytes kNotFound = concat({responseHead(0, 1), wireByte(0), wireByte(0)});
// The Int32 in a status 4 answer is the index of the refused argument, here the first one.
const Bytes kFirstArgumentWrong = concat({responseHead(4, 1), int32Arg(0)});

// Runs the same test body as the Answers cases. HasInterface looks at its first argument only: a
// name followed by an Int32 is found, while an Int32 followed by a name fails at index 0. Names
// must match whole, so "Testin" is not found. The method name is judged before the arguments, so a
// wrong case gives 3 even with a usable name. GetAllInterfaces ignores whatever it is sent.
INSTANTIATE_TEST_SUITE_P(
    ServiceProviderShapes, ServerWireTest,
    ::testing::Values(
        WireCase{
            "ItsOwnName",
            concat({requestHead("ServiceProvider", "HasInterface", 1), textArg("ServiceProvider")}),
            kFound},
        WireCase{"NameNotServed",
                 concat({requestHead("ServiceProvider", "HasInterface", 1), textArg("Testin")}),
                 kNotFound},
        WireCase{"EmptyName",
                 concat({requestHead("ServiceProvider", "HasInterface", 1), textArg("")}),
                 kNotFound},
        WireCase{"NameAndMore",
                 concat({requestHead("ServiceProvider", "HasInterface", 2), textArg("Testing"),
                         int32Arg(1)}),
                 kFound},
        WireCase{"Int32First",
                 concat({requestHead("ServiceProvider", "HasInterface", 1), int32Arg(5)}),
                 kFirstArgumentWrong},
        WireCase{"Int32ThenName",
                 concat({requestHead("ServiceProvider", "HasInterface", 2), int32Arg(5),
                         textArg("Testing")}),
                 kFirstArgumentWrong},
        WireCase{"NameInAStringArray",
                 concat({requestHead("ServiceProvider", "HasInterface", 1), wireByte(13),
                         wireInt32(1), wireString("Testing")}),
                 kFirstArgumentWrong},
        WireCase{"MethodOfAnotherCaseWithAName",
                 concat({requestHead("ServiceProvider", "Hasinterface", 1), textArg("Testing")}),
                 responseHead(3, 0)},
        WireCase{"ListWithAText",
                 concat({requestHead("ServiceProvider", "GetAllInterfaces", 1), textArg("x")}),
                 kEveryRow},
        WireCase{"ListWithAnInt32",
                 concat({requestHead("ServiceProvider", "GetAllInterfaces", 1), int32Arg(9)}),
                 kEveryRow},
        WireCase{"ListWithTwo",
                 concat({requestHead("ServiceProvider", "GetAllInterfaces", 2), textArg("x"),
                         textArg("y")}),
                 kEveryRow}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.label; });

// A way for a client to leave, and the code the next step must throw for it.
struct GoneCase {
  const char* label;
  bool reset;  // a reset instead of an orderly close
  IpcStatus code;
};

void PrintTo(const GoneCase& c, std::ostream* out) {
  *out << c.label;
}

class ServerGoneClientTest : public ServerStepTest,
                             public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ServerGoneClientTest, TheConnectionIsReportedWithItsHandleAndClosed) {
  RawSocket leaving = acceptedClient();
  // The second client is there to show that the failure of one connection leaves the others open
  // and served.
  RawSocket staying = acceptedClient();
  // Taken after both connections were accepted and before one leaves, so a difference later on
  // comes from the failing step.
  const std::set<IpcHandle> before = openHandles();
  if (GetParam().reset) {
    leaving.resetAndClose();
  } else {
    leaving.close();
  }
  const auto failure = communicationFailure([&] { server.serveOnce(5, 0); });
  if (GetParam().reset && testing_support::underWine()) {
    // Wine's recv gives 0 after a reset where Windows fails with WSAECONNRESET,
    // so the check finds the peer gone instead of the connection broken.
    EXPECT_THAT(failure.first, ::testing::AnyOf(GetParam().code, IPC_ERR_PEER_CLOSED));
  } else {
    EXPECT_EQ(failure.first, GetParam().code);
  }
  std::set<IpcHandle> after = openHandles();
  // Puts the reported handle back before comparing. With handles 1, 2 and 3 open before and 2
  // reported, a step that had also closed 3 would leave {1, 2} and fail the comparison.
  after.insert(failure.second);
  EXPECT_EQ(after, before) << "exactly the reported connection is closed";
  // Rules out -1 and any handle that was not open when the client left.
  EXPECT_TRUE(before.count(failure.second));

  ASSERT_TRUE(staying.sendAll(requestHead("Nowhere", "x", 0)));
  server.serveOnce(5, 0);
  EXPECT_EQ(staying.receive(responseHead(2, 0).size()), responseHead(2, 0));
}

INSTANTIATE_TEST_SUITE_P(Gone, ServerGoneClientTest,
                         ::testing::Values(GoneCase{"ClosedByPeer", false, IPC_ERR_PEER_CLOSED},
                                           GoneCase{"Reset", true, IPC_ERR_DIRTY}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                           return info.param.label;
                         });

TEST_F(ServerStepTest, ATwentySixthClientIsRefusedWhileTheStepWaitsOn) {
  std::vector<RawSocket> clients;
  // These 25 connections take every slot the server has for clients.
  for (int i = 0; i < 25; ++i) clients.push_back(acceptedClient());
  RawSocket refused = connectWithHandshake(server.getPort());
  ASSERT_GE(refused.fd(), 0);
  // Arrives while the step is already waiting again after the refusal.
  const int firstFd = clients[0].fd();
  // The request has to come from another process, because this thread is inside serveOnce when it
  // is due. The descriptor number is copied out first so that the child does not need the vector.
  testing_support::ChildProcess lateRequest([firstFd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The child inherited the descriptor, so these bytes go out on client 0's connection. The
    // duplicate gives this RawSocket a descriptor of its own.
    RawSocket borrowed(::dup(firstFd));
    return borrowed.sendAll(requestHead("Nowhere", "x", 0)) ? 0 : 1;
  });
  // A single step covers both events: it refuses the 26th client, goes on waiting, and returns
  // once it has answered the late request.
  server.serveOnce(5, 0);
  EXPECT_TRUE(refused.peerClosed(2000));
  EXPECT_EQ(clients[0].receive(responseHead(2, 0).size()), responseHead(2, 0));
  EXPECT_EQ(lateRequest.wait(), 0);

  // A freed slot takes the next client.
  clients[1].close();
  // The closed client has to be reported before the next one connects. Otherwise the step inside
  // acceptedClient could end with this exception instead of taking the newcomer in.
  EXPECT_EQ(communicationFailure([&] { server.serveOnce(5, 0); }).first, IPC_ERR_PEER_CLOSED);
  RawSocket next = acceptedClient();
  ASSERT_TRUE(next.sendAll(requestHead("Nowhere", "x", 0)));
  server.serveOnce(5, 0);
  EXPECT_EQ(next.receive(responseHead(2, 0).size()), responseHead(2, 0));
}

TEST_F(ServerStepTest, ListenOnZeroReportsTheChosenPortWhichASecondServerCannotTake) {
  const int port = server.getPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(server.getHost().empty());
  RawSocket probe;
  // Connecting works without any serving step, which shows that the reported port is really being
  // listened on.
  EXPECT_TRUE(probe.connectTo(port));

  Server second;
  const auto failure = communicationFailure([&] { second.listen(port); });
  EXPECT_EQ(failure.first, IPC_ERR_SOCKET);
  // No connection is involved when listening fails, so the handle is -1, as it is for a timeout.
  EXPECT_EQ(failure.second, -1);
}

struct CodeCase {
  std::uint8_t code;
  const char* text;
};

class ServerArgCodeTest : public ServerStepTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ServerArgCodeTest, AnArgumentCodeWithoutCreatorIsThrownAndServingGoesOn) {
  RawSocket bad = acceptedClient();
  RawSocket good = acceptedClient();
  // The head announces one argument, but only its type code follows. The code alone is enough for
  // the step to throw.
  ASSERT_TRUE(
      bad.sendAll(concat({requestHead("Testing", "NeedsTwo", 1), wireByte(GetParam().code)})));
  try {
    server.serveOnce(5, 0);
    FAIL() << "no exception";
  } catch (const RpcException& e) {
    // The catch also takes derived classes, so the exact type is checked separately.
    EXPECT_EQ(typeid(e), typeid(RpcException));
    EXPECT_EQ(std::string(e.what()), GetParam().text);
  }
  EXPECT_TRUE(bad.receive(1, 300).empty()) << "nothing is answered";

  ASSERT_TRUE(good.sendAll(requestHead("Nowhere", "x", 0)));
  server.serveOnce(5, 0);
  EXPECT_EQ(good.receive(responseHead(2, 0).size()), responseHead(2, 0));
}

// The code is reported as a signed byte: 14 stays 14, while 255 becomes 255 - 256 = -1. The test
// names use the unsigned value, giving Code14 and Code255.
INSTANTIATE_TEST_SUITE_P(Codes, ServerArgCodeTest,
                         ::testing::Values(CodeCase{14, "Invalid message arg data type: 14"},
                                           CodeCase{255, "Invalid message arg data type: -1"}),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                           return "Code" + std::to_string(info.param.code);
                         });

TEST_F(ServerStepTest, InputPendingForAnotherServerDoesNotStretchTheLimit) {
  Server other;
  other.listen(0);
  RawSocket client = connectWithHandshake(other.getPort());
  other.serveOnce(5, 0);
  ASSERT_TRUE(client.sendAll(requestHead("Nowhere", "x", 0)));
  // Gives the request time to arrive, so that it is already pending when the first timed step
  // begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Covers both units of the limit, since each has to hold while the other server's input stays
  // unread.
  for (const LimitCase& c : {LimitCase{2, 0, 1900, 3500}, LimitCase{300, 1, 250, 1500}}) {
    SCOPED_TRACE(c.limit);
    expectTimeOut(server, c);
  }

  // The request is still there after two steps of the wrong server, and its own server answers it.
  other.serveOnce(5, 0);
  EXPECT_EQ(client.receive(responseHead(2, 0).size()), responseHead(2, 0));
}

}  // namespace
