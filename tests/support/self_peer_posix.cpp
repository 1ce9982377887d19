/*
 * Starts this program again with posix_spawn, limited to the current test, and watches the peer
 * through waitpid and /proc. The process field holds the pid while the peer is unreaped and -1
 * otherwise; wait and the destructor both rely on that to signal and reap it once.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "self_peer.h"
#include "self_peer_platform.h"
#include "test_support.h"

extern char** environ;

namespace testing_support {

namespace {

// Matches the name with its colon at the start of a line. For "VmRSS:  5120 kB" strtol skips the
// blanks and stops at the unit, giving 5120. With pid -1 there is no such file, so the result is
// -1.
long statusField(std::intptr_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

SelfPeer::SelfPeer(const std::string& role, const Values& values) {
  // readlink adds no terminating zero; the cleared buffer and the byte held back supply it.
  char self[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    throw std::runtime_error("this program's path is unknown");
  }
  std::string filter = currentTestFilter();
  char* argv[] = {self, filter.data(), nullptr};

  // The parent's environment less any peer entries of its own, then the peer's.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QORRPC_PEER_", 12) != 0) entries.emplace_back(*entry);
  }
  for (const auto& [key, value] : peerEnvironment(role, values, back.port()))
    entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, since a growing vector moves its strings and
  // would leave them dangling.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (failed != 0)
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(failed)));
  process = pid;
}

SelfPeer::~SelfPeer() {
  // A pid of 0 or -1 would make kill signal a whole group or every process it may reach.
  if (process > 0) {
    ::kill(static_cast<pid_t>(process), SIGKILL);
    ::waitpid(static_cast<pid_t>(process), nullptr, 0);
  }
}

int SelfPeer::wait(int timeoutMs) {
  if (process <= 0) return -1;
  const auto pid = static_cast<pid_t>(process);
  const std::int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      // Once reaped, the pid can be given to another process, so the destructor must not signal
      // it.
      process = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (ended < 0 || nowMs() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      process = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long SelfPeer::residentKiB() const {
  return statusField(process, "VmRSS");
}

long SelfPeer::peakResidentKiB() const {
  return statusField(process, "VmHWM");
}

int SelfPeer::openDescriptors() const {
  const std::string path = "/proc/" + std::to_string(process) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..". The directory stream opened here belongs to this process and does not
    // add to the peer's count.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace testing_support
