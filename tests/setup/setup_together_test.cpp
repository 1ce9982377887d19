// The two setup servants side by side: the shared method key, the directory one
// of them makes for the other, method names matched with their letter case, and
// the trace scope of every method.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernel/Database.h"
#include "kernel/tracer/TracerAndProfiler.h"
#include "setup_expect.h"
#include "setup_peer.h"
#include "test_support.h"

namespace {

using namespace setup_peer;
using Qor::Rpc::Request;

// The later checks find the second and third argument again as "/direct-setup/host" ("string H")
// and "/direct-setup/port" ("int 5000"), so a changed value here must be changed there too.
void providerArgs(Request& r) {
  r.addArg<std::string>("a");
  r.addArg<std::string>("H");
  r.addArg<std::int32_t>(5000);
}

TEST(SetupTogether, TheRegistryWorksOnceASyncCallMadeTheDirectory) {
  SetupServer server;
  // Answers come back in the order of this list, so the serveNext() calls below must follow it:
  // two failures, the sync call, then one success for each registry method.
  server.startCaller({
      call("ServiceRegistry", "RegisterParticipant"),
      call("ServiceRegistry", "RegisterServiceProvider", providerArgs),
      call("SyncManager", "YieldToken"),
      call("ServiceRegistry", "RegisterServiceProvider", providerArgs),
      call("ServiceRegistry", "RegisterParticipant"),
  });
  // The failure text names the method key, so each servant call stops at storing its method name
  // and must not make the directory on the way.
  for (int i = 0; i < 2; ++i) {
    expectDatabaseFailure(server.serveNext(), "NotFound",
                          "directory, find<string>: /direct-setup/method");
    EXPECT_EQ(describe("/direct-setup"), "absent");
  }
  EXPECT_EQ(server.serveNext().status, 0);
  EXPECT_EQ(describe("/direct-setup"), "directory");

  EXPECT_EQ(server.serveNext().status, 0);
  auto keys = setupKeys();
  EXPECT_EQ(keys["host"], "string H");
  EXPECT_EQ(keys["port"], "int 5000");

  const Database db;
  // The servants run in this process, inside serveNext(), so a value stored before that step is
  // what RegisterParticipant reads and answers.
  db.get<int>("/direct-setup/part-port") = 6002;
  const Answer answer = server.serveNext();
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.args, Strings{"Int32 6002"});
}

TEST(SetupTogether, TheMethodKeyNamesTheLatestCallOfEitherServant) {
  const std::vector<Call> calls = {
      call("SyncManager", "FatalError", [](Request& r) { r.addArg<std::string>("m"); }),
      call("ServiceRegistry", "RegisterServiceProvider", providerArgs),
      call("SyncManager", "YieldToken"),
      call("ServiceRegistry", "RegisterParticipant"),  // fails after writing its name
      call("SyncManager", "PausedAtSyncPoint"),
      call("ServiceRegistry", "RegisterServiceProvider"),  // status 4 after its name
  };
  SetupServer server;
  server.startCaller(calls);
  // Statuses are left unchecked, since some of these calls fail on purpose. The key must still
  // name them, which holds only if a servant stores the name before it reads arguments or other
  // keys.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.methodName);
    server.serveNext();
    EXPECT_EQ(describe("/direct-setup/method"), "string " + c.methodName);
  }
  // Only the first call carries "m"; the five calls after it must leave the message alone.
  EXPECT_EQ(describe("/direct-setup/message"), "string m");
}

TEST(SetupTogether, MethodNamesMatchWithTheirLetterCase) {
  const std::vector<Call> calls = {
      call("ServiceRegistry", "registerParticipant"),
      call("ServiceRegistry", "registerServiceProvider", providerArgs),
      call("SyncManager", "fatalError", [](Request& r) { r.addArg<std::string>("m"); }),
      call("SyncManager", "yieldToken"),
      call("SyncManager", "pausedAtSyncPoint"),
      call("SyncManager", "YIELDTOKEN"),
  };
  SetupServer server;
  server.startCaller(calls);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.methodName);
    const Answer answer = server.serveNext();
    EXPECT_EQ(answer.status, 3);
    EXPECT_TRUE(answer.args.empty());
    // Even a bare YieldToken makes the directory, so its absence shows that no servant method was
    // entered.
    EXPECT_EQ(describe("/direct-setup"), "absent") << "nothing ran";
  }
}

// Every method runs inside one trace scope of its own name, closed on the way
// out by an exception as well.
TEST(SetupTogether, EveryMethodRunsInItsTraceScope) {
  struct Event {
    bool entering;
    kernel::tracer::TracerAndProfiler::Scope scope;
  };
  std::vector<Event> events;
  kernel::tracer::TracerAndProfiler::setListener(
      [&](const kernel::tracer::TracerAndProfiler::Scope& scope, bool entering) {
        events.push_back({entering, scope});
      });
  struct Case {
    Call call;
    const char* function;
    const char* file;
    std::int32_t status;
  };
  // Order matters: YieldToken makes the directory that the registry methods need. FatalError
  // without its argument gives 4, and RegisterParticipant gives 1 because no participant port has
  // been stored, so scopes left by a refusal and by an exception are both covered.
  const std::vector<Case> cases = {
      {call("SyncManager", "YieldToken"), "qorrpc::wrap::SyncManager::yieldToken",
       "QorRpc\\Wrapper\\src\\SyncManager", 0},
      {call("SyncManager", "FatalError"), "qorrpc::wrap::SyncManager::fatalError",
       "QorRpc\\Wrapper\\src\\SyncManager", 4},
      {call("SyncManager", "PausedAtSyncPoint"), "qorrpc::wrap::SyncManager::pausedAtSyncPoint",
       "QorRpc\\Wrapper\\src\\SyncManager", 0},
      {call("ServiceRegistry", "RegisterServiceProvider", providerArgs),
       "qorrpc::wrap::ServiceRegistry::registerServiceProvider",
       "QorRpc\\Wrapper\\src\\ServiceRegistry", 0},
      {call("ServiceRegistry", "RegisterParticipant"),
       "qorrpc::wrap::ServiceRegistry::registerParticipant",
       "QorRpc\\Wrapper\\src\\ServiceRegistry", 1},
  };
  std::vector<Call> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  SetupServer server;
  server.startCaller(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Emptied before each step, so the two events counted below belong to this one call: its entry
    // and its exit.
    events.clear();
    EXPECT_EQ(server.serveNext().status, c.status);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].entering);
    EXPECT_FALSE(events[1].entering);
    for (const Event& e : events) {
      EXPECT_EQ(e.scope.function, c.function);
      EXPECT_EQ(e.scope.file, c.file);
      EXPECT_FALSE(e.scope.profile);
      EXPECT_EQ(e.scope.detail, "");
      EXPECT_GT(e.scope.line, 0);
    }
  }
  kernel::tracer::TracerAndProfiler::setListener({});
}

}  // namespace

// Every setup method that can fail, made to fail: what each answer carries is
// the database's text, nothing more; with traces turned on by the host, a trace
// of function names beside it and still nothing of the layout.
TEST(SetupTogether, NoFailingMethodTellsThePeerTheHostsLayout) {
  const Database db;
  struct Case {
    Call call;
    std::function<void()> prepare;
  };
  const auto noDirectory = [] { clearSetup(); };
  // An int sits where the servants store their method name as a string, so that store fails.
  // Emptying the directory first removes what earlier cases left.
  const auto methodOfAnotherType = [&db] {
    emptySetup();
    db.get<int>("/direct-setup/method") = 1;
  };
  // The sync methods make a missing directory themselves, so they need the wrongly typed key to
  // fail. RegisterParticipant appears twice: without the directory it fails at its name, with an
  // empty one at the port it cannot find.
  const std::vector<Case> cases = {
      {call("ServiceRegistry", "RegisterServiceProvider", providerArgs), noDirectory},
      {call("ServiceRegistry", "RegisterParticipant"), noDirectory},
      {call("ServiceRegistry", "RegisterParticipant"), [] { emptySetup(); }},
      {call("SyncManager", "FatalError", [](Request& r) { r.addArg<std::string>("m"); }),
       methodOfAnotherType},
      {call("SyncManager", "YieldToken"), methodOfAnotherType},
      {call("SyncManager", "PausedAtSyncPoint"), methodOfAnotherType},
  };
  std::vector<Call> calls;
  // The peer gets its whole list at the start, so the six cases are queued twice, 12 calls for the
  // two rounds served below.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) calls.push_back(c.call);
  }
  SetupServer server;
  server.startCaller(calls);
  // The variable changes in the serving process while the server keeps running, so the second
  // round passes only if the setting is not fixed at the server's start.
  for (const bool traced : {false, true}) {
    if (traced) {
      ::setenv("QORRPC_STACK_TRACES", "1", 1);
    } else {
      ::unsetenv("QORRPC_STACK_TRACES");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.call.methodName + (traced ? ", traced" : ""));
      // Must come before serveNext(), which runs the servant, and is repeated in the second round
      // because served calls change the keys.
      c.prepare();
      const Answer answer = server.serveNext();
      EXPECT_EQ(answer.status, 1);
      ASSERT_EQ(answer.args.size(), 2u);
      // rfind() from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(answer.args[1].rfind("String Exception: ", 0), 0u) << answer.args[1];
      // Checked both ways: "\n  at " must be missing in the first round and present in the second.
      EXPECT_EQ(answer.args[1].find("\n  at ") != std::string::npos, traced) << answer.args[1];
      expectNothingOfTheLayout(answer);
    }
  }
  ::unsetenv("QORRPC_STACK_TRACES");
  clearSetup();
}
