// The command lines of the two tools (the words after the program name).
//
//   qorrpc-call [--attempts N] [--timeout SECONDS] [--json] HOST PORT INTERFACE METHOD
//               [KIND:VALUE]...
//   qorrpc-host [--port PORT] [--part-port N]... [--idle-limit SECONDS] [--stop-at-input-end]
//
// Options come before the first positional word ("--" ends them early); an
// option's value may follow as the next word or after '=' ("--port=0"). Both
// tools take --help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arg_value.h"

namespace qorrpc::tools {

struct CallCommandLine {
  bool help = false;
  bool json = false;
  std::int32_t attempts = 1;   // 1 or more
  std::int32_t timeoutMs = 0;  // the limit of each connect attempt and of the call; 0 none
  std::string host;
  std::int32_t port = 0;  // 1 to 65535
  std::string interfaceName;
  std::string methodName;
  std::vector<ArgValue> args;
};

struct HostCommandLine {
  bool help = false;
  std::int32_t port = 0;                // 0 to 65535; 0 lets the system choose
  std::vector<std::int32_t> partPorts;  // each 1 to 65535, in the order given
  bool stopAtInputEnd = false;          // also stop when standard input ends
  std::int32_t idleLimit = 0;           // seconds a keyed connection may idle; 0: no limit
};

// On failure returns false with a message for the user in `error`; a bad
// argument is named by its position (counted from 1) and its word.
bool parseCallCommandLine(const std::vector<std::string>& words, CallCommandLine& line,
                          std::string& error);
bool parseHostCommandLine(const std::vector<std::string>& words, HostCommandLine& line,
                          std::string& error);

extern const char* const kCallUsage;
extern const char* const kHostUsage;

}  // namespace qorrpc::tools
