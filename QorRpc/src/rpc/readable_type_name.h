// Readable names of types from the run-time type information.
#pragma once

#include <string>
#include <typeinfo>

namespace Qor::Rpc {

// The type's name as it is written in source, e.g. "std::runtime_error"; the
// platform's raw name when it cannot be made readable.
std::string readableTypeName(const std::type_info& type);

}  // namespace Qor::Rpc
