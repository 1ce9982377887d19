#include "qor/rpc/MessageArg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "core/rpc.h"
#include "core_cells.h"
#include "ipc/ipc.h"
#include "large_storage.h"
#include "qor/rpc/RpcException.h"
#include "readable_type_name.h"
#include "sending.h"
#include "string_values.h"

namespace Qor::Rpc {

template <typename T>
std::optional<std::int32_t> ArgTypeTraits<T>::scalarCode;
template <typename T>
std::optional<std::int32_t> ArgTypeTraits<T>::arrayCode;
template <typename T>
ArgReadFunc<T> ArgTypeTraits<T>::reader = nullptr;
template <typename T>
ArgWriteFunc<T> ArgTypeTraits<T>::writer = nullptr;

namespace {

void throwOnFailure(IpcStatus status) {
  if (status < 0) throw CommunicationException(status, -1);
}

template <typename T>
[[noreturn]] void throwIllegalType() {
  throw IllegalArgTypeException(readableTypeName(typeid(T)));
}

template <typename T>
constexpr WireType wireTypeOf() {
#define QORRPC_WIRE_TYPE_OF(name, code, Numeric, width, wire, suffix) \
  if constexpr (std::is_same_v<T, Numeric>) return static_cast<WireType>(wire);
  QORRPC_NUMERIC_KIND_MAP(QORRPC_WIRE_TYPE_OF)
#undef QORRPC_WIRE_TYPE_OF
  return WIRE_STRING;
}

std::int32_t scalarCodeFor(const std::optional<std::int32_t>& code, const std::type_info& type) {
  if (!code) throw IllegalArgTypeException(readableTypeName(type));
  return *code;
}

const char* textOf(const void* strings, std::int32_t i) {
  return static_cast<const std::string*>(strings)[i].c_str();
}

// The writer the factory registers for T: the one whose bytes a put makes too.
template <typename T>
ArgWriteFunc<T> standardWriter() {
#define QORRPC_STANDARD_WRITER(name, code, Numeric, width, wire, suffix) \
  if constexpr (std::is_same_v<T, Numeric>) return ipc_write_##suffix;
  QORRPC_NUMERIC_KIND_MAP(QORRPC_STANDARD_WRITER)
#undef QORRPC_STANDARD_WRITER
  if constexpr (std::is_same_v<T, std::string>) return writeString;
}

// n values as one typed value into the channel's output. A writer that a host
// registered instead of the standard one writes at once, after what was put
// before it has gone, so the stream keeps its order.
template <typename T>
void putValues(IpcHandle handle, ArgWriteFunc<T> writer, const T* values, std::int32_t n) {
  if (writer != standardWriter<T>()) {
    throwOnFailure(ipc_flush(handle));
    throwOnFailure(writer(handle, values, n));
  } else if constexpr (std::is_same_v<T, std::string>) {
    throwOnFailure(ipc_put_strings(handle, values, n, textOf, IPC_MAY_KEEP));
  } else {
    throwOnFailure(ipc_put_values(handle, wireTypeOf<T>(), values, n, IPC_MAY_KEEP));
  }
}

// The transport gives a zero-terminated text for every string it accepts. Texts
// up to the room on the stack cost no allocation of their own.
IpcStatus readOneString(IpcHandle handle, std::string& target) {
  char room[256];
  char* text = nullptr;
  const IpcStatus status =
      ipc_read_string_in(handle, room, static_cast<std::int32_t>(sizeof room), &text);
  if (status < 0) return status;
  const std::unique_ptr<char, decltype(&std::free)> owner(text == room ? nullptr : text,
                                                          &std::free);
  target.assign(text);
  return IPC_OK;
}

// The counts that travel are signed 32-bit; a larger vector cannot be sent.
std::int32_t wireCount(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw CommunicationException(IPC_ERR_ARGS, -1);
  }
  return static_cast<std::int32_t>(size);
}

template <typename T>
void readNumericElements(IpcHandle handle, std::vector<T>& values, std::int32_t n) {
  const ArgReadFunc<T> reader = ArgTypeTraits<T>::reader;
  if (reader == nullptr) throwIllegalType<T>();
  const auto count = static_cast<std::size_t>(n);
  constexpr std::size_t firstStep = kArrivalFirstStepBytes / sizeof(T);
  // A peer's count is not trusted with memory: beyond the first step, room grows
  // as the elements arrive (growWithArrival). Room already held (a reused
  // argument) is filled as it is: no fresh pages,
  // and no zeroing of elements that are overwritten at once.
  if (count <= firstStep || values.capacity() >= count) {
    values.resize(count);
    throwOnFailure(reader(handle, values.data(), n));
    return;
  }
  throwOnFailure(ipc_read_values_header(handle, n, wireTypeOf<T>()));
  // Under a read limit, elements that could never all come are refused here,
  // before any room is had for them.
  throwOnFailure(ipc_expect_bytes(handle, static_cast<std::int64_t>(count * sizeof(T))));
  // A long copy of what has come into larger room gives up once the call's time
  // limit has passed.
  const auto withinTimeLimit = [handle] { throwOnFailure(ipc_check_time_limit(handle)); };
  std::size_t arrived = 0;
  while (arrived < count) {
    growWithArrival(values, arrived, count, withinTimeLimit);
    throwOnFailure(ipc_read_elements(handle, values.data() + arrived,
                                     static_cast<std::int32_t>(values.size() - arrived),
                                     wireTypeOf<T>()));
    arrived = values.size();
  }
}

// What an element of a string array holds in memory beyond its text, its share
// of the vector's growth included. A read limit counts it with the bytes
// received, so that many short texts cannot hold several times their bytes.
constexpr std::int64_t kStringElementMemory = 2 * sizeof(std::string);

void readStringElements(IpcHandle handle, std::vector<std::string>& values, std::int32_t n) {
  const auto count = static_cast<std::size_t>(n);
  throwOnFailure(ipc_claim_read_limit(handle, std::int64_t{n} * kStringElementMemory));
  for (std::size_t i = 0; i < count; ++i) {
    std::string element;
    throwOnFailure(readOneString(handle, element));
    if (i < values.size()) {
      values[i] = std::move(element);
    } else {
      values.push_back(std::move(element));
    }
  }
  values.resize(count);
}

void freeTexts(char** texts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::free(texts[i]);
  std::free(texts);
}

// The list frees owned data with std::free, so the texts and the array come
// from malloc and strdup.
void appendStringArray(IpcArgList& list, std::int32_t type,
                       const std::vector<std::string>& values) {
  const std::uint32_t count = static_cast<std::uint32_t>(wireCount(values.size()));
  auto** texts = static_cast<char**>(std::calloc(count, sizeof(char*)));
  if (texts == nullptr) throw std::bad_alloc();
  for (std::uint32_t i = 0; i < count; ++i) {
    texts[i] = strdup(values[i].c_str());
    if (texts[i] == nullptr) {
      freeTexts(texts, i);
      throw std::bad_alloc();
    }
  }
  const IpcStatus status = rpc_add_cell(&list, type, texts, count, 1);
  if (status < 0) {
    freeTexts(texts, count);
    throw CommunicationException(status, -1);
  }
}

}  // namespace

IpcStatus readString(IpcHandle handle, std::string* targets, std::int32_t count) {
  if (targets == nullptr && count > 0) return IPC_ERR_ARGS;
  for (std::int32_t i = 0; i < count; ++i) {
    const IpcStatus status = readOneString(handle, targets[i]);
    if (status < 0) return status;
  }
  return IPC_OK;
}

IpcStatus writeString(IpcHandle handle, const std::string* sources, std::int32_t count) {
  if (sources == nullptr && count > 0) return IPC_ERR_ARGS;
  return ipc_write_strings(handle, sources, count, textOf);
}

MessageArgBase::~MessageArgBase() = default;

void MessageArgBase::putTo(IpcHandle handle) const {
  throwOnFailure(ipc_flush(handle));
  writeTo(handle);
}

// ---- MessageArg<T> ---------------------------------------------------------------

template <typename T>
MessageArg<T>::MessageArg()
    : MessageArgBase(scalarCodeFor(ArgTypeTraits<T>::scalarCode, typeid(T))) {}

template <typename T>
MessageArg<T>::~MessageArg() = default;

template <typename T>
void MessageArg<T>::readFrom(IpcHandle handle) {
  const ArgReadFunc<T> reader = ArgTypeTraits<T>::reader;
  if (reader == nullptr) throwIllegalType<T>();
  throwOnFailure(reader(handle, &value, 1));
}

// The writer is looked up before the type code is put, so a missing one
// leaves the stream untouched.
template <typename T>
void MessageArg<T>::putTo(IpcHandle handle) const {
  const ArgWriteFunc<T> writer = ArgTypeTraits<T>::writer;
  if (writer == nullptr) throwIllegalType<T>();
  throwOnFailure(rpc_put_arg_head(handle, type, RPC_SINGLE_VALUE));
  putValues(handle, writer, &value, 1);
}

template <typename T>
void MessageArg<T>::writeTo(IpcHandle handle) const {
  sendAfter(handle, [&] { putTo(handle); });
}

// ---- MessageArrayArg<T> ------------------------------------------------------------

template <typename T>
MessageArrayArg<T>::MessageArrayArg()
    : MessageArgBase(scalarCodeFor(ArgTypeTraits<T>::arrayCode, typeid(T*))) {}

template <typename T>
MessageArrayArg<T>::~MessageArrayArg() = default;

template <typename T>
void MessageArrayArg<T>::readFrom(IpcHandle handle) {
  std::int32_t n = 0;
  throwOnFailure(ipc_read_int32s(handle, &n, 1));
  if (n < 1) return;
  if constexpr (std::is_same_v<T, std::string>) {
    readStringElements(handle, values, n);
  } else {
    readNumericElements(handle, values, n);
  }
}

template <typename T>
void MessageArrayArg<T>::copyValues(const std::vector<T>& source) {
  if constexpr (std::is_same_v<T, std::string>) {
    values = source;
  } else {
    std::vector<T> copy;
    growForArrival(copy, 0, source.size());
    copy.assign(source.begin(), source.end());
    values = std::move(copy);
  }
}

template <typename T>
void MessageArrayArg<T>::readReplacing(IpcHandle handle) {
  std::int32_t n = 0;
  throwOnFailure(ipc_read_int32s(handle, &n, 1));
  if (n < 1) {
    values.clear();
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    values.clear();
    readStringElements(handle, values, n);
  } else {
    readNumericElements(handle, values, n);
  }
}

template <typename T>
void MessageArrayArg<T>::putTo(IpcHandle handle) const {
  const std::int32_t count = wireCount(values.size());
  if constexpr (std::is_same_v<T, std::string>) {
    throwOnFailure(rpc_put_arg_head(handle, type, count));
    throwOnFailure(ipc_put_strings(handle, values.data(), count, textOf, IPC_MAY_KEEP));
  } else {
    const ArgWriteFunc<T> writer = ArgTypeTraits<T>::writer;
    if (writer == nullptr) throwIllegalType<T>();
    throwOnFailure(rpc_put_arg_head(handle, type, count));
    if (count > 0) putValues(handle, writer, values.data(), count);
  }
}

template <typename T>
void MessageArrayArg<T>::writeTo(IpcHandle handle) const {
  sendAfter(handle, [&] { putTo(handle); });
}

// ---- As cells of the core ----------------------------------------------------------

namespace {

// The argument as a Final, when that is its class. Both argument classes are
// final, so comparing the type costs a few instructions where a cast searches.
template <typename Final>
const Final* exactly(const MessageArgBase& arg) {
  static_assert(std::is_final_v<Final>);
  return typeid(arg) == typeid(Final) ? static_cast<const Final*>(&arg) : nullptr;
}

// Whether the argument is one of T, appended when it is. An argument's code is
// its class's registered one, so only the class that the code names is tried.
template <typename T>
bool appendIfOf(const MessageArgBase& arg, IpcArgList& list) {
  const std::int32_t type = arg.getType();
  const auto* single = type == ArgTypeTraits<T>::scalarCode ? exactly<MessageArg<T>>(arg) : nullptr;
  if (single != nullptr) {
    if constexpr (std::is_same_v<T, std::string>) {
      // The text stays the argument's, as an array's elements do.
      throwOnFailure(rpc_add_cell(&list, type, single->getValue().c_str(), 1, 0));
    } else {
      throwOnFailure(rpc_add_value(&list, type, &single->getValue()));
    }
    return true;
  }
  const auto* array =
      type == ArgTypeTraits<T>::arrayCode ? exactly<MessageArrayArg<T>>(arg) : nullptr;
  if (array == nullptr) return false;
  const std::vector<T>& values = array->getValues();
  if (values.empty()) {
    throwOnFailure(rpc_add_cell(&list, type, nullptr, 0, 0));
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendStringArray(list, type, values);
  } else {
    const auto count = static_cast<std::uint32_t>(wireCount(values.size()));
    throwOnFailure(rpc_add_cell(&list, type, values.data(), count, 0));
  }
  return true;
}

}  // namespace

void appendToArgList(const MessageArgBase& arg, IpcArgList& list) {
#define QORRPC_APPEND_IF_OF(name, code, T, width, wire, suffix) appendIfOf<T>(arg, list) ||
  const bool appended =
      QORRPC_NUMERIC_KIND_MAP(QORRPC_APPEND_IF_OF) appendIfOf<std::string>(arg, list);
#undef QORRPC_APPEND_IF_OF
  if (!appended) throw IllegalArgTypeException(readableTypeName(typeid(arg)));
}

// The export attribute sits on the extern declarations of the header, which
// the definitions here inherit; repeating it would only draw a warning.
#define QORRPC_INSTANTIATE_ARG_ELEMENT(T) \
  template struct ArgTypeTraits<T>;       \
  template class MessageArg<T>;           \
  template class MessageArrayArg<T>;
#define QORRPC_INSTANTIATE_NUMERIC(name, code, T, width, wire, suffix) \
  QORRPC_INSTANTIATE_ARG_ELEMENT(T)
QORRPC_NUMERIC_KIND_MAP(QORRPC_INSTANTIATE_NUMERIC)
#undef QORRPC_INSTANTIATE_NUMERIC
QORRPC_INSTANTIATE_ARG_ELEMENT(std::string)
#undef QORRPC_INSTANTIATE_ARG_ELEMENT

}  // namespace Qor::Rpc
