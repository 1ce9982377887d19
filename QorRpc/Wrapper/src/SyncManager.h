// The servant of "SyncManager": how a peer reports synchronisation events to the
// host program.
#pragma once

#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Message.h"

namespace qorrpc::wrap {

// Keeps nothing itself: every call first makes the directory "/direct-setup" when
// nothing at all is at that path, then writes its own method name to
// "/direct-setup/method" (the key the ServiceRegistry writes too).
//  - "FatalError" (argument 0: String message; the rest not read): also writes
//    the message to "/direct-setup/message".
//  - "YieldToken", "PausedAtSyncPoint" (no argument read): the method name only;
//    an earlier fatal error's message stays.
// Every success answers status 0 without arguments. Writes are never undone and
// nothing is caught here: a "FatalError" without a String argument 0 becomes
// status 4 with index 0 (directory and method name already written); a key of
// another type reaches the server, which answers status 1 with its text.
class SyncManager : public Qor::Rpc::InterfaceServantBase<SyncManager> {
 public:
  SyncManager();

 private:
  void fatalError(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void yieldToken(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void pausedAtSyncPoint(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace qorrpc::wrap
