// A server with the two setup servants in the test process, where the database
// can be looked at, and a client in a forked child that makes a list of calls
// and reports each answer back through a pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServiceRegistry.h"
#include "SyncManager.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/Server.h"
#include "test_support.h"

namespace setup_peer {

// One call the child makes.
struct Call {
  std::string interfaceName;
  std::string methodName;
  std::function<void(Qor::Rpc::Request&)> addArgs = [](Qor::Rpc::Request&) {};
};

// What the child got back: the status and each argument as "Int32 5",
// "String text" or "type <code>" for the other kinds.
struct Answer {
  std::int32_t status = -1;
  std::vector<std::string> args;
};

class SetupServer {
 public:
  SetupServer();
  ~SetupServer();
  SetupServer(const SetupServer&) = delete;
  SetupServer& operator=(const SetupServer&) = delete;

  // Forks the child that makes `calls` in order, and accepts its connection.
  void startCaller(std::vector<Call> calls);
  // Serves one step (the child's next request) and returns the child's report;
  // status -1 when no report came.
  Answer serveNext();

 private:
  qorrpc::wrap::ServiceRegistry registry;
  qorrpc::wrap::SyncManager syncManager;
  Qor::Rpc::Server server;  // after the servants, so that it goes first
  int reportFds[2] = {-1, -1};
  std::unique_ptr<testing_support::ChildProcess> caller;
};

// What is at `path` in this process's database: "absent", "int 5",
// "string text", or the type name for anything else.
std::string describe(const std::string& path);
// describe() of each key of "/direct-setup" that matters to the servants, plus
// the directory itself under "dir".
std::map<std::string, std::string> setupKeys();
// Removes "/direct-setup" with everything in it.
void clearSetup();
// Leaves "/direct-setup" an empty directory.
void emptySetup();

}  // namespace setup_peer
