// qorrpc-echo-host: a Qor::Rpc::Server with the "Echo" servant ("Echo" answers
// its arguments, "Fail" throws), for peers written in other languages. Prints
// "listening on PORT", then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "echo_servant.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

namespace {

class EchoServant : public echo_servant::EchoServantBase<EchoServant> {
 public:
  EchoServant() {
    registerMethod("Echo", &EchoServant::echo);
    registerMethod("Fail", &EchoServant::fail);
  }
};

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Qor::Rpc::Server server;
  EchoServant echo;
  server.listen(argc > 1 ? std::atoi(argv[1]) : 0);
  server.registerServant(echo);
  std::cout << "listening on " << server.getPort() << std::endl;
  while (stopRequested == 0) {
    try {
      server.serveOnce(1, 0);
    } catch (const Qor::Rpc::RpcException&) {
      // A peer's failure ends only its own request.
    }
  }
  return 0;
}
