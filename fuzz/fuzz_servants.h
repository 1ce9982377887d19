// The servant the server-step fuzzer registers beside the built-in interface:
// "Echo" answers every argument it got, "Fail" throws a standard error, "Odd"
// throws something that is no standard exception, "Want" asks for an Int32 at
// index 0 (status 4 when it is missing or of another kind).
#pragma once

#include "qor/rpc/InterfaceServant.h"

namespace fuzz_support {

class EchoServant : public Qor::Rpc::InterfaceServantBase<EchoServant> {
 public:
  EchoServant();

 private:
  void echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void fail(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void odd(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void want(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
};

// Appends a copy of argument `index` of `from` to `to`, whatever its kind.
void copyArgument(const Qor::Rpc::Message& from, std::uint64_t index, Qor::Rpc::Message& to);

}  // namespace fuzz_support
