// qorrpc-host: a reference host program. Makes "/direct-setup", as a host program
// does before its peers come, serves a qorrpc::wrap::Server until SIGINT or
// SIGTERM (or, when asked, until its standard input ends) and prints the keys
// under "/direct-setup" that its peers change, one serving step at a time; hands
// out the --part-port values one "RegisterParticipant" call after another.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_lines.h"
#include "key_changes.h"
#include "qorrpc/qorrpc.h"
#include "qorrpc/wrap.h"
#include "setup_keys.h"

namespace {

constexpr int kStopped = 0;
constexpr int kUsageError = 2;
constexpr int kCannotServe = 3;
// Seconds one serving step waits for input: also how long a stop request may
// wait when the signal does not cut the wait short.
constexpr int kStepSeconds = 1;
// Handles are positive and a step's failure carries -1 or a connection's
// handle, so this stop handle never ends serving: the host decides that itself.
constexpr int kNoStopHandle = 0;

volatile std::sig_atomic_t stopRequested = 0;
std::atomic<bool> inputEnded{false};

// Failing peers must not flood stderr: at most kMostLines lines a window; the
// failures beyond them are counted and said in one line when the window is over
// and when the host stops.
class FailureLines {
 public:
  void show(const std::string& text) {
    roll();
    if (shown < kMostLines) {
      ++shown;
      std::cerr << "qorrpc-host: " << text << std::endl;
    } else {
      ++leftOut;
    }
  }
  void roll() {
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart < kWindow) return;
    sayLeftOut();
    windowStart = now;
    shown = 0;
  }
  void sayLeftOut() {
    if (leftOut == 0) return;
    std::cerr << "qorrpc-host: " << leftOut << " more failures left out" << std::endl;
    leftOut = 0;
  }

 private:
  static constexpr int kMostLines = 10;
  static constexpr std::chrono::seconds kWindow{10};
  std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
  int shown = 0;
  long leftOut = 0;
};

void requestStop(int) {
  stopRequested = 1;
}

void installStopHandlers() {
#if defined(_WIN32)
  // Windows has no sigaction; its C runtime calls these for Ctrl+C and for a
  // raised SIGTERM, and a step's wait ends on its own within kStepSeconds.
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
#else
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal cuts the step's wait short
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

// The stop request of a parent that cannot signal (Windows has no SIGTERM for
// another process): it closes the host's standard input. The reader is left
// blocked when the host stops otherwise; the process ends around it.
void watchInputEnd() {
  std::thread([] {
    char ignored[256];
    while (std::cin.read(ignored, sizeof ignored) || std::cin.gcount() > 0) {
    }
    inputEnded = true;
  }).detach();
}

void printLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) std::cout << line << '\n';
  std::cout.flush();
}

// The line for a server that could not listen.
std::string listenFailure(const Qor::Rpc::CommunicationException& failed, std::int32_t port) {
  const std::string reason = failed.getReason();
  if (reason.find("address already in use") != std::string::npos) {
    return "address already in use: port " + std::to_string(port);
  }
  return std::string(failed.what()) + (reason.empty() ? "" : " (" + reason + ")");
}

int serve(const qorrpc::tools::HostCommandLine& line) {
  std::deque<std::int32_t> partPorts(line.partPorts.begin(), line.partPorts.end());
  qorrpc::tools::makeSetupDirectory();
  std::optional<qorrpc::wrap::Server> listening;
  try {
    listening.emplace(line.port);
  } catch (const Qor::Rpc::CommunicationException& failed) {
    std::cerr << "qorrpc-host: " << listenFailure(failed, line.port) << std::endl;
    return kCannotServe;
  }
  qorrpc::wrap::Server& server = *listening;
  server.setIdleLimit(line.idleLimit);
  if (line.memoryLimit != 0) server.setMemoryLimit(static_cast<std::size_t>(line.memoryLimit));
  if (!partPorts.empty()) {
    qorrpc::tools::putPartPort(partPorts.front());
    partPorts.pop_front();
  }
  std::cout << "listening on " << server.getHost() << ":" << server.getPort() << std::endl;

  qorrpc::tools::KeySnapshot before = qorrpc::tools::readSetupKeys();
  FailureLines failures;
  bool acceptFailureShown = false;
  while (stopRequested == 0 && !inputEnded) {
    try {
      server.serveOneRequest(kStepSeconds, kNoStopHandle);
    } catch (const std::exception& failure) {
      failures.show(failure.what());
    }
    // Said once a spell: the server itself waits quietly for a free descriptor.
    const std::string acceptFailure = server.getAcceptFailure();
    if (!acceptFailure.empty() && !acceptFailureShown) {
      failures.show("not accepting connections (they wait until it can): " + acceptFailure);
    }
    acceptFailureShown = !acceptFailure.empty();
    failures.roll();
    qorrpc::tools::KeySnapshot after = qorrpc::tools::readSetupKeys();
    printLines(qorrpc::tools::describeChanges(before, after));
    if (!partPorts.empty() && !qorrpc::tools::hasPartPort()) {
      qorrpc::tools::putPartPort(partPorts.front());
      partPorts.pop_front();
      after = qorrpc::tools::readSetupKeys();  // its own puts are not reported
    }
    before = std::move(after);
  }
  failures.sayLeftOut();
  return kStopped;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  qorrpc::tools::HostCommandLine line;
  std::string error;
  if (!qorrpc::tools::parseHostCommandLine(words, line, error)) {
    std::cerr << "qorrpc-host: " << error << "\n"
              << qorrpc::tools::synopsisOf(qorrpc::tools::kHostUsage);
    return kUsageError;
  }
  if (line.help) {
    std::cout << qorrpc::tools::kHostUsage;
    return 0;
  }
  if (line.version) {
    std::cout << "qorrpc-host " << qorrpc_version(nullptr, nullptr, nullptr) << "\n";
    return 0;
  }
  installStopHandlers();
  if (line.stopAtInputEnd) watchInputEnd();
  try {
    return serve(line);
  } catch (const std::exception& failure) {
    std::cerr << "qorrpc-host: " << failure.what() << std::endl;
    return kCannotServe;
  }
}
