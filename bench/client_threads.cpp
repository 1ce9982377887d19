// Client threads of one process, each with its own client, making small calls
// at once against one server: the aggregate rate against one thread alone.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace bench {

namespace {

constexpr int kThreads = 4;
constexpr double kSampleSeconds = 1.0;

// One connected client per thread, kept from sample to sample.
struct ThreadClient {
  explicit ThreadClient(int port)
      : client("127.0.0.1", port, 3), request("ServiceProvider", "HasInterface") {
    request.addArgString("SyncManager");
  }
  qorrpc::wrap::Client client;
  qorrpc::wrap::Request request;
  qorrpc::wrap::Response response;
};

// Calls per second of `threads` threads calling at once for kSampleSeconds.
double aggregateRate(std::vector<std::unique_ptr<ThreadClient>>& clients, int threads) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> rates(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ThreadClient& mine = *clients[static_cast<std::size_t>(t)];
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const double start = nowSeconds();
      double calls = 0;
      double now = start;
      while (now - start < kSampleSeconds) {
        mine.client.makeRemoteCall(mine.request, mine.response);
        ++calls;
        now = nowSeconds();
      }
      rates[static_cast<std::size_t>(t)] = calls / (now - start);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (std::thread& thread : running) thread.join();
  double rate = 0;
  for (double each : rates) rate += each;
  return rate;
}

}  // namespace

void measureClientThreads(const Options& options, Report& report) {
  Peer server = startWrapServer();
  std::vector<std::unique_ptr<ThreadClient>> clients;
  for (int t = 0; t < kThreads; ++t) clients.push_back(std::make_unique<ThreadClient>(server.port));
  // Samples as time per call, so that the ratio reads as the share of one
  // thread's rate that the threads reach together.
  const SideBySide samples = alternate(
      options.rounds, [&] { return 1.0 / aggregateRate(clients, kThreads); },
      [&] { return 1.0 / aggregateRate(clients, 1); });
  Row row = timeRow("4 client threads (raw: 1 thread)", samples, 1, "kcalls/s", 1,
                    RatioKind::ShareOfRaw, "", 0);
  row.qorMedian = 1.0 / row.qorMedian / 1000;
  row.rawMedian = 1.0 / row.rawMedian / 1000;
  report.add(row);
}

}  // namespace bench
