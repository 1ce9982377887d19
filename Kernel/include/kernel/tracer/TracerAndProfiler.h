// The kernel's trace scope, standing in for the host's tracer library: an object
// built at the start of a traced function and destroyed at its end.
#pragma once

#include <functional>
#include <string>

#include "kernel/Export.h"

namespace kernel::tracer {

// Records nothing by itself; a listener, when set, is told of every scope's
// start and end. One thread at a time, like the database.
class KERNEL_API TracerAndProfiler {
 public:
  struct Scope {
    bool profile;
    std::string function;
    std::string file;
    int line;
    std::string detail;
  };
  // `entering` is true at the scope's start, false at its end.
  using Listener = std::function<void(const Scope& scope, bool entering)>;

  // `profile` asks for timing (the stand-in only passes it on), `function` is the
  // qualified name, `file` and `line` the place of the scope's declaration.
  TracerAndProfiler(bool profile, const char* function, const char* file, int line,
                    const std::string& detail);
  ~TracerAndProfiler();
  TracerAndProfiler(const TracerAndProfiler&) = delete;
  TracerAndProfiler& operator=(const TracerAndProfiler&) = delete;

  // Replaces the process-wide listener; an empty one switches listening off.
  static void setListener(Listener listener);

 private:
  Scope scope;
};

}  // namespace kernel::tracer
