// The request of a remote call as a host program builds it: a handle on one
// object-layer Qor::Rpc::Request.
#pragma once

#include <memory>
#include <string>

#include "qor/rpc/Export.h"
#include "qor/rpc/Message.h"

namespace qorrpc::wrap {

// Copies share one request: an argument added through one handle is seen
// through every other. A move leaves the source empty; an empty handle may only
// be assigned to or destroyed (any other use throws std::logic_error). The last
// handle to go destroys the request and its arguments. The share count is
// atomic, the request itself is not protected: do not change it on one thread
// while another reads it.
class QORRPC_API Request {
 public:
  // A new request for `methodName` of `interfaceName`, without arguments.
  Request(const std::string& interfaceName, const std::string& methodName);
  Request(const Request& other);
  Request(Request&& other) noexcept;
  ~Request();
  Request& operator=(const Request& other);
  Request& operator=(Request&& other) noexcept;

  // Appends one String argument holding a copy of `text`. Arguments of other
  // kinds are added through the object-layer request of a Qor::Rpc::Client call.
  void addArgString(const std::string& text);

  // The object-layer request, read only; valid while this handle holds it.
  const Qor::Rpc::Request& getRequest() const;

 private:
  std::shared_ptr<Qor::Rpc::Request> request;
};

}  // namespace qorrpc::wrap
