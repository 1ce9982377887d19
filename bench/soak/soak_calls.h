// The mix of calls one soak client makes, each checked against what was sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qor/rpc/Client.h"
#include "qorrpc/Client.h"

namespace soak {

// The first port the host hands to participants; every later one is one higher.
constexpr std::int32_t kFirstParticipantPort = 40000;
// An array echo carries 1 MiB up to this.
constexpr std::size_t kLeastArrayBytes = std::size_t{1} << 20;
constexpr std::size_t kMostArrayBytes = std::size_t{4} << 20;

// Kinds of call, for the report.
enum CallKind : int {
  SmallEcho,
  LargeArray,
  StringArray,
  HasInterface,
  GetAllInterfaces,
  RegisterServiceProvider,
  RegisterParticipant,
  FatalError,
  YieldToken,
  PausedAtSyncPoint,
  ExpectedFailure,  // unknown interface or method, a failing method, a missing argument
  CallKindCount,
};

const char* callKindName(int kind);

// What a client counted. Written through a pipe as it is, so plain numbers only.
struct ClientTally {
  std::uint64_t made[CallKindCount] = {};
  std::uint64_t correct[CallKindCount] = {};
  std::uint64_t wrong[CallKindCount] = {};
  std::uint64_t lost[CallKindCount] = {};     // no answer: the connection failed
  std::uint64_t micros[CallKindCount] = {};   // time in the calls, building and checking left out
  std::uint64_t slowest[CallKindCount] = {};  // the longest single call, in microseconds
  std::uint64_t bytesSent = 0;                // array payload sent, for the report
  std::uint64_t slowestArrayBytes = 0;        // the payload of the slowest array echo
  std::int32_t slowestArrayCode = -1;         // and its argument code
  std::uint64_t arrayFaults = 0;              // page faults taken in the array echoes' calls
  std::uint64_t slowestArrayFaults = 0;       // and in the slowest one's
  std::uint64_t participantPorts = 0;         // ports received from RegisterParticipant
  std::uint64_t participantPortSum = 0;
  std::int32_t clientIndex = -1;
  std::int32_t connectFailures = 0;
  std::int32_t viaWrapper = 0;
};

enum class Verdict { Correct, Wrong, Lost };

// One array echo as the client saw it: when its call ran (steady clock, which
// all processes of the machine share) and what it carried. Written to a file as
// it is, so plain numbers only.
struct ArrayEcho {
  std::int64_t startMicros = 0;
  std::int64_t endMicros = 0;
  std::uint64_t bytes = 0;
  std::int32_t code = -1;
  std::int32_t clientIndex = -1;
};

// One client's calls. Holds the connection and makes a new one after a call that
// lost its connection. A client `viaWrapper` calls through the exported
// qorrpc::wrap classes; since their requests carry String arguments only, its
// picks that need other arguments (arrays, RegisterServiceProvider) become
// small echoes of Strings.
//
// `reuseAnswers`: the array echoes read their answers into one Response per
// element type, kept from call to call, as a caller that echoes arrays in a
// loop does; otherwise each echo has a fresh Response, thrown away after it.
class CallMix {
 public:
  CallMix(int clientIndex, std::uint64_t seed, int port, bool viaWrapper, bool reuseAnswers);

  // Makes one call of a randomly chosen kind and counts it.
  void makeOne();
  const ClientTally& tally() const { return counts; }
  const std::vector<ArrayEcho>& arrayEchoes() const { return echoes; }

 private:
  Verdict run(CallKind kind);
  // A call on the connection; only its time counts as the call's.
  void call(const Qor::Rpc::Request& request, Qor::Rpc::Response& response);
  void call(qorrpc::wrap::Request& request, qorrpc::wrap::Response& response);
  template <typename Client, typename Req, typename Resp>
  void timed(Client& on, Req& request, Resp& response);
  template <typename T>
  Verdict echoArray();
  template <typename T>
  Qor::Rpc::Response& answerRoom(std::unique_ptr<Qor::Rpc::Response>& fresh);
  Verdict smallEcho();
  Verdict largeArray();
  Verdict stringArray();
  Verdict hasInterface();
  Verdict getAllInterfaces();
  Verdict registerServiceProvider();
  Verdict registerParticipant();
  Verdict noArgumentSetupCall(const char* interfaceName, const char* methodName);
  Verdict fatalError();
  Verdict expectedFailure();
  Verdict runWrapped(CallKind kind);
  Verdict wrappedEcho();
  Verdict wrappedNoArgumentCall(const char* interfaceName, const char* methodName,
                                const std::string* text);
  Verdict wrappedExpectedFailure();
  std::string randomText(std::size_t maxLength);
  bool connect();

  int index;
  int port;
  std::mt19937_64 random;
  bool viaWrapper;
  bool reuseAnswers;
  std::unique_ptr<Qor::Rpc::Response> answers[6];  // by element type, when reused
  std::unique_ptr<Qor::Rpc::Client> client;
  std::unique_ptr<qorrpc::wrap::Client> wrapClient;
  ClientTally counts;
  std::vector<ArrayEcho> echoes;
  std::chrono::steady_clock::time_point callStarted{};  // of the last call made
  std::chrono::steady_clock::duration inCall{};         // in the calls of the one being made
  std::uint64_t faultsInCall = 0;                       // page faults taken in them
  std::uint64_t arrayBytes = 0;                         // the payload of the last array echo
  std::int32_t arrayCode = -1;                          // and its argument code
};

}  // namespace soak
