// qorrpc::wrap::Server and Client: construction, serving steps, the stop handle,
// shared handles, and calls answered by the setup servants. Peers are raw
// loopback sockets in this process or wrapper clients in forked children.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rpc.h"
#include "ipc/ipc.h"
#include "kernel/Database.h"
#include "qorrpc/wrap.h"
#include "test_support.h"
#include "wire_bytes.h"

namespace {

using namespace testing_support;
using qorrpc::wrap::Client;
using qorrpc::wrap::Request;
using qorrpc::wrap::Response;
using qorrpc::wrap::Server;

// Compared whole against the GetAllInterfaces answer, so the order and the number of names count
// too.
const std::vector<std::string> kInterfaces = {"ServiceProvider", "ServiceRegistry", "SyncManager"};

// The buffer has one char beyond the key length for the terminating null, since wireString is
// handed the plain char pointer.
Bytes handshake() {
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1];
  EXPECT_EQ(rpc_handshake_key(key), 0);
  return wireString(key);
}

// A raw peer that has connected and sent the handshake.
RawSocket handshakenPeer(int port) {
  // The checks are EXPECT because an ASSERT cannot be used in a function that returns a value; a
  // failed step is recorded and the socket is still given back. The server has not taken the
  // connection yet: the caller must run one serving step for that.
  RawSocket peer;
  EXPECT_TRUE(peer.connectTo(port));
  EXPECT_TRUE(peer.sendAll(handshake()));
  return peer;
}

// The handle of the one connection a server of this process has accepted.
IpcHandle acceptedConnection() {
  // -1 stands for no match, and tests rely on it to show that a closed connection is gone. The
  // scan goes from 1 to the capacity inclusive, and the owner test keeps open handles without an
  // owner out of the result.
  IpcHandle found = -1;
  for (IpcHandle handle = 1; handle <= ipc_channel_capacity(); ++handle) {
    if (ipc_is_open(handle) && ipc_owner(handle) != nullptr) {
      EXPECT_EQ(found, -1) << "more than one accepted connection";
      found = handle;
    }
  }
  return found;
}

// Serves `steps` steps, each of which must complete within 10 seconds, then
// gives the child's exit code.
int serveChild(Server& server, ChildProcess& child, int steps) {
  // The caller counts the steps: a new connection costs one for its accept, then each request
  // costs one. Too few would leave the child waiting for an answer. A failed step does not end the
  // loop, so the child is waited for in either case.
  for (int step = 0; step < steps; ++step) {
    EXPECT_TRUE(server.serveOneRequest(10, -1)) << "step " << step;
  }
  return child.wait(20000);
}

// The first server stays alive through the try block, so its port is really taken when the second
// is constructed. The refusal must come from the constructor itself, with handle -1 because no
// connection is involved.
TEST(WrapperServer, ChoosesAPortAndASecondServerOnItFails) {
  Server first;
  EXPECT_GT(first.getPort(), 0);
  EXPECT_FALSE(first.getHost().empty());
  try {
    Server second(first.getPort());
    FAIL() << "a second server listened on the same port";
  } catch (const Qor::Rpc::CommunicationException& refused) {
    EXPECT_EQ(refused.getCode(), -6);
    EXPECT_EQ(refused.getHandle(), -1);
  }
  // Port 0 asks for a free port just as the default constructor does.
  EXPECT_GT(Server(0).getPort(), 0);
}

// Nobody connects, so both steps run into their one second limit. With 7 the result is still true,
// which means a true result does not prove that anything was served. The lower bound of 900 leaves
// a little slack for the clock.
TEST(WrapperServer, TimeLimitPassingGivesFalseOnlyWithStopHandleMinusOne) {
  Server server;
  for (const auto& [stopHandle, expected] : {std::pair{-1, false}, std::pair{7, true}}) {
    const std::int64_t start = nowMs();
    EXPECT_EQ(server.serveOneRequest(1, stopHandle), expected) << stopHandle;
    const std::int64_t elapsed = nowMs() - start;
    EXPECT_GE(elapsed, 900) << stopHandle;
    EXPECT_LT(elapsed, 5000) << stopHandle;
  }
}

TEST(WrapperServer, AcceptsOneStepAndAnswersTheNext) {
  Server server;
  const int port = server.getPort();
  // The server listens before the child starts, so the child can connect before the parent takes
  // its first step. The lambda's result is the child's exit code: 0 for success, and a different
  // number for each failed check, so the parent's failure message tells which one it was.
  ChildProcess child(port, [](int port) {
    Client client("127.0.0.1", port, 3);
    Request ask("ServiceProvider", "GetAllInterfaces");
    Response response;
    const Response copy = response;  // copied before the call, filled through the other
    client.makeRemoteCall(ask, response);
    if (copy.getArgArrayString(0) != kInterfaces) return 1;
    Request has("ServiceProvider", "HasInterface");
    has.addArgString("SyncManager");
    Response answer;
    client.makeRemoteCall(has, answer);
    return answer.getArgBool(0) ? 0 : 2;
  });
  EXPECT_TRUE(server.serveOneRequest(10, -1));  // the accept
  EXPECT_NE(acceptedConnection(), -1);
  // Two steps remain for the child's two calls, as the accept has been made above: three steps in
  // all.
  EXPECT_EQ(serveChild(server, child, 2), 0);
}

// One server goes through the three cases, with a new peer for each. The peer is accepted before
// it closes, because the connection's handle must be known to choose the stop handle. With -1 or
// that handle the step gives false; with an unrelated one it gives true and serving could go on.
TEST(WrapperServer, ClosingClientEndsServingOnlyForItsOwnStopHandle) {
  Server server;
  enum class Stop { MinusOne, ItsHandle, AnotherHandle };
  const std::pair<Stop, bool> cases[] = {
      {Stop::MinusOne, false}, {Stop::ItsHandle, false}, {Stop::AnotherHandle, true}};
  for (const auto& [stop, expected] : cases) {
    RawSocket peer = handshakenPeer(server.getPort());
    ASSERT_TRUE(server.serveOneRequest(10, -1));
    const IpcHandle connection = acceptedConnection();
    ASSERT_GT(connection, 0);
    peer.close();
    // Adding 1000 to a positive handle gives a value that is neither -1 nor the handle itself:
    // connection 2 would give 1002.
    const int stopHandle = stop == Stop::MinusOne    ? -1
                           : stop == Stop::ItsHandle ? connection
                                                     : connection + 1000;
    EXPECT_EQ(server.serveOneRequest(10, stopHandle), expected) << static_cast<int>(stop);
    // This matters for the next round too, where acceptedConnection must find exactly one
    // connection.
    EXPECT_EQ(acceptedConnection(), -1) << "the closed connection is freed";
  }
}

// Both handles share one server, so releasing the first must neither close the port nor drop the
// servants. The child then calls three interfaces through the copy to prove it.
TEST(WrapperServer, CopyServesWithBothServantsAfterTheFirstHandleIsReleased) {
  auto first = std::make_unique<Server>();
  Server copy(*first);
  const int port = first->getPort();
  first.reset();
  EXPECT_EQ(copy.getPort(), port);

  const Database database;
  database.makeDir("/direct-setup");
  // The value is put in place before the child starts, because RegisterParticipant hands out what
  // it finds under this key.
  database.get<int>("/direct-setup/part-port") = 6001;
  ChildProcess child(port, [](int port) {
    Client client("127.0.0.1", port, 3);
    Request interfaces("ServiceProvider", "GetAllInterfaces");
    Response names;
    client.makeRemoteCall(interfaces, names);
    if (names.getArgArrayString(0) != kInterfaces) return 1;
    Request participant("ServiceRegistry", "RegisterParticipant");
    Response port6001;
    client.makeRemoteCall(participant, port6001);
    if (port6001.getArgInt32(0) != 6001) return 2;
    Request yield("SyncManager", "YieldToken");
    Response done;
    client.makeRemoteCall(yield, done);
    return done.getResponse().getStatus() == 0 ? 0 : 3;
  });
  // Four steps: the accept and the three calls.
  EXPECT_EQ(serveChild(copy, child, 4), 0);
  // RegisterParticipant has consumed the port, so a second participant could not be given the same
  // one. The last call, YieldToken, has left its own name under the method key.
  EXPECT_FALSE(database.exists("/direct-setup/part-port"));
  EXPECT_EQ(database.get<std::string>("/direct-setup/method"), "YieldToken");
}

TEST(WrapperClient, PipelinedCallsGetTheirAnswersInOrderErrorsIncluded) {
  Server server;
  const int port = server.getPort();
  const std::vector<std::string> asked = {"SyncManager", "Nope", "ServiceProvider",
                                          "ServiceRegistry"};
  ChildProcess child(port, [&asked](int port) {
    Client client("127.0.0.1", port, 3);
    client.setPipelineWindow(100);  // less than two requests at a time
    std::vector<Request> requests;
    for (const std::string& name : asked) {
      Request has("ServiceProvider", "HasInterface");
      has.addArgString(name);
      requests.push_back(has);
    }
    // A refused request is placed before a good one on purpose: the refusal must show up as status
    // 3 in its own response, without an exception from makePipelinedCalls and without shifting the
    // answer that follows it.
    requests.emplace_back("SyncManager", "noSuchMethod");
    requests.emplace_back("ServiceProvider", "GetAllInterfaces");
    // Nine responses for six requests: the call must cut the vector down to six.
    std::vector<Response> responses(9);  // made as long as the requests
    client.makePipelinedCalls(requests, responses);
    if (responses.size() != requests.size()) return 1;
    const bool expected[] = {true, false, true, true};
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (responses[i].getArgBool(0) != expected[i]) return 2;
    }
    if (responses[4].getResponse().getStatus() != 3) return 3;
    if (responses[5].getArgArrayString(0) != kInterfaces) return 4;
    return 0;
  });
  // One step for the accept and six for the requests. Pipelining does not let one step serve
  // several of them.
  EXPECT_EQ(serveChild(server, child, 1 + 6), 0);
}

TEST(WrapperServer, MethodUnknownToSyncManagerIsRefusedAndServingGoesOn) {
  Server server;
  const int port = server.getPort();
  // The client throws, yet the response has been filled first, so its status 3 can still be read
  // in the handler. The other exit codes separate a wrong text or status (1) from a call that did
  // not throw (2).
  ChildProcess child(port, [](int port) {
    Client client("127.0.0.1", port, 3);
    Request unknown("SyncManager", "fatalError");  // names match with their letter case
    Response response;
    try {
      client.makeRemoteCall(unknown, response);
    } catch (const Qor::Rpc::MethodNotFoundException& refused) {
      const std::string text = refused.what();
      return text == "Error calling SyncManager.fatalError: Unknown method." &&
                     response.getResponse().getStatus() == 3
                 ? 0
                 : 1;
    }
    return 2;
  });
  // Both steps must succeed: the refusal is an ordinary answer to the server, and its step gives
  // true.
  EXPECT_EQ(serveChild(server, child, 2), 0);
}

TEST(WrapperServer, MovesEmptyTheSourceAndAssignmentReleasesTheOldServer) {
  Server kept;
  Server replaced;
  const int replacedPort = replaced.getPort();
  replaced = kept;  // the old server is released: its port is free again
  EXPECT_EQ(replaced.getPort(), kept.getPort());
  // Binding the port again is the proof of the release, as it would fail while the old server was
  // listening.
  EXPECT_NO_THROW(Server again(replacedPort));

  // The move takes over the share that replaced held, and kept still holds its own. Using the
  // emptied handle throws a logic_error instead of reaching a null server.
  Server moved(std::move(replaced));
  EXPECT_EQ(moved.getPort(), kept.getPort());
  EXPECT_THROW(replaced.getPort(), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(replaced.serveOneRequest(1, -1), std::logic_error);
  Server target;
  const int targetPort = target.getPort();
  // Move assignment must let go of the target's own server as well, which the next bind checks.
  target = std::move(moved);
  EXPECT_EQ(target.getPort(), kept.getPort());
  EXPECT_NO_THROW(Server again(targetPort));
  replaced = target;  // an emptied handle may be assigned to
  EXPECT_EQ(replaced.getPort(), kept.getPort());
}

// The accept is a step of its own, so the bad message is read by the second step. The last byte
// sent, 0e, is the 14 in the expected text.
TEST(WrapperServer, UnknownArgumentCodeLeavesServeOneRequest) {
  Server server;
  RawSocket peer = handshakenPeer(server.getPort());
  ASSERT_TRUE(server.serveOneRequest(10, -1));
  // "SyncManager" "YieldToken" with one argument of code 14.
  ASSERT_TRUE(peer.sendAll(
      concat({wireString("SyncManager"), wireString("YieldToken"), fromHex("03 00 00 00 01"),
              bigEndian32(1), fromHex("01 00 00 00 01 0e")})));
  try {
    server.serveOneRequest(10, -1);
    FAIL() << "the step completed";
  } catch (const Qor::Rpc::CommunicationException&) {
    // This handler stands before the one for RpcException so that a communication failure cannot
    // pass for the refusal of the argument code.
    FAIL() << "a communication failure";
  } catch (const Qor::Rpc::RpcException& unknown) {
    EXPECT_STREQ(unknown.what(), "Invalid message arg data type: 14");
  }
}

TEST(WrapperClient, NobodyListeningThreeAttemptsThenCommunicationException) {
  // The listener lives just for the inner block. It supplies a port number that was free a moment
  // ago, and closing it leaves nobody listening there.
  int port = 0;
  {
    RawListener closedSoon;
    port = closedSoon.port();
  }
  const std::int64_t start = nowMs();
  try {
    Client client("127.0.0.1", port, 3);
    FAIL() << "connected";
  } catch (const Qor::Rpc::CommunicationException& failed) {
    EXPECT_LT(failed.getCode(), 0);
    EXPECT_EQ(failed.getHandle(), -1);
  }
  const std::int64_t elapsed = nowMs() - start;
  // Three attempts have two gaps between them, so at least 1900 ms means about 950 ms a gap: the
  // attempts are spaced out, not made at once.
  EXPECT_GE(elapsed, 1900);
  EXPECT_LT(elapsed, 10000);
}

}  // namespace
