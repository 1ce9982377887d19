// The trace scope: tells the listener, if any, of its start and end.
#include "kernel/tracer/TracerAndProfiler.h"

#include <utility>

namespace kernel::tracer {

namespace {

TracerAndProfiler::Listener& listener() {
  static TracerAndProfiler::Listener current;
  return current;
}

}  // namespace

TracerAndProfiler::TracerAndProfiler(bool profile, const char* function, const char* file, int line,
                                     const std::string& detail)
    : scope{profile, function != nullptr ? function : "", file != nullptr ? file : "", line,
            detail} {
  if (listener()) {
    listener()(scope, true);
  }
}

TracerAndProfiler::~TracerAndProfiler() {
  if (listener()) {
    listener()(scope, false);
  }
}

void TracerAndProfiler::setListener(Listener newListener) {
  listener() = std::move(newListener);
}

}  // namespace kernel::tracer
