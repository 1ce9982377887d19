/*
 * Builds a call's message behind a shared pointer, so copies of a Request share it: an argument
 * added through one copy appears in the others.
 */
#include "qorrpc/Request.h"

#include <utility>

#include "empty_handle.h"

namespace qorrpc::wrap {

Request::Request(const std::string& interfaceName, const std::string& methodName)
    : request(std::make_shared<Qor::Rpc::Request>(interfaceName, methodName)) {}

Request::Request(const Request& other) = default;
// A move leaves the source without a message; later access to it goes through heldBy.
Request::Request(Request&& other) noexcept = default;
Request::~Request() = default;
Request& Request::operator=(const Request& other) = default;
Request& Request::operator=(Request&& other) noexcept = default;

void Request::addArgString(const std::string& text) {
  heldBy(request, "qorrpc::wrap::Request").addArg<std::string>(text);
}

const Qor::Rpc::Request& Request::getRequest() const {
  return heldBy(request, "qorrpc::wrap::Request");
}

}  // namespace qorrpc::wrap
