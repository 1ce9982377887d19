/*
 * Registers the methods that clients call by name: echo comes from the base class, big is defined
 * here.
 */
#include "fault_servant.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fault_host {

EchoServant::EchoServant() {
  registerMethod("Echo", &EchoServant::echo);
  registerMethod("Big", &EchoServant::big);
}

void EchoServant::big(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) {
  const std::int32_t size = request.getArg<std::int32_t>(0);
  // Checked before the cast, which would turn -1 into a huge size; 268435456 itself is still
  // allowed.
  if (size < 0 || size > (256 << 20)) throw std::out_of_range("size");
  std::vector<char> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  response.addArgArray<char>(std::move(bytes));
}

}  // namespace fault_host
