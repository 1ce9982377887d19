// The servant of the fault host: interface "Echo".
//   "Echo": answers a copy of every argument it got, in order;
//   "Big":  Int32 n (0 .. 256 MiB) -> a ByteArray of n bytes, byte i being i % 251.
#pragma once

#include "echo_servant.h"

namespace fault_host {

class EchoServant : public echo_servant::EchoServantBase<EchoServant> {
 public:
  EchoServant();

 private:
  void big(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace fault_host
