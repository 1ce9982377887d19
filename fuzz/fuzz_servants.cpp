#include "fuzz_servants.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qor/rpc/MessageArg.h"

namespace fuzz_support {

using Qor::Rpc::Message;
using Qor::Rpc::MessageArg;
using Qor::Rpc::MessageArrayArg;

namespace {

template <typename T>
bool copyIfKind(const Qor::Rpc::MessageArgBase& arg, Message& to) {
  if (const auto* single = dynamic_cast<const MessageArg<T>*>(&arg)) {
    to.addArg<T>(single->getValue());
    return true;
  }
  if (const auto* array = dynamic_cast<const MessageArrayArg<T>*>(&arg)) {
    to.addArgArray<T>(array->getValues());
    return true;
  }
  return false;
}

}  // namespace

void copyArgument(const Message& from, std::uint64_t index, Message& to) {
  const Qor::Rpc::MessageArgBase& arg = from.getArgObject(index);
  copyIfKind<char>(arg, to) || copyIfKind<std::int16_t>(arg, to) ||
      copyIfKind<std::int32_t>(arg, to) || copyIfKind<std::int64_t>(arg, to) ||
      copyIfKind<float>(arg, to) || copyIfKind<double>(arg, to) || copyIfKind<std::string>(arg, to);
}

EchoServant::EchoServant() : InterfaceServantBase("Echo") {
  registerMethod("Echo", &EchoServant::echo);
  registerMethod("Fail", &EchoServant::fail);
  registerMethod("Odd", &EchoServant::odd);
  registerMethod("Want", &EchoServant::want);
}

void EchoServant::echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  for (std::uint64_t i = 0; i < request.getArgCount(); ++i) copyArgument(request, i, response);
}

void EchoServant::fail(const Qor::Rpc::Request&, Qor::Rpc::Response&) {
  throw std::runtime_error("asked to fail");
}

void EchoServant::odd(const Qor::Rpc::Request&, Qor::Rpc::Response&) {
  throw 42;
}

void EchoServant::want(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  const auto value = static_cast<std::uint32_t>(request.getArg<std::int32_t>(0));
  response.addArg<std::int32_t>(static_cast<std::int32_t>(value + 1u));
}

}  // namespace fuzz_support
