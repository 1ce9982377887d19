// The small call: one String out, one Byte back. Beside it, the same bytes
// through a raw blocking ping-pong (the baseline) and through a raw poll()
// server: an event-driven server makes one poll more per call than a blocking
// one, and that row shows what the poll alone costs.
#include <functional>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace bench {

namespace {

// A round is one sample of kCallsPerRound calls on each path, the path that
// goes first changing from round to round. Samples of a hundred or so calls,
// interleaved finely, gave the raw paths a large advantage that changed from
// run to run on a shared machine; long samples keep the rows comparable.
constexpr int kCallsPerRound = 3000;

struct SmallCallRounds {
  std::vector<double> qor;
  std::vector<double> pingPong;
  std::vector<double> pollServer;
};

}  // namespace

void measureSmallCall(const Options& options, Report& report) {
  Peer server = startWrapServer();
  Peer pingPong = startRawPingPong();
  Peer pollServer = startRawPollServer();

  qorrpc::wrap::Client client("127.0.0.1", server.port, 3);
  qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
  request.addArgString("SyncManager");
  qorrpc::wrap::Response response;
  const int rawPingPong = rawConnect(pingPong.port);
  const int rawPoll = rawConnect(pollServer.port);

  auto qorSample = [&] {
    return secondsFor(kCallsPerRound, [&] { client.makeRemoteCall(request, response); });
  };
  auto rawSample = [&](int fd) { return secondsFor(kCallsPerRound, [&] { rawSmallCall(fd); }); };
  // Warm all three paths up.
  qorSample();
  rawSample(rawPingPong);
  rawSample(rawPoll);
  if (!response.getArgBool(0)) throw std::runtime_error("HasInterface answered false");

  SmallCallRounds rounds;
  const std::function<void()> paths[] = {
      [&] { rounds.qor.push_back(qorSample()); },
      [&] { rounds.pingPong.push_back(rawSample(rawPingPong)); },
      [&] { rounds.pollServer.push_back(rawSample(rawPoll)); },
  };
  for (int round = 0; round < options.rounds; ++round) {
    for (int i = 0; i < 3; ++i) paths[(round + i) % 3]();
  }
  report.add(timeRow("small call round trip", {rounds.qor, rounds.pingPong}, kCallsPerRound, "us",
                     1e6, RatioKind::TimeOverRaw, "<= 1.1", 1.1));
  report.add(timeRow("small call, raw poll() server", {rounds.pollServer, rounds.pingPong},
                     kCallsPerRound, "us", 1e6, RatioKind::TimeOverRaw, "", 0));
  report.add(timeRow("small call, over the raw poll() server", {rounds.qor, rounds.pollServer},
                     kCallsPerRound, "us", 1e6, RatioKind::TimeOverRaw, "", 0));
  rawClose(rawPoll);
  rawClose(rawPingPong);
}

}  // namespace bench
