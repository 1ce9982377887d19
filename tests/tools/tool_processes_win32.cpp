#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "test_support.h"
#include "tool_processes.h"

namespace tool_processes {

namespace {

// Handles of 64-bit Windows carry 32 significant bits, so the header's int
// fields hold them.
HANDLE handleOf(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
int valueOf(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

template <typename Field>
void closeValue(Field& value) {
  if (value != -1) ::CloseHandle(handleOf(value));
  value = -1;
}

// The build hands over paths of the host system; under Wine its root is drive Z.
std::string windowsPath(const std::string& path) {
  return !path.empty() && path[0] == '/' ? "Z:" + path : path;
}

// A pipe whose `childEnd` the program inherits; the other end stays ours.
void makePipe(HANDLE& read, HANDLE& write, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!::CreatePipe(&read, &write, &inherit, 0)) std::abort();
  ::SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

std::string quoted(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Starts the program with stdout, stderr (and, when `in` is wanted, stdin) on
// new pipes.
void spawn(const std::string& given, const std::vector<std::string>& args, pid_t& process,
           int& outFd, int& errFd, int* inFd) {
  const std::string program = windowsPath(given);
  HANDLE outRead, outWrite, errRead, errWrite, inRead = nullptr, inWrite = nullptr;
  makePipe(outRead, outWrite, false);
  makePipe(errRead, errWrite, false);
  if (inFd != nullptr) makePipe(inRead, inWrite, true);
  std::string commandLine = quoted(program);
  for (const auto& arg : args) commandLine += " " + quoted(arg);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  startup.hStdInput = inFd != nullptr ? inRead : ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION started{};
  // Under load Wine now and then fails a start with ERROR_INTERNAL_ERROR (1359).
  BOOL made = FALSE;
  for (int attempt = 0; attempt < 5 && !made; ++attempt) {
    if (attempt > 0) ::Sleep(100);
    made = ::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                            nullptr, &startup, &started);
  }
  if (!made) std::abort();
  ::CloseHandle(started.hThread);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (inFd != nullptr) {
    ::CloseHandle(inRead);
    *inFd = valueOf(inWrite);
  }
  process = valueOf(started.hProcess);
  outFd = valueOf(outRead);
  errFd = valueOf(errRead);
}

// Exit code after waiting up to timeoutMs; ends the process when it is late.
int reap(pid_t& process, int timeoutMs) {
  if (process == -1) return -1;
  const HANDLE handle = handleOf(process);
  int code = -1;
  if (::WaitForSingleObject(handle, static_cast<DWORD>(std::max(0, timeoutMs))) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    if (::GetExitCodeProcess(handle, &exitCode)) code = static_cast<int>(exitCode);
  } else {
    ::TerminateProcess(handle, 1);
    ::WaitForSingleObject(handle, INFINITE);
  }
  closeValue(process);
  return code;
}

// Appends what the pipe holds now: false once its writer has closed it. An
// anonymous pipe cannot be waited on with a limit, so callers look every few
// milliseconds.
bool readAvailable(int fd, std::string& into) {
  DWORD available = 0;
  if (!::PeekNamedPipe(handleOf(fd), nullptr, 0, nullptr, &available, nullptr)) return false;
  while (available > 0) {
    char buffer[4096];
    DWORD got = 0;
    if (!::ReadFile(handleOf(fd), buffer, std::min<DWORD>(available, sizeof buffer), &got,
                    nullptr) ||
        got == 0) {
      return false;
    }
    into.append(buffer, got);
    available -= got;
  }
  return true;
}

// The tools write text mode: every "\n" arrives as "\r\n".
void unixLineEnds(std::string& text) {
  std::string::size_type at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
}

void drain(int outFd, int errFd, std::string& out, std::string& err, std::int64_t deadline) {
  bool outOpen = true;
  bool errOpen = true;
  while ((outOpen || errOpen) && testing_support::nowMs() < deadline) {
    if (outOpen) outOpen = readAvailable(outFd, out);
    if (errOpen) errOpen = readAvailable(errFd, err);
    ::Sleep(5);
  }
}

}  // namespace

BackgroundTool::BackgroundTool(const std::string& program, const std::vector<std::string>& args,
                               const std::optional<std::string>& input) {
  int inFd = -1;
  spawn(program, args, pid_, outFd_, errFd_, input ? &inFd : nullptr);
  if (input) {
    // Small inputs only: all of it fits the pipe before the program reads.
    DWORD written = 0;
    ::WriteFile(handleOf(inFd), input->data(), static_cast<DWORD>(input->size()), &written,
                nullptr);
    closeValue(inFd);
  }
}

BackgroundTool::~BackgroundTool() {
  reap(pid_, 0);
  closeValue(outFd_);
  closeValue(errFd_);
}

Finished BackgroundTool::finish(int timeoutMs) {
  Finished finished;
  const std::int64_t deadline = testing_support::nowMs() + timeoutMs;
  drain(outFd_, errFd_, finished.out, finished.err, deadline);
  unixLineEnds(finished.out);
  unixLineEnds(finished.err);
  finished.exitCode =
      reap(pid_, static_cast<int>(std::max<std::int64_t>(1, deadline - testing_support::nowMs())));
  return finished;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args) {
  spawn(program, args, pid_, outFd_, errFd_, &inFd_);
}

RunningProgram::~RunningProgram() {
  reap(pid_, 0);
  closeValue(inFd_);
  closeValue(outFd_);
  closeValue(errFd_);
}

std::optional<std::string> RunningProgram::line(int fd, std::string& pending, int timeoutMs) {
  const std::int64_t deadline = testing_support::nowMs() + timeoutMs;
  for (;;) {
    if (auto text = takeLine(pending)) return text;
    if (testing_support::nowMs() >= deadline || !readAvailable(fd, pending)) return std::nullopt;
    if (pending.find('\n') == std::string::npos) ::Sleep(5);
  }
}

int RunningProgram::waitForEnd(int timeoutMs) {
  return reap(pid_, timeoutMs);
}

int RunningProgram::stop(int, int timeoutMs) {
  closeValue(inFd_);
  return reap(pid_, timeoutMs);
}

}  // namespace tool_processes
