// Setup calls answered by servers on two threads at once: both write the one
// process database, and every write must land whole.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Database.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qorrpc/Server.h"
#include "qorrpc/SetupKeys.h"

namespace {

namespace setup_keys = qorrpc::wrap::setup_keys;

constexpr int kCallsPerThread = 300;

// A qorrpc::wrap::Server, setup services and all, driven on a thread of its own.
class SetupServerThread {
 public:
  // The thread starts in the initializer list and uses `server_` and `stop_` at once. Members are
  // built in the order of their declaration, so `thread_` has to stay the last one, and `port_`
  // has to follow the server it is read from.
  SetupServerThread()
      : thread_([this] {
          while (!stop_.load()) server_.serveOneRequest(1, 0);
        }) {}
  ~SetupServerThread() {
    // The flag comes before the join, or the loop would never end; the join comes before the
    // members go, as the loop still uses them.
    stop_.store(true);
    thread_.join();
  }
  SetupServerThread(const SetupServerThread&) = delete;
  SetupServerThread& operator=(const SetupServerThread&) = delete;

  int port() const { return port_; }

 private:
  qorrpc::wrap::Server server_;
  int port_ = server_.getPort();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string messageOf(int thread, int call) {
  return "thread " + std::to_string(thread) + " call " + std::to_string(call);
}

// Alternates FatalError and RegisterServiceProvider calls; the number answered
// with status 0.
int setupCalls(int port, int thread) {
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", port, 1);
  int answered = 0;
  for (int i = 0; i < kCallsPerThread; ++i) {
    // Even calls are FatalError and odd ones RegisterServiceProvider, 150 of each per thread. Both
    // carry the text of messageOf, the first as its only argument and the second as its middle
    // one, so each stored text can be traced to a call.
    const bool fatal = i % 2 == 0;
    Qor::Rpc::Request request(fatal ? "SyncManager" : "ServiceRegistry",
                              fatal ? "FatalError" : "RegisterServiceProvider");
    if (fatal) {
      request.addArg<std::string>(messageOf(thread, i));
    } else {
      request.addArg<std::string>("provider");
      request.addArg<std::string>(messageOf(thread, i));
      request.addArg<std::int32_t>(thread * 100000 + i);
    }
    Qor::Rpc::Response response;
    client.makeRemoteCall(request, response);
    if (response.getStatus() == 0) ++answered;
  }
  return answered;
}

TEST(SetupOnThreads, TwoServersTakeSetupCallsAtOnce) {
  constexpr int kThreads = 4;
  std::atomic<int> answered{0};
  {
    // The inner scope ends both servers, and joins their threads, before the database is read.
    SetupServerThread first;
    SetupServerThread second;
    const int ports[] = {first.port(), second.port()};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      // Threads 0 and 2 call the first server, 1 and 3 the second, so both servers write during
      // the same time.
      callers.emplace_back([&, t] { answered += setupCalls(ports[t % 2], t); });
    }
    for (std::thread& caller : callers) caller.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kCallsPerThread);

  std::set<std::string> sent;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCallsPerThread; ++i) sent.insert(messageOf(t, i));
  }
  // The lock is held across all the reads below.
  const std::lock_guard hold(Database::mutex());
  const Database db;
  const std::string method = db.find<std::string>(setup_keys::kMethod);
  EXPECT_TRUE(method == "FatalError" || method == "RegisterServiceProvider") << method;
  // Which call wrote last is not known, so each key is checked by itself: its text must be one
  // that was sent, whole. A blend of two texts would not be in the set.
  EXPECT_EQ(sent.count(db.find<std::string>(setup_keys::kMessage)), 1U);
  EXPECT_EQ(sent.count(db.find<std::string>(setup_keys::kHost)), 1U);
}

}  // namespace
