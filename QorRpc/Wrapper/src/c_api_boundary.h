// The edge of the C interface: every exported C function runs its body through
// guarded(), so nothing thrown inside crosses into C; what was thrown becomes a
// status and the calling thread's last error. Also the message handles and the
// objects they stand for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/qorrpc.h"

namespace qorrpc::c_api {

// A call refused (before anything was done, or a connect that found no peer),
// with the status it gets.
class Refusal : public std::runtime_error {
 public:
  Refusal(qorrpc_status status, const std::string& text, std::int32_t code = 0)
      : std::runtime_error(text), status(status), code(code) {}
  qorrpc_status getStatus() const { return status; }
  std::int32_t getCode() const { return code; }

 private:
  qorrpc_status status;
  std::int32_t code;  // the transport's, where one goes with the refusal
};

// Records `text` and `code` as the calling thread's last failure; returns `status`.
qorrpc_status fail(qorrpc_status status, const char* text, std::int32_t code = 0) noexcept;

// The status of a transport failure with this code (< 0).
qorrpc_status statusOfCode(std::int32_t code);

// A transport failure's text as the C interface gives it: what(), then the
// reason in parentheses where there is one.
std::string textWithReason(const Qor::Rpc::CommunicationException& failure);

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

}  // namespace qorrpc::c_api

// A message handle: the message it stands for, owned when the C caller created
// it, lent while a servant callback runs. It also keeps the pointer and length
// arrays that string-array getters hand out, rebuilt on each such get.
template <typename Object>
struct QorrpcMessageHandle {
  struct TextArray {
    std::vector<const char*> texts;
    std::vector<size_t> lengths;
  };

  explicit QorrpcMessageHandle(Object* lent) : object(lent) {}
  explicit QorrpcMessageHandle(std::unique_ptr<Object> made)
      : object(made.get()), owned(std::move(made)) {}

  Object* object;
  std::unique_ptr<Object> owned;
  mutable std::map<size_t, TextArray> textArrays;
};

struct qorrpc_request : QorrpcMessageHandle<Qor::Rpc::Request> {
  using QorrpcMessageHandle::QorrpcMessageHandle;
};
struct qorrpc_response : QorrpcMessageHandle<Qor::Rpc::Response> {
  using QorrpcMessageHandle::QorrpcMessageHandle;
};

namespace qorrpc::c_api {

template <typename Handle>
auto& objectOf(Handle* handle) {
  requireNonNull(handle);
  return *handle->object;
}

// Interface and method names travel in fields of 255 bytes.
void requireName(const char* name);

}  // namespace qorrpc::c_api
