// Peak resident memory of both sides of the 64 MiB call, and heap allocations per
// small call in steady state on both sides.
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "bench_servant.h"
#include "measurements.h"
#include "peers.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"
#include "qorrpc/Server.h"

namespace bench {

namespace {

constexpr std::int32_t kBulkDoubles = 8 * 1024 * 1024;
// Kept as a double for the ratios. 67108864 is a power of two and so exact, which lets the raw
// client cast it back to an integer length without loss.
constexpr double kPayload = double{kBulkDoubles} * sizeof(double);
// Client and server both loop by these two counts, so their warm-up and counted phases cover the
// same calls. Changing the count on one side only would leave the two out of step.
constexpr int kWarmCalls = 300;
constexpr int kCountedCalls = 1000;

// Both figures are in bytes; they travel through the pipes as doubles and become MiB or ratios
// only when the row is made.
struct Peaks {
  double client;
  double server;
};

// One 64 MiB call between two fresh processes; each side's peak resident size.
Peaks qorPeaks() {
  Pipe portPipe;
  Pipe serverPeak;
  Child server([&] {
    // The peak restarts from the present resident size, so a higher peak of before does not count
    // towards this call.
    resetPeakResident();
    Qor::Rpc::Server rpcServer;
    BenchServant servant;
    rpcServer.listen(0);
    rpcServer.registerServant(servant);
    // Sent only after listening and registering, so a client started with this port finds the
    // servant in place.
    portPipe.put(rpcServer.getPort());
    rpcServer.serveOnce(0, 0);  // the connection
    rpcServer.serveOnce(0, 0);  // the call
    // A peak is a high-water mark: buffers already released by now are still counted in it.
    serverPeak.put(static_cast<double>(peakResidentBytes()));
    return 0;
  });
  const int port = portPipe.get<int>();
  Pipe clientPeak;
  Child client([&] {
    resetPeakResident();
    Qor::Rpc::Client rpcClient;
    rpcClient.connect("127.0.0.1", port, 3);
    std::vector<double> payload(static_cast<std::size_t>(kBulkDoubles));
    std::iota(payload.begin(), payload.end(), 0.5);
    Qor::Rpc::Request request("Bench", "Sum");
    // Moved, not copied: a second block of 64 MiB held here would by itself add 1.0 to the
    // client's ratio, whose target is below 1.25.
    request.addArgArray(std::move(payload));
    Qor::Rpc::Response response;
    rpcClient.makeRemoteCall(request, response);
    clientPeak.put(static_cast<double>(peakResidentBytes()));
    return 0;
  });
  // The braces evaluate from left to right, and each read blocks until that child has reported.
  // With a pipe per side, it does not matter which finishes first.
  Peaks peaks{clientPeak.get<double>(), serverPeak.get<double>()};
  client.wait();
  server.wait();
  return peaks;
}

// The raw counterpart, with the same two processes and the same payload, shows what the transfer
// costs in memory with one plain buffer on each side.
Peaks rawPeaks() {
  Pipe portPipe;
  Pipe serverPeak;
  Child server([&] {
    resetPeakResident();
    int port = 0;
    const int listener = rawListen(&port);
    portPipe.put(port);
    const int fd = rawAccept(listener);
    // The raw exchange is a 64-bit byte count, that many bytes of payload, and an Int32 back. The
    // count has to be read first because it sizes the buffer.
    std::uint64_t n = 0;
    rawReceiveAll(fd, &n, sizeof n);
    std::vector<char> room(n);
    rawReceiveAll(fd, room.data(), n);
    const std::int32_t answer = 0;
    rawSendAll(fd, &answer, sizeof answer);
    serverPeak.put(static_cast<double>(peakResidentBytes()));
    return 0;
  });
  const int port = portPipe.get<int>();
  Pipe clientPeak;
  Child client([&] {
    resetPeakResident();
    const int fd = rawConnect(port);
    std::vector<double> payload(static_cast<std::size_t>(kBulkDoubles));
    std::iota(payload.begin(), payload.end(), 0.5);
    std::int32_t answer = 0;
    rawBulkCall(fd, payload.data(), static_cast<std::uint64_t>(kPayload), false, &answer);
    clientPeak.put(static_cast<double>(peakResidentBytes()));
    return 0;
  });
  Peaks peaks{clientPeak.get<double>(), serverPeak.get<double>()};
  client.wait();
  server.wait();
  return peaks;
}

// Server resident size 1 s after the last answer to kIdlePeers peers that each
// sent one request of kIdlePeerDoubles and stay connected: what they leave
// behind is bounded by the server's budget for kept storage (64 MiB).
constexpr int kIdlePeers = 4;
// 33,554,432 doubles of 8 bytes are 268,435,456 bytes for each peer, 1 GiB over the four.
constexpr std::int32_t kIdlePeerDoubles = 32 * 1024 * 1024;  // 256 MiB
// The 64 MiB budget plus 30 MiB for the rest of the process. The target text "<= 94" in
// idleResidentRow repeats the sum by hand and must change with it.
constexpr double kIdleResidentBound = 64 + 30;               // MiB

// All peers connect before the first one calls, so the server takes four connection steps and then
// four calls, 8 in total. It then measures itself while a second pipe holds the peers connected.
// The result is in MiB.
double idlePeersResident() {
  Pipe portPipe;
  Pipe resident;
  Child server([&] {
    Qor::Rpc::Server rpcServer;
    BenchServant servant;
    rpcServer.listen(0);
    rpcServer.registerServant(servant);
    portPipe.put(rpcServer.getPort());
    // The peers' keys, then their calls; a failure of a step would end the run.
    for (int step = 0; step < 2 * kIdlePeers; ++step) rpcServer.serveOnce(0, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    resident.put(static_cast<double>(residentBytes()));
    return 0;
  });
  const int port = portPipe.get<int>();
  Pipe residentToPeers;
  Child peers([&] {
    std::vector<std::unique_ptr<Qor::Rpc::Client>> clients;
    for (int i = 0; i < kIdlePeers; ++i) {
      clients.push_back(std::make_unique<Qor::Rpc::Client>());
      clients.back()->connect("127.0.0.1", port, 3);
    }
    // After the first client, which registers the argument types.
    Qor::Rpc::Request request("Bench", "Sum");
    // One request is shared by the four calls, so the peers' process builds the 256 MiB argument
    // once.
    request.addArgArray(std::vector<double>(static_cast<std::size_t>(kIdlePeerDoubles), 0.5));
    for (const auto& client : clients) {
      Qor::Rpc::Response response;
      client->makeRemoteCall(request, response);
    }
    // Connected and idle until the server has been measured.
    residentToPeers.get<double>();
    return 0;
  });
  const auto bytes = resident.get<double>();
  // The value sent is ignored by the peers; its arrival lets them exit. It must follow the
  // server's report, or they could disconnect before the measurement, and precede the wait, or
  // both processes would block forever.
  residentToPeers.put(bytes);
  peers.wait();
  server.wait();
  return bytes / (1024 * 1024);
}

// There is no raw side: the spread of the sizes themselves stands in the ratio, and its median is
// repeated as the library's figure.
Row idleResidentRow(const std::vector<double>& mib) {
  Row row;
  row.name = "server resident, 4 idle 256 MiB peers";
  row.unit = "MiB";
  row.kind = RatioKind::AtMost;
  row.target = "<= 94";
  row.targetValue = kIdleResidentBound;
  row.runs = static_cast<int>(mib.size());
  row.ratio = spreadOf(mib);
  row.qorMedian = row.ratio.median;
  return row;
}

// The ratio is taken over the payload, not over the raw peak: 80 MiB resident gives 80 / 64 =
// 1.25. The raw values are only shown beside it. Both vectors need the same length, as the loop
// runs over the first and indexes the second.
Row peakRow(const char* name, const std::vector<double>& qor, const std::vector<double>& raw) {
  Row row;
  row.name = name;
  row.unit = "MiB";
  row.kind = RatioKind::OverPayload;
  row.target = "< 1.25";
  row.targetValue = 1.25;
  row.runs = static_cast<int>(qor.size());
  std::vector<double> ratios;
  std::vector<double> qorMiB;
  std::vector<double> rawMiB;
  for (std::size_t i = 0; i < qor.size(); ++i) {
    ratios.push_back(qor[i] / kPayload);
    qorMiB.push_back(qor[i] / (1024 * 1024));
    rawMiB.push_back(raw[i] / (1024 * 1024));
  }
  row.ratio = spreadOf(ratios);
  row.qorMedian = spreadOf(qorMiB).median;
  row.rawMedian = spreadOf(rawMiB).median;
  return row;
}

// Allocations per small call on each side, after kWarmCalls calls.
void countAllocations(Report& report) {
  Pipe portPipe;
  Pipe serverCount;
  Child server([&] {
    qorrpc::wrap::Server wrapServer;
    portPipe.put(wrapServer.getPort());
    wrapServer.serveOneRequest(0, -1);  // the connection
    for (int i = 0; i < kWarmCalls; ++i) wrapServer.serveOneRequest(0, -1);
    // Read after the warm-up, so that what the first calls allocate once and then reuse is left
    // out. The counter is per process, so the server has to take its own difference: 2000
    // allocations over 1000 calls would be 2.0.
    const std::uint64_t before = allocationCount();
    for (int i = 0; i < kCountedCalls; ++i) wrapServer.serveOneRequest(0, -1);
    serverCount.put(static_cast<double>(allocationCount() - before) / kCountedCalls);
    return 0;
  });
  const int port = portPipe.get<int>();
  double clientPerCall = 0;
  {
    qorrpc::wrap::Client client("127.0.0.1", port, 3);
    qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
    request.addArgString("SyncManager");
    qorrpc::wrap::Response response;
    for (int i = 0; i < kWarmCalls; ++i) client.makeRemoteCall(request, response);
    // The client side runs in the suite's own process, so the difference covers whatever this
    // process allocates between the two readings; nothing else belongs inside that span.
    const std::uint64_t before = allocationCount();
    for (int i = 0; i < kCountedCalls; ++i) client.makeRemoteCall(request, response);
    clientPerCall = static_cast<double>(allocationCount() - before) / kCountedCalls;
  }
  const auto serverPerCall = serverCount.get<double>();
  server.wait();
  for (auto [name, value] : {std::pair{"heap allocations, client", clientPerCall},
                             std::pair{"heap allocations, server", serverPerCall}}) {
    Row row;
    row.name = name;
    row.unit = "per call";
    row.kind = RatioKind::PerCall;
    row.qorMedian = value;
    // A single value has no spread, so minimum, median and maximum are all the same; the count is
    // taken once, whatever the number of rounds.
    row.ratio = Spread{value, value, value};
    row.runs = 1;
    report.add(row);
  }
}

}  // namespace

void measureMemory(const Options& options, Report& report) {
  std::vector<double> qorClient;
  std::vector<double> qorServer;
  std::vector<double> rawClient;
  std::vector<double> rawServer;
  // Library and raw runs take turns within a round, and one push per vector keeps index i on the
  // same round in all four, as peakRow expects.
  for (int round = 0; round < options.rounds; ++round) {
    const Peaks qor = qorPeaks();
    const Peaks raw = rawPeaks();
    qorClient.push_back(qor.client);
    qorServer.push_back(qor.server);
    rawClient.push_back(raw.client);
    rawServer.push_back(raw.server);
  }
  report.add(peakRow("peak memory 64 MiB call, client", qorClient, rawClient));
  report.add(peakRow("peak memory 64 MiB call, server", qorServer, rawServer));
  std::vector<double> idleResident;
  // Each round forks a new server, so storage kept in one round cannot add to the next.
  for (int round = 0; round < options.rounds; ++round) idleResident.push_back(idlePeersResident());
  report.add(idleResidentRow(idleResident));
  countAllocations(report);
}

}  // namespace bench
