#include "arg_value.h"

#include <array>

namespace qorrpc::tools {

namespace {

constexpr std::array<std::string_view, 14> kKindNames = {
    "Byte",       "Int16",      "Int32",       "Int64",      "Float",
    "Double",     "String",     "ByteArray",   "Int16Array", "Int32Array",
    "Int64Array", "FloatArray", "DoubleArray", "StringArray"};

}  // namespace

std::string_view kindName(ArgKind kind) {
  return kKindNames.at(static_cast<std::size_t>(kind));
}

std::optional<ArgKind> kindOfName(std::string_view name) {
  for (std::size_t code = 0; code < kKindNames.size(); ++code) {
    if (kKindNames[code] == name) return static_cast<ArgKind>(code);
  }
  return std::nullopt;
}

bool isArrayKind(ArgKind kind) {
  return static_cast<std::int32_t>(kind) >= 7;
}

ArgKind elementKind(ArgKind kind) {
  return isArrayKind(kind) ? static_cast<ArgKind>(static_cast<std::int32_t>(kind) - 7) : kind;
}

}  // namespace qorrpc::tools
