// Uses the installed library as a host program would: serves with
// qorrpc::wrap::Server, calls it from a forked child with qorrpc::wrap::Client,
// and catches the library's exceptions by their types. Exits 0 when all holds.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kernel/Database.h"
#include "qorrpc/wrap.h"

namespace {

int failures = 0;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

// The client side, in the child: returns its own failure count as exit code.
int callServer(int port) {
  qorrpc::wrap::Client client("127.0.0.1", port, 3);

  qorrpc::wrap::Request unknown("SyncManager", "NoSuchMethod");
  qorrpc::wrap::Response refused;
  bool caughtMethodNotFound = false;
  try {
    client.makeRemoteCall(unknown, refused);
  } catch (const Qor::Rpc::MethodNotFoundException& notFound) {
    caughtMethodNotFound =
        notFound.getStatus() == 3 &&
        std::string(notFound.what()).find("Unknown method.") != std::string::npos;
  }
  check(caughtMethodNotFound, "MethodNotFoundException caught by type");

  qorrpc::wrap::Request yield("SyncManager", "YieldToken");
  qorrpc::wrap::Response answered;
  client.makeRemoteCall(yield, answered);
  check(answered.getResponse().getStatus() == 0, "YieldToken answered with status 0");

  bool caughtArgument = false;
  try {
    answered.getArgInt32(-1);
  } catch (const Qor::Rpc::RpcException&) {
    check(false, "ArgumentException must not be an RpcException");
  } catch (const Qor::Rpc::ArgumentException& missing) {
    caughtArgument = missing.getIndex() == 18446744073709551615ULL;
  }
  check(caughtArgument, "ArgumentException caught by type");
  return failures;
}

}  // namespace

int main() {
  qorrpc::wrap::Server server;
  const int port = server.getPort();
  check(port > 0, "the system chose a port");

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int code = 99;
    try {
      code = callServer(port);
    } catch (const std::exception& unexpected) {
      std::fprintf(stderr, "consumer: client: %s\n", unexpected.what());
    }
    std::fflush(nullptr);
    _exit(code);
  }

  // Accept, then answer the two requests; each step waits at most 10 seconds.
  for (int step = 0; step < 3; ++step) {
    check(server.serveOneRequest(10, -1), "serving step completed");
  }
  int status = 0;
  waitpid(child, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the client's checks held");

  // The setup servant wrote into the database this program reads: one database
  // across the two libraries.
  const Database database;
  check(database.exists("/direct-setup/method") &&
            database.get<std::string>("/direct-setup/method") == "YieldToken",
        "the method key reads YieldToken");

  if (failures == 0) std::puts("consumer: all checks held");
  return failures == 0 ? 0 : 1;
}
