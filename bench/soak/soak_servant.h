// The soak server's own servant, interface "Echo", beside the setup servants:
//   "Echo": answers a copy of every argument it got, in order;
//   "Fail": throws std::runtime_error("asked to fail").
#pragma once

#include "qor/rpc/InterfaceServant.h"

namespace soak {

class EchoServant : public Qor::Rpc::InterfaceServantBase<EchoServant> {
 public:
  EchoServant();

 private:
  void echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void fail(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace soak
