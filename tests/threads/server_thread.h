// A Qor::Rpc::Server driven on a thread of its own, answering "Echo" ("Echo",
// and "Slow": the same after a pause), until the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "echo_servant.h"
#include "qor/rpc/Server.h"

namespace threads_testing {

class EchoServant : public echo_servant::EchoServantBase<EchoServant> {
 public:
  EchoServant();
  void slow(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

class ServerThread {
 public:
  ServerThread();
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  std::int32_t port() const { return port_; }

 private:
  EchoServant servant_;
  Qor::Rpc::Server server_;
  std::int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Milliseconds the "Slow" method waits before it answers.
constexpr int kSlowMs = 300;

}  // namespace threads_testing
