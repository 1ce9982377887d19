// The servant the server-step fuzzer registers beside the built-in interface:
// "Echo" answers every argument it got, "Fail" throws a standard error, "Odd"
// throws something that is no standard exception, "Want" asks for an Int32 at
// index 0 (status 4 when it is missing or of another kind).
#pragma once

#include "echo_servant.h"

namespace fuzz_support {

class EchoServant : public echo_servant::EchoServantBase<EchoServant> {
 public:
  EchoServant();

 private:
  void odd(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void want(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

}  // namespace fuzz_support
