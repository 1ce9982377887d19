#include "soak_servant.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qor/rpc/MessageArg.h"

namespace soak {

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

EchoServant::EchoServant() : InterfaceServantBase("Echo") {
  registerMethod("Echo", &EchoServant::echo);
  registerMethod("Fail", &EchoServant::fail);
}

void EchoServant::echo(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  for (std::uint64_t i = 0; i < request.getArgCount(); ++i) {
    const Qor::Rpc::MessageArgBase& arg = request.getArgObject(i);
    copyIfKind<char>(arg, response) || copyIfKind<std::int16_t>(arg, response) ||
        copyIfKind<std::int32_t>(arg, response) || copyIfKind<std::int64_t>(arg, response) ||
        copyIfKind<float>(arg, response) || copyIfKind<double>(arg, response) ||
        copyIfKind<std::string>(arg, response);
  }
}

void EchoServant::fail(const Qor::Rpc::Request&, Qor::Rpc::Response&) {
  throw std::runtime_error("asked to fail");
}

}  // namespace soak
