// A server with the two setup servants in the test process, where the database
// can be looked at, and a client in a peer process (the test program started
// again, see self_peer.h) that makes a list of calls and reports each answer
// back over a loopback socket of its own.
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
#include "self_peer.h"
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

  // Starts the peer that makes `calls` in order, and accepts its connection.
  // In the peer itself the calls are made here, and the peer ends.
  void startCaller(const std::vector<Call>& calls);
  // Serves one step (the child's next request) and returns the child's report;
  // status -1 when no report came.
  Answer serveNext();

 private:
  qorrpc::wrap::ServiceRegistry registry;
  qorrpc::wrap::SyncManager syncManager;
  Qor::Rpc::Server server;  // after the servants, so that it goes first
  testing_support::RawListener reportListener;
  testing_support::RawSocket reports;
  std::unique_ptr<testing_support::SelfPeer> caller;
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
