// qorrpc-call: makes one remote call from the command line and reports the
// outcome, readable or as JSON, with an exit code per kind of outcome.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "call_report.h"
#include "command_lines.h"
#include "message_args.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

namespace {

using qorrpc::tools::CallFailure;
using qorrpc::tools::CallOutcome;

// The exit code for a command line that cannot be parsed. Once a call has been tried, exitCodeOf
// decides.
constexpr int kUsageError = 2;

// The unqualified class name of one of the library's exceptions.
const char* exceptionName(const std::exception& thrown) {
  using namespace Qor::Rpc;
  // The first match wins, so a class must be tested before its bases: RpcException placed first
  // would hide those derived from it. The pointer form of the cast gives null on a mismatch
  // instead of throwing. A type not listed, such as std::runtime_error, ends as "std::exception".
  if (dynamic_cast<const GeneralException*>(&thrown)) return "GeneralException";
  if (dynamic_cast<const InterfaceNotFoundException*>(&thrown)) {
    return "InterfaceNotFoundException";
  }
  if (dynamic_cast<const MethodNotFoundException*>(&thrown)) return "MethodNotFoundException";
  if (dynamic_cast<const MethodArgumentException*>(&thrown)) return "MethodArgumentException";
  if (dynamic_cast<const InterfaceException*>(&thrown)) return "InterfaceException";
  if (dynamic_cast<const RequestException*>(&thrown)) return "RequestException";
  if (dynamic_cast<const CommunicationException*>(&thrown)) return "CommunicationException";
  if (dynamic_cast<const ConnectionException*>(&thrown)) return "ConnectionException";
  if (dynamic_cast<const IllegalArgTypeException*>(&thrown)) return "IllegalArgTypeException";
  if (dynamic_cast<const RpcException*>(&thrown)) return "RpcException";
  if (dynamic_cast<const ArgumentException*>(&thrown)) return "ArgumentException";
  return "std::exception";
}

// Fills in what the failures have in common; callers add the status, arguments or code that their
// kind has.
CallOutcome failureOf(CallFailure failure, const std::exception& thrown) {
  CallOutcome outcome;
  outcome.failure = failure;
  outcome.exception = exceptionName(thrown);
  outcome.error = thrown.what();
  return outcome;
}

// What the response carried when the call ended in a request exception.
CallOutcome requestFailureOf(const std::exception& thrown, const Qor::Rpc::Response& response) {
  // The call threw, but the response may already hold the peer's status and arguments, which are
  // worth reporting.
  CallOutcome outcome = failureOf(CallFailure::Request, thrown);
  outcome.status = response.getStatus();
  try {
    outcome.args = qorrpc::tools::argumentsOf(response);
  } catch (const Qor::Rpc::ArgumentException&) {
    // Arguments that cannot be read are left out, and the status and the error text are still
    // reported.
    outcome.args.clear();
  }
  return outcome;
}

// Failures derived from std::exception become an outcome here, so main has one path for reporting
// them.
CallOutcome call(const qorrpc::tools::CallCommandLine& line) {
  try {
    Qor::Rpc::Client client;  // registers the argument types first
    Qor::Rpc::Request request(line.interfaceName, line.methodName);
    for (const auto& arg : line.args) qorrpc::tools::addArgument(request, arg);
    // Set before connect, which would otherwise run without this limit. Connecting and calling
    // each get the same limit, so the two together can take longer than timeoutMs.
    client.setConnectTimeLimit(line.timeoutMs);
    client.setCallTimeLimit(line.timeoutMs);
    client.connect(line.host, line.port, line.attempts);
    // Declared outside the inner try so that its handlers can still read it.
    Qor::Rpc::Response response;
    try {
      client.makeRemoteCall(request, response);
    } catch (const Qor::Rpc::RequestException& refused) {
      return requestFailureOf(refused, response);
    } catch (const Qor::Rpc::ArgumentException& malformed) {
      // A refusal whose arguments do not fit its status.
      return requestFailureOf(malformed, response);
    }
    CallOutcome outcome;
    outcome.status = response.getStatus();
    // Outside the inner try: an ArgumentException from here is reported as Other and not as a
    // refused request.
    outcome.args = qorrpc::tools::argumentsOf(response);
    return outcome;
  } catch (const Qor::Rpc::CommunicationException& failed) {
    // Caught ahead of the general handler because this kind also carries a code.
    CallOutcome outcome = failureOf(CallFailure::Communication, failed);
    outcome.code = failed.getCode();
    return outcome;
  } catch (const std::exception& failed) {
    return failureOf(CallFailure::Other, failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  qorrpc::tools::CallCommandLine line;
  std::string error;
  if (!qorrpc::tools::parseCallCommandLine(words, line, error)) {
    std::cerr << "qorrpc-call: " << error << "\n" << qorrpc::tools::kCallUsage;
    return kUsageError;
  }
  if (line.help) {
    std::cout << qorrpc::tools::kCallUsage;
    return 0;
  }
  const CallOutcome outcome = call(line);
  // JSON goes to standard output even for a failure, so a script reads one stream; the text form
  // splits its output between the two streams.
  if (line.json) {
    std::cout << qorrpc::tools::formatJson(outcome) << "\n";
  } else {
    std::string out;
    std::string err;
    qorrpc::tools::formatText(outcome, out, err);
    std::cout << out;
    std::cerr << err;
  }
  std::cout.flush();
  return qorrpc::tools::exitCodeOf(outcome);
}
