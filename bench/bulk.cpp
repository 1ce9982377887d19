// Bulk: a DoubleArray one way and echoed, against raw transfers of the same size.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"

namespace bench {

namespace {

// 8,388,608 elements of 8 bytes are 67,108,864 bytes. The count stays an Int32, the type in which
// the answer to Sum is compared with it.
constexpr std::int32_t kBulkDoubles = 8 * 1024 * 1024;  // 64 MiB
// Several transfers per sample even out the machine's moods.
constexpr int kBulkCallsPerSample = 4;

// The values run 0.5, 1.5, 2.5 and so on; each is exact in a double even at the largest count used
// here.
std::vector<double> doubles(std::int32_t n) {
  std::vector<double> values(static_cast<std::size_t>(n));
  std::iota(values.begin(), values.end(), 0.5);
  return values;
}

// Enough calls per sample that small sizes are not lost in clock noise.
int callsPerSample(std::int32_t n) {
  // The integer division comes before the factor 5, so the result moves in steps of 5 and drops to
  // 0 for large n, which the max turns into one call. For n = 1: 4000000 / 200008 = 19, giving 95
  // calls; for 65536: 4000000 / 724288 = 5, giving 25; for 1048576 the quotient is 0, giving 1.
  return std::max(1, static_cast<int>(4000000 / (static_cast<std::int64_t>(n) * 8 + 200000) * 5));
}

}  // namespace

// Both sides keep one connection for the whole measurement, so connecting is outside the timed
// part.
void measureBulk(const Options& options, Report& report) {
  Peer server = startBenchServer();
  Peer sink = startRawBulkServer(false);
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port, 3);
  const int rawSink = rawConnect(sink.port);
  {
    const std::size_t bytes = std::size_t{kBulkDoubles} * sizeof(double);
    std::vector<double> payload = doubles(kBulkDoubles);
    // The raw copy has to be taken before the payload is moved into the request below; afterwards
    // the vector can no longer be relied on to hold the data.
    std::vector<char> rawPayload(reinterpret_cast<const char*>(payload.data()),
                                 reinterpret_cast<const char*>(payload.data()) + bytes);
    Qor::Rpc::Request request("Bench", "Sum");
    request.addArgArray(std::move(payload));
    Qor::Rpc::Response response;
    std::int32_t answer = 0;
    auto qorSample = [&] {
      const double start = nowSeconds();
      // The same request and response serve every call, so building the 64 MiB argument is not
      // part of the time.
      for (int i = 0; i < kBulkCallsPerSample; ++i) client.makeRemoteCall(request, response);
      return nowSeconds() - start;
    };
    auto rawSample = [&] {
      const double start = nowSeconds();
      for (int i = 0; i < kBulkCallsPerSample; ++i) {
        rawBulkCall(rawSink, rawPayload.data(), bytes, false, &answer);
      }
      return nowSeconds() - start;
    };
    // One untimed sample of each side comes first. It also fills the response that the check below
    // reads.
    qorSample();
    rawSample();
    // What is compared is the number of elements, not their total: the answer must be 8388608. A
    // mismatch ends the measurement before any figure is recorded.
    if (response.getArg<std::int32_t>(0) != kBulkDoubles) throw std::runtime_error("Sum is wrong");
    const SideBySide samples = alternate(options.rounds, qorSample, rawSample);
    Row row = timeRow("bulk 64 MiB one way", samples, kBulkCallsPerSample, "ms", 1e3,
                      RatioKind::ShareOfRaw, ">= 0.75", 0.75);
    report.add(row);
    // The row's medians are milliseconds per call, so dividing by 1e3 gives seconds and by 1e6
    // gives megabytes. At 50 ms a call, 67108864 / 0.05 / 1e6 is about 1342 MB/s.
    std::printf("  bulk 64 MiB: %.0f MB/s QorRpc, %.0f MB/s raw\n",
                bytes / (row.qorMedian / 1e3) / 1e6, bytes / (row.rawMedian / 1e3) / 1e6);
  }

  rawClose(rawSink);
}

void measureBulkSizes(const Options& options, Report& report) {
  Peer server = startBenchServer();
  Peer echoer = startRawBulkServer(true);
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", server.port, 3);
  const int rawEcho = rawConnect(echoer.port);
  std::ofstream csv(options.outputDir + "/bulk_sizes.csv");
  csv << "doubles,bytes,qorrpc_us,raw_us,ratio_median,ratio_min,ratio_max\n";
  // Sizes go from 8 bytes to 64 MiB over the same two connections; payload, buffers and request
  // are built anew for each.
  for (std::int32_t n : {1, 1024, 64 * 1024, 1024 * 1024, kBulkDoubles}) {
    const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(double);
    std::vector<double> payload = doubles(n);
    std::vector<char> rawPayload(reinterpret_cast<const char*>(payload.data()),
                                 reinterpret_cast<const char*>(payload.data()) + bytes);
    // An echo returns as many bytes as were sent, so the raw side needs a full-sized buffer here,
    // not the single Int32 of the one-way transfer.
    std::vector<char> rawAnswer(bytes);
    Qor::Rpc::Request request("Bench", "Echo");
    request.addArgArray(std::move(payload));
    Qor::Rpc::Response response;
    const int calls = callsPerSample(n);
    auto qorSample = [&] {
      const double start = nowSeconds();
      for (int i = 0; i < calls; ++i) client.makeRemoteCall(request, response);
      return nowSeconds() - start;
    };
    auto rawSample = [&] {
      const double start = nowSeconds();
      for (int i = 0; i < calls; ++i)
        rawBulkCall(rawEcho, rawPayload.data(), bytes, true, rawAnswer.data());
      return nowSeconds() - start;
    };
    qorSample();
    rawSample();
    // Only the element count of the last untimed echo is checked, not the values.
    if (response.getArgArray<double>(0).size() != static_cast<std::size_t>(n)) {
      throw std::runtime_error("Echo is wrong");
    }
    const SideBySide samples = alternate(options.rounds, qorSample, rawSample);
    char name[64];
    std::snprintf(name, sizeof name, "echo %d doubles", n);
    Row row = timeRow(name, samples, calls, "us", 1e6, RatioKind::TimeOverRaw, "", 0);
    // The order of the fields must match the header written above, and the times are in
    // microseconds because the row was made with the factor 1e6.
    csv << n << ',' << bytes << ',' << row.qorMedian << ',' << row.rawMedian << ','
        << row.ratio.median << ',' << row.ratio.min << ',' << row.ratio.max << '\n';
    report.add(row);
  }
  rawClose(rawEcho);
}

}  // namespace bench
