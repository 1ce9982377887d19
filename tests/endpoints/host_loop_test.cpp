// A server driven from a host's own event loop: the host polls its own socket
// and timer beside the server's descriptors and steps the server only with what
// is ready. 24 slow peers fill the slots beside one good client; every answer
// the good client gets is checked, and an event of the host's own that is there
// when a turn starts is handled in that turn (counted in turns, not measured in
// time).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_peers.h"
#include "ipc/ipc.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "test_servants.h"

namespace {

using namespace Qor::Rpc;
using namespace endpoint_peers;
using testing_support::RawSocket;

constexpr int kSlowPeers = 24;
constexpr int kGoodCalls = 40;
constexpr int kMostTurns = 20000;

using testing_support::concat;

// Whether the host has taken the last event of its own.
struct OwnEvents {
  std::atomic<bool> taken{true};
};

// The good client's calls on a thread of their own: "Testing"."Echo" with the
// call's number and a text, each answer compared with what was sent. After each
// answer an event of the host's own comes on `ownEnd`, at whatever moment of
// the host's turn that is.
struct GoodClient {
  GoodClient(int port, int ownEnd, OwnEvents& events)
      : thread([this, port, ownEnd, &events] {
          try {
            Client client;
            client.connect("127.0.0.1", port, 1);
            for (int i = 0; i < kGoodCalls; ++i) {
              Request request("Testing", "Echo");
              request.addArg<std::int32_t>(i);
              request.addArg("call " + std::to_string(i));
              Response response;
              client.makeRemoteCall(request, response);
              if (response.getArgCount() == 2 && response.getArg<std::int32_t>(0) == i &&
                  response.getArg<std::string>(1) == "call " + std::to_string(i)) {
                ++answeredRight;
              }
              // One event at a time: the next after the host has taken this one.
              for (int wait = 0; wait < 100000 && !events.taken; ++wait) {
                std::this_thread::yield();
              }
              events.taken = false;
              if (::write(ownEnd, "e", 1) == 1) ++ownEventsSent;
            }
          } catch (const std::exception& failure) {
            what = failure.what();
          }
          finished = true;
        }) {}
  ~GoodClient() { thread.join(); }

  std::atomic<int> answeredRight{0};
  std::atomic<int> ownEventsSent{0};
  std::atomic<bool> finished{false};
  std::string what;
  std::thread thread;
};

// A slow peer: it has sent its key and the start of a request, then stops:
// within the interface name, or (one in three) after the argument count.
RawSocket slowPeer(int port, int i) {
  const Bytes start = concat({requestHead("Testing", "Echo", 1), wireByte(2)});
  RawSocket peer = connectWithHandshake(port);
  EXPECT_TRUE(peer.sendAll(i % 3 == 0 ? start : Bytes(start.begin(), start.begin() + 7)));
  return peer;
}

class HostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.listen(0);
    registerTestServants(server, servants);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, own), 0);
  }
  void TearDown() override {
    ::close(own[0]);
    ::close(own[1]);
  }

  Server server;
  Servants servants;
  int own[2] = {-1, -1};  // the host's own socket [0], and the end events come in by [1]
};

TEST_F(HostLoopTest, TheServerIsWatchedBesideTheHostsOwnDescriptors) {
  Server::WatchedDescriptor set[Server::kMostWatched];
  ASSERT_EQ(server.descriptorsToWatch(set), 1u);  // the listening channel alone
  EXPECT_TRUE(set[0].read);
  EXPECT_FALSE(set[0].write);
  EXPECT_EQ(server.millisecondsToDeadline(), -1);
  EXPECT_FALSE(server.serveReady()) << "nothing was ready";

  RawSocket peer = connectWithHandshake(server.getPort());
  bool accepted = false;
  for (int turn = 0; turn < 200 && !accepted; ++turn) {
    pollfd fds[1] = {{static_cast<int>(set[0].descriptor), POLLIN, 0}};
    ASSERT_GE(::poll(fds, 1, 100), 0);
    accepted = server.serveReady();
  }
  ASSERT_TRUE(accepted);
  ASSERT_EQ(server.descriptorsToWatch(set), 2u);
  EXPECT_TRUE(set[1].read);

  // A request's start puts a progress limit on the connection.
  ASSERT_TRUE(peer.sendAll(requestHead("Testing", "Echo", 1)));
  for (int turn = 0; turn < 200 && server.millisecondsToDeadline() == -1; ++turn) {
    pollfd fds[1] = {{static_cast<int>(set[1].descriptor), POLLIN, 0}};
    ASSERT_GE(::poll(fds, 1, 100), 0);
    EXPECT_FALSE(server.serveReady());
  }
  const std::int32_t left = server.millisecondsToDeadline();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 11000);
}

TEST_F(HostLoopTest, AGoodClientIsAnsweredBesideSlowPeersAndTheHostsEventsWaitNoTurn) {
  OwnEvents events;
  std::vector<RawSocket> slow;
  std::unique_ptr<GoodClient> good;
  int ownEventsHandled = 0;
  int lateOwnEvents = 0;
  int nextTimerTurn = 5;
  int closedByPeer = 0;
  int turn = 0;
  for (; turn < kMostTurns; ++turn) {
    // The slow peers come one a turn; the good client once they hold their slots.
    Server::WatchedDescriptor watched[Server::kMostWatched];
    std::size_t count = server.descriptorsToWatch(watched);
    if (slow.size() < kSlowPeers) slow.push_back(slowPeer(server.getPort(), turn));
    if (!good && count == 1 + kSlowPeers) {
      good = std::make_unique<GoodClient>(server.getPort(), own[1], events);
    }
    if (good && good->finished && ownEventsHandled == good->ownEventsSent) break;

    pollfd fds[1 + Server::kMostWatched];
    fds[0] = {own[0], POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i) {
      fds[1 + i] = {
          static_cast<int>(watched[i].descriptor),
          static_cast<short>((watched[i].read ? POLLIN : 0) | (watched[i].write ? POLLOUT : 0)), 0};
    }
    // The host's own timer is due every fifth turn; the poll waits no longer
    // than it, nor than the server's next deadline.
    const bool timerDue = turn == nextTimerTurn;
    // An event already there as the turn starts is late if this turn leaves it.
    pollfd ownAtStart = {own[0], POLLIN, 0};
    const bool ownWaiting = ::poll(&ownAtStart, 1, 0) == 1;
    const std::int32_t serverDue = server.millisecondsToDeadline();
    const int wait = timerDue ? 0 : (serverDue < 0 ? 20 : std::min(serverDue, 20));
    ASSERT_GE(::poll(fds, static_cast<nfds_t>(1 + count), wait), 0);
    if (timerDue) nextTimerTurn += 5;
    if (fds[0].revents & POLLIN) {
      char byte = 0;
      ASSERT_EQ(::read(own[0], &byte, 1), 1);
      ++ownEventsHandled;
      events.taken = true;
    } else if (ownWaiting) {
      ++lateOwnEvents;
    }
    // Only what is ready, a bounded number of things a turn.
    for (std::size_t i = 0; i < Server::kMostWatched; ++i) {
      try {
        if (!server.serveReady()) break;
      } catch (const CommunicationException& lost) {
        // Only the good client goes, when its calls are done.
        EXPECT_EQ(lost.getCode(), IPC_ERR_PEER_CLOSED) << lost.what();
        ++closedByPeer;
      }
    }
  }
  ASSERT_TRUE(good) << "the slow peers never held their slots";
  EXPECT_TRUE(good->finished) << "after " << turn << " turns";
  EXPECT_EQ(good->answeredRight, kGoodCalls) << good->what;
  EXPECT_EQ(ownEventsHandled, kGoodCalls);
  EXPECT_EQ(lateOwnEvents, 0);
  EXPECT_LE(closedByPeer, 1);

  // The slow peers still hold their slots, and their progress limits run.
  Server::WatchedDescriptor watched[Server::kMostWatched];
  EXPECT_EQ(server.descriptorsToWatch(watched), 1u + kSlowPeers + (closedByPeer == 0 ? 1u : 0u));
  EXPECT_GT(server.millisecondsToDeadline(), 0);
}

}  // namespace
