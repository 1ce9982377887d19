// Calls sent ahead of their answers: every answer in its own response and in
// order, whatever the window; a server that answers before it reads on; a run
// that stops part-way says how far it got and leaves the client usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
using testing_support::RawListener;
using testing_support::RawSocket;

// Requests and their responses, in the form a run takes them.
struct CallRun {
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<std::unique_ptr<Response>> responses;
  std::vector<Client::PipelinedCall> calls;

  void add(std::unique_ptr<Request> request) {
    requests.push_back(std::move(request));
    responses.push_back(std::make_unique<Response>());
  }
  std::vector<Client::PipelinedCall>& all() {
    calls.clear();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      calls.push_back({requests[i].get(), responses[i].get()});
    }
    return calls;
  }
};

// A peer thread, joined whatever way the test leaves.
class PeerThread {
 public:
  template <typename Body>
  explicit PeerThread(Body&& body) : thread(std::forward<Body>(body)) {}
  ~PeerThread() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }

 private:
  std::thread thread;
};

std::unique_ptr<Request> echoOf(std::int32_t value, const std::string& text) {
  auto request = std::make_unique<Request>("Testing", "Echo");
  request->addArg(value);
  request->addArg<std::string>(text);
  return request;
}

class PipelinedWindowTest : public ::testing::TestWithParam<std::int32_t> {};

// Windows smaller than one request, of a few requests, and larger than the run.
TEST_P(PipelinedWindowTest, EveryAnswerLandsInItsOwnResponseInOrder) {
  ServingChild server;
  ASSERT_GT(server.port(), 0);
  Client client;
  client.connect("127.0.0.1", server.port(), 1);
  client.setPipelineWindow(GetParam());
  constexpr std::int32_t kCalls = 300;
  CallRun run;
  for (std::int32_t i = 0; i < kCalls; ++i) {
    if (i % 97 == 50) {
      run.add(std::make_unique<Request>("Testing", "NoSuchMethod"));
    } else {
      run.add(echoOf(i, std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26)));
    }
  }
  client.makePipelinedCalls(run.all());

  for (std::int32_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const Response& answer = *run.responses[i];
    if (i % 97 == 50) {
      // An error answer is the call's own: it throws only when asked to.
      EXPECT_EQ(answer.getStatus(), 3);
      EXPECT_THROW(Client::throwForStatus(*run.requests[i], answer), MethodNotFoundException);
      continue;
    }
    ASSERT_EQ(answer.getStatus(), 0);
    EXPECT_NO_THROW(Client::throwForStatus(*run.requests[i], answer));
    ASSERT_EQ(answer.getArgCount(), 2u);
    EXPECT_EQ(answer.getArg<std::int32_t>(0), i);
    EXPECT_EQ(answer.getArg<std::string>(1),
              std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26));
  }
  // The stream is still in step for calls one at a time.
  Response after;
  client.makeRemoteCall(*echoOf(-1, "after"), after);
  EXPECT_EQ(after.getArg<std::string>(1), "after");
}

INSTANTIATE_TEST_SUITE_P(Windows, PipelinedWindowTest,
                         ::testing::Values(1, 40, 4096, 64 * 1024, 1 << 24));

TEST(PipelinedCallsTest, AnEmptyRunOrAnUnconnectedClientSendsNothing) {
  Client client;
  CallRun run;
  EXPECT_THROW(client.makePipelinedCalls(run.all()), ConnectionException);
  run.add(echoOf(1, "x"));
  EXPECT_THROW(client.makePipelinedCalls(run.all()), ConnectionException);

  ServingChild server;
  ASSERT_GT(server.port(), 0);
  client.connect("127.0.0.1", server.port(), 1);
  CallRun none;
  EXPECT_NO_THROW(client.makePipelinedCalls(none.all()));

  // A call without its request or its response is refused before anything goes.
  Response answer;
  const Client::PipelinedCall missing[][2] = {
      {{run.requests[0].get(), &answer}, {nullptr, &answer}},
      {{run.requests[0].get(), &answer}, {run.requests[0].get(), nullptr}},
  };
  for (const auto& calls : missing) {
    try {
      client.makePipelinedCalls(calls);
      ADD_FAILURE() << "the run returned";
    } catch (const CommunicationException& e) {
      EXPECT_EQ(e.getCode(), -2);
    }
    EXPECT_EQ(answer.getArgCount(), 0u);
  }
  // Nothing was sent: the connection is still in step.
  client.makePipelinedCalls(run.all());
  EXPECT_EQ(run.responses[0]->getArg<std::int32_t>(0), 1);
}

// A server that answers each request in full before it reads the next one, with
// answers larger than its requests: a client that sent everything before
// reading would wait on a full connection both ways for ever.
TEST(PipelinedCallsTest, AServerThatAnswersBeforeItReadsOnDoesNotStallTheRun) {
  constexpr int kCalls = 32;
  const std::string sent(512 * 1024, 's');
  const std::string answered(1024 * 1024, 'a');
  const Bytes requestBytes =
      concat({endpoint_peers::requestHead("Big", "Echo", 1), endpoint_peers::wireByte(6),
              endpoint_peers::wireString(sent)});
  const Bytes answerBytes = concat({endpoint_peers::responseHead(0, 1), endpoint_peers::wireByte(6),
                                    endpoint_peers::wireString(answered)});
  RawListener listener;
  int peerFailure = -1;
  PeerThread peer([&] {
    RawSocket socket = listener.accept();
    peerFailure = 1;
    if (socket.receive(endpoint_peers::handshakeBytes().size()).empty()) return;
    for (int i = 0; i < kCalls; ++i) {
      if (socket.receive(requestBytes.size(), 10000) != requestBytes) return;
      if (!socket.sendAll(answerBytes)) return;
    }
    peerFailure = 0;
  });

  Client client;
  client.connect("127.0.0.1", listener.port(), 1);
  client.setPipelineWindow(1 << 30);
  // Bounds the test if the run ever stalls.
  client.setCallTimeLimit(20000);
  CallRun run;
  for (int i = 0; i < kCalls; ++i) {
    auto request = std::make_unique<Request>("Big", "Echo");
    request->addArg<std::string>(sent);
    run.add(std::move(request));
  }
  client.makePipelinedCalls(run.all());
  peer.join();
  EXPECT_EQ(peerFailure, 0);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(run.responses[i]->getArg<std::string>(0).size(), answered.size()) << i;
  }
}

// A server that answers what it has been sent only once nothing more comes:
// what awaits its answers never exceeds the window and one request.
TEST(PipelinedCallsTest, NoMoreThanTheWindowAndOneRequestAwaitTheirAnswers) {
  constexpr int kCalls = 60;
  constexpr std::int32_t kWindow = 1000;
  Client client;
  CallRun run;
  for (int i = 0; i < kCalls; ++i) run.add(echoOf(i, "x"));
  const Bytes one = concat({endpoint_peers::requestHead("Testing", "Echo", 2),
                            endpoint_peers::wireByte(2), endpoint_peers::wireInt32(0),
                            endpoint_peers::wireByte(6), endpoint_peers::wireString("x")});
  const Bytes handshake = endpoint_peers::handshakeBytes();
  RawListener listener;
  std::size_t mostAwaiting = 0;
  int peerFailure = -1;
  PeerThread peer([&] {
    RawSocket socket = listener.accept();
    peerFailure = 1;
    if (socket.receive(handshake.size()).size() != handshake.size()) return;
    std::size_t awaiting = 0;
    int answered = 0;
    for (int round = 0; round < kCalls && answered < kCalls; ++round) {
      awaiting += socket.receiveUntilClosed(100).size();
      mostAwaiting = std::max(mostAwaiting, awaiting);
      for (; awaiting >= one.size(); awaiting -= one.size(), ++answered) {
        const Bytes answer =
            concat({endpoint_peers::responseHead(0, 1), endpoint_peers::wireByte(2),
                    endpoint_peers::wireInt32(answered)});
        if (!socket.sendAll(answer)) return;
      }
    }
    peerFailure = answered == kCalls ? 0 : 2;
  });
  client.connect("127.0.0.1", listener.port(), 1);
  client.setPipelineWindow(kWindow);
  client.setCallTimeLimit(10000);  // bounds the test if the run ever stalls
  client.makePipelinedCalls(run.all());
  peer.join();
  EXPECT_EQ(peerFailure, 0);
  EXPECT_LE(mostAwaiting, kWindow + one.size());
  EXPECT_GT(mostAwaiting, 2 * one.size()) << "nothing was sent ahead";
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(run.responses[i]->getArg<std::int32_t>(0), i) << i;
}

// How a raw server stops answering part-way through a run of five calls.
struct StopCase {
  const char* label;
  int answered;  // calls answered before it stops
  Bytes then;    // what it sends after those answers
  bool closes;   // closes the connection, or else falls silent
  IpcStatus code;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.label;
}

class PipelineStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(PipelineStopTest, SaysWhichCallsWereAnsweredAndTheClientCallsOn) {
  const StopCase& c = GetParam();
  constexpr int kCalls = 5;
  Client client;  // registers the argument types
  CallRun run;
  Bytes requests;
  for (int i = 0; i < kCalls; ++i) {
    run.add(echoOf(i, "x"));
    requests = concat({requests, endpoint_peers::requestHead("Testing", "Echo", 2),
                       endpoint_peers::wireByte(2), endpoint_peers::wireInt32(i),
                       endpoint_peers::wireByte(6), endpoint_peers::wireString("x")});
  }
  const auto answerOf = [](int i) {
    return concat({endpoint_peers::responseHead(0, 1), endpoint_peers::wireByte(2),
                   endpoint_peers::wireInt32(i * 10)});
  };
  const Bytes handshake = endpoint_peers::handshakeBytes();
  RawListener listener;
  int peerFailure = -1;
  PeerThread peer([&] {
    peerFailure = 1;
    {
      RawSocket first = listener.accept();
      if (first.receive(handshake.size() + requests.size()) != concat({handshake, requests})) {
        return;
      }
      for (int i = 0; i < c.answered; ++i) {
        if (!first.sendAll(answerOf(i))) return;
      }
      if (!c.then.empty() && !first.sendAll(c.then)) return;
      // A silent server holds the connection until the client gives it up.
      if (!c.closes && !first.peerClosed(10000)) return;
    }
    // The client connects again for its next call.
    RawSocket second = listener.accept();
    const Bytes one = concat({endpoint_peers::requestHead("Testing", "Echo", 2),
                              endpoint_peers::wireByte(2), endpoint_peers::wireInt32(9),
                              endpoint_peers::wireByte(6), endpoint_peers::wireString("x")});
    if (second.receive(handshake.size() + one.size()) != concat({handshake, one})) return;
    if (!second.sendAll(answerOf(9))) return;
    peerFailure = 0;
  });

  client.connect("127.0.0.1", listener.port(), 1);
  client.setCallTimeLimit(c.closes ? 10000 : 300);
  try {
    client.makePipelinedCalls(run.all());
    ADD_FAILURE() << "the run returned";
  } catch (const PipelineException& e) {
    EXPECT_EQ(e.getAnswered(), static_cast<std::size_t>(c.answered));
    EXPECT_EQ(e.getCode(), c.code);
    const std::string prefix = "Pipelined calls stopped after " + std::to_string(c.answered) +
                               " of " + std::to_string(kCalls) + " answers: ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
  for (int i = 0; i < c.answered; ++i) {
    EXPECT_EQ(run.responses[i]->getArg<std::int32_t>(0), i * 10) << i;
  }
  client.setCallTimeLimit(10000);
  Response response;
  client.makeRemoteCall(*echoOf(9, "x"), response);
  EXPECT_EQ(response.getArg<std::int32_t>(0), 90);
  peer.join();
  EXPECT_EQ(peerFailure, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, PipelineStopTest,
    ::testing::Values(
        StopCase{"ClosesAfterThree", 3, {}, true, -15},
        StopCase{"FallsSilentAfterTwo", 2, {}, false, -10},
        StopCase{"HalfAnAnswerThenCloses", 1,
                 concat({endpoint_peers::responseHead(0, 1), endpoint_peers::wireByte(2)}), true,
                 -15},
        StopCase{"AnswerOfUnknownKind", 4,
                 concat({endpoint_peers::responseHead(0, 1), endpoint_peers::wireByte(99)}), false,
                 0}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.label; });

}  // namespace
