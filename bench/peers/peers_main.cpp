// qorrpc-bench-peers: the small call and the 64 MiB double array in this library
// and in the RPC libraries users would pick instead, each side by side with the
// same raw baselines in one run.
//
//   qorrpc-bench-peers [--rounds N] [--out DIR]
//
// Prints the table and writes DIR/peers.csv.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurements.h"
#include "peer_callers.h"

namespace {

constexpr int kSmallCallsPerSample = 3000;
// 8,388,608 doubles of 8 bytes are 67,108,864 bytes, the 64 MiB of the row's name.
constexpr std::int32_t kBulkDoubles = 8 * 1024 * 1024;
// Few calls are enough for a sample, as four already move 256 MiB.
constexpr int kBulkCallsPerSample = 4;

// The figures of small_call.cpp and bulk.cpp, with `caller` in the library's place.
void measurePeer(const std::string& name, bench::PeerCaller& caller, int pingPongPort, int sinkPort,
                 const bench::Options& options, bench::Report& report) {
  // The ping-pong server takes one connection at a time, so this one must be closed before the
  // next peer is measured, or that peer's raw calls would wait for an answer without end. The same
  // holds for `sink` below.
  const int raw = bench::rawConnect(pingPongPort);
  auto peerSmall = [&] {
    return bench::secondsFor(kSmallCallsPerSample, [&] {
      if (!caller.smallCall()) throw std::runtime_error(name + ": the small call failed");
    });
  };
  auto rawSmall = [&] {
    return bench::secondsFor(kSmallCallsPerSample, [&] { bench::rawSmallCall(raw); });
  };
  // One untimed sample of each side first, so that connecting and first-call costs stay out of the
  // rounds.
  peerSmall();
  rawSmall();
  // A sample is the time of all its calls: 0.15 s over 3,000 calls is reported as 50 us. The empty
  // target means the row has no bound to meet.
  report.add(bench::timeRow(name + " small call round trip",
                            bench::alternate(options.rounds, peerSmall, rawSmall),
                            kSmallCallsPerSample, "us", 1e6, bench::RatioKind::TimeOverRaw, "", 0));
  bench::rawClose(raw);

  std::vector<double> values(kBulkDoubles);
  std::iota(values.begin(), values.end(), 0.5);
  const int sink = bench::rawConnect(sinkPort);
  const std::size_t bytes = values.size() * sizeof(double);
  std::int32_t answer = 0;
  auto peerBulk = [&] {
    return bench::secondsFor(kBulkCallsPerSample, [&] {
      if (caller.bulkCall(values) != kBulkDoubles) {
        throw std::runtime_error(name + ": the bulk call failed");
      }
    });
  };
  auto rawBulk = [&] {
    return bench::secondsFor(kBulkCallsPerSample, [&] {
      bench::rawBulkCall(sink, values.data(), bytes, false, &answer);
    });
  };
  // Also lets a caller that keeps its message build it before the timing starts.
  peerBulk();
  rawBulk();
  // Here the ratio is raw time over peer time: 40 ms raw against 160 ms gives 0.25 of the raw
  // throughput.
  report.add(bench::timeRow(name + " bulk 64 MiB one way",
                            bench::alternate(options.rounds, peerBulk, rawBulk),
                            kBulkCallsPerSample, "ms", 1e3, bench::RatioKind::ShareOfRaw, "", 0));
  bench::rawClose(sink);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  // Options are read in pairs. A last option without a value is ignored, and an unknown one is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) options.rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--out") == 0) options.outputDir = argv[i + 1];
  }
  // Also catches a value that is no number, for which atoi gives 0.
  if (options.rounds < 5) options.rounds = 5;
  ::signal(SIGPIPE, SIG_IGN);

  bench::Report report("measured");
  std::printf("measuring QorRpc (%d rounds)...\n", options.rounds);
  std::fflush(stdout);
  // The library's own rows go into a report of their own first, so that they can be renamed before
  // they join the peers' rows.
  bench::Report ours;
  bench::measureSmallCall(options, ours);
  bench::measureBulk(options, ours);
  for (bench::Row row : ours.rows()) {
    row.name = "QorRpc " + row.name;
    report.add(row);
  }

  // Every server is forked before this process makes a peer library's first call.
  bench::Peer pingPong = bench::startRawPingPong();
  // false must match the `echo` that measurePeer passes to rawBulkCall: the server then answers 4
  // bytes, not the array.
  bench::Peer sink = bench::startRawBulkServer(false);
  bench::Peer grpcServer = bench::startGrpcServer();
  bench::Peer capnpServer = bench::startCapnpServer();
  // The callers are made only here, after the last server has started. The version macros must be
  // string literals, since they are joined to the names at compile time.
  const struct {
    std::string name;
    std::unique_ptr<bench::PeerCaller> caller;
  } peers[] = {
      {"gRPC " PEER_GRPC_VERSION, bench::grpcCaller(grpcServer.port)},
      {"Cap'n Proto " PEER_CAPNP_VERSION, bench::capnpCaller(capnpServer.port)},
  };
  for (const auto& peer : peers) {
    std::printf("measuring %s (%d rounds)...\n", peer.name.c_str(), options.rounds);
    std::fflush(stdout);
    measurePeer(peer.name, *peer.caller, pingPong.port, sink.port, options, report);
  }
  report.print();
  report.writeCsv(options.outputDir + "/peers.csv");
  return 0;
}
