// "SyncManager" through a real server in this process and a client in a forked
// child; the database is looked at here, after each call.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Database.h"
#include "setup_expect.h"
#include "setup_peer.h"

namespace {

using namespace setup_peer;
using Qor::Rpc::Request;

// Fixes the interface name so that a test gives just the method. Without addArgs the request
// carries no arguments.
Call sync(
    const std::string& method, std::function<void(Request&)> addArgs = [](Request&) {}) {
  return call("SyncManager", method, std::move(addArgs));
}

TEST(SyncManagerCalls, YieldTokenMakesTheDirectory) {
  SetupServer server;
  // YieldToken is sent an Int32 on purpose: the test expects the argument to change neither the
  // status nor what is written.
  server.startCaller({sync("YieldToken", [](Request& r) { r.addArg<std::int32_t>(3); })});
  // Checked before the call is served, so the directory found afterwards must come from the call
  // itself.
  ASSERT_EQ(describe("/direct-setup"), "absent");
  const Answer answer = server.serveNext();
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(answer.args.empty());
  auto keys = setupKeys();
  EXPECT_EQ(keys["dir"], "directory");
  EXPECT_EQ(keys["method"], "string YieldToken");
  EXPECT_EQ(keys["message"], "absent");
}

TEST(SyncManagerCalls, FatalErrorKeepsTheMessageUntilTheNextOne) {
  SetupServer server;
  // The caller's list and the two arrays below run in parallel: entry i of each belongs to the
  // i-th serveNext, so a call added here needs an entry in both.
  server.startCaller({
      sync("FatalError", [](Request& r) { r.addArg<std::string>("disk full"); }),
      sync("PausedAtSyncPoint"),
      sync("YieldToken"),
      sync("FatalError",
           [](Request& r) {
             // Of two strings the first alone is kept, so the fourth round expects "second".
             r.addArg<std::string>("second");
             r.addArg<std::string>("not stored");
           }),
  });
  const char* method[] = {"FatalError", "PausedAtSyncPoint", "YieldToken", "FatalError"};
  // The middle two calls rewrite "method" but leave "message" alone, hence "disk full" three
  // times.
  const char* message[] = {"disk full", "disk full", "disk full", "second"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(method[i]);
    const Answer answer = server.serveNext();
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(answer.args.empty());
    auto keys = setupKeys();
    EXPECT_EQ(keys["method"], std::string("string ") + method[i]);
    EXPECT_EQ(keys["message"], std::string("string ") + message[i]);
  }
}

TEST(SyncManagerCalls, FatalErrorWithoutAStringIsStatus4AfterTheMethodName) {
  struct Case {
    const char* label;
    std::function<void(Request&)> addArgs;
    bool setupFirst;  // else the directory is missing before the call
  };
  const std::vector<Case> cases = {
      {"no arguments", [](Request&) {}, false},
      {"an Int32", [](Request& r) { r.addArg<std::int32_t>(1); }, true},
      {"a StringArray", [](Request& r) { r.addArgArray<std::string>({"m"}); }, true},
      {"an Int32 then a String",
       [](Request& r) {
         r.addArg<std::int32_t>(1);
         r.addArg<std::string>("m");
       },
       true},
  };
  std::vector<Call> calls;
  // Built in the order of cases, because the loop below pairs each answer with its case by
  // position.
  for (const Case& c : cases) calls.push_back(sync("FatalError", c.addArgs));
  SetupServer server;
  server.startCaller(calls);
  const Database db;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops what the previous case wrote; otherwise its "method" key could satisfy the checks of
    // this one.
    clearSetup();
    if (c.setupFirst) {
      db.makeDir("/direct-setup");
      // A message from before shows that a rejected call neither overwrites nor removes it.
      db.get<std::string>("/direct-setup/message") = "earlier";
    }
    const Answer answer = server.serveNext();
    EXPECT_EQ(answer.status, 4);
    EXPECT_EQ(answer.args, Strings{"Int32 0"});
    // The method name is stored although the call fails, and the directory is made even where it
    // was missing, so both writes come before the argument is judged.
    auto keys = setupKeys();
    EXPECT_EQ(keys["dir"], "directory");
    EXPECT_EQ(keys["method"], "string FatalError");
    EXPECT_EQ(keys["message"], c.setupFirst ? "string earlier" : "absent");
  }
}

TEST(SyncManagerCalls, AKeyOfAnotherTypeStopsTheWrites) {
  SetupServer server;
  server.startCaller({
      sync("YieldToken"),
      sync("FatalError", [](Request& r) { r.addArg<std::string>("m"); }),
  });
  const Database db;
  db.makeDir("/direct-setup");
  // An int where the call writes a string: the first write fails.
  db.get<int>("/direct-setup/method") = 1;
  expectDatabaseFailure(server.serveNext(), "WrongType",
                        "get<string>: /direct-setup/method, found: int");
  EXPECT_EQ(describe("/direct-setup/method"), "int 1");

  // The int at "method" has to be gone, or the second call would stop there again and never reach
  // "message".
  emptySetup();
  db.get<int>("/direct-setup/message") = 2;
  expectDatabaseFailure(server.serveNext(), "WrongType",
                        "get<string>: /direct-setup/message, found: int");
  auto keys = setupKeys();
  // The method name written before the failure stays; nothing is rolled back.
  EXPECT_EQ(keys["method"], "string FatalError");
  EXPECT_EQ(keys["message"], "int 2");
}

// Only whether something is at "/direct-setup" counts, not what it is.
TEST(SyncManagerCalls, AnItemInTheDirectorysPlaceIsLeftAlone) {
  SetupServer server;
  server.startCaller({sync("PausedAtSyncPoint")});
  const Database db;
  // Something exists at the path, so no directory is made, and the failure comes only from the
  // lookup of "method" beneath it.
  db.get<std::string>("/direct-setup") = "not a directory";
  expectDatabaseFailure(server.serveNext(), "NotFound",
                        "directory, find<string>: /direct-setup/method");
  EXPECT_EQ(describe("/direct-setup"), "string not a directory");
}

}  // namespace
