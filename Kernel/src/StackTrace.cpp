// The call stack as text, from the platform's backtrace and the C++ demangler.
#include "kernel/StackTrace.h"

#include <cstdlib>
#include <memory>
#include <string>

#if __has_include(<execinfo.h>) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#include <execinfo.h>
#define KERNEL_HAS_BACKTRACE 1
#endif

namespace {

#if defined(KERNEL_HAS_BACKTRACE)
// A frame text looks like "module(symbol+0x1f) [0x7f...]"; the symbol may be
// missing ("module(+0x1f)") when the module does not export it.
std::string describeFrame(const char* frame) {
  const std::string text(frame);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
    return text;
  }
  std::string module = text.substr(0, open);
  if (const auto slash = module.rfind('/'); slash != std::string::npos) {
    module.erase(0, slash + 1);
  }
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  return (status == 0 && demangled ? std::string(demangled.get()) : mangled) + " (" + module + ")";
}
#endif

}  // namespace

std::string StackTrace::print() {
  std::string trace;
#if defined(KERNEL_HAS_BACKTRACE)
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  if (!symbols) {
    return trace;
  }
  // print's own frame is left out, and whatever comes before it (a sanitizer's
  // interceptor of backtrace, for one).
  int first = 0;
  for (int i = 0; i < count && i < 4; ++i) {
    if (describeFrame(symbols.get()[i]).find("StackTrace::print") != std::string::npos) {
      first = i + 1;
      break;
    }
  }
  for (int i = first; i < count; ++i) {
    trace += "\n  at ";
    trace += describeFrame(symbols.get()[i]);
  }
#endif
  return trace;
}
