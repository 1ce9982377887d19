/*
 * Binds four method names to handlers: two inherited from the base class, two defined here to
 * throw a non-exception and to demand an argument.
 */
#include "fuzz_servants.h"

#include <cstdint>

namespace fuzz_support {

EchoServant::EchoServant() {
  registerMethod("Echo", &EchoServant::echo);
  registerMethod("Fail", &EchoServant::fail);
  registerMethod("Odd", &EchoServant::odd);
  registerMethod("Want", &EchoServant::want);
}

void EchoServant::odd(const Qor::Rpc::Request&, Qor::Rpc::Response&) {
  throw 42;
}

void EchoServant::want(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  const auto value = static_cast<std::uint32_t>(request.getArg<std::int32_t>(0));
  // Unsigned addition wraps, so 2147483647 answers -2147483648 with no signed overflow.
  response.addArg<std::int32_t>(static_cast<std::int32_t>(value + 1u));
}

}  // namespace fuzz_support
