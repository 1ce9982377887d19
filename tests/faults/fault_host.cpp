/*
 * Runs an RPC server in a second process and carries the results of its serving steps back to the
 * test as text lines. The FaultHost constructor runs in both processes: the child turns into the
 * host there, while the test starts the child, reads its port and accepts its outcome socket.
 * serveSteps writes lines that begin with R, C, X or O and nextOutcome parses them, so the two
 * must change together.
 */
#include "fault_host.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#define FAULT_HOST_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_HOST_CHECKS_LEAKS 1
#endif
#endif
#ifdef FAULT_HOST_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

#include "fault_servant.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

namespace fault_host {
namespace {

// Two minutes: ends the host even when no stop byte comes.
constexpr std::int64_t hostLifetimeMs = 120000;
constexpr const char* kHostRole = "fault-host";

// A host that cannot report is of no use, so a failed send ends the process at once.
void report(testing_support::RawSocket& outcomes, const std::string& line) {
  if (!outcomes.sendAll(testing_support::bytesOf(line + "\n"))) std::_Exit(3);
}

// nextOutcome ends a line at the first newline, so one inside an exception's text would split the
// outcome in two.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\0') c = ' ';
  }
  return text;
}

// The files stay open until the process ends. POSIX hands out the lowest free number, so after
// 1100 opens every later descriptor is 1100 or higher.
void holdManyDescriptors() {
#if !defined(_WIN32)
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit can rise only to the hard one; with a hard limit under 1100 an open below fails
  // and the host exits with 4.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (int i = 0; i < 1100; ++i) {
    if (::open("/dev/null", O_RDONLY) < 0) std::_Exit(4);
  }
#endif
}

// Serves steps until asked to stop (any byte from the test) or the lifetime
// ends; every step's end is one line. A step that finds no input within a
// second is not reported.
void serveSteps(testing_support::RawSocket& outcomes) {
  EchoServant servant;
  Qor::Rpc::Server server;
  server.listen(0);
  server.registerServant(servant);
  // Sent after listen, so a test that holds the port can connect at once.
  if (!testing_support::sendToParent(server.getPort())) std::_Exit(3);
  const std::int64_t end = testing_support::nowMs() + hostLifetimeMs;
  while (outcomes.receive(1, 1).empty() && testing_support::nowMs() < end) {
    try {
      server.serveOnce(1, 0);
      report(outcomes, "R");
    } catch (const Qor::Rpc::CommunicationException& failure) {
      // Only -10 together with handle -1 is the idle step; any other pair is reported.
      if (failure.getCode() == -10 && failure.getHandle() == -1) continue;
      report(outcomes,
             "C " + std::to_string(failure.getCode()) + " " + std::to_string(failure.getHandle()));
    } catch (const Qor::Rpc::RpcException& failure) {
      report(outcomes, "X " + oneLine(failure.what()));
    } catch (const std::exception& failure) {
      report(outcomes, "O " + oneLine(failure.what()));
    } catch (...) {
      report(outcomes, "O non-standard exception");
    }
  }
}

// Serves until stopped or the lifetime ends; then the server and its servant
// are gone, and under the leak checker nothing may be left: exit 5.
int serve(HostOptions options) {
  testing_support::RawSocket outcomes;
  if (!outcomes.connectTo(std::atoi(testing_support::selfPeerValue("OUTCOMES").c_str()))) return 3;
  if (options.highDescriptors) holdManyDescriptors();
  serveSteps(outcomes);
#ifdef FAULT_HOST_CHECKS_LEAKS
  if (__lsan_do_recoverable_leak_check() != 0) return 5;
#endif
  return 0;
}

}  // namespace

std::string describe(const StepOutcome& outcome) {
  switch (outcome.kind) {
    case StepOutcome::None:
      return "no step ended";
    case StepOutcome::Returned:
      return "step returned";
    case StepOutcome::Communication:
      return "CommunicationException(" + std::to_string(outcome.code) + ", " +
             std::to_string(outcome.handle) + ")";
    case StepOutcome::Rpc:
      return "RpcException(\"" + outcome.text + "\")";
    case StepOutcome::Other:
      return "other exception(\"" + outcome.text + "\")";
  }
  return "?";
}

FaultHost::FaultHost(HostOptions options) {
  // The options are not sent across: the child reaches this constructor with its own, and gets
  // only the listener's port as a value.
  if (testing_support::selfPeerRole() == kHostRole) testing_support::endSelfPeer(serve(options));
  child = std::make_unique<testing_support::SelfPeer>(
      kHostRole,
      testing_support::SelfPeer::Values{{"OUTCOMES", std::to_string(outcomeListener.port())}});
  port_ = child->receiveFromPeer();
  // A child that has sent its port connected before that, so its connection is already waiting.
  outcomes = outcomeListener.accept(10000);
}

FaultHost::~FaultHost() = default;

int FaultHost::stop(int timeoutMs) {
  // Any byte stops the host. A failed send gives -1 without waiting.
  if (!outcomes.sendAll(testing_support::Bytes{'S'})) return -1;
  return child->wait(timeoutMs);
}

StepOutcome FaultHost::nextOutcome(int timeoutMs) {
  const std::int64_t deadline = testing_support::nowMs() + timeoutMs;
  for (;;) {
    const std::size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      StepOutcome outcome;
      if (line == "R") {
        outcome.kind = StepOutcome::Returned;
      } else if (line.rfind("C ", 0) == 0) {
        outcome.kind = StepOutcome::Communication;
        std::istringstream fields(line.substr(2));
        // "C -18 5" gives code -18 and handle 5.
        fields >> outcome.code >> outcome.handle;
      } else {
        outcome.kind = line.rfind("X ", 0) == 0 ? StepOutcome::Rpc : StepOutcome::Other;
        outcome.text = line.size() > 2 ? line.substr(2) : "";
      }
      return outcome;
    }
    const std::int64_t left = deadline - testing_support::nowMs();
    if (left <= 0) return {};
    // Lines are short: read them a byte at a time.
    const testing_support::Bytes got = outcomes.receive(1, static_cast<int>(left));
    // An unfinished line stays in pending, and the next call goes on with it.
    if (got.empty()) return {};
    pending.push_back(static_cast<char>(got[0]));
  }
}

}  // namespace fault_host
