/*
 * Draws RPC calls at random by weight, makes them one at a time, checks each answer against what
 * was sent, and tallies verdicts and times. makeOne picks the kind and connects if needed; run
 * hands the kind to a method that builds the request, sends it through call and timed, and judges
 * the answer. Exceptions that such a method lets through become a verdict in run. The figures
 * travel in members: timed leaves the duration and page faults, echoArray the payload and its
 * code, and makeOne books them once run has returned. A wrapper client takes a parallel set of
 * methods.
 */
#include "soak_calls.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <type_traits>
#include <vector>

#include <sys/resource.h>

#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

namespace soak {

using Qor::Rpc::Request;
using Qor::Rpc::Response;

namespace {

// Weights of the kinds, in CallKind order: mostly small calls, a steady share of
// multi-MiB arrays and string arrays, and every setup method.
constexpr int kWeights[CallKindCount] = {30, 4, 8, 10, 5, 10, 6, 8, 6, 6, 7};

// The process's minor page faults so far: fresh memory touched the first time.
std::uint64_t minorFaults() {
  // RUSAGE_SELF covers all threads of the process, so a difference of two readings also holds what
  // other threads touched in between.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

// For calls that return nothing: a stray argument makes the answer wrong just as a status other
// than 0 does.
bool noArguments(const Response& response) {
  return response.getStatus() == 0 && response.getArgCount() == 0;
}

// Integers keep the low bits of each 64-bit draw, so any bit pattern of T can turn up. Reals come
// from a finite range instead: random bits could form a NaN, which never equals itself and would
// make a faithful echo look wrong.
template <typename T>
std::vector<T> randomValues(std::mt19937_64& random, std::size_t count) {
  std::vector<T> values(count);
  if constexpr (std::is_floating_point_v<T>) {
    std::uniform_real_distribution<T> pick(-1e6, 1e6);
    for (T& v : values) v = pick(random);
  } else {
    for (T& v : values) v = static_cast<T>(random());
  }
  return values;
}

}  // namespace

// The names stand in CallKind order, and a new kind needs its name at the same place. The array's
// size is fixed by CallKindCount, so a name left out at the end would be a null pointer, not a
// compile error.
const char* callKindName(int kind) {
  static const char* const names[CallKindCount] = {
      "small echo",          "array of MiB",     "string array",
      "HasInterface",        "GetAllInterfaces", "RegisterServiceProvider",
      "RegisterParticipant", "FatalError",       "YieldToken",
      "PausedAtSyncPoint",   "expected failure"};
  return kind >= 0 && kind < CallKindCount ? names[kind] : "?";
}

// Opens no connection; the first makeOne does that. The same seed gives the same sequence of
// draws, as every random choice of this client comes from the one generator.
CallMix::CallMix(int clientIndex, std::uint64_t seed, int port, bool viaWrapper, bool reuseAnswers)
    : index(clientIndex),
      port(port),
      random(seed),
      viaWrapper(viaWrapper),
      reuseAnswers(reuseAnswers) {
  counts.clientIndex = clientIndex;
  counts.viaWrapper = viaWrapper ? 1 : 0;
}

// Keeps a connection that is already held, and otherwise makes one attempt of its own. Which of
// the two pointers gets filled depends on viaWrapper, so at most one is set at a time.
bool CallMix::connect() {
  if (client || wrapClient) return true;
  try {
    if (viaWrapper) {
      wrapClient = std::make_unique<qorrpc::wrap::Client>("127.0.0.1", port, 5);
    } else {
      client = std::make_unique<Qor::Rpc::Client>();
      client->connect("127.0.0.1", port, 5);
    }
    return true;
  } catch (const std::exception&) {
    // The plain client exists before its connect can throw. Left in place, it would pass for a
    // live connection at the next call. wrapClient needs no reset, since it is assigned only after
    // its constructor has succeeded.
    client.reset();
    ++counts.connectFailures;
    return false;
  }
}

void CallMix::makeOne() {
  int total = 0;
  for (int weight : kWeights) total += weight;
  // The loop below takes weights off pick until it falls inside one. The weights add up to 100, so
  // a pick of 35 loses 30, then 4, and the 1 left is below 8: a StringArray. As pick starts below
  // the total, kind cannot run past the table.
  int pick = static_cast<int>(random() % static_cast<std::uint64_t>(total));
  int kind = 0;
  while (pick >= kWeights[kind]) pick -= kWeights[kind++];
  // Changed before anything is counted, so the tally books the call under the kind really made.
  // Wrapper clients therefore make small echoes more often than the weights say.
  if (viaWrapper &&
      (kind == LargeArray || kind == StringArray || kind == RegisterServiceProvider)) {
    kind = SmallEcho;
  }
  // Without a connection nothing is counted as made, only the failure in connectFailures. Thus
  // made stays the sum of correct, wrong and lost for each kind.
  if (!connect()) return;
  ++counts.made[kind];
  // timed adds to these two, so they must start from zero for each call.
  inCall = {};
  faultsInCall = 0;
  const Verdict verdict = run(static_cast<CallKind>(kind));
  const auto micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(inCall).count());
  counts.micros[kind] += micros;
  if (kind == LargeArray) {
    counts.arrayFaults += faultsInCall;
    // Microseconds since the steady clock's own epoch, a plain number that can be set against the
    // echoes of other processes on the machine.
    const auto since = [](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    };
    echoes.push_back(ArrayEcho{since(callStarted),
                               since(callStarted) + static_cast<std::int64_t>(micros), arrayBytes,
                               arrayCode, index});
  }
  // Must come before slowest is raised below; after that, micros could no longer exceed it and the
  // details of the slowest echo would never be kept.
  if (kind == LargeArray && micros > counts.slowest[kind]) {
    counts.slowestArrayBytes = arrayBytes;
    counts.slowestArrayCode = arrayCode;
    counts.slowestArrayFaults = faultsInCall;
  }
  counts.slowest[kind] = std::max(counts.slowest[kind], micros);
  // Only a lost call drops the connection. After a wrong answer it is kept and the next call goes
  // out on it.
  switch (verdict) {
    case Verdict::Correct:
      ++counts.correct[kind];
      break;
    case Verdict::Wrong:
      ++counts.wrong[kind];
      break;
    case Verdict::Lost:
      ++counts.lost[kind];
      client.reset();  // the stream is out of step or gone: start over
      wrapClient.reset();
      break;
  }
}

// Only the calls are timed: building a few MiB of random values and comparing
// the answer with them takes longer than the echo itself, and differs tenfold
// between element types, so it would hide the tail that the soak looks for.
template <typename Client, typename Req, typename Resp>
void CallMix::timed(Client& on, Req& request, Resp& response) {
  const auto started = std::chrono::steady_clock::now();
  callStarted = started;
  const std::uint64_t faultsBefore = minorFaults();
  // Run on both ways out, so a call that ends in an exception, as the expected failures do, still
  // has its time and faults counted before the exception travels on.
  const auto account = [&] {
    inCall += std::chrono::steady_clock::now() - started;
    faultsInCall += minorFaults() - faultsBefore;
  };
  try {
    on.makeRemoteCall(request, response);
  } catch (...) {
    account();
    throw;
  }
  account();
}

// Needs a connection, which makeOne has made sure of before run. The const reference lets
// expectedFailure pass a temporary request.
void CallMix::call(const Request& request, Response& response) {
  timed(*client, request, response);
}

// The wrapper's counterpart. Its request is taken by non-const reference, so callers need a named
// one.
void CallMix::call(qorrpc::wrap::Request& request, qorrpc::wrap::Response& response) {
  timed(*wrapClient, request, response);
}

// Turns whatever happens in a call into one verdict. Exceptions that expectedFailure or
// wrappedExpectedFailure wait for are caught there and do not get here; others do, and all but a
// communication error count as a wrong answer.
Verdict CallMix::run(CallKind kind) {
  try {
    if (viaWrapper) return runWrapped(kind);
    switch (kind) {
      case SmallEcho:
        return smallEcho();
      case LargeArray:
        return largeArray();
      case StringArray:
        return stringArray();
      case HasInterface:
        return hasInterface();
      case GetAllInterfaces:
        return getAllInterfaces();
      case RegisterServiceProvider:
        return registerServiceProvider();
      case RegisterParticipant:
        return registerParticipant();
      case FatalError:
        return fatalError();
      case YieldToken:
        return noArgumentSetupCall("SyncManager", "YieldToken");
      case PausedAtSyncPoint:
        return noArgumentSetupCall("SyncManager", "PausedAtSyncPoint");
      case ExpectedFailure:
        return expectedFailure();
      // Not a kind of call. It is listed so that the switch names every enumerator and a compiler
      // can warn when a new kind is forgotten.
      case CallKindCount:
        break;
    }
  } catch (const Qor::Rpc::CommunicationException&) {
    return Verdict::Lost;
  } catch (...) {
    // An error status, or an answer whose arguments are not what was sent.
    return Verdict::Wrong;
  }
  return Verdict::Wrong;
}

// The length runs from 0 to maxLength inclusive, so empty texts occur too. The characters run from
// 32 to 32 + 94 = 126, printable ASCII, with no zero byte or control character among them.
std::string CallMix::randomText(std::size_t maxLength) {
  std::string text(random() % (maxLength + 1), ' ');
  for (char& c : text) c = static_cast<char>(' ' + random() % 95);
  return text;
}

// One request with five argument types, so a mix-up of order, width or type shows. The count is
// tested before any argument is read, and the double may be compared exactly because an echo has
// to return the same value.
Verdict CallMix::smallEcho() {
  const auto number = static_cast<std::int32_t>(random());
  const auto wide = static_cast<std::int64_t>(random());
  const double real = std::uniform_real_distribution<double>(-1e9, 1e9)(random);
  const auto byte = static_cast<char>(random());
  const std::string text = randomText(64);
  Request request("Echo", "Echo");
  request.addArg<std::int32_t>(number);
  request.addArg<std::string>(text);
  request.addArg<double>(real);
  request.addArg<std::int64_t>(wide);
  request.addArg<char>(byte);
  Response response;
  call(request, response);
  return response.getStatus() == 0 && response.getArgCount() == 5 &&
                 response.getArg<std::int32_t>(0) == number &&
                 response.getArg<std::string>(1) == text && response.getArg<double>(2) == real &&
                 response.getArg<std::int64_t>(3) == wide && response.getArg<char>(4) == byte
             ? Verdict::Correct
             : Verdict::Wrong;
}

// The Response an echo of T-arrays reads its answer into: the one kept for T, or
// `fresh`, made for this echo alone.
template <typename T>
Response& CallMix::answerRoom(std::unique_ptr<Response>& fresh) {
  // The slot in answers, settled at compile time. Anything not listed, here double, falls to 5,
  // the last of the six slots; a further element type needs a slot of its own.
  constexpr std::size_t kind = std::is_same_v<T, char>           ? 0
                               : std::is_same_v<T, std::int16_t> ? 1
                               : std::is_same_v<T, std::int32_t> ? 2
                               : std::is_same_v<T, std::int64_t> ? 3
                               : std::is_same_v<T, float>        ? 4
                                                                 : 5;
  // A reference to the owning pointer, not a copy, so a Response made on the next line stays with
  // its owner: in answers until the CallMix goes, or in the caller's `fresh` until the echo
  // returns.
  std::unique_ptr<Response>& room = reuseAnswers ? answers[kind] : fresh;
  if (!room) room = std::make_unique<Response>();
  return *room;
}

template <typename T>
Verdict CallMix::echoArray() {
  // From 1 MiB up to one byte short of 4 MiB: 1048576 plus a remainder of at most 3145727.
  const std::size_t bytes = kLeastArrayBytes + random() % (kMostArrayBytes - kLeastArrayBytes);
  const std::vector<T> sent = randomValues<T>(random, bytes / sizeof(T));
  Request request("Echo", "Echo");
  request.addArgArray<T>(sent);
  // Declared here so that it outlives the reference taken from answerRoom, which may point into
  // it.
  std::unique_ptr<Response> fresh;
  Response& response = answerRoom<T>(fresh);
  call(request, response);
  // Taken from the values, not from `bytes`, because the division rounds down: 1048579 bytes make
  // 131072 doubles, which carry 1048576.
  arrayBytes = sent.size() * sizeof(T);
  // -1 stands for an element type that has no array code.
  arrayCode = Qor::Rpc::ArgTypeTraits<T>::arrayCode.value_or(-1);
  counts.bytesSent += arrayBytes;
  return response.getStatus() == 0 && response.getArgCount() == 1 &&
                 response.getArgArray<T>(0) == sent
             ? Verdict::Correct
             : Verdict::Wrong;
}

// Turns a draw at run time into one of six instantiations, each as likely as the others. The size
// is drawn in bytes, so every type carries similar payloads and the wider ones fewer elements.
Verdict CallMix::largeArray() {
  switch (random() % 6) {
    case 0:
      return echoArray<char>();
    case 1:
      return echoArray<std::int16_t>();
    case 2:
      return echoArray<std::int32_t>();
    case 3:
      return echoArray<std::int64_t>();
    case 4:
      return echoArray<float>();
    default:
      return echoArray<double>();
  }
}

// Between 100 and 1999 texts of 0 to 100 characters each. Unlike largeArray, this always reads
// into a fresh Response, whatever reuseAnswers says.
Verdict CallMix::stringArray() {
  std::vector<std::string> sent(100 + random() % 1900);
  for (std::string& text : sent) text = randomText(100);
  Request request("Echo", "Echo");
  request.addArgArray<std::string>(sent);
  Response response;
  call(request, response);
  return response.getStatus() == 0 && response.getArgCount() == 1 &&
                 response.getArgArray<std::string>(0) == sent
             ? Verdict::Correct
             : Verdict::Wrong;
}

// The first four names must be answered with 1 and the last, at index 4, with 0. The list has to
// match the interfaces the server really has, as does the one in getAllInterfaces.
Verdict CallMix::hasInterface() {
  static const char* const names[] = {"ServiceProvider", "ServiceRegistry", "SyncManager", "Echo",
                                      "Nobody"};
  const std::size_t pick = random() % 5;
  Request request("ServiceProvider", "HasInterface");
  request.addArg<std::string>(names[pick]);
  Response response;
  call(request, response);
  return response.getStatus() == 0 && response.getArgCount() == 1 &&
                 response.getArg<char>(0) == (pick < 4 ? 1 : 0)
             ? Verdict::Correct
             : Verdict::Wrong;
}

Verdict CallMix::getAllInterfaces() {
  Request request("ServiceProvider", "GetAllInterfaces");
  Response response;
  call(request, response);
  // Compared as a whole, so the order counts too, and an interface added to the server makes this
  // wrong until it is added here.
  const std::vector<std::string> expected = {"ServiceProvider", "ServiceRegistry", "SyncManager",
                                             "Echo"};
  return response.getStatus() == 0 && response.getArgCount() == 1 &&
                 response.getArgArray<std::string>(0) == expected
             ? Verdict::Correct
             : Verdict::Wrong;
}

// The port lies between 30000 and 30999, below the participants' range. Nothing sent comes back in
// the answer, so only the bare acknowledgement can be checked.
Verdict CallMix::registerServiceProvider() {
  Request request("ServiceRegistry", "RegisterServiceProvider");
  request.addArg<std::string>("provider");
  request.addArg<std::string>("soak-client-" + std::to_string(index));
  request.addArg<std::int32_t>(static_cast<std::int32_t>(30000 + random() % 1000));
  Response response;
  call(request, response);
  return noArguments(response) ? Verdict::Correct : Verdict::Wrong;
}

// The server picks the port, so a single answer can only be checked against the lowest one
// allowed.
Verdict CallMix::registerParticipant() {
  Request request("ServiceRegistry", "RegisterParticipant");
  Response response;
  call(request, response);
  if (response.getStatus() != 0 || response.getArgCount() != 1) return Verdict::Wrong;
  const std::int32_t port = response.getArg<std::int32_t>(0);
  if (port < kFirstParticipantPort) return Verdict::Wrong;
  // With ports rising by one from 40000, the first three handed out add up to 120003, whichever
  // clients got them. Count and sum over all clients can so reveal a port given twice or skipped,
  // without keeping each port.
  ++counts.participantPorts;
  counts.participantPortSum += static_cast<std::uint64_t>(port);
  return Verdict::Correct;
}

Verdict CallMix::noArgumentSetupCall(const char* interfaceName, const char* methodName) {
  Request request(interfaceName, methodName);
  Response response;
  call(request, response);
  return noArguments(response) ? Verdict::Correct : Verdict::Wrong;
}

// The text names the client and ends in up to 40 random characters, so its length varies from call
// to call. The answer does not repeat it, and only the acknowledgement is checked.
Verdict CallMix::fatalError() {
  Request request("SyncManager", "FatalError");
  request.addArg<std::string>("soak client " + std::to_string(index) + ": " + randomText(40));
  Response response;
  call(request, response);
  return noArguments(response) ? Verdict::Correct : Verdict::Wrong;
}

// Each failure must come as the exception its status gives, and the connection
// must stay usable after it.
Verdict CallMix::expectedFailure() {
  // Declared outside the try blocks, because the last case reads the answer after the call has
  // thrown.
  Response response;
  switch (random() % 4) {
    case 0:
      // A call that returns normally has failed the test and reaches the Wrong below, here and in
      // the other cases.
      try {
        call(Request("Nobody", "Nothing"), response);
      } catch (const Qor::Rpc::InterfaceNotFoundException&) {
        return Verdict::Correct;
      }
      return Verdict::Wrong;
    case 1:
      try {
        call(Request("Echo", "Nothing"), response);
      } catch (const Qor::Rpc::MethodNotFoundException&) {
        return Verdict::Correct;
      }
      return Verdict::Wrong;
    case 2:
      try {
        call(Request("Echo", "Fail"), response);
      } catch (const Qor::Rpc::GeneralException& failure) {
        // Searched for rather than compared, so further words around the servant's own text do no
        // harm.
        const std::string text = failure.what();
        return text.find("asked to fail") != std::string::npos ? Verdict::Correct : Verdict::Wrong;
      }
      return Verdict::Wrong;
    default:
      try {
        // Sent without the String that fatalError passes. The exception alone is not enough: the
        // answer must also carry exactly one Int32, with the value 0.
        call(Request("SyncManager", "FatalError"), response);
      } catch (const Qor::Rpc::MethodArgumentException&) {
        return response.getArgCount() == 1 && response.getArg<std::int32_t>(0) == 0
                   ? Verdict::Correct
                   : Verdict::Wrong;
      }
      return Verdict::Wrong;
  }
}

// The same checks as the plain methods, made through the wrapper's typed getters. SmallEcho has no
// case of its own and goes to the default.
Verdict CallMix::runWrapped(CallKind kind) {
  switch (kind) {
    case HasInterface: {
      static const char* const names[] = {"ServiceProvider", "ServiceRegistry", "SyncManager",
                                          "Echo", "Nobody"};
      const std::size_t pick = random() % 5;
      qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
      request.addArgString(names[pick]);
      qorrpc::wrap::Response response;
      call(request, response);
      return response.getResponse().getArgCount() == 1 && response.getArgBool(0) == (pick < 4)
                 ? Verdict::Correct
                 : Verdict::Wrong;
    }
    case GetAllInterfaces: {
      qorrpc::wrap::Request request("ServiceProvider", "GetAllInterfaces");
      qorrpc::wrap::Response response;
      call(request, response);
      const std::vector<std::string> expected = {"ServiceProvider", "ServiceRegistry",
                                                 "SyncManager", "Echo"};
      return response.getArgArrayString(0) == expected ? Verdict::Correct : Verdict::Wrong;
    }
    case RegisterParticipant: {
      qorrpc::wrap::Request request("ServiceRegistry", "RegisterParticipant");
      qorrpc::wrap::Response response;
      call(request, response);
      const std::int32_t given = response.getArgInt32(0);
      if (response.getResponse().getArgCount() != 1 || given < kFirstParticipantPort) {
        return Verdict::Wrong;
      }
      ++counts.participantPorts;
      counts.participantPortSum += static_cast<std::uint64_t>(given);
      return Verdict::Correct;
    }
    case FatalError: {
      const std::string text = "soak client " + std::to_string(index) + ": " + randomText(40);
      // Passing a pointer is fine here, since text lives until the call has returned; the setup
      // calls below pass null to send no argument.
      return wrappedNoArgumentCall("SyncManager", "FatalError", &text);
    }
    case YieldToken:
      return wrappedNoArgumentCall("SyncManager", "YieldToken", nullptr);
    case PausedAtSyncPoint:
      return wrappedNoArgumentCall("SyncManager", "PausedAtSyncPoint", nullptr);
    case ExpectedFailure:
      return wrappedExpectedFailure();
    default:
      return wrappedEcho();
  }
}

// Sends 1 to 4 Strings, the one argument type used with the wrapper. The counts are compared
// first, so the loop reads no index the answer does not have.
Verdict CallMix::wrappedEcho() {
  std::vector<std::string> sent(1 + random() % 4);
  for (std::string& text : sent) text = randomText(64);
  qorrpc::wrap::Request request("Echo", "Echo");
  for (const std::string& text : sent) request.addArgString(text);
  qorrpc::wrap::Response response;
  call(request, response);
  if (response.getResponse().getArgCount() != sent.size()) return Verdict::Wrong;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (response.getArgString(static_cast<int>(i)) != sent[i]) return Verdict::Wrong;
  }
  return Verdict::Correct;
}

// Status 0 without arguments, with an optional String argument sent.
Verdict CallMix::wrappedNoArgumentCall(const char* interfaceName, const char* methodName,
                                       const std::string* text) {
  qorrpc::wrap::Request request(interfaceName, methodName);
  if (text != nullptr) request.addArgString(*text);
  qorrpc::wrap::Response response;
  call(request, response);
  return noArguments(response.getResponse()) ? Verdict::Correct : Verdict::Wrong;
}

// Three failures instead of four: the "Fail" method is not called through the wrapper. Each
// request is a named variable because this overload of call cannot bind a temporary.
Verdict CallMix::wrappedExpectedFailure() {
  qorrpc::wrap::Response response;
  switch (random() % 3) {
    case 0:
      try {
        qorrpc::wrap::Request request("Nobody", "Nothing");
        call(request, response);
      } catch (const Qor::Rpc::InterfaceNotFoundException&) {
        return Verdict::Correct;
      }
      return Verdict::Wrong;
    case 1:
      try {
        qorrpc::wrap::Request request("SyncManager", "Nothing");
        call(request, response);
      } catch (const Qor::Rpc::MethodNotFoundException&) {
        return Verdict::Correct;
      }
      return Verdict::Wrong;
    default:
      try {
        qorrpc::wrap::Request request("SyncManager", "FatalError");
        call(request, response);
      } catch (const Qor::Rpc::MethodArgumentException&) {
        return response.getArgInt32(0) == 0 ? Verdict::Correct : Verdict::Wrong;
      }
      return Verdict::Wrong;
  }
}

}  // namespace soak
