// The small call: one String out, one Byte back.
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace bench {

namespace {
constexpr int kCallsPerSample = 3000;
}

void measureSmallCall(const Options& options, Report& report) {
  Peer server = startWrapServer();
  Peer pingPong = startRawPingPong();

  qorrpc::wrap::Client client("127.0.0.1", server.port, 3);
  qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
  request.addArgString("SyncManager");
  qorrpc::wrap::Response response;
  const int raw = rawConnect(pingPong.port);
  const std::vector<unsigned char>& rawRequest = smallRequestBytes();
  std::vector<unsigned char> rawAnswer(smallResponseBytes().size());

  auto qorSample = [&] {
    const double start = nowSeconds();
    for (int i = 0; i < kCallsPerSample; ++i) client.makeRemoteCall(request, response);
    return nowSeconds() - start;
  };
  auto rawSample = [&] {
    const double start = nowSeconds();
    for (int i = 0; i < kCallsPerSample; ++i) {
      rawSendAll(raw, rawRequest.data(), rawRequest.size());
      rawReceiveAll(raw, rawAnswer.data(), rawAnswer.size());
    }
    return nowSeconds() - start;
  };
  qorSample();  // warm both paths up
  rawSample();
  if (!response.getArgBool(0)) throw std::runtime_error("HasInterface answered false");
  const SideBySide samples = alternate(options.rounds, qorSample, rawSample);
  report.add(timeRow("small call round trip", samples, kCallsPerSample, "us", 1e6,
                     RatioKind::TimeOverRaw, "<= 1.1", 1.1));
  rawClose(raw);
}

}  // namespace bench
