#include "qor/rpc/MessageArgFactory.h"

#include <mutex>
#include <typeinfo>

#include "ipc/ipc.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/WireCodes.h"
#include "readable_type_name.h"
#include "string_values.h"

namespace Qor::Rpc {

MessageArgFactory::ArgCreatorBase::~ArgCreatorBase() = default;

template <typename T>
std::unique_ptr<MessageArgBase> MessageArgFactory::ArgCreator<T>::create() const {
  return std::make_unique<MessageArg<T>>();
}

template <typename T>
std::unique_ptr<MessageArgBase> MessageArgFactory::ArrayArgCreator<T>::create() const {
  return std::make_unique<MessageArrayArg<T>>();
}

MessageArgFactory::MessageArgFactory() = default;
MessageArgFactory::~MessageArgFactory() = default;

// Deliberately never destroyed: argument objects may be made while other
// static objects are torn down at exit.
MessageArgFactory& MessageArgFactory::getInstance() {
  static MessageArgFactory* const instance = new MessageArgFactory();
  return *instance;
}

template <typename T>
void MessageArgFactory::registerArgType(std::int32_t code, ArgReadFunc<T> reader,
                                        ArgWriteFunc<T> writer) {
  if (!ArgTypeTraits<T>::scalarCode) ArgTypeTraits<T>::scalarCode = code;
  if (ArgTypeTraits<T>::reader == nullptr) {
    if (reader == nullptr) throw IllegalArgTypeException(readableTypeName(typeid(T)));
    ArgTypeTraits<T>::reader = reader;
  }
  if (ArgTypeTraits<T>::writer == nullptr) {
    if (writer == nullptr) throw IllegalArgTypeException(readableTypeName(typeid(T)));
    ArgTypeTraits<T>::writer = writer;
  }
  MessageArgFactory& factory = getInstance();
  factory.creators[code] = std::make_unique<ArgCreator<T>>();
  const std::int32_t arrayCode = code + kArrayCodeOffset;
  if (!ArgTypeTraits<T>::arrayCode) ArgTypeTraits<T>::arrayCode = arrayCode;
  factory.creators[arrayCode] = std::make_unique<ArrayArgCreator<T>>();
}

void MessageArgFactory::registerStandardArgTypes() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    const auto code = [](ArgType type) { return static_cast<std::int32_t>(type); };
    registerArgType<char>(code(ArgType::Byte), ipc_read_bytes, ipc_write_bytes);
    registerArgType<std::int16_t>(code(ArgType::Int16), ipc_read_int16s, ipc_write_int16s);
    registerArgType<std::int32_t>(code(ArgType::Int32), ipc_read_int32s, ipc_write_int32s);
    registerArgType<std::int64_t>(code(ArgType::Int64), ipc_read_int64s, ipc_write_int64s);
    registerArgType<float>(code(ArgType::Float), ipc_read_floats, ipc_write_floats);
    registerArgType<double>(code(ArgType::Double), ipc_read_doubles, ipc_write_doubles);
    registerArgType<std::string>(code(ArgType::String), readString, writeString);
  });
}

std::unique_ptr<MessageArgBase> MessageArgFactory::createArg(std::int32_t code) const {
  const auto found = creators.find(code);
  if (found == creators.end()) return nullptr;
  return found->second->create();
}

// The export attribute comes from the extern declarations of the header.
#define QORRPC_INSTANTIATE_ARG_CREATORS(T)                                          \
  template class MessageArgFactory::ArgCreator<T>;                                  \
  template class MessageArgFactory::ArrayArgCreator<T>;                             \
  template void MessageArgFactory::registerArgType<T>(std::int32_t, ArgReadFunc<T>, \
                                                      ArgWriteFunc<T>);
QORRPC_INSTANTIATE_ARG_CREATORS(char)
QORRPC_INSTANTIATE_ARG_CREATORS(std::int16_t)
QORRPC_INSTANTIATE_ARG_CREATORS(std::int32_t)
QORRPC_INSTANTIATE_ARG_CREATORS(std::int64_t)
QORRPC_INSTANTIATE_ARG_CREATORS(float)
QORRPC_INSTANTIATE_ARG_CREATORS(double)
QORRPC_INSTANTIATE_ARG_CREATORS(std::string)
#undef QORRPC_INSTANTIATE_ARG_CREATORS

}  // namespace Qor::Rpc
