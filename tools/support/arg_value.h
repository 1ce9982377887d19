// One typed argument as the tools see it: its ArgType kind and its value, kept
// independent of the library's argument objects so that command lines and
// output can be handled (and tested) on their own; only the wire's code table
// is the library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/rpc/WireCodes.h"

namespace qorrpc::tools {

using Qor::Rpc::ArgType;

// "Byte" ... "StringArray".
std::string_view kindName(ArgType kind);
// The kind of an exact name (letter case counts); none for anything else.
std::optional<ArgType> kindOfName(std::string_view name);

bool isArrayKind(ArgType kind);
// The element kind of an array kind; a single kind is its own element kind.
ArgType elementKind(ArgType kind);

// Integers of every width are held as std::int64_t (a Byte as its signed value,
// -128 to 127), both float widths as double (a Float converts exactly).
using ArgData = std::variant<std::int64_t, double, std::string, std::vector<std::int64_t>,
                             std::vector<double>, std::vector<std::string>>;

struct ArgValue {
  ArgType kind = ArgType::Byte;
  ArgData data;

  bool operator==(const ArgValue&) const = default;
};

}  // namespace qorrpc::tools
