// The tools as processes: one run with its output and exit code, and a
// long-running program read line by line and stopped by its PID
// (tool_processes.cpp) or, on Windows, by its process handle and its stop
// request (tool_processes_win32.cpp).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tool_processes {

struct Finished {
  int exitCode = -1;  // -1: killed after the time limit, or ended by a signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` to its end (killed after timeoutMs); with `input`,
// that is all its standard input.
Finished runTool(const std::string& program, const std::vector<std::string>& args,
                 int timeoutMs = 20000, const std::optional<std::string>& input = std::nullopt);

// A started program whose stdout and stderr are read as lines.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args);
  ~RunningProgram();  // kills the program if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The next line of stdout (without '\n'), or none after timeoutMs or at its end.
  std::optional<std::string> outLine(int timeoutMs = 10000);
  // The next line of stderr, likewise.
  std::optional<std::string> errLine(int timeoutMs = 10000);
  // Sends `signal` and gives the exit code (-1 when it does not end within
  // timeoutMs; it is then killed). On Windows, which cannot signal another
  // process, closes the program's standard input instead (qorrpc-host's
  // --stop-at-input-end) whatever `signal` is.
  int stop(int signal, int timeoutMs = 10000);
  // For a program that ends by itself: its exit code once it has ended (-1
  // when it does not end within timeoutMs; it is then killed). Never signals it.
  int waitForEnd(int timeoutMs = 10000);
  pid_t pid() const { return pid_; }

 private:
  std::optional<std::string> line(int fd, std::string& pending, int timeoutMs);
  // The first whole line of `pending` (without "\n" or "\r\n"), taken out of it.
  static std::optional<std::string> takeLine(std::string& pending);

  pid_t pid_ = -1;  // on Windows the process handle (handles fit 32 bits)
  int outFd_ = -1;  // on Windows pipe handles
  int errFd_ = -1;
  int inFd_ = -1;  // Windows only: the program's standard input
  std::string outPending_;
  std::string errPending_;
};

// Starts `program` and runs it to its end in the background while the caller
// plays its peer; finish() collects the result.
class BackgroundTool {
 public:
  BackgroundTool(const std::string& program, const std::vector<std::string>& args,
                 const std::optional<std::string>& input = std::nullopt);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  Finished finish(int timeoutMs = 20000);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

}  // namespace tool_processes
