// 1,000 small calls in a run: pipelined through the wrapper client, one at a
// time through it, and the same bytes pipelined over raw TCP to the raw poll()
// server, which answers each request as it has come.
#include <functional>
#include <stdexcept>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace bench {

namespace {

constexpr int kCalls = 1000;
// Runs per sample: samples of a few milliseconds swing with the machine.
constexpr int kRunsPerSample = 20;
constexpr std::size_t kWindow = 64 * 1024;

struct PipelinedRounds {
  std::vector<double> pipelined;
  std::vector<double> oneAtATime;
  std::vector<double> raw;
};

}  // namespace

void measurePipelinedCalls(const Options& options, Report& report) {
  Peer server = startWrapServer();
  Peer pollServer = startRawPollServer();

  qorrpc::wrap::Client client("127.0.0.1", server.port, 3);
  client.setPipelineWindow(static_cast<int>(kWindow));
  std::vector<qorrpc::wrap::Request> requests;
  for (int i = 0; i < kCalls; ++i) {
    qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
    request.addArgString("SyncManager");
    requests.push_back(request);
  }
  std::vector<qorrpc::wrap::Response> responses(kCalls);
  qorrpc::wrap::Response one;
  const int raw = rawConnect(pollServer.port);

  auto pipelinedSample = [&] {
    return secondsFor(kRunsPerSample, [&] { client.makePipelinedCalls(requests, responses); });
  };
  auto oneAtATimeSample = [&] {
    return secondsFor(kRunsPerSample, [&] {
      for (qorrpc::wrap::Request& request : requests) client.makeRemoteCall(request, one);
    });
  };
  auto rawSample = [&] {
    return secondsFor(kRunsPerSample, [&] {
      if (!rawPipelinedSmallCalls(raw, kCalls, kWindow)) throw std::runtime_error("raw run failed");
    });
  };
  pipelinedSample();
  oneAtATimeSample();
  rawSample();
  for (qorrpc::wrap::Response& response : responses) {
    if (!response.getArgBool(0)) throw std::runtime_error("HasInterface answered false");
  }

  PipelinedRounds rounds;
  const std::function<void()> paths[] = {
      [&] { rounds.pipelined.push_back(pipelinedSample()); },
      [&] { rounds.oneAtATime.push_back(oneAtATimeSample()); },
      [&] { rounds.raw.push_back(rawSample()); },
  };
  for (int round = 0; round < options.rounds; ++round) {
    for (int i = 0; i < 3; ++i) paths[(round + i) % 3]();
  }
  const double perRun = kRunsPerSample;
  report.add(timeRow("1,000 small calls pipelined, over one at a time",
                     {rounds.pipelined, rounds.oneAtATime}, perRun, "ms", 1e3,
                     RatioKind::ShareOfRaw, ">= 10", 10));
  report.add(timeRow("1,000 small calls pipelined, over raw pipelined TCP",
                     {rounds.pipelined, rounds.raw}, perRun, "ms", 1e3, RatioKind::TimeOverRaw,
                     "<= 1.3", 1.3));
  rawClose(raw);
}

}  // namespace bench
