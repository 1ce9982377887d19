/*
 * Answers echo calls on a background thread. The constructor registers the servant and listens
 * before the thread starts, so the port is known once construction ends; the destructor sets the
 * flag and joins, which waits for the step in progress to finish.
 */
#include "server_thread.h"

#include <chrono>

#include "qor/rpc/RpcException.h"

namespace threads_testing {

EchoServant::EchoServant() {
  registerMethod("Echo", &EchoServant::echo);
  registerMethod("Slow", &EchoServant::slow);
}

void EchoServant::slow(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
  echo(request, response);
}

ServerThread::ServerThread() {
  server_.registerServant(servant_);
  server_.listen(0);
  port_ = server_.getPort();
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      try {
        server_.serveOnce(50, 1);
      } catch (const Qor::Rpc::CommunicationException&) {
        // A step that timed out, or a client that went: serve on.
      }
    }
  });
}

ServerThread::~ServerThread() {
  stop_.store(true);
  thread_.join();
}

}  // namespace threads_testing
