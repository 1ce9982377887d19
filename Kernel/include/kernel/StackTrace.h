// The current call stack as text, for exception messages.
#pragma once

#include <string>

#include "kernel/Export.h"

class KERNEL_API StackTrace {
 public:
  // One line per frame, innermost first (print itself left out), each line
  // starting with a line break: "\n  at <function>". The function is demangled
  // where the symbol is known, else "?". No module path and no address: the text
  // goes into exception messages that may leave the process. Empty where the
  // platform gives no stack.
  static std::string print();
};
