// Endpoints used on several threads of one process at once: every answer must
// be the one asked for, on every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "server_thread.h"

namespace {

using threads_testing::ServerThread;

constexpr int kCalls = 1000;

// `calls` echo calls whose arguments name the thread and the call; the number
// answered with exactly those arguments.
int checkedCalls(Qor::Rpc::Client& client, int thread, int calls) {
  int right = 0;
  for (int i = 0; i < calls; ++i) {
    const std::int32_t value = thread * 1000000 + i;
    const std::string text = "thread " + std::to_string(thread) + " call " + std::to_string(i);
    Qor::Rpc::Request request("Echo", "Echo");
    request.addArg<std::int32_t>(value);
    request.addArg<std::string>(text);
    Qor::Rpc::Response response;
    try {
      client.makeRemoteCall(request, response);
    } catch (const std::exception&) {
      continue;
    }
    if (response.getStatus() == 0 && response.getArgCount() == 2 &&
        response.getArg<std::int32_t>(0) == value && response.getArg<std::string>(1) == text) {
      ++right;
    }
  }
  return right;
}

// Runs body(t) on `count` threads at once; the sum of their results.
template <typename Body>
int onThreads(int count, Body body) {
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back([&, t] { total += body(t); });
  for (std::thread& thread : threads) thread.join();
  return total.load();
}

TEST(ChannelTableOnThreads, ChannelsOpenedAtOnceGetHandlesOfTheirOwn) {
  // Every thread opens a pair of channels and passes values through it while
  // the others open more and grow the table beneath it.
  constexpr int kThreads = 8;
  constexpr int kExtra = 10;
  std::vector<std::vector<IpcHandle>> opened(kThreads);
  const int right = onThreads(kThreads, [&](int t) {
    std::int32_t port = 0;
    const IpcHandle listening = ipc_listen(0, &port);
    const IpcHandle client = ipc_connect("127.0.0.1", port, 1);
    if (listening <= 0 || client <= 0 || ipc_wait(listening, 5, 0) != listening) return 0;
    const IpcHandle accepted = ipc_accept(listening);
    auto& mine = opened[static_cast<std::size_t>(t)];
    mine = {listening, client, accepted};
    int passed = 0;
    for (int i = 0; i < 100; ++i) {
      if (i < kExtra) {
        std::int32_t extraPort = 0;
        mine.push_back(ipc_listen(0, &extraPort));
      }
      const std::int32_t sent = t * 1000 + i;
      std::int32_t received = -1;
      if (ipc_write_int32s(client, &sent, 1) == IPC_OK &&
          ipc_read_int32s(accepted, &received, 1) == IPC_OK && received == sent) {
        ++passed;
      }
    }
    return passed;
  });
  EXPECT_EQ(right, kThreads * 100);
  std::vector<IpcHandle> all;
  for (const auto& mine : opened) all.insert(all.end(), mine.begin(), mine.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * (3 + kExtra)));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle given twice";
  EXPECT_GT(all.front(), 0);
  for (IpcHandle h : all) ipc_close(h);
}

TEST(EndpointsOnThreads, EightClientsEachOnItsOwnThread) {
  ServerThread server;
  const int right = onThreads(8, [&](int t) {
    Qor::Rpc::Client client;
    client.connect("127.0.0.1", server.port(), 1);
    return checkedCalls(client, t, kCalls);
  });
  EXPECT_EQ(right, 8 * kCalls);
}

TEST(EndpointsOnThreads, FourThreadsShareOneClient) {
  ServerThread server;
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port(), 1);
  EXPECT_EQ(onThreads(4, [&](int t) { return checkedCalls(client, t, kCalls); }), 4 * kCalls);
}

TEST(EndpointsOnThreads, TwoServersOnTwoThreads) {
  // Each server's wait also sees the other's connections and leaves them to it.
  auto first = std::make_unique<ServerThread>();
  auto second = std::make_unique<ServerThread>();
  const std::int32_t ports[] = {first->port(), second->port()};
  const int right = onThreads(4, [&](int t) {
    Qor::Rpc::Client client;
    client.connect("127.0.0.1", ports[t % 2], 1);
    return checkedCalls(client, t, kCalls / 2);
  });
  EXPECT_EQ(right, 4 * (kCalls / 2));
}

TEST(EndpointsOnThreads, ClientsComeAndGoWhileOthersCall) {
  // Opening and closing channels on some threads while others call grows the
  // table and reuses handles under the callers' feet.
  ServerThread server;
  const int right = onThreads(6, [&](int t) {
    if (t % 2 == 0) {
      Qor::Rpc::Client client;
      client.connect("127.0.0.1", server.port(), 1);
      return checkedCalls(client, t, kCalls);
    }
    int made = 0;
    for (int i = 0; i < 40; ++i) {
      Qor::Rpc::Client shortLived;
      shortLived.connect("127.0.0.1", server.port(), 1);
      made += checkedCalls(shortLived, t, 1);
    }
    return made == 40 ? kCalls : made;
  });
  EXPECT_EQ(right, 6 * kCalls);
}

}  // namespace
