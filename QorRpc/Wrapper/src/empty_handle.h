// The one check the handles of qorrpc::wrap make before using what they hold.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace qorrpc::wrap {

// A moved-from handle holds nothing; using it is a caller's fault, reported
// rather than followed through a null pointer.
template <typename Held>
Held& heldBy(const std::shared_ptr<Held>& pointer, const char* handleName) {
  if (!pointer) throw std::logic_error(std::string("empty ") + handleName + " handle");
  return *pointer;
}

}  // namespace qorrpc::wrap
