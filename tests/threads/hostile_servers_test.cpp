// Clients against servers that send without end, fast or slowly: the call's
// time limit and the client's answer limit hold whatever comes, the connection
// is closed after either, and the next call connects again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArg.h"
#include "qor/rpc/RpcException.h"
#include "test_support.h"
#include "wire_bytes.h"

namespace {

using testing_support::bigEndian32;
using testing_support::Bytes;
using testing_support::nowMs;
using testing_support::RawListener;
using testing_support::RawSocket;
using testing_support::responseHead;
using testing_support::wireByte;
using testing_support::wireHeader;
using testing_support::wireInt32;

constexpr std::size_t kHandshakeBytes = 16;
constexpr std::int32_t kEndless = 0x7fffffff;
// What a fast sender sends at most, so that a client that failed to stop does
// not take the machine's memory: far more than a client reads in the limits here.
constexpr std::size_t kMostSentFast = 64u << 20;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One Int32 argument, 7.
struct EchoRequest : Qor::Rpc::Request {
  EchoRequest() : Qor::Rpc::Request("Echo", "Echo") { addArg<std::int32_t>(7); }
};

std::size_t echoRequestBytes() {
  return testing_support::requestHead("Echo", "Echo", 1).size() + 2 +
         testing_support::wireInt32(7).size();
}

// The head of an answer with one argument of `code` whose array value then
// never ends: its count, its value's head.
Bytes endlessArrayHead(std::uint8_t code, std::uint8_t wireType) {
  return responseHead(0, 1) + wireByte(code) + wireInt32(kEndless) + wireHeader(wireType, kEndless);
}

// The head of an answer announcing 2^31-1 arguments, and one of them: a Byte.
Bytes endlessArgumentsHead() {
  return responseHead(0, kEndless);
}
Bytes byteArgument() {
  return wireByte(0) + wireByte(7);
}

// A send that cannot go on for `milliseconds` fails, so that a sender whose
// client has stopped reading (and closes, or has closed) never blocks for good;
// under Wine a blocked send does not always learn of the peer's reset.
void limitSendWaits(RawSocket& connection, int milliseconds = 500) {
#if defined(_WIN32)
  const DWORD limit = static_cast<DWORD>(milliseconds);
  ::setsockopt(static_cast<SOCKET>(connection.fd()), SOL_SOCKET, SO_SNDTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
#else
  const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#endif
}

// Sends `burst` again and again, at most `most` bytes, until a send fails.
void sendFast(RawSocket& connection, const Bytes& burst, std::size_t most) {
  limitSendWaits(connection);
  for (std::size_t sent = 0; sent < most && connection.sendAll(burst);) sent += burst.size();
}

// What a hostile connection sends after its head, and how fast.
struct Endless {
  Bytes head;
  Bytes piece;  // repeated without end
  bool fast;
};

// Serves connections one after another on 127.0.0.1: each takes the handshake
// and one request, then plays its script. Scripts of hostile connections send
// without end until the client closes the connection (`closedSeen` counts
// those), then the rest are answered with status 0 and no arguments.
class HostileServer {
 public:
  explicit HostileServer(std::vector<Endless> hostile, int answered = 1)
      : peer([this, hostile, answered] {
          for (const Endless& script : hostile) {
            RawSocket connection = listener.accept();
            if (connection.fd() < 0) return;
            connection.receive(kHandshakeBytes + echoRequestBytes());
            sendEndlessly(connection, script);
          }
          for (int i = 0; i < answered; ++i) {
            RawSocket connection = listener.accept();
            connection.receive(kHandshakeBytes + echoRequestBytes());
            connection.sendAll(responseHead(0, 0));
            connection.peerClosed(10000);
          }
        }) {}
  ~HostileServer() { peer.join(); }
  int port() const { return listener.port(); }
  int closedSeen() const { return closed.load(); }

 private:
  void sendEndlessly(RawSocket& connection, const Endless& script) {
    if (!connection.sendAll(script.head)) return;
    Bytes burst;
    while (burst.size() < (script.fast ? std::size_t{1} << 20 : 64)) {
      burst.insert(burst.end(), script.piece.begin(), script.piece.end());
    }
    if (script.fast) {
      sendFast(connection, burst, kMostSentFast);
    } else {
      // For at most 20 s.
      for (int round = 0; round < 1000 && connection.sendAll(burst); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // The client must close the connection, whether the sends went on or not.
    if (connection.peerClosed(10000)) closed.fetch_add(1);
  }

  RawListener listener;
  std::atomic<int> closed{0};
  std::thread peer;
};

// The CommunicationException of a call, with its time; none when it returned.
struct Failure {
  int code = 0;
  std::string text;
  std::int64_t ms = 0;
};

Failure failureOf(Qor::Rpc::Client& client) {
  Qor::Rpc::Response response;
  Failure failure;
  const std::int64_t start = nowMs();
  try {
    client.makeRemoteCall(EchoRequest(), response);
  } catch (const Qor::Rpc::CommunicationException& failed) {
    failure.code = failed.getCode();
    failure.text = failed.what();
  }
  failure.ms = nowMs() - start;
  return failure;
}

struct EndlessCase {
  const char* what;
  Endless script;
};

std::vector<EndlessCase> endlessCases() {
  const Bytes doubles(8, 0);
  const Bytes bytes(1, 0);
  std::vector<EndlessCase> cases;
  for (bool fast : {true, false}) {
    const std::string pace = fast ? "Fast" : "Slow";
    cases.push_back({"DoubleArray", {endlessArrayHead(12, 6), doubles, fast}});
    cases.push_back({"ByteArray", {endlessArrayHead(7, 1), bytes, fast}});
    cases.push_back({"ByteArguments", {endlessArgumentsHead(), byteArgument(), fast}});
  }
  return cases;
}

void PrintTo(const EndlessCase& c, std::ostream* out) {
  *out << (c.script.fast ? "fast " : "slow ") << c.what;
}

class EndlessAnswer : public ::testing::TestWithParam<EndlessCase> {};

std::string caseName(const ::testing::TestParamInfo<EndlessCase>& info) {
  return std::string(info.param.script.fast ? "Fast" : "Slow") + info.param.what;
}

TEST_P(EndlessAnswer, TheCallTimeLimitHoldsAndTheNextCallConnectsAgain) {
  HostileServer server({GetParam().script});
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port(), 1);
  client.setCallTimeLimit(300);
  const Failure failure = failureOf(client);
  EXPECT_EQ(failure.code, -10) << failure.text;
  EXPECT_GE(failure.ms, 290);
  EXPECT_LT(failure.ms, 300 + 2000);
  EXPECT_EQ(failureOf(client).code, 0);
}

TEST_P(EndlessAnswer, TheAnswerLimitRefusesItAndTheNextCallConnectsAgain) {
  HostileServer server({GetParam().script});
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port(), 1);
  client.setAnswerLimit(1 << 20);
  const Failure failure = failureOf(client);
  EXPECT_EQ(failure.code, -12);
  EXPECT_EQ(failure.text, "Low-level communication error -12: Invalid data length");
  EXPECT_EQ(failureOf(client).code, 0);
  EXPECT_EQ(server.closedSeen(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndlessAnswer, ::testing::ValuesIn(endlessCases()), caseName);

// An answer of exactly the limit's bytes is taken, one byte more is refused;
// each argument and each text of a string array counts what it holds in memory
// too, so that many tiny ones cannot hold several times their bytes.
struct LimitCase {
  const char* what;
  Bytes answer;
  std::size_t refusedAt;  // an answer limit that refuses it
  std::size_t takenAt;    // one that lets it through
};

Bytes repeated(Bytes head, const Bytes& piece, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) head.insert(head.end(), piece.begin(), piece.end());
  return head;
}

Bytes manyByteArguments(std::int32_t count) {
  return repeated(responseHead(0, count), byteArgument(), count);
}

Bytes manyEmptyTexts(std::int32_t count) {
  return repeated(responseHead(0, 1) + wireByte(13) + wireInt32(count),
                  wireHeader(0, 1) + Bytes(1, 0), count);
}

std::vector<LimitCase> limitCases() {
  const Bytes hundredBytes =
      responseHead(0, 1) + wireByte(7) + wireInt32(100) + wireHeader(1, 100) + Bytes(100, 'x');
  return {
      {"a ByteArray of 100", hundredBytes, hundredBytes.size() - 1, hundredBytes.size()},
      // 1.2 MB on the wire, some 4.8 MB in memory.
      {"100,000 Byte arguments", manyByteArguments(100000), 4 << 20, 16 << 20},
      // 0.6 MB on the wire, some 3.2 MB in memory.
      {"100,000 empty texts", manyEmptyTexts(100000), 2 << 20, 16 << 20},
  };
}

TEST(AnswerLimit, AnAnswerIsTakenUpToTheLimitAndRefusedPastIt) {
  for (const LimitCase& c : limitCases()) {
    SCOPED_TRACE(c.what);
    RawListener listener;
    std::thread peer([&] {
      for (int i = 0; i < 2; ++i) {
        RawSocket connection = listener.accept();
        connection.receive(kHandshakeBytes + echoRequestBytes());
        // The refused answer's client closes without reading it all.
        limitSendWaits(connection, 5000);
        connection.sendAll(c.answer);
        connection.peerClosed(10000);
      }
    });
    auto client = std::make_unique<Qor::Rpc::Client>();
    client->connect("127.0.0.1", listener.port(), 1);
    client->setAnswerLimit(c.refusedAt);
    EXPECT_EQ(failureOf(*client).code, -12);
    client->setAnswerLimit(c.takenAt);
    Qor::Rpc::Response response;
    EXPECT_NO_THROW(client->makeRemoteCall(EchoRequest(), response));
    EXPECT_GT(response.getArgCount(), 0u);
    client.reset();  // the peer's last connection ends with it
    peer.join();
  }
}

// A pipelined run stops at the endless answer: the answers before it stay
// read, and the next call connects again.
void pipelinedRunAgainstAnEndlessAnswer(bool timeLimit, int code) {
  {
    RawListener listener;
    const Endless endless{endlessArrayHead(12, 6), Bytes(8, 0), true};
    std::thread peer([&] {
      RawSocket connection = listener.accept();
      connection.receive(kHandshakeBytes + 2 * echoRequestBytes());
      connection.sendAll(responseHead(0, 0) + endless.head);
      sendFast(connection, Bytes(1 << 20, 0), kMostSentFast);
      connection.peerClosed(10000);
      RawSocket next = listener.accept();
      next.receive(kHandshakeBytes + echoRequestBytes());
      next.sendAll(responseHead(0, 0));
      next.peerClosed(10000);
    });
    auto client = std::make_unique<Qor::Rpc::Client>();
    client->connect("127.0.0.1", listener.port(), 1);
    if (timeLimit) {
      client->setCallTimeLimit(300);
    } else {
      client->setAnswerLimit(1 << 20);
    }
    const EchoRequest request;
    Qor::Rpc::Response first;
    Qor::Rpc::Response second;
    const Qor::Rpc::Client::PipelinedCall calls[] = {{&request, &first}, {&request, &second}};
    const std::int64_t start = nowMs();
    try {
      client->makePipelinedCalls(calls);
      ADD_FAILURE() << "the run returned";
    } catch (const Qor::Rpc::PipelineException& stopped) {
      EXPECT_EQ(stopped.getCode(), code);
      EXPECT_EQ(stopped.getAnswered(), 1u);
    }
    EXPECT_LT(nowMs() - start, 300 + 2000);
    EXPECT_EQ(failureOf(*client).code, 0);
    client.reset();
    peer.join();
  }
}

TEST(PipelinedRunAgainstAnEndlessAnswer, StopsAtTheTimeLimitWithTheAnswersBefore) {
  pipelinedRunAgainstAnEndlessAnswer(true, -10);
}

TEST(PipelinedRunAgainstAnEndlessAnswer, StopsAtTheAnswerLimitWithTheAnswersBefore) {
  pipelinedRunAgainstAnEndlessAnswer(false, -12);
}

// Memory that cannot be had while an answer is read: a communication failure
// of the call (-8), the connection closed as after any other.
std::int32_t readerOutOfMemory(std::int32_t, std::int32_t*, std::int32_t) {
  throw std::bad_alloc();
}

TEST(AllocationFailure, IsACommunicationFailureAndTheNextCallConnectsAgain) {
  RawListener listener;
  std::thread peer([&] {
    for (int i = 0; i < 2; ++i) {
      RawSocket connection = listener.accept();
      connection.receive(kHandshakeBytes + echoRequestBytes());
      connection.sendAll(responseHead(0, 1) + wireByte(2) + wireInt32(5));
      connection.peerClosed(10000);
    }
  });
  auto client = std::make_unique<Qor::Rpc::Client>();
  client->connect("127.0.0.1", listener.port(), 1);
  const auto reader = Qor::Rpc::ArgTypeTraits<std::int32_t>::reader;
  Qor::Rpc::ArgTypeTraits<std::int32_t>::reader = readerOutOfMemory;
  const Failure failure = failureOf(*client);
  Qor::Rpc::ArgTypeTraits<std::int32_t>::reader = reader;
  EXPECT_EQ(failure.code, -8);
  EXPECT_EQ(failure.text, "Low-level communication error -8: Can't allocate memory");
  Qor::Rpc::Response response;
  client->makeRemoteCall(EchoRequest(), response);
  client.reset();
  peer.join();
  ASSERT_EQ(response.getArgCount(), 1u);
  EXPECT_EQ(response.getArg<std::int32_t>(0), 5);
}

}  // namespace
