// Requests and responses of the C interface. Both are Qor::Rpc messages, so one
// set of templates serves both; a macro stamps out the two families of exported
// functions, qorrpc_request_* and qorrpc_response_*.
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_api_boundary.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/WireCodes.h"

namespace qorrpc::c_api {
namespace {

using Qor::Rpc::Message;
using Qor::Rpc::MessageArg;
using Qor::Rpc::MessageArrayArg;

// Each C type of a kind and the element type the object layer keeps it as. The
// wire's Byte is kept as char; uint8_t and int8_t both carry its 8 bits.
template <typename C>
struct ElementOf {
  using Type = C;
};
// Adding and getting both go through this mapping. Without it a byte getter would look for a
// MessageArg<uint8_t>, which is another class than the MessageArg<char> that holds the wire's
// Byte, and would refuse the argument.
template <>
struct ElementOf<uint8_t> {
  using Type = char;
};
// Sharing char with uint8_t means either getter reads what the other's add stored, with the same 8
// bits: 200 added as uint8_t reads as -56 through int8_t.
template <>
struct ElementOf<int8_t> {
  using Type = char;
};

// The C kinds beside the library's kinds: every kind of the library's table must
// have its C number, the same as its code.
struct KindPair {
  Qor::Rpc::ArgType library;
  int32_t c;
};
// Searched from front to back, so the order of the pairs carries no meaning. A new library kind
// needs its pair here and its number in the C header, or the checks below stop the build.
constexpr KindPair kKindPairs[] = {
    {Qor::Rpc::ArgType::Byte, QORRPC_KIND_BYTE},
    {Qor::Rpc::ArgType::Int16, QORRPC_KIND_INT16},
    {Qor::Rpc::ArgType::Int32, QORRPC_KIND_INT32},
    {Qor::Rpc::ArgType::Int64, QORRPC_KIND_INT64},
    {Qor::Rpc::ArgType::Float, QORRPC_KIND_FLOAT},
    {Qor::Rpc::ArgType::Double, QORRPC_KIND_DOUBLE},
    {Qor::Rpc::ArgType::String, QORRPC_KIND_STRING},
    {Qor::Rpc::ArgType::ByteArray, QORRPC_KIND_BYTE_ARRAY},
    {Qor::Rpc::ArgType::Int16Array, QORRPC_KIND_INT16_ARRAY},
    {Qor::Rpc::ArgType::Int32Array, QORRPC_KIND_INT32_ARRAY},
    {Qor::Rpc::ArgType::Int64Array, QORRPC_KIND_INT64_ARRAY},
    {Qor::Rpc::ArgType::FloatArray, QORRPC_KIND_FLOAT_ARRAY},
    {Qor::Rpc::ArgType::DoubleArray, QORRPC_KIND_DOUBLE_ARRAY},
    {Qor::Rpc::ArgType::StringArray, QORRPC_KIND_STRING_ARRAY},
};

// A pair with the right code counts 1 and one with a wrong code 2, so only a single correct pair
// gives exactly 1. A missing kind gives 0, a kind listed twice at least 2, and one wrong pair 2,
// all of which fail.
constexpr bool pairedOnceWithItsCode(Qor::Rpc::ArgType type, int32_t code) {
  int found = 0;
  for (const KindPair& pair : kKindPairs) {
    if (pair.library == type) found += pair.c == code ? 1 : 2;
  }
  return found == 1;
}

#define QORRPC_C_KIND_CHECK(name, code)                               \
  static_assert(pairedOnceWithItsCode(Qor::Rpc::ArgType::name, code), \
                "the C kind of " #name " is missing, repeated or not its code " #code);
// Expands to one static_assert for each kind in the library's map. These find missing or wrong
// pairs; the comparison of sizes after them finds pairs beyond the library's kinds.
QORRPC_ARG_TYPE_MAP(QORRPC_C_KIND_CHECK)
#undef QORRPC_C_KIND_CHECK
static_assert(std::size(kKindPairs) == Qor::Rpc::kArgTypeCount &&
                  QORRPC_KIND_COUNT == Qor::Rpc::kArgTypeCount,
              "the C kinds and the library's kinds differ in number");

// Goes through the table instead of passing the number on, so a C caller gets only kinds its
// header names. A code without a pair is refused as QORRPC_FAILED, since the caller's arguments
// are not to blame.
int32_t cKindOf(int32_t code) {
  for (const KindPair& pair : kKindPairs) {
    if (static_cast<int32_t>(pair.library) == code) return pair.c;
  }
  throw Refusal(QORRPC_FAILED, "argument of unknown kind " + std::to_string(code));
}

// The element type is named explicitly: deduced from `value`, a uint8_t would ask for an argument
// of its own type and miss the Byte kind.
template <typename C>
qorrpc_status addScalar(Message& message, C value) {
  message.addArg<typename ElementOf<C>::Type>(static_cast<typename ElementOf<C>::Type>(value));
  return QORRPC_OK;
}

// Reads up to the first zero byte, so unlike the variant with a length it has no embedded zero to
// look for.
qorrpc_status addString(Message& message, const char* text) {
  requireNonNull(text);
  message.addArg<std::string>(text);
  return QORRPC_OK;
}

// A text of `length` bytes. A string on the wire ends at its first zero byte,
// so a text holding one is refused rather than sent cut short.
std::string textOfLength(const char* text, size_t length) {
  // Must come before the null check: an empty text may be given as a null pointer with length 0.
  if (length == 0) return {};
  requireNonNull(text);
  std::string copy(text, length);
  // The offset is reported from the start of the text: the four bytes 'a', 'b', zero, 'c' are
  // refused with "a zero byte at 2". A terminator counted into `length` by mistake is refused the
  // same way.
  const size_t zero = copy.find('\0');
  if (zero != std::string::npos) {
    throw Refusal(QORRPC_INVALID_ARGUMENT, "a zero byte at " + std::to_string(zero) +
                                               " of a text; a string ends at its first zero byte");
  }
  return copy;
}

// The text is checked and copied before addArg runs, so a refused one leaves the message as it
// was.
qorrpc_status addStringN(Message& message, const char* text, size_t length) {
  message.addArg<std::string>(textOfLength(text, length));
  return QORRPC_OK;
}

template <typename C>
qorrpc_status addArray(Message& message, const C* values, size_t count) {
  // An empty array may come as a null pointer; null plus 0 is a valid empty range for the vector
  // built below.
  if (count > 0) requireNonNull(values);
  using Element = typename ElementOf<C>::Type;
  // Each element is converted while it is copied, which is how uint8_t and int8_t arrays become
  // vectors of char. The caller's array is not needed after the call.
  message.addArgArray<Element>(std::vector<Element>(values, values + count));
  return QORRPC_OK;
}

// `lengths` null: zero-terminated texts.
qorrpc_status addStringArray(Message& message, const char* const* texts, const size_t* lengths,
                             size_t count) {
  if (count > 0) requireNonNull(texts);
  // All texts are gathered here before the message is touched. If the third of five is null or
  // holds a zero byte, the whole call is refused and no shortened array is added.
  std::vector<std::string> copies;
  copies.reserve(count);
  for (size_t at = 0; at < count; ++at) {
    // Without lengths each text needs its own null check; with them textOfLength() makes it, and
    // lets a null text pass where its length is 0.
    if (lengths == nullptr) {
      requireNonNull(texts[at]);
      copies.emplace_back(texts[at]);
    } else {
      copies.push_back(textOfLength(texts[at], lengths[at]));
    }
  }
  message.addArgArray<std::string>(std::move(copies));
  return QORRPC_OK;
}

// The single bounds check for the getters, which reach arguments through here. Indexes run from 0
// to count - 1, so with two arguments index 2 is refused, and an empty message refuses every
// index.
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
  // The pointer form of dynamic_cast gives null for another class where the reference form would
  // throw std::bad_cast, which would reach the caller as QORRPC_FAILED. Nothing is converted: an
  // Int32 argument read with the int64 getter is refused, so callers that do not know the kind ask
  // argKind() first.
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
  // Checked before the lookup, so a null output pointer is reported ahead of a bad index. If the
  // lookup is refused, the assignment never happens and the caller's variable keeps its value.
  requireNonNull(kind);
  *kind = cKindOf(argAt(message, index).getType());
  return QORRPC_OK;
}

template <typename C>
qorrpc_status getScalar(const Message& message, size_t index, C* value) {
  // The inverse of addScalar(): the stored element is cast back to the C type, which for Byte
  // turns char into the signed or unsigned form asked for.
  requireNonNull(value);
  *value =
      static_cast<C>(argOfKind<MessageArg<typename ElementOf<C>::Type>>(message, index).getValue());
  return QORRPC_OK;
}

// The pointer is used after this function has returned, so it has to lead into the argument the
// message holds, never into a local copy. It is good only as long as that argument lives.
qorrpc_status getString(const Message& message, size_t index, const char** text) {
  requireNonNull(text);
  *text = argOfKind<MessageArg<std::string>>(message, index).getValue().c_str();
  return QORRPC_OK;
}

// A length is always optional: NULL asks for the text alone.
qorrpc_status getStringN(const Message& message, size_t index, const char** text, size_t* length) {
  requireNonNull(text);
  const std::string& held = argOfKind<MessageArg<std::string>>(message, index).getValue();
  *text = held.c_str();
  if (length != nullptr) *length = held.size();
  return QORRPC_OK;
}

template <typename C>
qorrpc_status getArray(const Message& message, size_t index, const C** values, size_t* count) {
  // Hands out the message's own storage without copying, so the values must be read before the
  // message goes. An empty array gives null and count 0, which addArray() accepts again as it is.
  requireNonNull(values, count);
  const auto& held =
      argOfKind<MessageArrayArg<typename ElementOf<C>::Type>>(message, index).getValues();
  // char, uint8_t and int8_t may alias each other; every other kind is its own type.
  *values = held.empty() ? nullptr : reinterpret_cast<const C*>(held.data());
  *count = held.size();
  return QORRPC_OK;
}

// Gives the count alone; with getStringArrayElement() it lets a caller walk the texts one by one
// without the arrays that getStringArrayTexts() builds in the handle.
qorrpc_status getStringArray(const Message& message, size_t index, size_t* count) {
  requireNonNull(count);
  *count = argOfKind<MessageArrayArg<std::string>>(message, index).getValues().size();
  return QORRPC_OK;
}

// The handle keeps the arrays, so they live as long as the texts they point into.
template <typename Handle>
qorrpc_status getStringArrayTexts(const Handle* handle, size_t index, const char* const** texts,
                                  const size_t** lengths, size_t* count) {
  // Takes the handle where the other getters take the message, because the arrays are stored in
  // it. They are mutable, so a get through a const handle still changes it, and two threads must
  // not do this on one handle at once.
  requireNonNull(texts, count);
  const auto& held = argOfKind<MessageArrayArg<std::string>>(objectOf(handle), index).getValues();
  // Reached only after index and kind were accepted, so a refused get adds no entry. Entries are
  // kept by argument index and a std::map does not move them: arrays given out for argument 0 stay
  // put while argument 1 is read. A second get of the same argument fills its entry anew, which
  // may invalidate the earlier arrays.
  auto& made = handle->textArrays[index];
  // Both arrays get their final size before any pointer to them is handed out, since growing a
  // vector later could move its storage.
  made.texts.resize(held.size());
  made.lengths.resize(held.size());
  for (size_t at = 0; at < held.size(); ++at) {
    made.texts[at] = held[at].c_str();
    made.lengths[at] = held[at].size();
  }
  *texts = held.empty() ? nullptr : made.texts.data();
  // Lengths are optional for the caller but are filled in either way. For an empty array both
  // pointers are null, whatever data() would give.
  if (lengths != nullptr) *lengths = held.empty() ? nullptr : made.lengths.data();
  *count = held.size();
  return QORRPC_OK;
}

qorrpc_status getStringArrayElement(const Message& message, size_t index, size_t element,
                                    const char** text) {
  requireNonNull(text);
  const auto& held = argOfKind<MessageArrayArg<std::string>>(message, index).getValues();
  // Two different mistakes share QORRPC_NO_SUCH_ARGUMENT: an argument index out of range, refused
  // in argAt(), and an element out of range here. The last error's text tells them apart.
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

// A function added here appears in both families at once and needs its declaration for each.
// PREFIX is pasted into the function names, HANDLE is the type of the parameter. The array
// function with lengths refuses null lengths itself, because addStringArray() takes null to mean
// zero-terminated texts and would read past texts that have no terminator.
#define QORRPC_C_MESSAGE_FUNCTIONS(PREFIX, HANDLE)                                                 \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, byte, uint8_t)                                         \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int8, int8_t)                                          \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int16, int16_t)                                        \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int32, int32_t)                                        \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, int64, int64_t)                                        \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, float, float)                                          \
  QORRPC_C_SCALAR_FUNCTIONS(PREFIX, HANDLE, double, double)                                        \
  qorrpc_status PREFIX##_add_string(HANDLE* message, const char* text) {                           \
    return guarded([&] { return addString(objectOf(message), text); });                            \
  }                                                                                                \
  qorrpc_status PREFIX##_get_string(const HANDLE* message, size_t index, const char** text) {      \
    return guarded([&] { return getString(objectOf(message), index, text); });                     \
  }                                                                                                \
  qorrpc_status PREFIX##_add_string_array(HANDLE* message, const char* const* texts,               \
                                          size_t count) {                                          \
    return guarded([&] { return addStringArray(objectOf(message), texts, nullptr, count); });      \
  }                                                                                                \
  qorrpc_status PREFIX##_add_string_n(HANDLE* message, const char* text, size_t length) {          \
    return guarded([&] { return addStringN(objectOf(message), text, length); });                   \
  }                                                                                                \
  qorrpc_status PREFIX##_get_string_n(const HANDLE* message, size_t index, const char** text,      \
                                      size_t* length) {                                            \
    return guarded([&] { return getStringN(objectOf(message), index, text, length); });            \
  }                                                                                                \
  qorrpc_status PREFIX##_add_string_array_n(HANDLE* message, const char* const* texts,             \
                                            const size_t* lengths, size_t count) {                 \
    return guarded([&] {                                                                           \
      if (count > 0) requireNonNull(lengths);                                                      \
      return addStringArray(objectOf(message), texts, lengths, count);                             \
    });                                                                                            \
  }                                                                                                \
  qorrpc_status PREFIX##_get_string_array_texts(const HANDLE* message, size_t index,               \
                                                const char* const** texts, const size_t** lengths, \
                                                size_t* count) {                                   \
    return guarded([&] { return getStringArrayTexts(message, index, texts, lengths, count); });    \
  }                                                                                                \
  qorrpc_status PREFIX##_get_string_array(const HANDLE* message, size_t index, size_t* count) {    \
    return guarded([&] { return getStringArray(objectOf(message), index, count); });               \
  }                                                                                                \
  qorrpc_status PREFIX##_get_string_array_element(const HANDLE* message, size_t index,             \
                                                  size_t element, const char** text) {             \
    return guarded(                                                                                \
        [&] { return getStringArrayElement(objectOf(message), index, element, text); });           \
  }                                                                                                \
  qorrpc_status PREFIX##_arg_count(const HANDLE* message, size_t* count) {                         \
    return guarded([&] { return argCount(objectOf(message), count); });                            \
  }                                                                                                \
  qorrpc_status PREFIX##_arg_kind(const HANDLE* message, size_t index, int32_t* kind) {            \
    return guarded([&] { return argKind(objectOf(message), index, kind); });                       \
  }

extern "C" {

// Expanded inside extern "C" so that the pasted names get C linkage. The templates they call must
// stay outside, as a template cannot have C linkage.
QORRPC_C_MESSAGE_FUNCTIONS(qorrpc_request, qorrpc_request)
QORRPC_C_MESSAGE_FUNCTIONS(qorrpc_response, qorrpc_response)

qorrpc_status qorrpc_request_create(const char* interface_name, const char* method_name,
                                    qorrpc_request** request) {
  // The output is assigned last, after the checks and the allocations, so a failed create leaves
  // the caller's pointer as it was and there is nothing to destroy.
  return guarded([&] {
    requireName(interface_name);
    requireName(method_name);
    requireNonNull(request);
    // Arguments can be added before any client or server exists.
    Qor::Rpc::MessageArgFactory::registerStandardArgTypes();
    *request = new qorrpc_request(std::make_unique<Qor::Rpc::Request>(interface_name, method_name));
    return QORRPC_OK;
  });
}

void qorrpc_request_destroy(qorrpc_request* request) {
  // Null is allowed, as delete ignores it. The message the handle owns and its text arrays go with
  // it, so pointers obtained from the getters end here.
  delete request;
}

// Lends the name from inside the request, so it must be copied if it is to outlive the handle.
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
    // A response can be given arguments as well, so it needs the same registration. This runs on
    // every create, so registering must tolerate being repeated.
    Qor::Rpc::MessageArgFactory::registerStandardArgTypes();
    *response = new qorrpc_response(std::make_unique<Qor::Rpc::Response>());
    return QORRPC_OK;
  });
}

void qorrpc_response_destroy(qorrpc_response* response) {
  delete response;
}

// Two statuses meet here: the one stored in the message goes to `status`, while the returned one
// only says whether reading it worked. A response carrying an error therefore still gives
// QORRPC_OK.
qorrpc_status qorrpc_response_status(const qorrpc_response* response, int32_t* status) {
  return guarded([&] {
    requireNonNull(status);
    *status = objectOf(response).getStatus();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_response_set_status(qorrpc_response* response, int32_t status) {
  return guarded([&] {
    // The number is passed on without a range check; a null handle is refused by objectOf() before
    // anything is set.
    objectOf(response).setStatus(status);
    return QORRPC_OK;
  });
}

}  // extern "C"
