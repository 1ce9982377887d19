// The current call stack as text, for exception messages.
#pragma once

#include <string>

#include "kernel/Export.h"

class KERNEL_API StackTrace {
 public:
  // One line per frame, innermost first (print itself left out), each line
  // starting with a line break: "\n  at <function> (<module>)". The function is
  // demangled where the symbol is known, else the raw frame text. Empty where
  // the platform gives no stack.
  static std::string print();
};
