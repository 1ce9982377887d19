/*
 * Maps type codes to creators, so that a code read from a channel yields an empty argument object
 * of the right class. registerArgType fills both the map and the static ArgTypeTraits<T>, from
 * which the arguments take their codes, reader and writer. A type must be registered before its
 * arguments are made, because their constructors throw without a code. The map has no lock of its
 * own, so registration must not overlap with lookups on other threads.
 */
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
  // The first registration of T fixes its codes, reader and writer. A host that registers T before
  // the first Client is made therefore keeps its own functions when the standard types follow.
  if (!ArgTypeTraits<T>::scalarCode) ArgTypeTraits<T>::scalarCode = code;
  if (ArgTypeTraits<T>::reader == nullptr) {
    // A null reader is refused only while T has none yet.
    if (reader == nullptr) throw IllegalArgTypeException(readableTypeName(typeid(T)));
    ArgTypeTraits<T>::reader = reader;
  }
  if (ArgTypeTraits<T>::writer == nullptr) {
    if (writer == nullptr) throw IllegalArgTypeException(readableTypeName(typeid(T)));
    ArgTypeTraits<T>::writer = writer;
  }
  MessageArgFactory& factory = getInstance();
  factory.creators[code] = std::make_unique<ArgCreator<T>>();
  // Message takes codes below the offset for single values and reads a code as a signed byte, so
  // the scalar code must lie below the offset and both codes within -128 to 127.
  const std::int32_t arrayCode = code + kArrayCodeOffset;
  if (!ArgTypeTraits<T>::arrayCode) ArgTypeTraits<T>::arrayCode = arrayCode;
  factory.creators[arrayCode] = std::make_unique<ArrayArgCreator<T>>();
}

void MessageArgFactory::registerStandardArgTypes() {
  static std::once_flag registered;
  // Other threads wait here until the first has finished; if it throws, the next caller tries
  // again.
  std::call_once(registered, [] {
#define QORRPC_REGISTER_NUMERIC(name, code, T, width, wire, suffix) \
  registerArgType<T>(code, ipc_read_##suffix, ipc_write_##suffix);
    QORRPC_NUMERIC_KIND_MAP(QORRPC_REGISTER_NUMERIC)
#undef QORRPC_REGISTER_NUMERIC
    registerArgType<std::string>(static_cast<std::int32_t>(ArgType::String), readString,
                                 writeString);
  });
}

std::unique_ptr<MessageArgBase> MessageArgFactory::createArg(std::int32_t code) const {
  const auto found = creators.find(code);
  // An unknown code gives null, which readNewArg turns into an exception.
  if (found == creators.end()) return nullptr;
  return found->second->create();
}

// The export attribute comes from the extern declarations of the header.
#define QORRPC_INSTANTIATE_ARG_CREATORS(T)                                          \
  template class MessageArgFactory::ArgCreator<T>;                                  \
  template class MessageArgFactory::ArrayArgCreator<T>;                             \
  template void MessageArgFactory::registerArgType<T>(std::int32_t, ArgReadFunc<T>, \
                                                      ArgWriteFunc<T>);
// The template bodies are visible only here, so a type missing from these instantiations would
// fail to link elsewhere.
#define QORRPC_INSTANTIATE_NUMERIC(name, code, T, width, wire, suffix) \
  QORRPC_INSTANTIATE_ARG_CREATORS(T)
QORRPC_NUMERIC_KIND_MAP(QORRPC_INSTANTIATE_NUMERIC)
#undef QORRPC_INSTANTIATE_NUMERIC
QORRPC_INSTANTIATE_ARG_CREATORS(std::string)
#undef QORRPC_INSTANTIATE_ARG_CREATORS

}  // namespace Qor::Rpc
