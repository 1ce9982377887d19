// 25 client processes making small calls at once against one server: the
// aggregate rate, and how evenly the server shares itself among them.
#include <algorithm>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace bench {

namespace {

constexpr int kClients = 25;
constexpr double kSampleSeconds = 1.0;

struct ClientCount {
  double calls;
  double seconds;
};

struct Sample {
  double rate;         // aggregate calls per second
  double fewestShare;  // the fewest calls any client made over the median client's
};

// Starts kClients processes that connect, wait for the word, make calls with
// `call` for kSampleSeconds and report.
Sample aggregateRate(const std::function<std::function<void()>()>& connect) {
  Pipe ready;
  Pipe go;
  Pipe counts;
  std::vector<Child> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::function<void()> call = connect();
      ready.put('r');
      go.get<char>();
      const double start = nowSeconds();
      double calls = 0;
      double now = start;
      while (now - start < kSampleSeconds) {
        call();
        ++calls;
        now = nowSeconds();
      }
      counts.put(ClientCount{calls, now - start});
      return 0;
    });
  }
  for (int i = 0; i < kClients; ++i) ready.get<char>();
  for (int i = 0; i < kClients; ++i) go.put('g');
  double rate = 0;
  std::vector<double> calls;
  for (int i = 0; i < kClients; ++i) {
    const auto count = counts.get<ClientCount>();
    rate += count.calls / count.seconds;
    calls.push_back(count.calls);
  }
  for (Child& client : clients) client.wait();
  const Spread spread = spreadOf(calls);
  return {rate, spread.median > 0 ? spread.min / spread.median : 0};
}

}  // namespace

void measureManyClients(const Options& options, Report& report) {
  Peer server = startWrapServer();
  Peer pollServer = startRawPollServer();

  auto qorClient = [&]() -> std::function<void()> {
    auto client = std::make_shared<qorrpc::wrap::Client>("127.0.0.1", server.port, 3);
    auto request = std::make_shared<qorrpc::wrap::Request>("ServiceProvider", "HasInterface");
    request->addArgString("SyncManager");
    auto response = std::make_shared<qorrpc::wrap::Response>();
    return [client, request, response] { client->makeRemoteCall(*request, *response); };
  };
  auto rawClient = [&]() -> std::function<void()> {
    const int fd = rawConnect(pollServer.port);
    auto answer = std::make_shared<std::vector<unsigned char>>(smallResponseBytes().size());
    return [fd, answer] {
      rawSendAll(fd, smallRequestBytes().data(), smallRequestBytes().size());
      rawReceiveAll(fd, answer->data(), answer->size());
    };
  };
  // Samples as time per call, so that the ratio reads as a share of the raw rate.
  SideBySide shares;
  auto sample = [&](const std::function<std::function<void()>()>& connect,
                    std::vector<double>& share) {
    const Sample one = aggregateRate(connect);
    share.push_back(one.fewestShare);
    return 1.0 / one.rate;
  };
  const SideBySide samples = alternate(
      options.rounds, [&] { return sample(qorClient, shares.qor); },
      [&] { return sample(rawClient, shares.raw); });
  Row row = timeRow("25 clients, aggregate", samples, 1, "kcalls/s", 1, RatioKind::ShareOfRaw,
                    ">= 0.95", 0.95);
  row.qorMedian = 1.0 / row.qorMedian / 1000;
  row.rawMedian = 1.0 / row.rawMedian / 1000;
  report.add(row);
  report.add(valueRow("25 clients, fewest calls / median", shares, "share", RatioKind::AtLeast,
                      ">= 0.5", 0.5));
}

}  // namespace bench
