// A server under crowds of connections: a burst larger than its listen queue,
// clients that reconnect at once into the last free slot, and connections that
// never send their key holding every slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_peers.h"
#include "ipc/ipc.h"
#include "ipc_test_util.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace endpoint_peers;
using testing_support::concat;
using testing_support::RawSocket;

const Bytes kAskForServiceProvider = concat({requestHead("ServiceProvider", "HasInterface", 1),
                                             wireByte(6), wireString("ServiceProvider")});
const Bytes kServiceProviderFound = concat({responseHead(0, 1), wireByte(0), wireByte(1)});

// Serves steps of `server` on a thread of its own until stopped (at most a minute).
class ServingThread {
 public:
  explicit ServingThread(Qor::Rpc::Server& server)
      : thread([this, &server] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (!stop && std::chrono::steady_clock::now() < end) {
            try {
              server.serveOnce(50, 1);
            } catch (const Qor::Rpc::CommunicationException&) {
            }
          }
        }) {}
  ~ServingThread() {
    stop = true;
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

// One serving step of at most 20 ms; what it reports is of no interest here.
void serveStep(Qor::Rpc::Server& server) {
  try {
    server.serveOnce(20, 1);
  } catch (const Qor::Rpc::CommunicationException&) {
  }
}

// Serves steps on this thread until `peer` has the `n` bytes of its answer, or
// 100 steps have passed (a peer refused without a word gets none).
Bytes answerAfterSteps(Qor::Rpc::Server& server, RawSocket& peer, std::size_t n) {
  Bytes got;
  for (int step = 0; step < 100 && got.size() < n; ++step) {
    serveStep(server);
    const Bytes more = peer.receive(n - got.size(), 1);
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

// `count` connections that have sent their key, each taken into its slot.
std::vector<RawSocket> keyedConnections(Qor::Rpc::Server& server, int count) {
  std::vector<RawSocket> keyed;
  for (int i = 0; i < count; ++i) {
    keyed.push_back(connectWithHandshake(server.getPort()));
    keyed.back().sendAll(kAskForServiceProvider);
    EXPECT_EQ(answerAfterSteps(server, keyed.back(), kServiceProviderFound.size()),
              kServiceProviderFound)
        << "keyed connection " << i;
  }
  return keyed;
}

// With 24 slots held, a client closes its connection and connects again before
// the server's next turn: that turn sees the old connection's end and the new
// connection together, and the slot the old one leaves is the new one's.
TEST(Crowds, AClientThatReconnectsAtOnceGetsTheSlotItsOldConnectionLeft) {
  Qor::Rpc::Server server;
  server.listen(0);
  const std::vector<RawSocket> held = keyedConnections(server, 24);
  RawSocket current = connectWithHandshake(server.getPort());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    current.sendAll(kAskForServiceProvider);
    ASSERT_EQ(answerAfterSteps(server, current, kServiceProviderFound.size()),
              kServiceProviderFound);
    current.close();
    current = connectWithHandshake(server.getPort());
  }
}

// Two connections lost together are reported one per step; a server that ends
// between the two reports closes the channel of the one not yet reported too.
TEST(Crowds, AServerThatEndsClosesTheChannelsOfLostConnectionsNotYetReported) {
  {
    Qor::Rpc::Server server;
    server.listen(0);
    std::vector<RawSocket> keyed = keyedConnections(server, 2);
    for (RawSocket& peer : keyed) peer.close();
    bool reported = false;
    for (int step = 0; step < 100 && !reported; ++step) {
      try {
        server.serveOnce(20, 1);
      } catch (const Qor::Rpc::CommunicationException& failure) {
        reported = failure.getCode() == -18;
      }
    }
    ASSERT_TRUE(reported);
  }
  for (IpcHandle h = 1; h <= ipc_channel_capacity(); ++h) EXPECT_FALSE(ipc_is_open(h)) << h;
}

// 25 connections that never send their key hold every slot: each keyed
// newcomer takes the slot of the one that has waited longest, which is closed
// without a word. Once every slot is keyed, a newcomer is closed at once.
TEST(Crowds, KeylessConnectionsGiveWayToKeyedNewcomers) {
  Qor::Rpc::Server server;
  server.listen(0);
  std::vector<RawSocket> keyless(25);
  for (RawSocket& peer : keyless) ASSERT_TRUE(peer.connectTo(server.getPort()));
  for (int step = 0; step < 5; ++step) serveStep(server);

  std::vector<RawSocket> keyed;
  for (std::size_t round = 0; round < keyless.size(); ++round) {
    SCOPED_TRACE(round);
    keyed.push_back(connectWithHandshake(server.getPort()));
    keyed.back().sendAll(kAskForServiceProvider);
    ASSERT_EQ(answerAfterSteps(server, keyed.back(), kServiceProviderFound.size()),
              kServiceProviderFound);
    EXPECT_TRUE(keyless[round].peerClosed(1000)) << "the longest-waiting keyless one goes";
    if (round + 1 < keyless.size()) {
      EXPECT_FALSE(keyless[round + 1].peerClosed(50));
    }
  }

  RawSocket late = connectWithHandshake(server.getPort());
  late.sendAll(kAskForServiceProvider);
  EXPECT_TRUE(answerAfterSteps(server, late, kServiceProviderFound.size()).empty());
  EXPECT_TRUE(late.peerClosed(1000));
  for (RawSocket& peer : keyed) {
    peer.sendAll(kAskForServiceProvider);
    EXPECT_EQ(answerAfterSteps(server, peer, kServiceProviderFound.size()), kServiceProviderFound);
  }
}

// More peers than slots open with a wrong key or reset before the server's
// turn, then a keyed one comes: each is refused or found gone as it is taken in
// and gives its slot up at once, in that same turn, so the keyed newcomer finds
// room however many came before it.
TEST(Crowds, PeersRefusedOrGoneAsTheyAreTakenInLeaveTheirSlotsToAKeyedNewcomer) {
  Qor::Rpc::Server server;
  server.listen(0);
  std::vector<RawSocket> refused(30);
  for (RawSocket& peer : refused) {
    ASSERT_TRUE(peer.connectTo(server.getPort()));
    ASSERT_TRUE(peer.sendAll(wireString("QorRpc/0.0")));
  }
  for (int i = 0; i < 30; ++i) {
    RawSocket gone;
    ASSERT_TRUE(gone.connectTo(server.getPort()));
    gone.resetAndClose();
  }
  RawSocket keyed = connectWithHandshake(server.getPort());
  ASSERT_TRUE(keyed.sendAll(kAskForServiceProvider));
  EXPECT_EQ(answerAfterSteps(server, keyed, kServiceProviderFound.size()), kServiceProviderFound);
}

#if !defined(_WIN32)
// A sanitizer's own checks (a pipe, to test memory it reads) need descriptors,
// and report false faults in a process that has none left.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CROWDS_UNDER_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CROWDS_UNDER_SANITIZERS 1
#endif
#endif

// Out of descriptors, the accept's failure is thrown by one step only: the
// listening socket is then left unwatched, so that later steps wait for their
// time limit instead of failing at once again and again, and a descriptor
// given back by a connection that closes lets the waiting client in at once.
TEST(Crowds, AnAcceptWithoutADescriptorIsReportedOnceAndWaitsForOneToBeFree) {
#ifdef CROWDS_UNDER_SANITIZERS
  GTEST_SKIP() << "the sanitizers' checks need descriptors this case leaves none of";
#endif
  Qor::Rpc::Server server;
  server.listen(0);
  std::vector<RawSocket> keyed = keyedConnections(server, 1);
  RawSocket waiting = connectWithHandshake(server.getPort());
  ASSERT_TRUE(waiting.sendAll(kAskForServiceProvider));
  {
    ipc_testing::NoMoreDescriptors cap;
    std::vector<std::int32_t> codes;
    for (int step = 0; step < 5; ++step) {
      try {
        server.serveOnce(100, 1);
        codes.push_back(0);
      } catch (const Qor::Rpc::CommunicationException& failure) {
        codes.push_back(failure.getCode());
      }
    }
    EXPECT_EQ(codes, (std::vector<std::int32_t>{-7, -10, -10, -10, -10}));
    EXPECT_NE(server.getAcceptFailure().find("-7"), std::string::npos) << server.getAcceptFailure();
    EXPECT_NE(server.getAcceptFailure().find("accept: no socket can be had"), std::string::npos)
        << server.getAcceptFailure();
    // A host's own loop is told the same: no interest in the listening socket,
    // and a deadline for the next try.
    Qor::Rpc::Server::WatchedDescriptor set[Qor::Rpc::Server::kMostWatched];
    ASSERT_GE(server.descriptorsToWatch(set), 1u);
    EXPECT_FALSE(set[0].read);
    EXPECT_GE(server.millisecondsToDeadline(), 0);
    EXPECT_LE(server.millisecondsToDeadline(), 500);
    EXPECT_FALSE(server.serveReady());

    keyed[0].close();
    EXPECT_EQ(answerAfterSteps(server, waiting, kServiceProviderFound.size()),
              kServiceProviderFound);
  }
  EXPECT_EQ(server.getAcceptFailure(), "");
  Qor::Rpc::Server::WatchedDescriptor set[Qor::Rpc::Server::kMostWatched];
  ASSERT_GE(server.descriptorsToWatch(set), 1u);
  EXPECT_TRUE(set[0].read);
}
#endif

// Every slot is taken in one turn by a peer that has sent its key and three
// requests and closed without reading. A newcomer of that same turn takes the
// slot of one of them, which is reported as closed by its peer (with its
// handle); the others' requests are answered into the void.
TEST(Crowds, PeersGoneWithRequestsQueuedGiveTheirSlotsToANewcomer) {
  Qor::Rpc::Server server;
  server.listen(0);
  const Bytes three =
      concat({kAskForServiceProvider, kAskForServiceProvider, kAskForServiceProvider});
  for (int i = 0; i < 25; ++i) {
    RawSocket gone = connectWithHandshake(server.getPort());
    ASSERT_TRUE(gone.sendAll(three));
    gone.close();
  }
  RawSocket newcomer = connectWithHandshake(server.getPort());
  ASSERT_TRUE(newcomer.sendAll(three));

  Bytes got;
  bool gaveWay = false;
  for (int step = 0; step < 400 && got.size() < 3 * kServiceProviderFound.size(); ++step) {
    try {
      server.serveOnce(20, 1);
    } catch (const Qor::Rpc::CommunicationException& failure) {
      // Gone (with its handle), or an answer sent into the void met the reset.
      const bool gone = failure.getCode() == -18 && failure.getHandle() > 0;
      EXPECT_TRUE(gone || (failure.getCode() == -15 && failure.getHandle() == -1))
          << failure.getCode() << " on " << failure.getHandle();
      gaveWay = gaveWay || gone;
    }
    const Bytes more = newcomer.receive(3 * kServiceProviderFound.size() - got.size(), 1);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, concat({kServiceProviderFound, kServiceProviderFound, kServiceProviderFound}));
  EXPECT_TRUE(gaveWay);
}

// With an idle limit, a keyed connection that has sent nothing for that long
// after its last answer is closed without a word; one that keeps calling stays.
TEST(Crowds, AnIdleLimitClosesKeyedConnectionsThatSendNothing) {
  Qor::Rpc::Server server;
  server.listen(0);
  server.setIdleLimit(1);
  std::vector<RawSocket> peers = keyedConnections(server, 2);
  RawSocket& idle = peers[0];
  RawSocket& busy = peers[1];
  // Bounded: 3 s of calls every 100 ms or so, well past the limit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    busy.sendAll(kAskForServiceProvider);
    ASSERT_EQ(answerAfterSteps(server, busy, kServiceProviderFound.size()), kServiceProviderFound);
    for (int step = 0; step < 5; ++step) serveStep(server);
  }
  EXPECT_TRUE(idle.peerClosed(1000));
  EXPECT_FALSE(busy.peerClosed(50));
}

// Peers that each sent one large request and stay connected: what the server
// keeps of their storage for reuse stays within its budget, the largest given
// back first, while a budget that holds them all keeps every one for reuse.
TEST(Crowds, WhatIdlePeersLeaveBehindStaysWithinTheBudget) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kOneRequest = 3 * kMiB;
  // A DoubleArray of 3 MiB, and a StringArray of 48 texts of 64 KiB.
  constexpr std::int32_t kDoubles = kOneRequest / sizeof(double);
  constexpr std::int32_t kTexts = 48;
  const Bytes doubles = [] {
    Bytes bytes = concat({requestHead("Nobody", "Store", 1), wireByte(12), wireInt32(kDoubles),
                          testing_support::wireHeader(6, kDoubles)});
    bytes.resize(bytes.size() + kOneRequest, 0);
    return bytes;
  }();
  const Bytes texts = [] {
    Bytes bytes = concat({requestHead("Nobody", "Store", 1), wireByte(13), wireInt32(kTexts)});
    const Bytes text = wireString(std::string(kOneRequest / kTexts - 1, 'x'));
    for (std::int32_t i = 0; i < kTexts; ++i) bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  }();
  const Bytes unknownInterface = responseHead(2, 0);
  struct Case {
    const char* what;
    const Bytes& request;
    std::size_t budget;
    std::size_t leastKept;
    std::size_t mostKept;
  };
  const std::vector<Case> cases = {
      {"doubles, all kept", doubles, 64 * kMiB, 4 * kOneRequest, 64 * kMiB},
      {"doubles, one kept", doubles, 4 * kMiB, kOneRequest, 4 * kMiB},
      {"doubles, none kept", doubles, 0, 0, 0},
      {"texts, all kept", texts, 64 * kMiB, 4 * kOneRequest, 64 * kMiB},
      {"texts, one kept", texts, 4 * kMiB, kOneRequest, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Qor::Rpc::Server server;
    server.listen(0);
    server.setKeptStorageBudget(c.budget);
    std::vector<RawSocket> peers;
    {
      const int port = server.getPort();
      ServingThread serving(server);
      for (int i = 0; i < 4; ++i) {
        peers.push_back(connectWithHandshake(port));
        ASSERT_TRUE(peers.back().sendAll(c.request));
        EXPECT_EQ(peers.back().receive(unknownInterface.size()), unknownInterface);
      }
    }
    EXPECT_GE(server.getKeptStorage(), c.leastKept);
    EXPECT_LE(server.getKeptStorage(), c.mostKept);
  }
}

// What a connection kept goes with it: once the server has seen two of three
// peers close, only the third one's storage is counted, and a budget of none
// gives that back too.
TEST(Crowds, KeptStorageGoesWithTheConnectionThatKeptIt) {
  constexpr std::size_t kOneRequest = std::size_t{1} << 20;
  constexpr std::int32_t kDoubles = kOneRequest / sizeof(double);
  Bytes doubles = concat({requestHead("Nobody", "Store", 1), wireByte(12), wireInt32(kDoubles),
                          testing_support::wireHeader(6, kDoubles)});
  doubles.resize(doubles.size() + kOneRequest, 0);
  const Bytes unknownInterface = responseHead(2, 0);

  Qor::Rpc::Server server;
  server.listen(0);
  std::vector<RawSocket> peers;
  {
    ServingThread serving(server);
    for (int i = 0; i < 3; ++i) {
      peers.push_back(connectWithHandshake(server.getPort()));
      ASSERT_TRUE(peers.back().sendAll(doubles));
      EXPECT_EQ(peers.back().receive(unknownInterface.size()), unknownInterface);
    }
  }
  ASSERT_GE(server.getKeptStorage(), 3 * kOneRequest);
  peers.resize(1);
  int closesSeen = 0;
  for (int step = 0; step < 20 && closesSeen < 2; ++step) {
    try {
      server.serveOnce(2000, 1);
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (failure.getCode() == IPC_ERR_PEER_CLOSED) ++closesSeen;
    }
  }
  ASSERT_EQ(closesSeen, 2);
  EXPECT_GE(server.getKeptStorage(), kOneRequest);
  EXPECT_LT(server.getKeptStorage(), 2 * kOneRequest);
  server.setKeptStorageBudget(0);
  EXPECT_EQ(server.getKeptStorage(), 0u);
}

// The hostile form of keyless connections: 25 of them, each reopened as soon as
// the server closes it, while keyed clients come one every 100 ms. Every keyed
// client is answered; the slowest answer is reported.
TEST(Crowds, KeyedClientsAreAnsweredBesideKeylessConnectionsThatComeBack) {
  constexpr int kClients = 100;
  Qor::Rpc::Server server;
  server.listen(0);
  const int port = server.getPort();
  std::vector<RawSocket> keyless(25);
  ServingThread serving(server);
  for (RawSocket& peer : keyless) ASSERT_TRUE(peer.connectTo(port));

  int answered = 0;
  std::chrono::steady_clock::duration slowest{};
  for (int client = 0; client < kClients; ++client) {
    for (RawSocket& peer : keyless) {
      if (peer.peerClosed(1)) {
        peer = RawSocket();
        EXPECT_TRUE(peer.connectTo(port));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    RawSocket keyed = connectWithHandshake(port);
    keyed.sendAll(kAskForServiceProvider);
    // A generous bound; the answer is meant to come within moments.
    if (keyed.receive(kServiceProviderFound.size(), 5000) == kServiceProviderFound) ++answered;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answered, kClients);
  std::printf("%d of %d keyed clients answered beside 25 returning keyless ones; slowest %.1f ms\n",
              answered, kClients, std::chrono::duration<double, std::milli>(slowest).count());
}

#if !defined(_WIN32)

// One client of a burst: connecting, then asking, then done (answered or closed).
struct BurstClient {
  enum class State { Connecting, Asked, Answered, Closed } state = State::Connecting;
  int fd = -1;
  Bytes received;
};

TEST(Crowds, EveryConnectionOfABurstIsAnsweredOrClosed) {
  constexpr int kBurst = 300;
  Qor::Rpc::Server server;
  server.listen(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(server.getPort()));
  ServingThread serving(server);
  const Bytes ask = concat({handshakeBytes(), kAskForServiceProvider});
  std::vector<BurstClient> clients(kBurst);
  const auto start = std::chrono::steady_clock::now();
  for (BurstClient& client : clients) {
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(client.fd, 0);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      client.state = BurstClient::State::Closed;
    }
  }

  // A generous bound: the burst is meant to be settled within a second or two.
  const auto giveUp = start + std::chrono::seconds(20);
  int open = kBurst;
  auto settledAt = start;
  while (open > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::vector<pollfd> set;
    std::vector<BurstClient*> of;
    for (BurstClient& client : clients) {
      if (client.state == BurstClient::State::Connecting) {
        set.push_back({client.fd, POLLOUT, 0});
      } else if (client.state == BurstClient::State::Asked) {
        set.push_back({client.fd, POLLIN, 0});
      } else {
        continue;
      }
      of.push_back(&client);
    }
    if (::poll(set.data(), set.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < set.size(); ++i) {
      BurstClient& client = *of[i];
      if (set[i].revents == 0) continue;
      if (client.state == BurstClient::State::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        const bool sent = error == 0 && ::send(client.fd, ask.data(), ask.size(), MSG_NOSIGNAL) ==
                                            static_cast<ssize_t>(ask.size());
        client.state = sent ? BurstClient::State::Asked : BurstClient::State::Closed;
      } else {
        std::uint8_t bytes[256];
        const ssize_t got = ::recv(client.fd, bytes, sizeof bytes, 0);
        if (got > 0) {
          client.received.insert(client.received.end(), bytes, bytes + got);
          if (client.received.size() < kServiceProviderFound.size()) continue;
          EXPECT_EQ(client.received, kServiceProviderFound);
          client.state = BurstClient::State::Answered;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          continue;
        } else {
          client.state = BurstClient::State::Closed;
        }
      }
      if (client.state == BurstClient::State::Answered ||
          client.state == BurstClient::State::Closed) {
        ::close(client.fd);
        client.fd = -1;
        --open;
        settledAt = std::chrono::steady_clock::now();
      }
    }
  }
  int answered = 0;
  for (BurstClient& client : clients) {
    if (client.state == BurstClient::State::Answered) ++answered;
    if (client.fd >= 0) ::close(client.fd);
  }
  EXPECT_EQ(open, 0) << "connections of the burst that got no word";
  EXPECT_GE(answered, 25);
  std::printf("burst of %d: %d answered, %d closed, %d without a word; settled after %.0f ms\n",
              kBurst, answered, kBurst - answered - open, open,
              std::chrono::duration<double, std::milli>(settledAt - start).count());
}

#else

TEST(Crowds, EveryConnectionOfABurstIsAnsweredOrClosed) {
  GTEST_SKIP() << "the burst's non-blocking connects are written for POSIX sockets";
}

#endif

}  // namespace
