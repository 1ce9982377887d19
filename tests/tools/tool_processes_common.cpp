#include "tool_processes.h"

namespace tool_processes {

Finished runTool(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
                 const std::optional<std::string>& input) {
  BackgroundTool tool(program, args, input);
  return tool.finish(timeoutMs);
}

std::optional<std::string> RunningProgram::outLine(int timeoutMs) {
  return line(outFd_, outPending_, timeoutMs);
}

std::optional<std::string> RunningProgram::errLine(int timeoutMs) {
  return line(errFd_, errPending_, timeoutMs);
}

std::optional<std::string> RunningProgram::takeLine(std::string& pending) {
  const std::size_t end = pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string text = pending.substr(0, end);
  // The newline goes too: "a\r\nb" gives "a" and leaves "b".
  pending.erase(0, end + 1);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace tool_processes
