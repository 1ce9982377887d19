// Requests and responses of the C interface. Both are Qor::Rpc messages, so one
// set of templates serves both; a macro stamps out the two families of exported
// functions, qorrpc_request_* and qorrpc_response_*.
#include <string>
#include <utility>
#include <vector>

#include "c_api_boundary.h"

namespace qorrpc::c_api {
namespace {

using Qor::Rpc::Message;
using Qor::Rpc::MessageArg;
using Qor::Rpc::MessageArrayArg;

// Each C type of a kind and the element type the object layer keeps it as.
template <typename C>
struct ElementOf {
  using Type = C;
};
template <>
struct ElementOf<uint8_t> {
  using Type = char;
};

template <typename C>
qorrpc_status addScalar(Message& message, C value) {
  message.addArg<typename ElementOf<C>::Type>(static_cast<typename ElementOf<C>::Type>(value));
  return QORRPC_OK;
}

qorrpc_status addString(Message& message, const char* text) {
  requireNonNull(text);
  message.addArg<std::string>(text);
  return QORRPC_OK;
}

template <typename C>
qorrpc_status addArray(Message& message, const C* values, size_t count) {
  if (count > 0) requireNonNull(values);
  using Element = typename ElementOf<C>::Type;
  message.addArgArray<Element>(std::vector<Element>(values, values + count));
  return QORRPC_OK;
}

qorrpc_status addStringArray(Message& message, const char* const* texts, size_t count) {
  if (count > 0) requireNonNull(texts);
  std::vector<std::string> copies;
  copies.reserve(count);
  for (size_t at = 0; at < count; ++at) {
    requireNonNull(texts[at]);
    copies.emplace_back(texts[at]);
  }
  message.addArgArray<std::string>(std::move(copies));
  return QORRPC_OK;
}

const Qor::Rpc::MessageArgBase& argAt(const Message& message, size_t index) {
  if (index >= message.getArgCount()) {
    throw Refusal(QORRPC_NO_SUCH_ARGUMENT, "no argument at index " + std::to_string(index) +
                                               " (count " + std::to_string(message.getArgCount()) +
                                               ")");
  }
  return message.getArgObject(index);
}

// The argument at `index` as the object class Arg, refused when it is another.
template <typename Arg>
const Arg& argOfKind(const Message& message, size_t index) {
  const auto* arg = dynamic_cast<const Arg*>(&argAt(message, index));
  if (arg == nullptr) {
    throw Refusal(QORRPC_WRONG_KIND,
                  "the argument at index " + std::to_string(index) + " is of another kind");
  }
  return *arg;
}

qorrpc_status argCount(const Message& message, size_t* count) {
  requireNonNull(count);
  *count = message.getArgCount();
  return QORRPC_OK;
}

qorrpc_status argKind(const Message& message, size_t index, int32_t* kind) {
  requireNonNull(kind);
  *kind = argAt(message, index).getType();
  return QORRPC_OK;
}

template <typename C>
qorrpc_status getScalar(const Message& message, size_t index, C* value) {
  requireNonNull(value);
  *value =
      static_cast<C>(argOfKind<MessageArg<typename ElementOf<C>::Type>>(message, index).getValue());
  return QORRPC_OK;
}

qorrpc_status getString(const Message& message, size_t index, const char** text) {
  requireNonNull(text);
  *text = argOfKind<MessageArg<std::string>>(message, index).getValue().c_str();
  return QORRPC_OK;
}

template <typename C>
qorrpc_status getArray(const Message& message, size_t index, const C** values, size_t* count) {
  requireNonNull(values, count);
  const auto& held =
      argOfKind<MessageArrayArg<typename ElementOf<C>::Type>>(message, index).getValues();
  // char and uint8_t may alias each other; every other kind is its own type.
  *values = held.empty() ? nullptr : reinterpret_cast<const C*>(held.data());
  *count = held.size();
  return QORRPC_OK;
}

qorrpc_status getStringArray(const Message& message, size_t index, size_t* count) {
  requireNonNull(count);
  *count = argOfKind<MessageArrayArg<std::string>>(message, index).getValues().size();
  return QORRPC_OK;
}

qorrpc_status getStringArrayElement(const Message& message, size_t index, size_t element,
                                    const char** text) {
  requireNonNull(text);
  const auto& held = argOfKind<MessageArrayArg<std::string>>(message, index).getValues();
  if (element >= held.size()) {
    throw Refusal(QORRPC_NO_SUCH_ARGUMENT, "no element " + std::to_string(element) +
                                               " in the string array (count " +
                                               std::to_string(held.size()) + ")");
  }
  *text = held[element].c_str();
  return QORRPC_OK;
}

}  // namespace
}  // namespace qorrpc::c_api

using namespace qorrpc::c_api;

// The argument functions of one message handle type, all forwarding to the
// templates above through guarded().
#define QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, NAME, C)                                         \
  qorrpc_status PREFIX##_add_##NAME(HANDLE* message, C value) {                                    \
    return guarded([&] { return addScalar<C>(objectOf(message), value); });                        \
  }                                                                                                \
  qorrpc_status PREFIX##_get_##NAME(const HANDLE* message, size_t index, C* value) {               \
    return guarded([&] { return getScalar<C>(objectOf(message), index, value); });                 \
  }                                                                                                \
  qorrpc_status PREFIX##_add_##NAME##_array(HANDLE* message, const C* values, size_t count) {      \
    return guarded([&] { return addArray<C>(objectOf(message), values, count); });                 \
  }                                                                                                \
  qorrpc_status PREFIX##_get_##NAME##_array(const HANDLE* message, size_t index, const C** values, \
                                            size_t* count) {                                       \
    return guarded([&] { return getArray<C>(objectOf(message), index, values, count); });          \
  }

#define QORRPC_C_MESSAGE_FUNCTIONS(PREFIX, HANDLE)                                              \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, byte, uint8_t)                                      \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int16, int16_t)                                     \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int32, int32_t)                                     \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int64, int64_t)                                     \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, float, float)                                       \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, double, double)                                     \
  qorrpc_status PREFIX##_add_string(HANDLE* message, const char* text) {                        \
    return guarded([&] { return addString(objectOf(message), text); });                         \
  }                                                                                             \
  qorrpc_status PREFIX##_get_string(const HANDLE* message, size_t index, const char** text) {   \
    return guarded([&] { return getString(objectOf(message), index, text); });                  \
  }                                                                                             \
  qorrpc_status PREFIX##_add_string_array(HANDLE* message, const char* const* texts,            \
                                          size_t count) {                                       \
    return guarded([&] { return addStringArray(objectOf(message), texts, count); });            \
  }                                                                                             \
  qorrpc_status PREFIX##_get_string_array(const HANDLE* message, size_t index, size_t* count) { \
    return guarded([&] { return getStringArray(objectOf(message), index, count); });            \
  }                                                                                             \
  qorrpc_status PREFIX##_get_string_array_element(const HANDLE* message, size_t index,          \
                                                  size_t element, const char** text) {          \
    return guarded(                                                                             \
        [&] { return getStringArrayElement(objectOf(message), index, element, text); });        \
  }                                                                                             \
  qorrpc_status PREFIX##_arg_count(const HANDLE* message, size_t* count) {                      \
    return guarded([&] { return argCount(objectOf(message), count); });                         \
  }                                                                                             \
  qorrpc_status PREFIX##_arg_kind(const HANDLE* message, size_t index, int32_t* kind) {         \
    return guarded([&] { return argKind(objectOf(message), index, kind); });                    \
  }

extern "C" {

QORRPC_C_MESSAGE_FUNCTIONS(qorrpc_request, qorrpc_request)
QORRPC_C_MESSAGE_FUNCTIONS(qorrpc_response, qorrpc_response)

qorrpc_status qorrpc_request_create(const char* interface_name, const char* method_name,
                                    qorrpc_request** request) {
  return guarded([&] {
    requireName(interface_name);
    requireName(method_name);
    requireNonNull(request);
    *request =
        reinterpret_cast<qorrpc_request*>(new Qor::Rpc::Request(interface_name, method_name));
    return QORRPC_OK;
  });
}

void qorrpc_request_destroy(qorrpc_request* request) {
  delete reinterpret_cast<Qor::Rpc::Request*>(request);
}

qorrpc_status qorrpc_request_interface(const qorrpc_request* request, const char** name) {
  return guarded([&] {
    requireNonNull(name);
    *name = objectOf(request).getInterface().c_str();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_request_method(const qorrpc_request* request, const char** name) {
  return guarded([&] {
    requireNonNull(name);
    *name = objectOf(request).getMethod().c_str();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_response_create(qorrpc_response** response) {
  return guarded([&] {
    requireNonNull(response);
    *response = reinterpret_cast<qorrpc_response*>(new Qor::Rpc::Response());
    return QORRPC_OK;
  });
}

void qorrpc_response_destroy(qorrpc_response* response) {
  delete reinterpret_cast<Qor::Rpc::Response*>(response);
}

qorrpc_status qorrpc_response_status(const qorrpc_response* response, int32_t* status) {
  return guarded([&] {
    requireNonNull(status);
    *status = objectOf(response).getStatus();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_response_set_status(qorrpc_response* response, int32_t status) {
  return guarded([&] {
    objectOf(response).setStatus(status);
    return QORRPC_OK;
  });
}

}  // extern "C"
