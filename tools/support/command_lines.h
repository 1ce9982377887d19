// The command lines of the two tools (the words after the program name).
//
//   qorrpc-call [OPTION]... HOST PORT INTERFACE METHOD [KIND:VALUE]...
//   qorrpc-call [OPTION]... --data JSON HOST PORT
//   qorrpc-call [OPTION]... --list HOST PORT
//   qorrpc-host [OPTION]...
//
// Options may come anywhere among the words; "--" ends them, so every word
// after it is taken as it is. An option's value follows as the next word or
// after '=' ("--port=0"); a next word that starts with '-' (other than "-"
// alone) is no value, so such a value is given with '='. Options are spelled
// out in full: an abbreviation that works today would break when an option is
// added. The usage texts below are the tools' --help, word for word the same
// in the Python tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arg_value.h"

namespace qorrpc::tools {

struct CallCommandLine {
  bool help = false;
  bool version = false;
  bool json = false;
  bool list = false;                // ask "ServiceProvider" "GetAllInterfaces"
  std::optional<std::string> data;  // --data: the call as JSON, "-" for standard input
  std::int32_t attempts = 1;        // 1 or more
  std::int32_t timeoutMs = 0;       // the limit of each connect attempt and of the call; 0 none
  std::uint64_t answerLimit = 0;    // the most bytes of an answer; 0 none
  std::string host;
  std::int32_t port = 0;  // 1 to 65535
  // Empty with --data (the data gives them) and --list.
  std::string interfaceName;
  std::string methodName;
  std::vector<ArgValue> args;
};

struct HostCommandLine {
  bool help = false;
  bool version = false;
  std::int32_t port = 0;                // 0 to 65535; 0 lets the system choose
  std::vector<std::int32_t> partPorts;  // each 1 to 65535, in the order given
  bool stopAtInputEnd = false;          // also stop when standard input ends
  std::int32_t idleLimit = 0;           // seconds a keyed connection may idle; 0: no limit
  std::uint64_t memoryLimit = 0;        // what requests being read may hold; 0: the server's own
};

// On failure returns false with a message for the user in `error`; a bad
// argument is named by its position (counted from 1) and its word. With --help
// or --version only those are set (the other words are still checked for
// unknown options and missing values).
bool parseCallCommandLine(const std::vector<std::string>& words, CallCommandLine& line,
                          std::string& error);
bool parseHostCommandLine(const std::vector<std::string>& words, HostCommandLine& line,
                          std::string& error);

// True when "--json" is among the option words, whatever else is wrong: a usage
// error is then told as JSON too.
bool wantsJson(const std::vector<std::string>& words);

extern const char* const kCallUsage;
extern const char* const kHostUsage;

// What follows a usage error's line: the "usage:" lines of `usage` and where
// the rest is ("TOOL --help tells more").
std::string synopsisOf(const std::string& usage);

}  // namespace qorrpc::tools
