// The edge of the C interface: every exported C function runs its body through
// guarded(), so nothing thrown inside crosses into C; what was thrown becomes a
// status and the calling thread's last error. Also the casts between the C
// handles and the objects they stand for.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qorrpc/qorrpc.h"

namespace qorrpc::c_api {

// A call refused before anything was done, with the status it gets.
class Refusal : public std::runtime_error {
 public:
  Refusal(qorrpc_status status, const std::string& text)
      : std::runtime_error(text), status(status) {}
  qorrpc_status getStatus() const { return status; }

 private:
  qorrpc_status status;
};

// Records `text` and `code` as the calling thread's last failure; returns `status`.
qorrpc_status fail(qorrpc_status status, const char* text, std::int32_t code = 0) noexcept;

// The status of a transport failure with this code (< 0).
qorrpc_status statusOfCode(std::int32_t code);

// The status and last error of the exception being handled; call it in a catch.
qorrpc_status failWithCurrentException() noexcept;

// Runs `body`, which returns a status, and answers anything it throws.
template <typename Body>
qorrpc_status guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failWithCurrentException();
  }
}

// Refuses null pointers among the arguments a call needs.
template <typename... Pointers>
void requireNonNull(const Pointers*... pointers) {
  if (((pointers == nullptr) || ...))
    throw Refusal(QORRPC_INVALID_ARGUMENT, "null pointer argument");
}

// A C handle is the object it stands for, seen through an opaque pointer type.
template <typename Object, typename Handle>
Object& objectOf(Handle* handle) {
  requireNonNull(handle);
  return *reinterpret_cast<Object*>(handle);
}
inline Qor::Rpc::Request& objectOf(qorrpc_request* handle) {
  return objectOf<Qor::Rpc::Request>(handle);
}
inline const Qor::Rpc::Request& objectOf(const qorrpc_request* handle) {
  return objectOf<const Qor::Rpc::Request>(handle);
}
inline Qor::Rpc::Response& objectOf(qorrpc_response* handle) {
  return objectOf<Qor::Rpc::Response>(handle);
}
inline const Qor::Rpc::Response& objectOf(const qorrpc_response* handle) {
  return objectOf<const Qor::Rpc::Response>(handle);
}
inline Qor::Rpc::Client& objectOf(qorrpc_client* handle) {
  return objectOf<Qor::Rpc::Client>(handle);
}

inline const qorrpc_request* handleOf(const Qor::Rpc::Request* request) {
  return reinterpret_cast<const qorrpc_request*>(request);
}
inline qorrpc_response* handleOf(Qor::Rpc::Response* response) {
  return reinterpret_cast<qorrpc_response*>(response);
}

// Interface and method names travel in fields of 255 bytes.
void requireName(const char* name);

}  // namespace qorrpc::c_api
