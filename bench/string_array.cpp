// A StringArray of 100k texts of 16 characters one way, against the same number
// of bytes raw.
#include <string>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"

namespace bench {

namespace {
constexpr int kTexts = 100000;
constexpr int kCallsPerSample = 5;
}  // namespace

void measureStringArray(const Options& options, Report& report) {
  Peer server = startBenchServer();
  Peer sink = startRawBulkServer(false);
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port, 3);
  const int raw = rawConnect(sink.port);

  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) {
    std::string text = std::to_string(1000000000000000LL + i);  // 16 characters
    texts.push_back(text);
  }
  Qor::Rpc::Request request("Bench", "Count");
  request.addArgArray(std::move(texts));
  Qor::Rpc::Response response;
  // The request on the wire: two names, the count, the code and the array's own
  // count, then a type byte, a count, 16 characters and a zero per text.
  const std::size_t wireBytes = (5 + 6) + (5 + 6) + 9 + 6 + 9 + std::size_t{kTexts} * (5 + 17);
  std::vector<char> rawPayload(wireBytes, 'x');
  std::int32_t answer = 0;

  auto qorSample = [&] {
    const double start = nowSeconds();
    for (int i = 0; i < kCallsPerSample; ++i) client.makeRemoteCall(request, response);
    return nowSeconds() - start;
  };
  auto rawSample = [&] {
    const double start = nowSeconds();
    for (int i = 0; i < kCallsPerSample; ++i) {
      rawBulkCall(raw, rawPayload.data(), wireBytes, false, &answer);
    }
    return nowSeconds() - start;
  };
  qorSample();
  rawSample();
  if (response.getArg<std::int32_t>(0) != kTexts) throw std::runtime_error("Count is wrong");
  const SideBySide samples = alternate(options.rounds, qorSample, rawSample);
  report.add(timeRow("100k strings one way", samples, kCallsPerSample, "ms", 1e3,
                     RatioKind::TimeOverRaw, "", 0));
  rawClose(raw);
}

}  // namespace bench
