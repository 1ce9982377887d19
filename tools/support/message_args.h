// Between the tools' ArgValue and the object layer's argument objects.
#pragma once

#include <vector>

#include "arg_value.h"
#include "qor/rpc/Message.h"

namespace qorrpc::tools {

// Appends `value` to `message` as an argument of its kind (a Byte from its
// signed value, a Float rounded to single precision). Throws what addArg and
// addArgArray throw (IllegalArgTypeException before the argument types are
// registered).
void addArgument(Qor::Rpc::Message& message, const ArgValue& value);

// Every argument of `message`, in order. An argument of a kind outside the
// fourteen throws Qor::Rpc::ArgumentException with its index.
std::vector<ArgValue> argumentsOf(const Qor::Rpc::Message& message);

}  // namespace qorrpc::tools
