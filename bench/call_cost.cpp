// qorrpc-call-cost: one side of small calls, to be run under a counter of
// instructions or system calls (bench/call_cost.sh). Runs of two lengths give
// the cost of one call as the difference over the extra calls, free of the
// start-up's.
//
//   qorrpc-call-cost serve qor|raw|poll PORT_FILE
//       serves one connection until it closes, then exits 0; the port it
//       listens on is written to PORT_FILE first
//   qorrpc-call-cost call qor|pipelined|raw|raw-pipelined PORT CALLS
//       makes CALLS small calls ("ServiceProvider"."HasInterface") and exits 0;
//       pipelined, in runs of 100
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"
#include "qorrpc/Server.h"

namespace {

constexpr std::size_t kWindow = 64 * 1024;
// Calls per pipelined run; CALLS is taken in whole runs.
constexpr std::size_t kRun = 100;

bool writePort(const char* path, int port) {
  // Written whole under another name and then renamed, so a reader never sees half.
  const std::string partial = std::string(path) + ".part";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "%d\n", port);
  return std::fclose(file) == 0 && std::rename(partial.c_str(), path) == 0;
}

int serveQor(const char* portFile) {
  qorrpc::wrap::Server server;
  if (!writePort(portFile, server.getPort())) return 1;
  // The first step accepts; the step that finds the connection closed ends it.
  while (server.serveOneRequest(0, -1)) {
  }
  return 0;
}

// Raw servers of one connection: the blocking ping-pong, or the poll() server
// that answers each request as it has come.
int serveRaw(const char* portFile, bool withPoll) {
  int port = 0;
  const int listener = bench::rawListen(&port);
  if (listener < 0 || !writePort(portFile, port)) return 1;
  const int fd = bench::rawAccept(listener);
  const std::size_t requestSize = bench::smallRequestBytes().size();
  const std::vector<unsigned char>& answer = bench::smallResponseBytes();
  std::vector<unsigned char> room(4096);
  if (!withPoll) {
    while (bench::rawReceiveAll(fd, room.data(), requestSize) &&
           bench::rawSendAll(fd, answer.data(), answer.size())) {
    }
    return 0;
  }
  std::size_t have = 0;
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, -1) <= 0) continue;
    const ssize_t got = ::recv(fd, room.data(), room.size(), 0);
    if (got <= 0) return 0;
    for (have += static_cast<std::size_t>(got); have >= requestSize; have -= requestSize) {
      if (!bench::rawSendAll(fd, answer.data(), answer.size())) return 0;
    }
  }
}

int callQor(int port, int calls, bool pipelined) {
  qorrpc::wrap::Client client("127.0.0.1", port, 3);
  client.setPipelineWindow(static_cast<int>(kWindow));
  qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
  request.addArgString("SyncManager");
  if (pipelined) {
    // Runs of kRun calls into the same responses, as one call at a time reads
    // into the same response: the steady state, where answers reuse their room.
    const std::vector<qorrpc::wrap::Request> requests(kRun, request);
    std::vector<qorrpc::wrap::Response> responses(kRun);
    for (int done = 0; done < calls; done += kRun) client.makePipelinedCalls(requests, responses);
    return responses.back().getArgBool(0) ? 0 : 1;
  }
  qorrpc::wrap::Response response;
  for (int i = 0; i < calls; ++i) client.makeRemoteCall(request, response);
  return response.getArgBool(0) ? 0 : 1;
}

int callRaw(int port, int calls, bool pipelined) {
  const int fd = bench::rawConnect(port);
  if (fd < 0) return 1;
  if (pipelined) return bench::rawPipelinedSmallCalls(fd, calls, kWindow) ? 0 : 1;
  for (int i = 0; i < calls; ++i) {
    if (!bench::rawSmallCall(fd)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
    if (std::strcmp(argv[2], "qor") == 0) return serveQor(argv[3]);
    if (std::strcmp(argv[2], "raw") == 0) return serveRaw(argv[3], false);
    if (std::strcmp(argv[2], "poll") == 0) return serveRaw(argv[3], true);
  }
  if (argc == 5 && std::strcmp(argv[1], "call") == 0) {
    const int port = std::atoi(argv[3]);
    const int calls = std::atoi(argv[4]);
    if (std::strcmp(argv[2], "qor") == 0) return callQor(port, calls, false);
    if (std::strcmp(argv[2], "pipelined") == 0) return callQor(port, calls, true);
    if (std::strcmp(argv[2], "raw") == 0) return callRaw(port, calls, false);
    if (std::strcmp(argv[2], "raw-pipelined") == 0) return callRaw(port, calls, true);
  }
  std::fprintf(stderr,
               "usage: qorrpc-call-cost serve qor|raw|poll PORT_FILE\n"
               "       qorrpc-call-cost call qor|pipelined|raw|raw-pipelined PORT CALLS\n");
  return 2;
}
