// The process-wide table from ArgType code to creator of an empty argument
// object, and the registration of element types that fills it.
//
// The table is empty until registerStandardArgTypes() runs, which the RPC
// client's and server's constructors call; before that no argument object can be
// made. Afterwards it holds codes 0..6 (MessageArg of char, int16, int32, int64,
// float, double, string) and 7..13 (MessageArrayArg of the same types).
//
// Threads: getInstance() and registerStandardArgTypes() are safe to call first
// on several threads at once; the table and ArgTypeTraits are written only by
// registration and merely read afterwards, without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "qor/rpc/Export.h"
#include "qor/rpc/MessageArg.h"

namespace Qor::Rpc {

class QORRPC_API MessageArgFactory {
 public:
  class QORRPC_API ArgCreatorBase {
   public:
    virtual ~ArgCreatorBase();
    // A new, empty argument object; the caller owns it.
    virtual std::unique_ptr<MessageArgBase> create() const = 0;
  };

  template <typename T>
  class QORRPC_API ArgCreator final : public ArgCreatorBase {
   public:
    std::unique_ptr<MessageArgBase> create() const override;  // a MessageArg<T>
  };

  template <typename T>
  class QORRPC_API ArrayArgCreator final : public ArgCreatorBase {
   public:
    std::unique_ptr<MessageArgBase> create() const override;  // a MessageArrayArg<T>
  };

  MessageArgFactory(const MessageArgFactory&) = delete;
  MessageArgFactory& operator=(const MessageArgFactory&) = delete;

  // The factory, created empty on the first call and never destroyed.
  static MessageArgFactory& getInstance();

  // Registers element type T: sets its scalar code (to `code`) and array code
  // (to code + 7) and its reader and writer where they are still absent, and
  // puts creators under `code` and `code + 7` (replacing what was there).
  // Throws IllegalArgTypeException for a null reader or writer where T has none.
  // Not locked: called only from registerStandardArgTypes.
  template <typename T>
  static void registerArgType(std::int32_t code, ArgReadFunc<T> reader, ArgWriteFunc<T> writer);

  // Registers the seven element types under codes 0..6, once per process; every
  // caller returns after that registration has completed.
  static void registerStandardArgTypes();

  // A new argument object for the code, or null when no creator is registered.
  std::unique_ptr<MessageArgBase> createArg(std::int32_t code) const;

  // Number of codes with a creator (14 after the standard registration).
  std::size_t getCreatorCount() const { return creators.size(); }

 private:
  MessageArgFactory();
  ~MessageArgFactory();

  std::map<std::int32_t, std::unique_ptr<ArgCreatorBase>> creators;
};

#define QORRPC_DECLARE_ARG_CREATORS(T)                                    \
  extern template class QORRPC_API MessageArgFactory::ArgCreator<T>;      \
  extern template class QORRPC_API MessageArgFactory::ArrayArgCreator<T>; \
  extern template QORRPC_API void MessageArgFactory::registerArgType<T>(  \
      std::int32_t, ArgReadFunc<T>, ArgWriteFunc<T>);
QORRPC_DECLARE_ARG_CREATORS(char)
QORRPC_DECLARE_ARG_CREATORS(std::int16_t)
QORRPC_DECLARE_ARG_CREATORS(std::int32_t)
QORRPC_DECLARE_ARG_CREATORS(std::int64_t)
QORRPC_DECLARE_ARG_CREATORS(float)
QORRPC_DECLARE_ARG_CREATORS(double)
QORRPC_DECLARE_ARG_CREATORS(std::string)
#undef QORRPC_DECLARE_ARG_CREATORS

}  // namespace Qor::Rpc
