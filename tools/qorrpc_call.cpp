// qorrpc-call: makes one remote call from the command line and reports the
// outcome, readable or as JSON, with an exit code per kind of outcome.
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "call_data.h"
#include "call_report.h"
#include "command_lines.h"
#include "message_args.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/qorrpc.h"

namespace {

using qorrpc::tools::CallFailure;
using qorrpc::tools::CallOutcome;

// The unqualified class name of one of the library's exceptions.
const char* exceptionName(const std::exception& thrown) {
  using namespace Qor::Rpc;
  // The first cast that succeeds names the exception, so a class has to be tested above any class
  // it derives from; placed below its base, it would be reported under the base's name.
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
  // Anything outside the list ends here, so a std::bad_alloc, for one, is reported as
  // "std::exception" with its own what() text.
  return "std::exception";
}

// Fills only what every failure has; the callers add the status, code or arguments that their kind
// of failure carries.
CallOutcome failureOf(CallFailure failure, const std::exception& thrown) {
  CallOutcome outcome;
  outcome.failure = failure;
  outcome.exception = exceptionName(thrown);
  outcome.error = thrown.what();
  return outcome;
}

// What the response carried when the call ended in a request exception.
CallOutcome requestFailureOf(const std::exception& thrown, const Qor::Rpc::Response& response) {
  CallOutcome outcome = failureOf(CallFailure::Request, thrown);
  outcome.status = response.getStatus();
  // Reading the arguments can throw too. Let out, that exception would replace the refusal with a
  // failure of another kind and lose the status already stored; caught here, the refusal is still
  // reported, just without arguments.
  try {
    outcome.args = qorrpc::tools::argumentsOf(response);
  } catch (const Qor::Rpc::ArgumentException&) {
    outcome.args.clear();
  }
  return outcome;
}

// `response` is the caller's: what a failed call read of a vast answer is given
// back after the outcome has been said, not before.
CallOutcome callOnce(const qorrpc::tools::CallCommandLine& line,
                     const qorrpc::tools::CallData& what, Qor::Rpc::Response& response) {
  try {
    Qor::Rpc::Client client;  // registers the argument types first
    Qor::Rpc::Request request(what.interfaceName, what.methodName);
    // An argument that cannot be added throws past the inner try, so it ends as CallFailure::Other
    // before any connection is made.
    for (const auto& arg : what.args) qorrpc::tools::addArgument(request, arg);
    // The same number is set for connecting and for the call separately: with 3000, time spent
    // connecting is not taken off the call's 3000 ms. The limits go in before connect, which
    // already needs the first one.
    client.setConnectTimeLimit(line.timeoutMs);
    client.setCallTimeLimit(line.timeoutMs);
    client.setAnswerLimit(static_cast<std::size_t>(line.answerLimit));
    client.connect(line.host, line.port, line.attempts);
    // This inner try covers the remote call alone. An ArgumentException from building the request
    // or from reading a good answer is no refusal by the peer, and so goes to the outer handlers.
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
    // If a successful answer's arguments cannot be read, the outcome built here is dropped and the
    // outer handler reports CallFailure::Other.
    outcome.args = qorrpc::tools::argumentsOf(response);
    return outcome;
  } catch (const Qor::Rpc::CommunicationException& failed) {
    CallOutcome outcome = failureOf(CallFailure::Communication, failed);
    outcome.code = failed.getCode();
    outcome.reason = failed.getReason();
    if (!outcome.reason.empty()) outcome.error += " (" + outcome.reason + ")";
    return outcome;
  } catch (const std::exception& failed) {
    return failureOf(CallFailure::Other, failed);
  }
}

// callOnce returns from several places, so the names are set here once and failures of every kind
// carry them as well.
CallOutcome call(const qorrpc::tools::CallCommandLine& line, const qorrpc::tools::CallData& what,
                 Qor::Rpc::Response& response) {
  CallOutcome outcome = callOnce(line, what, response);
  outcome.interfaceName = what.interfaceName;
  outcome.methodName = what.methodName;
  return outcome;
}

// With JSON asked for, the error goes to standard output, where a program reading the result looks
// for it; otherwise standard error gets the message and the synopsis. The exit code is the same.
int usageError(bool json, const std::string& error) {
  if (json) {
    std::cout << qorrpc::tools::formatUsageJson(error) << std::endl;
  } else {
    std::cerr << "qorrpc-call: " << error << "\n"
              << qorrpc::tools::synopsisOf(qorrpc::tools::kCallUsage);
  }
  return qorrpc::tools::kUsageExit;
}

// The call --data gives, "-" read from standard input.
bool readCallData(const std::string& data, qorrpc::tools::CallData& what, std::string& error) {
  std::string text = data;
  if (data == "-") {
    // Reads to the end of standard input, so the call is not started until the writer closes it.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  if (qorrpc::tools::parseCallData(text, what, error)) return true;
  error = "--data: " + error;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  qorrpc::tools::CallCommandLine line;
  std::string error;
  if (!qorrpc::tools::parseCallCommandLine(words, line, error)) {
    // After a failed parse `line` may be only partly filled, so whether JSON was asked for is
    // taken from the raw words instead of line.json.
    return usageError(qorrpc::tools::wantsJson(words), error);
  }
  if (line.help) {
    std::cout << qorrpc::tools::kCallUsage;
    return 0;
  }
  if (line.version) {
    std::cout << "qorrpc-call " << qorrpc_version(nullptr, nullptr, nullptr) << "\n";
    return 0;
  }
  qorrpc::tools::CallData what{line.interfaceName, line.methodName, line.args};
  if (line.list) what = {"ServiceProvider", "GetAllInterfaces", {}};
  // Comes last, so the JSON call replaces both the command line's names and the --list call. Bad
  // data ends as a usage error before anything is connected.
  if (line.data && !readCallData(*line.data, what, error)) return usageError(line.json, error);

  Qor::Rpc::Response response;
  const CallOutcome outcome = call(line, what, response);
  if (line.json) {
    std::cout << qorrpc::tools::formatJson(outcome) << "\n";
  } else {
    std::string out;
    std::string err;
    if (line.list) {
      qorrpc::tools::formatList(outcome, out, err);
    } else {
      qorrpc::tools::formatText(outcome, out, err);
    }
    std::cout << out;
    std::cerr << err;
  }
  std::cout.flush();
  return qorrpc::tools::exitCodeOf(outcome);
}
