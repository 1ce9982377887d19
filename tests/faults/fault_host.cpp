#include "fault_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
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

constexpr std::int64_t hostLifetimeMs = 120000;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // Lines are far below PIPE_BUF, so each write arrives whole.
  if (::write(fd, text.data(), text.size()) < 0) std::_Exit(3);
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\0') c = ' ';
  }
  return text;
}

void holdManyDescriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (int i = 0; i < 1100; ++i) {
    if (::open("/dev/null", O_RDONLY) < 0) std::_Exit(4);
  }
}

// Serves steps until killed or the lifetime ends; every step's end is one line.
// A step that finds no input within a second is not reported.
void serveSteps(int outcomeFd, testing_support::Pipe& portPipe) {
  EchoServant servant;
  Qor::Rpc::Server server;
  server.listen(0);
  server.registerServant(servant);
  portPipe.send(server.getPort());
  const std::int64_t end = testing_support::nowMs() + hostLifetimeMs;
  while (stopRequested == 0 && testing_support::nowMs() < end) {
    try {
      server.serveOnce(1, 0);
      report(outcomeFd, "R");
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (failure.getCode() == -10 && failure.getHandle() == -1) continue;
      report(outcomeFd,
             "C " + std::to_string(failure.getCode()) + " " + std::to_string(failure.getHandle()));
    } catch (const Qor::Rpc::RpcException& failure) {
      report(outcomeFd, "X " + oneLine(failure.what()));
    } catch (const std::exception& failure) {
      report(outcomeFd, "O " + oneLine(failure.what()));
    } catch (...) {
      report(outcomeFd, "O non-standard exception");
    }
  }
}

// Serves until stopped (SIGTERM) or the lifetime ends; then the server and its
// servant are gone, and under the leak checker nothing may be left: exit 5.
int serve(int outcomeFd, testing_support::Pipe& portPipe, HostOptions options) {
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  ::sigaction(SIGTERM, &stop, nullptr);
  if (options.highDescriptors) holdManyDescriptors();
  serveSteps(outcomeFd, portPipe);
#ifdef FAULT_HOST_CHECKS_LEAKS
  if (__lsan_do_recoverable_leak_check() != 0) return 5;
#endif
  return 0;
}

long statusField(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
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

FaultHost::OutcomePipe::OutcomePipe() {
  int fds[2];
  if (::pipe(fds) == 0) {
    readEnd = fds[0];
    writeEnd = fds[1];
  }
}

FaultHost::OutcomePipe::~OutcomePipe() {
  if (readEnd >= 0) ::close(readEnd);
  if (writeEnd >= 0) ::close(writeEnd);
}

FaultHost::FaultHost(HostOptions options)
    : child([this, options] {
        ::close(outcomes.readEnd);
        return serve(outcomes.writeEnd, portPipe, options);
      }) {
  ::close(outcomes.writeEnd);
  outcomes.writeEnd = -1;
  port_ = static_cast<int>(portPipe.receive(10000));
}

FaultHost::~FaultHost() {
  child.kill();
}

int FaultHost::stop(int timeoutMs) {
  if (child.pid() <= 0) return -1;
  ::kill(child.pid(), SIGTERM);
  return child.wait(timeoutMs);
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
        fields >> outcome.code >> outcome.handle;
      } else {
        outcome.kind = line.rfind("X ", 0) == 0 ? StepOutcome::Rpc : StepOutcome::Other;
        outcome.text = line.size() > 2 ? line.substr(2) : "";
      }
      return outcome;
    }
    const std::int64_t left = deadline - testing_support::nowMs();
    if (left <= 0) return {};
    pollfd watch{outcomes.readEnd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) return {};
    char chunk[512];
    const ssize_t got = ::read(outcomes.readEnd, chunk, sizeof chunk);
    if (got <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

long FaultHost::residentKiB() const {
  return statusField(child.pid(), "VmRSS");
}

long FaultHost::peakResidentKiB() const {
  return statusField(child.pid(), "VmHWM");
}

int FaultHost::openDescriptors() const {
  const std::string path = "/proc/" + std::to_string(child.pid()) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace fault_host
