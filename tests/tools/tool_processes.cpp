#include "tool_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "test_support.h"

namespace tool_processes {

namespace {

// Forks and executes the program with stdout and stderr on two new pipes and,
// when `input` is given, that on its stdin.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int& outFd,
            int& errFd, const std::optional<std::string>& input = std::nullopt) {
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  if (pipe(out) != 0 || pipe(err) != 0 || (input && pipe(in) != 0)) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (input) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    }
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (input) {
    close(in[0]);
    // Small inputs only: all of it fits the pipe before the program reads.
    std::size_t sent = 0;
    while (sent < input->size()) {
      const ssize_t n = write(in[1], input->data() + sent, input->size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(in[1]);
  }
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// Exit code after waiting up to timeoutMs; kills the process when it is late.
int reap(pid_t pid, int timeoutMs) {
  const std::int64_t deadline = testing_support::nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop can look at the deadline between
    // polls 10 ms apart.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (testing_support::nowMs() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also removes the zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

// Reads both pipes until both are closed or the deadline passes.
void drain(int outFd, int errFd, std::string& out, std::string& err, std::int64_t deadline) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const std::int64_t left = deadline - testing_support::nowMs();
    if (left <= 0) break;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop while the
        // other one is still read.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

BackgroundTool::BackgroundTool(const std::string& program, const std::vector<std::string>& args,
                               const std::optional<std::string>& input) {
  pid_ = spawn(program, args, outFd_, errFd_, input);
}

BackgroundTool::~BackgroundTool() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(pid_, 5000);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

Finished BackgroundTool::finish(int timeoutMs) {
  Finished finished;
  const std::int64_t deadline = testing_support::nowMs() + timeoutMs;
  drain(outFd_, errFd_, finished.out, finished.err, deadline);
  // The pipes can use up the whole limit; reap then still gets 1 ms.
  finished.exitCode =
      reap(pid_, static_cast<int>(std::max<std::int64_t>(1, deadline - testing_support::nowMs())));
  pid_ = -1;
  return finished;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args) {
  pid_ = spawn(program, args, outFd_, errFd_);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(pid_, 5000);
  }
  close(outFd_);
  close(errFd_);
}

std::optional<std::string> RunningProgram::line(int fd, std::string& pending, int timeoutMs) {
  const std::int64_t deadline = testing_support::nowMs() + timeoutMs;
  for (;;) {
    // One read may bring several lines: after "a\nb\n" the next call gives "b" without touching
    // the pipe.
    if (auto text = takeLine(pending)) return text;
    const std::int64_t left = deadline - testing_support::nowMs();
    if (left <= 0) return std::nullopt;
    pollfd one = {fd, POLLIN, 0};
    if (poll(&one, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

int RunningProgram::waitForEnd(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const int code = reap(pid_, timeoutMs);
  pid_ = -1;
  return code;
}

int RunningProgram::stop(int signal, int timeoutMs) {
  // kill with PID -1 would signal every process the caller may signal.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int code = reap(pid_, timeoutMs);
  pid_ = -1;
  return code;
}

}  // namespace tool_processes
