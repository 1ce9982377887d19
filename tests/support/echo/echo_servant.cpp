/*
 * Copies message arguments whose type is known only at run time, by trying one element type after
 * another. echoArguments hands each index of a request to copyArgument, which appends to the
 * response, so the order is kept.
 */
#include "echo_servant.h"

#include <string>

#include "qor/rpc/MessageArg.h"

namespace echo_servant {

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
  // The chain stops at the first type that matches, so an argument is appended at most once.
  copyIfKind<char>(arg, to) || copyIfKind<std::int16_t>(arg, to) ||
      copyIfKind<std::int32_t>(arg, to) || copyIfKind<std::int64_t>(arg, to) ||
      copyIfKind<float>(arg, to) || copyIfKind<double>(arg, to) || copyIfKind<std::string>(arg, to);
}

void echoArguments(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  for (std::uint64_t i = 0; i < request.getArgCount(); ++i) copyArgument(request, i, response);
}

}  // namespace echo_servant
