// The servant of "ServiceRegistry": how a peer announces itself to the host
// program during setup.
#pragma once

#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Message.h"

namespace qorrpc::wrap {

// Keeps nothing itself: every call writes into the kernel database under the
// directory "/direct-setup", which it never creates, and answers from there.
//  - "RegisterServiceProvider" (argument 1: String host, argument 2: Int32 port;
//    argument 0 and the rest are not read): writes "RegisterServiceProvider" to
//    "/direct-setup/method", then the host to "/direct-setup/host", then the port
//    to "/direct-setup/port"; answers status 0 without arguments.
//  - "RegisterParticipant" (no argument read): writes "RegisterParticipant" to
//    "/direct-setup/method", takes the Int32 the host program put at
//    "/direct-setup/part-port", removes that key and answers the value.
// Writes are never undone: a call that fails has kept what it wrote before.
// Nothing is caught here: an argument error becomes status 4 with its index, a
// database failure (no "/direct-setup", a missing "part-port", a key of another
// type) reaches the server, which answers status 1 with its text.
class ServiceRegistry : public Qor::Rpc::InterfaceServantBase<ServiceRegistry> {
 public:
  ServiceRegistry();

 private:
  void registerServiceProvider(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void registerParticipant(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace qorrpc::wrap
