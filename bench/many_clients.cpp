// 25 client processes making small calls at once against one server.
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

// Starts kClients processes that connect, wait for the word, make calls with
// `call` for kSampleSeconds and report. Gives the aggregate calls per second.
double aggregateRate(const std::function<std::function<void()>()>& connect) {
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
  for (int i = 0; i < kClients; ++i) {
    const auto count = counts.get<ClientCount>();
    rate += count.calls / count.seconds;
  }
  for (Child& client : clients) client.wait();
  return rate;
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
  const SideBySide samples = alternate(
      options.rounds, [&] { return 1.0 / aggregateRate(qorClient); },
      [&] { return 1.0 / aggregateRate(rawClient); });
  Row row = timeRow("25 clients, aggregate", samples, 1, "kcalls/s", 1, RatioKind::ShareOfRaw,
                    ">= 0.85", 0.85);
  row.qorMedian = 1.0 / row.qorMedian / 1000;
  row.rawMedian = 1.0 / row.rawMedian / 1000;
  report.add(row);
}

}  // namespace bench
