// The current call stack as text, for exception messages.
#pragma once

#include <string>

#include "kernel/Export.h"

class KERNEL_API StackTrace {
 public:
  // Empty unless the host turns traces on: the text goes into exception
  // messages, and the setup services hand those to the peer that called. With
  // the environment variable QORRPC_STACK_TRACES set to exactly "1" or "true"
  // (read at each call), one line per frame, innermost first (print itself left
  // out), each line starting with a line break: "\n  at <function>". The
  // function is demangled where the symbol is known, else "?". No module path
  // and no address. Empty where the platform gives no stack.
  static std::string print();

  // The name of the setting, and whether it is on now.
  static constexpr const char* kSetting = "QORRPC_STACK_TRACES";
  static bool enabled();
};
