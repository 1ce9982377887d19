#include "fault_servant.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/rpc/MessageArg.h"

namespace fault_host {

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
  registerMethod("Big", &EchoServant::big);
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

void EchoServant::big(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  const std::int32_t size = request.getArg<std::int32_t>(0);
  if (size < 0 || size > (256 << 20)) throw std::out_of_range("size");
  std::vector<char> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  response.addArgArray<char>(std::move(bytes));
}

}  // namespace fault_host
