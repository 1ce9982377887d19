// What qorrpc-call reports about one call, as readable lines or as one JSON
// object, and the exit code that goes with it.
//
// JSON forms:
//   {"status":0,"args":[{"type":"Int32","value":6001}]}
//   {"status":S,"exception":"MethodNotFoundException","error":"...","args":[...]}
//   {"exception":"CommunicationException","code":-15,"error":"..."}
//   {"exception":"ConnectionException","error":"..."}   (other RPC failures)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arg_value.h"

namespace qorrpc::tools {

enum class CallFailure {
  None,           // status 0
  Request,        // a request exception, or the ArgumentException met building one
  Communication,  // CommunicationException: no connection, or the transfer failed
  Other,          // every other RPC failure
};

struct CallOutcome {
  CallFailure failure = CallFailure::None;
  std::int32_t status = 0;           // None and Request: the status the response carried
  std::vector<ArgValue> args;        // None and Request: the response's arguments
  std::string exception;             // the exception's class name, unqualified
  std::string error;                 // its what() text
  std::optional<std::int32_t> code;  // Communication: the status code
};

// 0 status 0, 1 a request exception, 3 a communication or other RPC failure.
int exitCodeOf(const CallOutcome& outcome);

// One JSON value: numbers, strings as JSON literals, arrays as JSON arrays.
std::string formatValue(const ArgValue& value);

// The JSON object, without a line end.
std::string formatJson(const CallOutcome& outcome);

// Readable form: "status S" and one "KIND VALUE" line per argument on `out`,
// and for a failure one "EXCEPTION: text" line (with the code for a
// communication failure) on `err`. Every line ends in '\n'.
void formatText(const CallOutcome& outcome, std::string& out, std::string& err);

}  // namespace qorrpc::tools
