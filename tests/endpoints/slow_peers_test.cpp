// Serving steps that never wait on one connection: peers that are silent, slow,
// stopped or not reading hold nobody up; requests and answers that take many
// steps; the order in which waiting clients are answered; two servers in one
// process. The server runs in the test process; its peers are raw sockets.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "endpoint_peers.h"
#include "ipc/ipc.h"
#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "test_servants.h"

namespace {

using namespace Qor::Rpc;
using namespace endpoint_peers;
using testing_support::concat;
using testing_support::RawSocket;
using testing_support::toHex;
using testing_support::wireHeader;

// "Bulk": "Bytes"(Int32 n) answers a ByteArray of n bytes 0, 1, ..., 255, 0, ...
class Bulk : public InterfaceServantBase<Bulk> {
 public:
  Bulk() : InterfaceServantBase("Bulk") { registerMethod("Bytes", &Bulk::bytes); }

 private:
  void bytes(const Request& request, Response& response) {
    std::vector<char> values(static_cast<std::size_t>(request.getArg<std::int32_t>(0)));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<char>(i);
    response.addArgArray(std::move(values));
  }
};

Bytes bulkRequest(std::int32_t n) {
  return concat({requestHead("Bulk", "Bytes", 1), wireByte(2), wireInt32(n)});
}

Bytes bulkAnswer(std::int32_t n) {
  Bytes answer = concat({responseHead(0, 1), wireByte(7), wireInt32(n), wireHeader(1, n)});
  for (std::int32_t i = 0; i < n; ++i) answer.push_back(static_cast<std::uint8_t>(i));
  return answer;
}

const Bytes kAskSilent =
    concat({requestHead("ServiceProvider", "HasInterface", 1), wireByte(6), wireString("Silent")});
const Bytes kSilentFound = concat({responseHead(0, 1), wireByte(0), wireByte(1)});

class SlowPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.listen(0);
    registerTestServants(server, servants);
    server.registerServant(bulk);
  }

  // One step that may time out; true when it returned normally.
  bool step(std::int32_t limitMs = 50) {
    try {
      server.serveOnce(limitMs, 1);
      return true;
    } catch (const CommunicationException& e) {
      EXPECT_EQ(e.getCode(), IPC_ERR_TIMEOUT) << e.what();
      return false;
    }
  }

  RawSocket accepted() {
    RawSocket socket = connectWithHandshake(server.getPort());
    EXPECT_TRUE(step(2000)) << "the key was not accepted";
    return socket;
  }

  // Sends `request` and serves until `expected` has come back on `client`, at
  // most `steps` steps of 50 ms; `between` runs after every step.
  template <typename Between>
  void expectAnswered(RawSocket& client, const Bytes& request, const Bytes& expected, int steps,
                      Between between) {
    ASSERT_TRUE(client.sendAll(request));
    Bytes got;
    for (int i = 0; i < steps && got.size() < expected.size(); ++i) {
      step();
      between();
      const Bytes part = client.receive(expected.size() - got.size(), 5);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(toHex(got), toHex(expected));
  }

  Servants servants;
  Bulk bulk;
  Server server;
};

enum class Slowness { Silent, KeyByteOnly, StoppedMidRequest, Trickling, NotReading };

struct SlowCase {
  const char* label;
  Slowness slowness;
};

class SlowPeerKindTest : public SlowPeersTest, public ::testing::WithParamInterface<SlowCase> {};

// 24 peers of one kind take every other slot; a good client's calls are still
// answered within a few steps, byte for byte.
TEST_P(SlowPeerKindTest, AGoodClientIsAnsweredMeanwhile) {
  std::vector<RawSocket> peers;
  std::vector<std::size_t> trickled;
  const Bytes key = handshakeBytes();
  for (int i = 0; i < 24; ++i) {
    RawSocket peer;
    ASSERT_TRUE(peer.connectTo(server.getPort()));
    switch (GetParam().slowness) {
      case Slowness::Silent:
        break;
      case Slowness::KeyByteOnly:
        ASSERT_TRUE(peer.sendAll(Bytes(key.begin(), key.begin() + 1)));
        break;
      case Slowness::StoppedMidRequest:
        ASSERT_TRUE(peer.sendAll(key));
        ASSERT_TRUE(peer.sendAll(Bytes(kAskSilent.begin(), kAskSilent.begin() + 30)));
        break;
      case Slowness::Trickling:
      case Slowness::NotReading:
        ASSERT_TRUE(peer.sendAll(key));
        break;
    }
    peers.push_back(std::move(peer));
    trickled.push_back(0);
    step(5);  // the listener's queue is short: take each peer in as it comes
  }
  for (int i = 0; i < 10; ++i) step(5);
  if (GetParam().slowness == Slowness::NotReading) {
    for (RawSocket& peer : peers) ASSERT_TRUE(peer.sendAll(bulkRequest(8 << 20)));
  }
  // A trickling peer sends one more byte of a request after every step.
  auto trickle = [&] {
    if (GetParam().slowness != Slowness::Trickling) return;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (trickled[i] < kAskSilent.size() - 1) {
        peers[i].sendAll(Bytes{kAskSilent[trickled[i]]});
        ++trickled[i];
      }
    }
  };

  RawSocket good = connectWithHandshake(server.getPort());
  for (int call = 0; call < 5; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    // Up to 24 other requests may be ahead of this one, and as many answers
    // started: 60 steps leave room for all of them.
    expectAnswered(good, kAskSilent, kSilentFound, 60, trickle);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SlowPeerKindTest,
    ::testing::Values(SlowCase{"Silent", Slowness::Silent},
                      SlowCase{"KeyByteOnly", Slowness::KeyByteOnly},
                      SlowCase{"StoppedMidRequest", Slowness::StoppedMidRequest},
                      SlowCase{"Trickling", Slowness::Trickling},
                      SlowCase{"NotReading", Slowness::NotReading}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return info.param.label; });

TEST_F(SlowPeersTest, ARequestArrivingOneByteAStepIsAnsweredWhenComplete) {
  RawSocket client = accepted();
  for (std::size_t i = 0; i + 1 < kAskSilent.size(); ++i) {
    ASSERT_TRUE(client.sendAll(Bytes{kAskSilent[i]}));
    EXPECT_FALSE(step(20)) << "answered at byte " << i;
  }
  ASSERT_TRUE(client.sendAll(Bytes{kAskSilent.back()}));
  EXPECT_TRUE(step(2000));
  EXPECT_EQ(toHex(client.receive(kSilentFound.size())), toHex(kSilentFound));
}

TEST_F(SlowPeersTest, AnAnswerGoesOutOverManyStepsToASlowReader) {
  constexpr std::int32_t kSize = 6 << 20;
  RawSocket reader = accepted();
  RawSocket other = accepted();
  ASSERT_TRUE(reader.sendAll(bulkRequest(kSize)));
  EXPECT_TRUE(step(2000));
  const Bytes expected = bulkAnswer(kSize);
  Bytes got;
  int otherCalls = 0;
  for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) {
    // The other client is answered while the large answer is under way.
    ASSERT_TRUE(other.sendAll(kAskSilent));
    EXPECT_TRUE(step(2000));
    EXPECT_EQ(toHex(other.receive(kSilentFound.size())), toHex(kSilentFound));
    ++otherCalls;
    const Bytes part =
        reader.receive(std::min<std::size_t>(256 * 1024, expected.size() - got.size()), 20);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_GT(otherCalls, 3) << "the answer went out in one piece: the test shows nothing";
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the answer's bytes differ";
}

TEST_F(SlowPeersTest, AHugeAnnouncementOverSeveralStepsCostsOnlyTheBytesReceived) {
  RawSocket client = accepted();
  // Within the default memory limit of 1 GiB, yet far beyond what comes.
  constexpr std::int32_t kAnnounced = (1 << 27) - 8;
  const Bytes head = concat({requestHead("Testing", "NeedsTwo", 1), wireByte(12),
                             wireInt32(kAnnounced), wireHeader(6, kAnnounced)});
  for (const std::uint8_t byte : head) {
    ASSERT_TRUE(client.sendAll(Bytes{byte}));
    step(5);
  }
  const long before = testing_support::residentKiB();
  constexpr std::size_t kSent = 4 << 20;
  for (int piece = 0; piece < 16; ++piece) {
    ASSERT_TRUE(client.sendAll(Bytes(kSent / 16, 0)));
    step(5);
  }
  const long grown = testing_support::residentKiB() - before;
  EXPECT_LE(grown, static_cast<long>(8 * kSent / 1024) + 4096);
  client.close();
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) {
    try {
      server.serveOnce(50, 1);
    } catch (const CommunicationException& e) {
      reported = e.getCode() == IPC_ERR_CLOSED && e.getHandle() == -1;
    }
  }
  EXPECT_TRUE(reported) << "the half-sent request was not reported as a failed read";
}

// Each client is answered in the order it has waited: one answered just now
// comes after those that were waiting already.
TEST_F(SlowPeersTest, WaitingClientsAreAnsweredLongestWaitingFirst) {
  std::vector<RawSocket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(accepted());
  ASSERT_TRUE(clients[0].sendAll(kAskSilent));
  EXPECT_TRUE(step(2000));
  EXPECT_EQ(clients[0].receive(kSilentFound.size()), kSilentFound);
  // All three have a request in; 0 was answered last.
  for (RawSocket& client : clients) ASSERT_TRUE(client.sendAll(kAskSilent));
  for (const int expected : {1, 2, 0}) {
    EXPECT_TRUE(step(2000));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(clients[static_cast<std::size_t>(i)].receive(1, 50).size(), i == expected ? 1u : 0u)
          << "client " << i << " when client " << expected << " was due";
    }
    clients[static_cast<std::size_t>(expected)].receive(kSilentFound.size() - 1);
  }
}

// Requests sent without waiting for the answers are still taken one at a time:
// each step answers one, in order, and none is answered twice.
TEST_F(SlowPeersTest, RequestsSentAheadAreAnsweredOnePerStepInOrder) {
  RawSocket client = accepted();
  const Bytes unknown = requestHead("Nowhere", "x", 0);
  ASSERT_TRUE(client.sendAll(concat({kAskSilent, unknown, kAskSilent})));
  for (const Bytes& answer : {kSilentFound, responseHead(2, 0), kSilentFound}) {
    EXPECT_TRUE(step(2000));
    EXPECT_EQ(toHex(client.receive(answer.size())), toHex(answer));
  }
  EXPECT_FALSE(step(100)) << "a request was answered twice";
  EXPECT_TRUE(client.receive(1, 50).empty());
}

// Peers with hundreds of requests sent ahead are answered a few at a time like
// everybody else: they cannot keep the server from looking at other connections
// for more than a few steps.
TEST_F(SlowPeersTest, APeerWithManyRequestsSentAheadDoesNotStarveTheOthers) {
  RawSocket flooding = accepted();
  RawSocket good = accepted();
  Bytes flood;
  for (int i = 0; i < 300; ++i) flood.insert(flood.end(), kAskSilent.begin(), kAskSilent.end());
  ASSERT_TRUE(flooding.sendAll(flood));
  EXPECT_TRUE(step(2000));  // the first of them
  expectAnswered(good, kAskSilent, kSilentFound, 6, [] {});
}

// Several such peers together hold a newcomer's request no longer than one of
// them does, beyond the turn each of them takes anyway.
TEST_F(SlowPeersTest, SeveralPeersWithRequestsSentAheadTogetherHoldOthersOnlyAFewSteps) {
  constexpr int kFlooders = 3;
  std::vector<RawSocket> flooding;
  for (int i = 0; i < kFlooders; ++i) flooding.push_back(accepted());
  RawSocket good = accepted();
  Bytes flood;
  for (int i = 0; i < 300; ++i) flood.insert(flood.end(), kAskSilent.begin(), kAskSilent.end());
  for (RawSocket& peer : flooding) ASSERT_TRUE(peer.sendAll(flood));
  EXPECT_TRUE(step(2000));
  expectAnswered(good, kAskSilent, kSilentFound, kFlooders + 6, [] {});
  for (RawSocket& peer : flooding) {
    EXPECT_FALSE(peer.receive(kSilentFound.size(), 50).empty()) << "a flooder was not answered";
  }
}

TEST_F(SlowPeersTest, TwoServersInOneProcessEachServeTheirOwn) {
  Server other;
  other.listen(0);
  RawSocket mine = accepted();
  RawSocket theirs = connectWithHandshake(other.getPort());
  other.serveOnce(2000, 1);
  ASSERT_TRUE(mine.sendAll(kAskSilent));
  ASSERT_TRUE(theirs.sendAll(requestHead("Nowhere", "x", 0)));

  EXPECT_TRUE(step(2000));
  EXPECT_EQ(mine.receive(kSilentFound.size()), kSilentFound);
  EXPECT_TRUE(theirs.receive(1, 100).empty()) << "answered by the wrong server";
  EXPECT_FALSE(step(100)) << "this server has nothing left to do";

  other.serveOnce(2000, 1);
  EXPECT_EQ(theirs.receive(responseHead(2, 0).size()), responseHead(2, 0));
}

}  // namespace
