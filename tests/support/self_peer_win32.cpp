// windows.h before psapi.h.
#include <windows.h>

#include <psapi.h>

#include <stdexcept>

#include "self_peer.h"
#include "self_peer_platform.h"

namespace testing_support {

namespace {

HANDLE handleOf(std::intptr_t process) {
  return reinterpret_cast<HANDLE>(process);
}

}  // namespace

// The peer inherits no handle: the test's sockets, listening ones among them,
// stay the test's alone (a peer holding a copy would keep them open). Its
// environment is this process's, with the peer's entries set for the moment of
// the start.
SelfPeer::SelfPeer(const std::string& role, const Values& values) {
  char self[MAX_PATH] = {};
  if (::GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) {
    throw std::runtime_error("this program's path is unknown");
  }
  std::string commandLine = std::string("\"") + self + "\" " + currentTestFilter();
  const Values environment = peerEnvironment(role, values, back.port());
  for (const auto& [key, value] : environment)
    ::SetEnvironmentVariableA(key.c_str(), value.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Under load Wine now and then fails a start with ERROR_INTERNAL_ERROR (1359);
  // a few more tries get it going.
  BOOL made = FALSE;
  for (int attempt = 0; attempt < 5 && !made; ++attempt) {
    if (attempt > 0) ::Sleep(100);
    made = ::CreateProcessA(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &started);
  }
  const DWORD error = made ? 0 : ::GetLastError();
  for (const auto& [key, value] : environment) ::SetEnvironmentVariableA(key.c_str(), nullptr);
  if (!made) throw std::runtime_error("CreateProcess failed: " + std::to_string(error));
  ::CloseHandle(started.hThread);
  process = reinterpret_cast<std::intptr_t>(started.hProcess);
}

SelfPeer::~SelfPeer() {
  if (process == -1) return;
  ::TerminateProcess(handleOf(process), 1);
  ::WaitForSingleObject(handleOf(process), INFINITE);
  ::CloseHandle(handleOf(process));
}

int SelfPeer::wait(int timeoutMs) {
  if (process == -1) return -1;
  const HANDLE peer = handleOf(process);
  int code = -1;
  if (::WaitForSingleObject(peer, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    if (::GetExitCodeProcess(peer, &exitCode)) code = static_cast<int>(exitCode);
  } else {
    ::TerminateProcess(peer, 1);
    ::WaitForSingleObject(peer, INFINITE);
  }
  ::CloseHandle(peer);
  process = -1;
  return code;
}

namespace {

long memoryKiB(std::intptr_t process, bool peak) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (process == -1 || !::GetProcessMemoryInfo(handleOf(process), &counters, sizeof counters)) {
    return -1;
  }
  return static_cast<long>((peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / 1024);
}

}  // namespace

long SelfPeer::residentKiB() const {
  return memoryKiB(process, false);
}

long SelfPeer::peakResidentKiB() const {
  return memoryKiB(process, true);
}

int SelfPeer::openDescriptors() const {
  DWORD count = 0;
  if (process == -1 || !::GetProcessHandleCount(handleOf(process), &count)) return -1;
  return static_cast<int>(count);
}

}  // namespace testing_support
