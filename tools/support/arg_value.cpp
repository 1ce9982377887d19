/*
 * Maps argument kinds to names and back through the library's name table, whose index is the
 * kind's code, and derives element kinds by subtracting a fixed offset.
 */
#include "arg_value.h"

#include <stdexcept>

namespace qorrpc::tools {

std::string_view kindName(ArgType kind) {
  const auto code = static_cast<std::int32_t>(kind);
  // A kind cast from an unknown code must not index past the table.
  if (code < 0 || code >= Qor::Rpc::kArgTypeCount) throw std::out_of_range("argument kind");
  return Qor::Rpc::kArgTypeNames[code];
}

std::optional<ArgType> kindOfName(std::string_view name) {
  for (std::int32_t code = 0; code < Qor::Rpc::kArgTypeCount; ++code) {
    if (Qor::Rpc::kArgTypeNames[code] == name) return static_cast<ArgType>(code);
  }
  return std::nullopt;
}

bool isArrayKind(ArgType kind) {
  return static_cast<std::int32_t>(kind) >= Qor::Rpc::kArrayCodeOffset;
}

ArgType elementKind(ArgType kind) {
  return isArrayKind(kind)
             ? static_cast<ArgType>(static_cast<std::int32_t>(kind) - Qor::Rpc::kArrayCodeOffset)
             : kind;
}

}  // namespace qorrpc::tools
