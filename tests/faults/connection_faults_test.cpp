// Faults of the connection itself: resets while the host reads or writes, a
// client that stops reading, all slots taken, floods of wrong handshakes, and
// descriptor numbers above 1023 on both sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "fault_fixture.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"

namespace {

using namespace fault_peers;
using testing_support::concat;
using testing_support::toHex;

constexpr std::int32_t kLargeResponse = 32 << 20;  // more than the socket buffers hold

Bytes bigRequest(std::int32_t size) {
  return concat({requestHead("Echo", "Big", 1), wireByte(2), wireInt32(size)});
}

// The start of the answer to bigRequest(size): status, one ByteArray of `size`.
Bytes bigAnswerHead(std::int32_t size) {
  return concat({responseHead(0, 1), wireByte(7), wireInt32(size), wireHeader(1, size)});
}

using ConnectionFaultTest = FaultTest;

TEST_F(ConnectionFaultTest, ResetWhileTheHostWritesALargeResponse) {
  RawSocket peer = acceptedPeer(host);
  ASSERT_TRUE(peer.sendAll(bigRequest(kLargeResponse)));
  const Bytes head = bigAnswerHead(kLargeResponse);
  const Bytes start = peer.receive(64 * 1024);
  ASSERT_EQ(start.size(), 64u * 1024);
  EXPECT_EQ(toHex(Bytes(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(head.size()))),
            toHex(head));
  expectOutcomes(host, {returned()});  // answered; the rest waits for the peer to read
  expectNoOutcome(host, 300);
  peer.resetAndClose();
  // The answer cannot be finished: the connection is out of step and closed.
  expectOutcomes(host, {stepFailed(-15)});
  expectHostHealthy();
}

// A peer that stops reading a large answer, or stops in the middle of its
// request, holds nobody: the others are answered at once, and the stalled
// connection is given up once nothing has moved for the stall limit (11 s).
TEST_F(ConnectionFaultTest, ClientThatStopsReadingIsGivenUpAfterTheStallLimit) {
  RawSocket stalled = acceptedPeer(host);
  ASSERT_TRUE(stalled.sendAll(bigRequest(kLargeResponse)));
  expectOutcomes(host, {returned()});
  RawSocket waiting;
  ASSERT_TRUE(waiting.connectTo(host.port()));
  ASSERT_TRUE(waiting.sendAll(concat({handshakeBytes(), hasInterfaceRequest("Echo")})));
  expectOutcomes(host, {returned(), returned()}, 2000);
  EXPECT_EQ(toHex(waiting.receive(30)), toHex(hasInterfaceAnswer(1)));

  const std::int64_t start = testing_support::nowMs();
  expectOutcomes(host, {stepFailed(-15)}, 30000);
  EXPECT_GE(testing_support::nowMs() - start, 9000) << "given up before the stall limit";
  // Closing the stalled connection, with megabytes unsent, holds nobody either.
  waiting.close();
  expectOutcomes(host, {closedByPeer()}, 2000);
  expectHostHealthy();
}

TEST_F(ConnectionFaultTest, ClientThatStopsInTheMiddleOfARequestIsGivenUpAfterTheStallLimit) {
  RawSocket stalled = acceptedPeer(host);
  const Bytes request = hasInterfaceRequest("Echo");
  ASSERT_TRUE(stalled.sendAll(Bytes(request.begin(), request.begin() + 20)));
  RawSocket waiting;
  ASSERT_TRUE(waiting.connectTo(host.port()));
  ASSERT_TRUE(waiting.sendAll(concat({handshakeBytes(), hasInterfaceRequest("Echo")})));
  expectOutcomes(host, {returned(), returned()}, 2000);
  EXPECT_EQ(toHex(waiting.receive(30)), toHex(hasInterfaceAnswer(1)));

  expectOutcomes(host, {stepFailed(-15)}, 30000);
  EXPECT_TRUE(stalled.peerClosed(2000)) << "the stalled connection is closed";
  waiting.close();
  expectOutcomes(host, {closedByPeer()});
  expectHostHealthy();
}

TEST_F(ConnectionFaultTest, TwentySixthClientRefusedRepeatedly) {
  std::vector<RawSocket> clients;
  for (int i = 0; i < 25; ++i) clients.push_back(acceptedPeer(host));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RawSocket extra;
    ASSERT_TRUE(extra.connectTo(host.port()));
    extra.sendAll(handshakeBytes());
    EXPECT_TRUE(extra.peerClosed(3000)) << "the 26th client was not closed";
    EXPECT_TRUE(extra.receiveUntilClosed(200).empty()) << "a refused client got bytes";
    expectNoOutcome(host, 100);  // a refusal does not end the step

    // One slot freed: the next client gets it and is answered.
    RawSocket& leaving = clients[static_cast<std::size_t>(round * 3)];
    leaving.close();
    expectOutcomes(host, {closedByPeer()});
    leaving = acceptedPeer(host);
    ASSERT_TRUE(leaving.sendAll(hasInterfaceRequest()));
    expectOutcomes(host, {returned()});
    EXPECT_EQ(toHex(leaving.receive(30)), toHex(hasInterfaceAnswer(0)));
  }
  // Every one of the 25 is still served.
  for (RawSocket& client : clients) {
    ASSERT_TRUE(client.sendAll(hasInterfaceRequest("Echo")));
    expectOutcomes(host, {returned()});
    EXPECT_EQ(toHex(client.receive(30)), toHex(hasInterfaceAnswer(1)));
  }
  for (RawSocket& client : clients) {
    client.close();
    expectOutcomes(host, {closedByPeer()});
  }
  expectHostHealthy();
}

struct BadHandshake {
  std::string name;
  Bytes bytes;  // sent right after connecting; empty: close at once
};

std::ostream& operator<<(std::ostream& out, const BadHandshake& c) {
  return out << c.name;
}

std::vector<BadHandshake> badHandshakes() {
  const Bytes key = handshakeBytes();
  Bytes otherKey = key;
  otherKey[otherKey.size() - 2] ^= 0x01;  // the last character of the key
  Bytes unterminated = wireHeader(0, 11);
  unterminated.insert(unterminated.end(), key.begin() + 5, key.end() - 1);
  unterminated.push_back('x');
  return {
      {"OtherTenCharacters", otherKey},
      {"KeyAndMore", wireString("QorRpc/1.0 and more")},
      {"ShorterText", wireString("QorRpc")},
      {"EmptyText", wireString("")},
      {"Int32Instead", wireInt32(7)},
      {"NegativeCount", wireHeader(0, -1)},
      {"CountOfMax", wireHeader(0, INT32_MAX)},
      {"NoBytes", wireHeader(0, 0)},
      {"NotTerminated", unterminated},
      {"ZeroInside", wireString(std::string("QorRpc\0/1.", 10))},
      {"TagOf200", wireHeader(200, 11)},
      {"Nothing", {}},
  };
}

class HandshakeFloodTest : public FaultTest, public ::testing::WithParamInterface<BadHandshake> {};

TEST_P(HandshakeFloodTest, EveryConnectionClosedUnanswered) {
  constexpr int floodSize = 150;
  for (int i = 0; i < floodSize; ++i) {
    RawSocket peer;
    ASSERT_TRUE(peer.connectTo(host.port()));
    if (!GetParam().bytes.empty())
      peer.sendAll(GetParam().bytes);
    else
      peer.shutdownWrite();
    ASSERT_TRUE(peer.peerClosed(3000)) << "connection " << i << " was not closed";
    ASSERT_TRUE(peer.receiveUntilClosed(100).empty()) << "connection " << i << " got bytes";
  }
  expectNoOutcome(host, 200);
  expectHostHealthy();
}

INSTANTIATE_TEST_SUITE_P(Faults, HandshakeFloodTest, ::testing::ValuesIn(badHandshakes()),
                         [](const auto& info) { return info.param.name; });

#if !defined(_WIN32)
// Raises this process's open-file limit and holds 1100 open files, so that the
// next descriptor is above 1023.
class ManyOpenFiles {
 public:
  ManyOpenFiles() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 1100; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      held.push_back(fd);
    }
  }
  ~ManyOpenFiles() {
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  std::size_t count() const { return held.size(); }

 private:
  rlimit saved{};
  std::vector<int> held;
};

class HighDescriptorTest : public FaultTest {
 protected:
  HighDescriptorTest() : FaultTest(fault_host::HostOptions{true}) {}
};

TEST_F(HighDescriptorTest, HostServesWithDescriptorsAbove1023) {
  EXPECT_GT(host.openDescriptors(), 1100);
  std::vector<RawSocket> clients;
  for (int i = 0; i < 25; ++i) clients.push_back(acceptedPeer(host));
  for (RawSocket& client : clients) {
    ASSERT_TRUE(client.sendAll(hasInterfaceRequest("Echo")));
    expectOutcomes(host, {returned()});
    EXPECT_EQ(toHex(client.receive(30)), toHex(hasInterfaceAnswer(1)));
  }
  // Bad input still meets the same outcomes up there.
  clients[3].sendAll(concat({requestHead("Echo", "Echo", 1), wireByte(14)}));
  expectOutcomes(host, {rpcFailure("Invalid message arg data type: 14")});
  clients[7].sendAll(Bytes{0, 0});
  clients[7].close();
  expectOutcomes(host, {stepFailed(-15)});
  // Both connections are out of step and closed by the host.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i == 3 || i == 7) continue;
    clients[i].close();
    expectOutcomes(host, {closedByPeer()});
  }
  expectHostHealthy();
}

TEST_F(HighDescriptorTest, ClientCallsWithADescriptorAbove1023) {
  ManyOpenFiles files;
  ASSERT_EQ(files.count(), 1100u);
  const int probe = ::dup(0);
  ASSERT_GT(probe, 1023);
  ::close(probe);
  {
    Qor::Rpc::Client client;
    client.connect("127.0.0.1", host.port(), 1);
    expectOutcomes(host, {returned()});
    Qor::Rpc::Request request("Echo", "Echo");
    request.addArg<std::int64_t>(-5);
    request.addArgArray<double>({1.5, -2.25});
    Qor::Rpc::Response response;
    client.makeRemoteCall(request, response);
    expectOutcomes(host, {returned()});
    EXPECT_EQ(response.getStatus(), 0);
    EXPECT_EQ(response.getArg<std::int64_t>(0), -5);
    EXPECT_EQ(response.getArgArray<double>(1), (std::vector<double>{1.5, -2.25}));
  }
  expectOutcomes(host, {closedByPeer()});
  expectHostHealthy();
}

#else
// Descriptor numbers above 1023 are the limit of POSIX select(); Windows sockets
// are handles without such numbers, so there is nothing to probe.
TEST(HighDescriptorTest, HostServesWithDescriptorsAbove1023) {
  GTEST_SKIP() << "descriptor numbers above 1023 are a POSIX select() limit";
}
TEST(HighDescriptorTest, ClientCallsWithADescriptorAbove1023) {
  GTEST_SKIP() << "descriptor numbers above 1023 are a POSIX select() limit";
}
#endif

}  // namespace
