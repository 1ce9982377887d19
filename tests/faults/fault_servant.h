// The servant of the fault host: interface "Echo".
//   "Echo": answers a copy of every argument it got, in order;
//   "Big":  Int32 n (0 .. 256 MiB) -> a ByteArray of n bytes, byte i being i % 251.
#pragma once

#include "qor/rpc/InterfaceServant.h"

namespace fault_host {

class EchoServant : public Qor::Rpc::InterfaceServantBase<EchoServant> {
 public:
  EchoServant();

 private:
  void echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void big(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace fault_host
