// What qorrpc-call reports about one call, as readable lines or as one JSON
// object, and the exit code that goes with it.
//
// JSON forms (one line each; every object ends with the tool's exit code):
//   {"interface":"I","method":"M","status":0,"args":[{"type":"Int32","value":6001}],"exit":0}
//   {"interface":"I","method":"M","status":S,"exception":"MethodNotFoundException",
//    "error":"...","args":[...],"exit":1}
//   {"interface":"I","method":"M","exception":"CommunicationException","code":-6,
//    "error":"... (REASON)","reason":"REASON","exit":3}
//   {"interface":"I","method":"M","exception":"RpcException","error":"...","exit":3}
//   {"error":"...","exit":2}                          (a usage error)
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
  std::string interfaceName;
  std::string methodName;
  CallFailure failure = CallFailure::None;
  std::int32_t status = 0;           // None and Request: the status the response carried
  std::vector<ArgValue> args;        // None and Request: the response's arguments
  std::string exception;             // the exception's class name, unqualified
  std::string error;                 // its text, with the reason in parentheses when it has one
  std::optional<std::int32_t> code;  // Communication: the status code
  std::string reason;  // Communication: what happened, beside the status; may be empty
};

constexpr int kUsageExit = 2;

// 0 status 0, 1 a request exception, 3 a communication or other RPC failure.
int exitCodeOf(const CallOutcome& outcome);

// One JSON value: numbers, strings as JSON literals, arrays as JSON arrays.
std::string formatValue(const ArgValue& value);

// The JSON object, without a line end.
std::string formatJson(const CallOutcome& outcome);

// The JSON object of a usage error, without a line end.
std::string formatUsageJson(const std::string& error);

// Readable form: "status S" and one "KIND VALUE" line per argument on `out`,
// and for a failure one "EXCEPTION: text" line (with the code for a
// communication failure) on `err`. Every line ends in '\n'.
void formatText(const CallOutcome& outcome, std::string& out, std::string& err);

// --list: each name of a StringArray answer on a line of its own on `out`; a
// failure, or an answer of another form, as formatText tells it.
void formatList(const CallOutcome& outcome, std::string& out, std::string& err);

}  // namespace qorrpc::tools
