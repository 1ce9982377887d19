// The call stack as text, from the platform's backtrace and the C++ demangler.
#include "kernel/StackTrace.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if __has_include(<execinfo.h>) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#include <execinfo.h>
#define KERNEL_HAS_BACKTRACE 1
#elif defined(_WIN32)
#include <cxxabi.h>
#include <windows.h>
#endif

namespace {

// A frame whose function has no name the process can read.
constexpr const char* kUnnamedFrame = "?";

#if defined(KERNEL_HAS_BACKTRACE)
// A frame text looks like "module(symbol+0x1f) [0x7f...]"; the symbol may be
// missing ("module(+0x1f)") when the module does not export it. Only the
// function's name is kept: the module's path and the addresses tell a reader of
// the text where the process is laid out in memory.
std::string describeFrame(const char* frame) {
  const std::string text(frame);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
    return kUnnamedFrame;
  }
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : mangled;
}
#elif defined(_WIN32)
// A release build has no debug information, but every module lists what it
// exports, which covers the kernel's public classes. The unwind table gives the
// exact start of the function a frame is in; an export at that address names it.
// Other frames stay unnamed.
const char* exportedName(DWORD64 base, DWORD functionStart) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& exports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (exports.VirtualAddress == 0) return nullptr;
  const auto* table =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exports.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + table->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + table->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const DWORD*>(base + table->AddressOfFunctions);
  for (DWORD i = 0; i < table->NumberOfNames; ++i) {
    if (functions[ordinals[i]] == functionStart)
      return reinterpret_cast<const char*>(base + names[i]);
  }
  return nullptr;
}

std::string describeFrame(void* address) {
  const auto where = reinterpret_cast<DWORD64>(address);
  DWORD64 base = 0;
  const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(where, &base, nullptr);
  if (function == nullptr) return kUnnamedFrame;
  const char* mangled = exportedName(base, function->BeginAddress);
  if (mangled == nullptr) return kUnnamedFrame;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}
#endif

}  // namespace

bool StackTrace::enabled() {
  const char* setting = std::getenv(kSetting);
  return setting != nullptr &&
         (std::strcmp(setting, "1") == 0 || std::strcmp(setting, "true") == 0);
}

std::string StackTrace::print() {
  std::string trace;
  if (!enabled()) return trace;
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
#elif defined(_WIN32)
  constexpr int kMaxFrames = 62;  // CaptureStackBackTrace takes fewer than 63
  void* frames[kMaxFrames];
  // Frame 0, print's own, is skipped by the capture itself.
  const int count = CaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
  for (int i = 0; i < count; ++i) {
    trace += "\n  at ";
    trace += describeFrame(frames[i]);
  }
#endif
  return trace;
}
