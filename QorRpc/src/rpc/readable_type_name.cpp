/*
 * Turns a type's run-time name into its source form where the compiler's ABI library can.
 */
#include "readable_type_name.h"

#include <cstdlib>
#include <memory>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace Qor::Rpc {

std::string readableTypeName(const std::type_info& type) {
#if defined(__GNUG__)
  int status = 0;
  // The demangler allocates with malloc, so std::free must release the buffer; the return copies
  // it first.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  // Other compilers already give a readable name.
  return type.name();
}

}  // namespace Qor::Rpc
