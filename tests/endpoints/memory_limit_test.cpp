// A server under a low memory limit, stepped by serveOnce or from a host's own
// poll() loop: peers send large requests at once beside a small one. Every
// answer is right, what the server holds stays near the limit rather than
// following all the peers' bytes together, the host's loop does not spin on
// connections that are not read on, and a request beyond the limit costs only
// its own connection.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_peers.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "test_servants.h"

namespace {

using namespace Qor::Rpc;
using namespace endpoint_peers;
using testing_support::concat;
using testing_support::RawSocket;
using testing_support::wireHeader;

constexpr std::size_t kLimit = std::size_t{16} << 20;
constexpr std::int32_t kDoubles = (12 << 20) / 8;  // 12 MiB a request: each fits alone
constexpr int kLargePeers = 8;                     // 96 MiB together
constexpr int kMostSteps = 100000;
// A sanitizer keeps what the process frees for a while: its resident size is
// no measure of the server's then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Nobody answers "Nobody": status 2 without arguments.
Bytes largeRequest() {
  Bytes bytes = concat({requestHead("Nobody", "Sum", 1), wireByte(12), wireInt32(kDoubles),
                        wireHeader(6, kDoubles)});
  bytes.resize(bytes.size() + std::size_t{8} * kDoubles, 0);
  return bytes;
}

const Bytes kUnknownInterface = concat({wireInt32(2), wireInt32(0)});

// "NeedsTwo"(a, b) and its answer: a + b, and the argument count.
Bytes needsTwo(std::int32_t a, std::int32_t b) {
  return concat({requestHead("Testing", "NeedsTwo", 2), wireByte(2), wireInt32(a), wireByte(2),
                 wireInt32(b)});
}
Bytes needsTwoAnswer(std::int32_t sum) {
  return concat(
      {wireInt32(0), wireInt32(2), wireByte(2), wireInt32(sum), wireByte(2), wireInt32(2)});
}

// A peer on a thread of its own: sends its request's pieces (a pausing one
// holding back for a while between them), then reads its answer.
struct Peer {
  Peer(int port, const std::vector<Bytes>& pieces, std::size_t answerBytes, bool pausing = false)
      : socket(connectWithHandshake(port)), thread([this, &pieces, answerBytes, pausing] {
          for (const Bytes& piece : pieces) {
            if (&piece != &pieces.front() && pausing) {
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            if (!socket.sendAll(piece)) return;
          }
          answer = socket.receive(answerBytes, 60000);
          done = true;
        }) {}
  // A send the server never takes is cut short, so that a failing test ends.
  ~Peer() {
    socket.resetAndClose();
    thread.join();
  }

  RawSocket socket;
  Bytes answer;
  std::atomic<bool> done{false};
  std::thread thread;
};

enum class Driver { ServeOnce, HostLoop };

class MemoryLimitTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    server.listen(0);
    registerTestServants(server, servants);
    server.setMemoryLimit(kLimit);
    EXPECT_EQ(server.getMemoryLimit(), kLimit);
  }

  // One step by the driver under test; false when nothing happened. In the host
  // loop, `idleTurns` counts the turns in which poll() said a descriptor was
  // ready and no step returned.
  bool step() {
    if (GetParam() == Driver::ServeOnce) {
      try {
        server.serveOnce(20, 1);
        return true;
      } catch (const CommunicationException&) {
        return false;
      }
    }
    Server::WatchedDescriptor watched[Server::kMostWatched];
    const std::size_t count = server.descriptorsToWatch(watched);
    pollfd fds[Server::kMostWatched];
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = {
          static_cast<int>(watched[i].descriptor),
          static_cast<short>((watched[i].read ? POLLIN : 0) | (watched[i].write ? POLLOUT : 0)), 0};
    }
    const std::int32_t due = server.millisecondsToDeadline();
    const int ready = ::poll(fds, static_cast<nfds_t>(count), due < 0 ? 20 : std::min(due, 20));
    bool happened = false;
    for (std::size_t i = 0; i < Server::kMostWatched; ++i) {
      try {
        if (!server.serveReady()) break;
      } catch (const CommunicationException&) {
      }
      happened = true;
    }
    if (ready > 0 && !happened) ++idleTurns;
    return happened;
  }

  Server server;
  Servants servants;
  int idleTurns = 0;
};

TEST_P(MemoryLimitTest, LargeRequestsAtOnceAreAllAnsweredWithinTheLimitBesideASmallOne) {
  const Bytes whole = largeRequest();
  const std::vector<Bytes> halves = {Bytes(whole.begin(), whole.begin() + whole.size() / 2),
                                     Bytes(whole.begin() + whole.size() / 2, whole.end())};
  const long before = testing_support::residentKiB();
  std::vector<std::unique_ptr<Peer>> large;
  for (int i = 0; i < kLargePeers; ++i) {
    large.push_back(
        std::make_unique<Peer>(server.getPort(), halves, kUnknownInterface.size(), i == 0));
  }
  const std::vector<Bytes> small = {needsTwo(20, 22)};
  const Bytes smallAnswer = needsTwoAnswer(42);
  std::unique_ptr<Peer> smallPeer;
  long peak = before;
  int steps = 0;
  const auto allDone = [&] {
    return smallPeer && smallPeer->done &&
           std::all_of(large.begin(), large.end(), [](const auto& p) { return p->done.load(); });
  };
  for (; steps < kMostSteps && !allDone(); ++steps) {
    step();
    peak = std::max(peak, testing_support::residentKiB());
    // The small request comes once the large ones are under way.
    if (!smallPeer && peak - before > 8 * 1024) {
      smallPeer = std::make_unique<Peer>(server.getPort(), small, smallAnswer.size());
    }
  }
  ASSERT_TRUE(allDone()) << "after " << steps << " steps";
  for (const auto& peer : large) EXPECT_EQ(peer->answer, kUnknownInterface);
  EXPECT_EQ(smallPeer->answer, smallAnswer);
  // Read all at once the requests would hold 96 MiB; within the limit, the one
  // request let through beyond it and some slack (a turn's reading, large pages
  // partly touched), far less.
  if (kMeasuresMemory) {
    EXPECT_LE(peak - before, static_cast<long>((kLimit + 12 * 1024 * 1024) / 1024) + 24 * 1024);
  }
  // Reading 96 MiB takes hundreds of turns in which poll() wakes and no request
  // completes (more on a loaded machine, where bytes come in smaller pieces); a loop woken without
  // end by connections it does not read on (while the first peer, the one let through the limit,
  // holds back) would take many thousands.
  EXPECT_LE(idleTurns, 5000) << "the host's loop woke for connections it does not read";
}

TEST_P(MemoryLimitTest, ARequestBeyondTheLimitClosesOnlyItsConnection) {
  RawSocket beyond = connectWithHandshake(server.getPort());
  // 24 MiB of doubles announced: more than the limit, whatever comes.
  constexpr std::int32_t kTooMany = (24 << 20) / 8;
  ASSERT_TRUE(beyond.sendAll(concat({requestHead("Nobody", "Sum", 1), wireByte(12),
                                     wireInt32(kTooMany), wireHeader(6, kTooMany)})));
  const std::string expected = "A request needing " + std::to_string(std::size_t{24} << 20) +
                               " bytes is over the server's memory limit of " +
                               std::to_string(kLimit) + " bytes: its connection is closed";
  std::string reported;
  for (int i = 0; i < 500 && reported.empty(); ++i) {
    try {
      step();
    } catch (const RpcException& failure) {
      reported = failure.what();
    }
  }
  EXPECT_EQ(reported, expected);
  EXPECT_TRUE(beyond.peerClosed(5000));

  const std::vector<Bytes> request = {needsTwo(1, 2)};
  Peer other(server.getPort(), request, needsTwoAnswer(3).size());
  for (int i = 0; i < kMostSteps && !other.done; ++i) step();
  EXPECT_EQ(other.answer, needsTwoAnswer(3));
}

INSTANTIATE_TEST_SUITE_P(Drivers, MemoryLimitTest,
                         ::testing::Values(Driver::ServeOnce, Driver::HostLoop),
                         [](const auto& info) {
                           return info.param == Driver::ServeOnce ? "ServeOnce" : "HostLoop";
                         });

}  // namespace
