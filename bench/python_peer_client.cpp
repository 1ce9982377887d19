// The C++ side of bench/python_peer.py: the same calls the Python client
// makes, timed in this process after one call to warm up. Prints the seconds
// the timed calls took.
//
//   qorrpc-bench-client PORT small CALLS   HasInterface("Echo") CALLS times
//   qorrpc-bench-client PORT pipelined CALLS   the same, pipelined in runs of 1,000
//   qorrpc-bench-client PORT array MIB     Echo of one DoubleArray of MIB MiB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: qorrpc-bench-client PORT small|pipelined CALLS | PORT array MIB\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int amount = std::atoi(argv[3]);
  Qor::Rpc::Client client;
  client.connect("127.0.0.1", port, 3);
  Qor::Rpc::Response response;
  if (std::strcmp(argv[2], "small") == 0) {
    Qor::Rpc::Request request("ServiceProvider", "HasInterface");
    request.addArg<std::string>("Echo");
    client.makeRemoteCall(request, response);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < amount; ++i) client.makeRemoteCall(request, response);
    std::printf("%.9f\n", seconds(start));
    return 0;
  }
  if (std::strcmp(argv[2], "pipelined") == 0) {
    constexpr int kRun = 1000;
    std::vector<std::unique_ptr<Qor::Rpc::Request>> requests;
    std::vector<Qor::Rpc::Response> responses(kRun);
    std::vector<Qor::Rpc::Client::PipelinedCall> calls;
    for (int i = 0; i < kRun; ++i) {
      requests.push_back(std::make_unique<Qor::Rpc::Request>("ServiceProvider", "HasInterface"));
      requests.back()->addArg<std::string>("Echo");
      calls.push_back({requests.back().get(), &responses[i]});
    }
    client.makePipelinedCalls(calls);
    const auto start = std::chrono::steady_clock::now();
    for (int done = 0; done < amount; done += kRun) client.makePipelinedCalls(calls);
    std::printf("%.9f\n", seconds(start));
    return 0;
  }
  std::vector<double> values(static_cast<std::size_t>(amount) * 1024 * 1024 / sizeof(double));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  Qor::Rpc::Request request("Echo", "Echo");
  request.addArgArray(values);
  client.makeRemoteCall(request, response);
  const auto start = std::chrono::steady_clock::now();
  client.makeRemoteCall(request, response);
  const double took = seconds(start);
  if (response.getArgArray<double>(0).size() != values.size()) return 3;
  std::printf("%.9f\n", took);
  return 0;
}
