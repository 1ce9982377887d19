// A call given as JSON (qorrpc-call --data), in the form --json prints:
//
//   {"interface":"Sequence","method":"Squares",
//    "args":[{"type":"Int32Array","value":[3,-4]}]}
//
// "args" may be left out (no arguments). The other keys --json prints
// ("status", "exception", "error", "code", "reason", "exit") are ignored, so
// that a call's output can be edited and sent again; any other key is refused.
// Each value is written as --json writes it: an integer kind a JSON integer, a
// Float or Double a number or "NaN", "Infinity", "-Infinity", a String a JSON
// string, an array kind a JSON array of those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arg_value.h"

namespace qorrpc::tools {

struct CallData {
  std::string interfaceName;
  std::string methodName;
  std::vector<ArgValue> args;
};

// On failure returns false with the reason in `error`.
bool parseCallData(std::string_view json, CallData& call, std::string& error);

}  // namespace qorrpc::tools
