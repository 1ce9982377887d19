// qorrpc-host and qorrpc-call as a user runs them: command lines, printed lines,
// JSON, exit codes. Raw loopback peers play servers that answer what the host
// never would.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc.h"
#include "test_support.h"
#include "tool_processes.h"
#include "wire_bytes.h"

namespace {

using namespace testing_support;
using namespace tool_processes;

// Both paths come from macros that the build must define as string literals. The file names matter
// too: the version test cuts the tool's name out of the path at the last "qorrpc-", so
// "qorrpc-host" and "qorrpc-call" have to appear there as they stand.
const std::string kHost = QORRPC_HOST_PATH;
const std::string kCall = QORRPC_CALL_PATH;

// An argument's code: one Byte value.
Bytes argCode(std::uint8_t code) {
  return wireByte(code);
}

// The first thing a raw peer sends, and the first thing the tool sends to a raw server. The buffer
// has one place more than the key length for the terminating zero, which wireString needs to find
// the end of the text.
Bytes handshake() {
  char key[RPC_HANDSHAKE_KEY_LENGTH + 1];
  EXPECT_EQ(rpc_handshake_key(key), 0);
  return wireString(key);
}

// The host's arguments; on Windows, where a test cannot signal it, with the
// stop request that RunningProgram::stop makes there.
std::vector<std::string> hostArgs(std::vector<std::string> args) {
#if defined(_WIN32)
  args.push_back("--stop-at-input-end");
#endif
  return args;
}

// A running qorrpc-host and the port it printed in its first line.
class Host {
 public:
  // Starting the program and reading its first line happen in one step, so a test body begins with
  // a host that is already listening. The checks are EXPECT because GoogleTest's fatal assertions
  // cannot be used in a constructor; without a first line the port stays 0 and the test fails
  // here.
  explicit Host(std::vector<std::string> args = {}) : program(kHost, hostArgs(std::move(args))) {
    const auto first = program.outLine();
    EXPECT_TRUE(first.has_value()) << "no first line";
    if (!first) return;
    EXPECT_EQ(first->rfind("listening on ", 0), 0u) << *first;
    port = std::stoi(first->substr(first->rfind(':') + 1));
  }
  // Each test that uses a Host also checks here that the host was still running properly at the
  // end and exits with 0 on a stop request, even when the test body left early through an ASSERT.
  ~Host() { EXPECT_EQ(program.stop(SIGTERM), 0); }

  // Starts a new qorrpc-call for each call, while the host and its database live on between them.
  // The key lines a test expects therefore depend on the calls made before. With json false the
  // tool prints its readable form and puts errors on stderr.
  Finished call(std::vector<std::string> words, bool json = true) {
    std::vector<std::string> args;
    if (json) args.push_back("--json");
    args.insert(args.end(), {"127.0.0.1", std::to_string(port)});
    args.insert(args.end(), words.begin(), words.end());
    return runTool(kCall, args);
  }

  // The next key lines; none missing, none more within a short while.
  void expectLines(const std::vector<std::string>& lines) {
    // Lines are taken from the host's output in order, and what is read is gone. A test has to
    // read the lines of one call before it checks the next; lines left unread turn up in front of
    // the later ones.
    for (const auto& expected : lines) {
      EXPECT_EQ(program.outLine().value_or("<no line>"), expected);
    }
    // Waits 300 ms for a line that must not come. With an empty list this is the whole check: the
    // call changed nothing that the host reports.
    EXPECT_EQ(program.outLine(300).value_or("<none>"), "<none>");
  }

  RunningProgram program;
  int port = 0;
};

// ---- the host's key lines ------------------------------------------------

TEST(HostLines, EverySetupMethodShowsTheKeysItChanged) {
  Host host;
  // The host made /direct-setup before it listened: the registry answers at once.
  EXPECT_EQ(host.call({"ServiceRegistry", "RegisterServiceProvider", "String:any",
                       "String:provider.local", "Int32:5000"})
                .exitCode,
            0);
  // The lines of one call come in the order of the key names (host, method, port). In the first
  // call the three keys are new, so three lines appear; the following calls show only the method,
  // and the message where there is one.
  host.expectLines({R"(/direct-setup/host = "provider.local")",
                    R"(/direct-setup/method = "RegisterServiceProvider")",
                    "/direct-setup/port = 5000"});
  EXPECT_EQ(host.call({"SyncManager", "YieldToken"}).exitCode, 0);
  host.expectLines({R"(/direct-setup/method = "YieldToken")"});
  EXPECT_EQ(host.call({"SyncManager", "FatalError", "String:disk \"full\""}).exitCode, 0);
  host.expectLines(
      {R"(/direct-setup/message = "disk \"full\"")", R"(/direct-setup/method = "FatalError")"});
  EXPECT_EQ(host.call({"SyncManager", "PausedAtSyncPoint"}).exitCode, 0);
  host.expectLines({R"(/direct-setup/method = "PausedAtSyncPoint")"});
  Finished noPort = host.call({"ServiceRegistry", "RegisterParticipant"});
  EXPECT_EQ(noPort.exitCode, 1);
  EXPECT_NE(noPort.out.find("find: /direct-setup/part-port"), std::string::npos) << noPort.out;
  // The call failed for want of a port, yet the method key was already put before the search, so
  // its line still appears.
  host.expectLines({R"(/direct-setup/method = "RegisterParticipant")"});
  // Only what changed is shown: the same method again changes nothing.
  EXPECT_EQ(host.call({"ServiceRegistry", "RegisterServiceProvider", "Int32:0",
                       "String:provider.local", "Int32:5001"})
                .exitCode,
            0);
  // The host text is again "provider.local" and gives no line; the method differs from the
  // "RegisterParticipant" before it and the port went from 5000 to 5001. Argument 0 is an Int32
  // this time instead of a String, which makes no difference.
  host.expectLines(
      {R"(/direct-setup/method = "RegisterServiceProvider")", "/direct-setup/port = 5001"});
}

TEST(HostLines, PartPortsAreHandedOutInTurn) {
  Host host({"--part-port", "6001", "--part-port", "6002"});
  host.expectLines({});  // its own put is not reported
  // Each call takes one port out of the database. The first changes the method key as well, the
  // second finds it already set and only removes a port, and the third finds no port left, so it
  // fails with NotFound and changes nothing.
  for (const int expected : {6001, 6002}) {
    const Finished answer = host.call({"ServiceRegistry", "RegisterParticipant"});
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.out,
              R"({"interface":"ServiceRegistry","method":"RegisterParticipant","status":0,)"
              R"("args":[{"type":"Int32","value":)" +
                  std::to_string(expected) + "}],\"exit\":0}\n");
    if (expected == 6001) {
      host.expectLines(
          {R"(/direct-setup/method = "RegisterParticipant")", "/direct-setup/part-port removed"});
    } else {
      host.expectLines({"/direct-setup/part-port removed"});
    }
  }
  const Finished none = host.call({"ServiceRegistry", "RegisterParticipant"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.out.find("NotFound: find: /direct-setup/part-port"), std::string::npos)
      << none.out;
  host.expectLines({});
}

// ---- each argument kind, sent to the host ---------------------------------

TEST(CallArguments, EveryKindIsSentAndReadByTheHost) {
  Host host;
  // Argument 0 of "RegisterServiceProvider" is read and skipped; the host and
  // port after it arrive intact only if it went over the wire exactly.
  const std::vector<std::string> kinds = {"Byte:255",
                                          "Int16:-32768",
                                          "Int32:7",
                                          "Int64:-9223372036854775808",
                                          "Float:0.1",
                                          "Double:-1e300",
                                          "String:a b:c",
                                          "ByteArray:[0,1,255]",
                                          "Int16Array:[1,-2]",
                                          "Int32Array:[]",
                                          "Int64Array:[1,2,3]",
                                          "FloatArray:[1.5,\"NaN\"]",
                                          "DoubleArray:[\"Infinity\",0.25]",
                                          "StringArray:[\"x\",\"\",\"\\u00e9\"]"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Host and port differ in each round because an unchanged value would print no line, and a
    // lost argument would then look like a repeated one. Round 3 sends "host-3" and 5003 and
    // expects exactly these back.
    const std::string providerHost = "host-" + std::to_string(i);
    const Finished answer =
        host.call({"ServiceRegistry", "RegisterServiceProvider", kinds[i], "String:" + providerHost,
                   "Int32:" + std::to_string(5000 + i)});
    EXPECT_EQ(answer.exitCode, 0) << kinds[i] << answer.out << answer.err;
    EXPECT_EQ(answer.out, R"({"interface":"ServiceRegistry","method":"RegisterServiceProvider",)"
                          R"("status":0,"args":[],"exit":0})"
                          "\n")
        << kinds[i];
    std::vector<std::string> lines = {"/direct-setup/host = \"" + providerHost + "\""};
    // The method key is new only in the first round; after that it keeps the same value and is not
    // reported.
    if (i == 0) lines.push_back(R"(/direct-setup/method = "RegisterServiceProvider")");
    lines.push_back("/direct-setup/port = " + std::to_string(5000 + i));
    host.expectLines(lines);
  }
}

// ---- JSON forms and exit codes against the host ----------------------------

struct CallCase {
  const char* name;
  std::vector<std::string> words;
  int exitCode;
  // The expected output without its final newline, which the comparison adds.
  std::string json;
};

TEST(CallOutcomes, JsonFormsAndExitCodesAgainstTheHost) {
  Host host;
  // Exit code 1 goes with an answer that arrived but carries a status other than 0. In the last
  // case an Int32 stands where a String is wanted: the host answers status 4 and sends the index
  // of the bad argument, 0, as an Int32, which appears both in the error text and in "args".
  const CallCase cases[] = {
      {"ok with an array",
       {"ServiceProvider", "GetAllInterfaces"},
       0,
       R"({"interface":"ServiceProvider","method":"GetAllInterfaces","status":0,)"
       R"("args":[{"type":"StringArray","value":)"
       R"(["ServiceProvider","ServiceRegistry","SyncManager"]}],"exit":0})"},
      {"ok with a byte",
       {"ServiceProvider", "HasInterface", "String:SyncManager"},
       0,
       R"({"interface":"ServiceProvider","method":"HasInterface","status":0,)"
       R"("args":[{"type":"Byte","value":1}],"exit":0})"},
      {"unknown method",
       {"SyncManager", "Nope"},
       1,
       R"({"interface":"SyncManager","method":"Nope","status":3,)"
       R"("exception":"MethodNotFoundException",)"
       R"("error":"Error calling SyncManager.Nope: Unknown method.","args":[],"exit":1})"},
      {"unknown interface",
       {"Nobody", "Nothing"},
       1,
       R"({"interface":"Nobody","method":"Nothing","status":2,)"
       R"("exception":"InterfaceNotFoundException",)"
       R"("error":"Error calling Nobody.Nothing: Unknown interface.","args":[],"exit":1})"},
      {"argument error",
       {"SyncManager", "FatalError", "Int32:3"},
       1,
       R"({"interface":"SyncManager","method":"FatalError","status":4,)"
       R"("exception":"MethodArgumentException",)"
       R"("error":"Error calling SyncManager.FatalError: Bad or missing argument, index=0",)"
       R"("args":[{"type":"Int32","value":0}],"exit":1})"},
  };
  for (const auto& c : cases) {
    const Finished answer = host.call(c.words);
    EXPECT_EQ(answer.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(answer.out, c.json + "\n") << c.name;
    EXPECT_EQ(answer.err, "") << c.name;
  }
  // In the readable form the two streams are split: the status and the values go to stdout, the
  // exception to stderr. With --json the exception is inside the object and stderr stays empty, as
  // the loop above checks.
  const Finished readable = host.call({"ServiceProvider", "GetAllInterfaces"}, false);
  EXPECT_EQ(readable.exitCode, 0);
  EXPECT_EQ(readable.out,
            "status 0\nStringArray [\"ServiceProvider\",\"ServiceRegistry\",\"SyncManager\"]\n");
  const Finished refused = host.call({"SyncManager", "Nope"}, false);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "status 3\n");
  EXPECT_EQ(refused.err,
            "MethodNotFoundException: Error calling SyncManager.Nope: Unknown method.\n");
  const Finished listed = runTool(kCall, {"127.0.0.1", std::to_string(host.port), "--list"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, "ServiceProvider\nServiceRegistry\nSyncManager\n");
}

// The output of one call, edited, is the next call (--data inline and from
// standard input).
TEST(CallOutcomes, AnAnswerEditedIsSentAgain) {
  Host host;
  const std::string port = std::to_string(host.port);
  const Finished first = host.call({"ServiceRegistry", "RegisterServiceProvider", "String:any",
                                    "String:provider.local", "Int32:5000"});
  ASSERT_EQ(first.exitCode, 0);
  // The edited text still carries "status" and "exit" from the answer, so this also shows that
  // --data accepts an answer as it was printed, with only its "args" replaced.
  std::string edited = first.out;
  const std::string noArgs = R"("args":[])";
  ASSERT_NE(edited.find(noArgs), std::string::npos) << edited;
  edited.replace(edited.find(noArgs), noArgs.size(),
                 R"("args":[{"type":"Byte","value":-1},{"type":"String","value":"h\u00e9"},)"
                 R"({"type":"Int32","value":6000}])");
  // Byte -1 is the signed form in which the tool itself prints 255, so a value from an answer can
  // go back in unchanged. The comparison with the first output holds because both calls return
  // status 0 and no arguments.
  const Finished inline_ = runTool(kCall, {"--json", "--data", edited, "127.0.0.1", port});
  EXPECT_EQ(inline_.exitCode, 0) << inline_.out << inline_.err;
  EXPECT_EQ(inline_.out, first.out);
  host.expectLines({R"(/direct-setup/host = "provider.local")",
                    R"(/direct-setup/method = "RegisterServiceProvider")",
                    "/direct-setup/port = 5000", "/direct-setup/host = \"h\xc3\xa9\"",
                    "/direct-setup/port = 6000"});
  const Finished piped = runTool(kCall, {"127.0.0.1", port, "--data", "-", "--json"}, 20000,
                                 R"({"interface":"SyncManager","method":"FatalError",)"
                                 R"("args":[{"type":"String","value":"disk full"}]})");
  EXPECT_EQ(piped.exitCode, 0) << piped.out << piped.err;
  host.expectLines(
      {R"(/direct-setup/message = "disk full")", R"(/direct-setup/method = "FatalError")"});
}

TEST(CallOutcomes, UsageErrorsExitTwoAndNameTheArgument) {
  // The cases are, in turn: no words, no method, a port above 65535, a count that is no number, a
  // value out of range, a bad float, an unfinished array, an unknown type and broken JSON. A
  // failed connection would give exit code 3, so the 2 shows that the words are checked before the
  // tool connects.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"127.0.0.1", "1", "I"},
      {"127.0.0.1", "70000", "I", "M"},
      {"--attempts", "x", "127.0.0.1", "1", "I", "M"},
      {"127.0.0.1", "1", "I", "M", "Int32:1", "Byte:256"},
      {"127.0.0.1", "1", "I", "M", "Float:x"},
      {"127.0.0.1", "1", "I", "M", "Int32Array:[1,"},
      {"127.0.0.1", "1", "I", "M", "Bool:1"},
      {"127.0.0.1", "1", "--data", "{"},
  };
  for (const auto& words : cases) {
    const Finished run = runTool(kCall, words);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: qorrpc-call"), std::string::npos) << run.err;
    // With --json, anywhere, the error is one JSON object on stdout.
    std::vector<std::string> json = words;
    json.push_back("--json");
    const Finished jsonRun = runTool(kCall, json);
    EXPECT_EQ(jsonRun.exitCode, 2);
    EXPECT_EQ(jsonRun.out.rfind(R"({"error":")", 0), 0u) << jsonRun.out;
    // The text compared is 11 characters long, newline included, so the check pins the very end of
    // the output. The message between start and end is left open.
    EXPECT_EQ(jsonRun.out.substr(jsonRun.out.size() - 11), ",\"exit\":2}\n") << jsonRun.out;
    EXPECT_EQ(jsonRun.err, "");
  }
  const Finished named = runTool(kCall, {"127.0.0.1", "1", "I", "M", "Int32:1", "Byte:256"});
  // Arguments are counted from 1 and after the method: "Int32:1" is argument 1 and "Byte:256" is
  // argument 2.
  EXPECT_EQ(named.err.rfind("qorrpc-call: argument 2 'Byte:256': 256 is out of range", 0), 0u)
      << named.err;
  const Finished help = runTool(kCall, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("usage: qorrpc-call", 0), 0u);
  for (const auto& tool : {kCall, kHost}) {
    const Finished version = runTool(tool, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The names "qorrpc-call" and "qorrpc-host" both have 11 characters; cutting to that length
    // also drops an ending such as ".exe".
    EXPECT_EQ(version.out,
              tool.substr(tool.rfind("qorrpc-"), 11) + " " + QORRPC_PROJECT_VERSION + "\n");
  }
}

TEST(CallOutcomes, NobodyListeningIsACommunicationFailure) {
  int port = 0;
  {
    // The listener only serves to find a free port. It has to be gone before the tool runs, hence
    // the inner scope: the connection is then refused.
    RawListener closedSoon;
    port = closedSoon.port();
  }
  const std::int64_t start = nowMs();
  const Finished run =
      runTool(kCall, {"--attempts", "2", "--json", "127.0.0.1", std::to_string(port), "I", "M"});
  EXPECT_GE(nowMs() - start, 900);  // two attempts, one second apart
  EXPECT_EQ(run.exitCode, 3);
  // The comparison stops after the minus sign, because the number of the error is not fixed by
  // this test.
  EXPECT_EQ(run.out.rfind(R"({"interface":"I","method":"M","exception":"CommunicationException",)"
                          R"("code":-)",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find(R"(,"error":"Low-level communication error -)"), std::string::npos);
  const Finished readable = runTool(kCall, {"127.0.0.1", std::to_string(port), "I", "M"});
  EXPECT_EQ(readable.exitCode, 3);
  EXPECT_EQ(readable.err.rfind("CommunicationException -", 0), 0u) << readable.err;
}

TEST(CallOutcomes, ATimeoutEndsACallThatGetsNoAnswer) {
  RawListener listener;
  for (const bool json : {true, false}) {
    std::vector<std::string> args = {
        "--timeout", "0.3", "127.0.0.1", std::to_string(listener.port()), "I", "M"};
    if (json) args.insert(args.begin(), "--json");
    const std::int64_t start = nowMs();
    // The tool runs in the background because accept has to happen while the call is under way.
    // The accepted socket must also stay open until finish returns: closing it would end the call
    // as a lost connection, and the time-out would not be tested.
    BackgroundTool call(kCall, args);
    RawSocket silent = listener.accept();  // takes the request and never answers
    const Finished run = call.finish();
    EXPECT_LT(nowMs() - start, 10000);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    if (json) {
      EXPECT_EQ(
          run.out.rfind(R"({"interface":"I","method":"M","exception":"CommunicationException",)"
                        R"("code":-10,)",
                        0),
          0u)
          << run.out;
    } else {
      EXPECT_EQ(run.err.rfind("CommunicationException -10", 0), 0u) << run.err;
    }
  }
}

// ---- answers no host gives: a raw peer plays the server --------------------

// Accepts qorrpc-call's connection, reads its handshake and request, and answers
// with `response` (or closes when it is empty).
Finished callRawPeer(const Bytes& response, std::vector<std::string> words = {"I", "M"}) {
  RawListener listener;
  std::vector<std::string> args = {"--json", "127.0.0.1", std::to_string(listener.port())};
  args.insert(args.end(), words.begin(), words.end());
  BackgroundTool call(kCall, args);
  RawSocket peer = listener.accept();
  EXPECT_GE(peer.fd(), 0);
  // The request ends with an argument count of 0, so `words` may hold just the interface and the
  // method; a further argument would change the count and add bytes. Reading the whole request
  // before answering also matters for the closing case, since closing a socket with unread data
  // can reset the connection.
  const Bytes expected =
      concat({handshake(), wireString(words[0]), wireString(words[1]), wireInt32(0)});
  EXPECT_EQ(toHex(peer.receive(expected.size())), toHex(expected));
  if (response.empty()) {
    peer.close();
  } else {
    EXPECT_TRUE(peer.sendAll(response));
  }
  // The peer's socket is still open while the tool finishes, and is closed only when this function
  // returns. The tool must therefore end by itself after the answer, without waiting for the
  // connection to close.
  return call.finish();
}

TEST(CallOutcomes, ValuesAreAlwaysValidJson) {
  // An answer is the status, the number of arguments, then for each argument its code and its
  // value. An array has its length between the two, here 2 for the doubles. The count of a string
  // includes the terminating zero: 61 ff 22 0a 00 is 5.
  const Bytes response = concat({
      wireInt32(0), wireInt32(6), argCode(0), fromHex("01 00 00 00 01 ff"),  // Byte 255
      argCode(0x04), fromHex("05 00 00 00 01 7f c0 00 00"),                  // Float NaN
      argCode(0x05), fromHex("06 00 00 00 01 ff f0 00 00 00 00 00 00"),      // Double -inf
      argCode(0x04), fromHex("05 00 00 00 01 3d cc cc cd"),                  // Float 0.1
      argCode(0x06), fromHex("00 00 00 00 05 61 ff 22 0a 00"),               // String "a\xff\"\n"
      argCode(0x0c), wireInt32(2),
      fromHex("06 00 00 00 02 3f b9 99 99 99 99 99 9a 7f f0 00 00 00 00 00 00"),  // 0.1, inf
  });
  const Finished run = callRawPeer(response);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"interface":"I","method":"M","status":0,"args":[{"type":"Byte","value":-1},)"
            R"({"type":"Float","value":"NaN"},{"type":"Double","value":"-Infinity"},)"
            R"({"type":"Float","value":0.1},{"type":"String","value":"a\u00ff\"\n"},)"
            R"({"type":"DoubleArray","value":[0.1,"Infinity"]}],"exit":0})"
            "\n");
}

TEST(CallOutcomes, FailuresOnlyARawPeerCauses) {
  struct RawCase {
    const char* name;
    Bytes response;
    int exitCode;
    std::string jsonStart;
  };
  // The exit codes separate two kinds of failure. An answer that could be read but has an error
  // status gives 1, even if it lacks the argument its exception needs. An answer that cannot be
  // read to its end gives 3, and then no "status" is printed, although in the case with code 14 a
  // status 0 had already arrived.
  const RawCase cases[] = {
      {"status 4 without its index: the ArgumentException of building the exception",
       concat({wireInt32(4), wireInt32(0)}), 1,
       R"({"interface":"I","method":"M","status":4,"exception":"ArgumentException",)"
       R"("error":"Bad or missing argument","args":[],"exit":1})"},
      {"status 6 is a general error", concat({wireInt32(6), wireInt32(0)}), 1,
       R"({"interface":"I","method":"M","status":6,"exception":"GeneralException",)"
       R"("error":"Error calling I.M: ","args":[],"exit":1})"},
      {"status 5 with its code", concat({wireInt32(5), wireInt32(1), argCode(0x02), wireInt32(9)}),
       1,
       R"({"interface":"I","method":"M","status":5,"exception":"InterfaceException",)"
       R"("error":"Error calling I.M: Error code: 9","args":[{"type":"Int32","value":9}],"exit":1})"},
      {"an argument code nobody knows", concat({wireInt32(0), wireInt32(1), argCode(0x0e)}), 3,
       R"({"interface":"I","method":"M","exception":"RpcException",)"
       R"("error":"Invalid message arg data type: 14","exit":3})"},
      {"the peer closes",
       {},
       3,
       R"({"interface":"I","method":"M","exception":"CommunicationException","code":-)"},
  };
  for (const auto& c : cases) {
    const Finished run = callRawPeer(c.response);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << run.err;
    // Only the start is compared because the last case ends in an error number that is left open;
    // the other cases give their full object.
    EXPECT_EQ(run.out.rfind(c.jsonStart, 0), 0u) << c.name << "\n" << run.out;
  }
}

// ---- the host's own behaviour ------------------------------------------------

// On Windows both rounds make the stop request instead (RunningProgram::stop).
TEST(HostProgram, StopsOnSigintAndSigtermWithExitZero) {
  for (const int signal : {SIGINT, SIGTERM}) {
    // A RunningProgram and not a Host, whose destructor would make a second stop request. Reading
    // the first line makes sure the host is up before the signal is sent.
    RunningProgram host(kHost, hostArgs({}));
    ASSERT_TRUE(host.outLine().has_value());
    const std::int64_t start = nowMs();
    EXPECT_EQ(host.stop(signal), 0) << signal;
    EXPECT_LT(nowMs() - start, 5000);
  }
}

TEST(HostProgram, UsageErrorsAndABusyPort) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "x"}, {"--part-port", "0"}, {"extra"}}) {
    const Finished run = runTool(kHost, words);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("usage: qorrpc-host"), std::string::npos) << run.err;
  }
  // This host holds its port while the second one tries to take it. A busy port gives exit code 3,
  // apart from the 2 of a usage error, and the first host must still stop with 0 afterwards.
  Host busy;
  const Finished second = runTool(kHost, {"--port", std::to_string(busy.port)});
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(second.err,
            "qorrpc-host: address already in use: port " + std::to_string(busy.port) + "\n");
}

TEST(HostProgram, AStepThatFailsOtherwiseGoesToStderrAndServingGoesOn) {
  Host host;
  RawSocket peer;
  ASSERT_TRUE(peer.connectTo(host.port));
  // The request announces one argument and gives it code 14, which stands for no known kind. The
  // host cannot tell how many bytes follow, so it cannot go on reading this connection.
  ASSERT_TRUE(peer.sendAll(concat({handshake(), wireString("SyncManager"), wireString("YieldToken"),
                                   wireInt32(1), argCode(0x0e)})));
  const auto error = host.program.errLine();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "qorrpc-host: Invalid message arg data type: 14");
  peer.close();
  // A correct call on a new connection shows that the failure ended only the one peer's step. Its
  // method line is the first the host prints, so the broken request left no change behind.
  EXPECT_EQ(host.call({"SyncManager", "YieldToken"}).exitCode, 0);
  host.expectLines({R"(/direct-setup/method = "YieldToken")"});
}

// Peers that fail their steps one after another: ten lines, then a count.
TEST(HostProgram, FailingPeersMakeAtMostTenLinesAndTheRestIsCounted) {
  RunningProgram host(kHost, hostArgs({}));
  const auto first = host.outLine();
  ASSERT_TRUE(first.has_value());
  const int port = std::stoi(first->substr(first->rfind(':') + 1));
  for (int i = 0; i < 25; ++i) {
    RawSocket peer;
    ASSERT_TRUE(peer.connectTo(port));
    ASSERT_TRUE(peer.sendAll(concat({handshake(), wireString("SyncManager"),
                                     wireString("YieldToken"), wireInt32(1), argCode(0x0e)})));
    // Waiting until the host closes the connection makes sure this failure has been handled before
    // the next peer connects. Without it the stop request could come before the 25 failures had
    // happened, and the count would vary.
    EXPECT_TRUE(peer.peerClosed(5000)) << "the host keeps a connection that is out of step";
  }
  EXPECT_EQ(host.stop(SIGTERM), 0);
  std::vector<std::string> lines;
  while (const auto line = host.errLine(500)) lines.push_back(*line);
  // The count is fatal because lines[10] is read below. Of 25 failures the first 10 have a line
  // each and the other 15 are summed up in the eleventh.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "qorrpc-host: Invalid message arg data type: 14");
  EXPECT_EQ(lines[10], "qorrpc-host: 15 more failures left out");
}

// A silent peer, one stopped in the middle of a request and one whose key
// trickles in hold nothing: a stop request is honoured within the step's second.
TEST(HostProgram, StopsPromptlyWhateverPeersDo) {
  RunningProgram host(kHost, hostArgs({}));
  const auto first = host.outLine();
  ASSERT_TRUE(first.has_value());
  const int port = std::stoi(first->substr(first->rfind(':') + 1));
  // The three sockets stay open until the test ends, so the host has to stop while they are still
  // connected; it gets no help from a peer that goes away.
  RawSocket silent;
  RawSocket halfway;
  RawSocket trickling;
  ASSERT_TRUE(silent.connectTo(port));
  ASSERT_TRUE(halfway.connectTo(port));
  ASSERT_TRUE(halfway.sendAll(concat({handshake(), wireString("SyncManager")})));
  ASSERT_TRUE(trickling.connectTo(port));
  const Bytes key = handshake();
  // Four bytes with 200 ms after each keep the connection busy for about 0.8 seconds, and the rest
  // of the key never follows. A host that waited anew after each byte could be held up for as long
  // as a peer liked.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(trickling.sendAll(Bytes{key[i]}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::int64_t start = nowMs();
  EXPECT_EQ(host.stop(SIGTERM), 0);
  EXPECT_LT(nowMs() - start, 2500);
}

}  // namespace

#ifdef QORRPC_OWN_SERVANT_PATH
// ---- the servant example answers with arrays -----------------------------------

TEST(OwnServantExample, AnswersWithArrays) {
  RunningProgram servant(QORRPC_OWN_SERVANT_PATH, {});
  const auto first = servant.outLine();
  ASSERT_TRUE(first.has_value());
  const std::string port = first->substr(first->rfind(':') + 1);
  // Words splits at runs of spaces and gives no empty words for those at the ends. Squares answers
  // in Int64 because 65536 squared is 4294967296, more than an Int32 holds. The last case shows
  // that an Int64 is not taken for an Int32, even when its value would fit.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Sequence", "Range", "Int32:4"},
       R"("status":0,"args":[{"type":"Int32Array","value":[0,1,2,3]}],"exit":0})"},
      {{"Sequence", "Range", "Int32:0"},
       R"("status":0,"args":[{"type":"Int32Array","value":[]}],"exit":0})"},
      {{"Sequence", "Words", "String: one  two "},
       R"("status":0,"args":[{"type":"StringArray","value":["one","two"]}],"exit":0})"},
      {{"Sequence", "Squares", "Int32Array:[3,-4,65536]"},
       R"("status":0,"args":[{"type":"Int64Array","value":[9,16,4294967296]}],"exit":0})"},
      {{"Sequence", "Range", "Int64:4"},
       R"("status":4,"exception":"MethodArgumentException",)"
       R"("error":"Error calling Sequence.Range: Bad or missing argument, index=0",)"
       R"("args":[{"type":"Int32","value":0}],"exit":1})"},
  };
  for (const auto& [words, json] : cases) {
    std::vector<std::string> args = {"--json", "127.0.0.1", port};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(runTool(kCall, args).out,
              "{\"interface\":\"" + words[0] + "\",\"method\":\"" + words[1] + "\"," + json + "\n")
        << words[1];
  }
}

// ---- the C host example answers the setup services from its database -----------

TEST(CHostExample, GivesItsPortsAndStopsOnFatalError) {
  // The path has its own macro but sits under the #def of the servant example, so a build that
  // defines one must define both.
  RunningProgram host(QORRPC_C_HOST_PATH, {});
  const auto first = host.outLine();
  ASSERT_TRUE(first.has_value());
  const std::string port = first->substr(first->rfind(':') + 1);
  // The order of the cases counts. The same participant asks twice and gets the next port each
  // time, 6001 and then 6002, and the fatal error has to come last because the host ends after it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ServiceRegistry", "RegisterParticipant", "String:Sensor"},
       R"("status":0,"args":[{"type":"Int32","value":6001}],"exit":0})"},
      {{"ServiceRegistry", "RegisterParticipant", "String:Sensor"},
       R"("status":0,"args":[{"type":"Int32","value":6002}],"exit":0})"},
      {{"SyncManager", "FatalError", "String:disk full"}, R"("status":0,"args":[],"exit":0})"},
  };
  for (const auto& [words, json] : cases) {
    std::vector<std::string> args = {"--json", "127.0.0.1", port};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(runTool(kCall, args).out,
              "{\"interface\":\"" + words[0] + "\",\"method\":\"" + words[1] + "\"," + json + "\n")
        << words[1];
  }
  // These lines are read only after the calls, in the order the host printed them. A missing line
  // is an empty optional, which equals no text and so fails the check.
  EXPECT_EQ(host.outLine(), "participant port 6001 given");
  EXPECT_EQ(host.outLine(), "participant port 6002 given");
  EXPECT_EQ(host.outLine(), "fatal error: disk full");
  // It stops by itself after the fatal error: a signal now would race its exit.
  EXPECT_EQ(host.waitForEnd(), 0);
}
#endif
