// The stack trace text and the trace scope.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "kernel/Database.h"
#include "kernel/StackTrace.h"
#include "kernel/tracer/TracerAndProfiler.h"
#include "test_support.h"

namespace {

// Sets QORRPC_STACK_TRACES for this process (null: unset).
void setTraces(const char* value) {
  if (value == nullptr) {
    ::unsetenv(StackTrace::kSetting);
  } else {
    ::setenv(StackTrace::kSetting, value, 1);
  }
}

TEST(KernelStackTrace, EmptyUnlessTheHostTurnsTracesOn) {
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "yes", "1 ", "TRUE"}) {
    setTraces(off);
    EXPECT_FALSE(StackTrace::enabled()) << (off == nullptr ? "unset" : off);
    EXPECT_EQ(StackTrace::print(), "") << (off == nullptr ? "unset" : off);
    // The texts keep their shape, with nothing after the directory.
    EXPECT_STREQ(Database::NotFound("/", "find: /d/x").what(),
                 "Exception: NotFound: find: /d/x at /");
  }
  for (const char* on : {"1", "true"}) {
    setTraces(on);
    EXPECT_TRUE(StackTrace::enabled()) << on;
    EXPECT_EQ(StackTrace::print().substr(0, 6), "\n  at ") << on;
    const std::string text = Database::NotFound("/", "find: /d/x").what();
    EXPECT_EQ(text.rfind("Exception: NotFound: find: /d/x at /\n  at ", 0), 0u) << text;
  }
  setTraces(nullptr);
}

TEST(KernelStackTrace, NamesTheCallersFrames) {
  setTraces("1");
  const std::string trace = StackTrace::print();
  ASSERT_EQ(trace.substr(0, 6), "\n  at ") << trace;
  EXPECT_EQ(trace.find("StackTrace::print"), std::string::npos) << "print itself is left out";
  // Frames by function only: no module path, no address.
  EXPECT_FALSE(std::regex_search(trace, std::regex("0x[0-9a-fA-F]+"))) << trace;
  EXPECT_EQ(trace.find('/'), std::string::npos) << trace;
  EXPECT_EQ(trace.find(".so"), std::string::npos) << trace;

#if defined(KERNEL_STATIC)
  setTraces(nullptr);
  GTEST_SKIP() << "the static kernel's functions are no dynamic symbols of the program, "
                  "so its frames have no names to show";
#endif
  const std::string text = Database::NotFound("/", "x").what();
  EXPECT_NE(text.find("Database::Exception::Exception("), std::string::npos) << text;
  EXPECT_NE(text.find("Database::NotFound::NotFound("), std::string::npos) << text;
  setTraces(nullptr);
}

TEST(KernelTracer, TellsTheListenerOfStartAndEnd) {
  std::vector<std::string> events;
  kernel::tracer::TracerAndProfiler::setListener(
      [&](const kernel::tracer::TracerAndProfiler::Scope& scope, bool entering) {
        events.push_back(std::string(entering ? "+" : "-") + scope.function + "|" + scope.file +
                         "|" + std::to_string(scope.line) + "|" + scope.detail +
                         (scope.profile ? "|p" : ""));
      });
  {
    kernel::tracer::TracerAndProfiler outer(false, "ns::Outer::run", "src\\Outer", 12, "");
    // Destroyed before outer, because locals go in reverse order; the end events therefore come
    // inner first.
    kernel::tracer::TracerAndProfiler inner(true, "ns::Inner::run", "src\\Inner", 34, "d");
  }
  // The listener holds a reference to events, so it has to be removed before that vector goes
  // away.
  kernel::tracer::TracerAndProfiler::setListener({});
  { kernel::tracer::TracerAndProfiler unheard(false, "unheard", "f", 1, ""); }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "+ns::Outer::run|src\\Outer|12|", "+ns::Inner::run|src\\Inner|34|d|p",
                        "-ns::Inner::run|src\\Inner|34|d|p", "-ns::Outer::run|src\\Outer|12|"}));
}

}  // namespace
