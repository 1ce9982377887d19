// "ServiceRegistry" through a real server in this process and a client in a
// forked child; the database is looked at here, after each call.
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

// The callback passes through call() into the Call and runs later, in the peer's runCalls() when
// it builds that request; the server's process never runs it.
Call provider(std::function<void(Request&)> addArgs) {
  return call("ServiceRegistry", "RegisterServiceProvider", std::move(addArgs));
}

// Sends no arguments: what this method answers comes from the "part-port" key, which a test sets
// in the database beforehand.
Call participant() {
  return call("ServiceRegistry", "RegisterParticipant");
}

// The server member already listens when SetUp() runs, but it handles no request until a test
// calls serveNext(). The directory must exist by then, because the registry's methods fail with
// NotFound without it.
class ServiceRegistryCalls : public ::testing::Test {
 protected:
  void SetUp() override { db.makeDir("/direct-setup"); }

  // A handle on the process's one database: what is written through it is also seen by describe(),
  // which opens a handle of its own, and by the servants.
  Database db;
  SetupServer server;
};

// Both calls travel over one connection and are served in list order, so the second meets the keys
// that the first one left.
TEST_F(ServiceRegistryCalls, RegisterServiceProviderWritesMethodHostAndPort) {
  server.startCaller({
      provider([](Request& r) {
        r.addArg<std::string>("anything");
        r.addArg<std::string>("provider-host");
        r.addArg<std::int32_t>(5000);
      }),
      provider([](Request& r) {  // argument 0 is never looked at
        // An Int32 here, where the first call has a String, and a fourth argument after the port:
        // status 0 shows that neither matters.
        r.addArg<std::int32_t>(17);
        r.addArg<std::string>("other-host");
        r.addArg<std::int32_t>(5001);
        r.addArg<std::string>("not read");
      }),
  });
  // By the time this returns, the servant has run in this process and the peer has reported, so
  // the keys can be read at once.
  Answer answer = server.serveNext();
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(answer.args.empty());
  auto keys = setupKeys();
  EXPECT_EQ(keys["method"], "string RegisterServiceProvider");
  EXPECT_EQ(keys["host"], "string provider-host");
  EXPECT_EQ(keys["port"], "int 5000");
  // Kept for its address alone. If the second call removed the key and made it anew, or put a new
  // item in its place, the comparison below could tell.
  int* portItem = &db.find<int>("/direct-setup/port");

  answer = server.serveNext();
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(answer.args.empty());
  keys = setupKeys();
  EXPECT_EQ(keys["host"], "string other-host");
  EXPECT_EQ(keys["port"], "int 5001");
  EXPECT_EQ(&db.find<int>("/direct-setup/port"), portItem) << "overwritten in place";
  // The three items are the method, host and port keys; the extra argument of the second call must
  // not leave a fourth.
  EXPECT_EQ(db.findDir("/direct-setup")->items().size(), 3u) << "nothing added";
}

// Each argument is read just before its key is written: what came before the
// bad argument stays written, what comes after is untouched.
TEST_F(ServiceRegistryCalls, ArgumentErrorsKeepTheEarlierWrites) {
  struct Case {
    const char* label;
    std::function<void(Request&)> addArgs;
    // The position of the argument that could not be read, which the status 4 answer carries back
    // as its single Int32.
    std::int32_t index;
    const char* host;  // afterwards; "old" when untouched
  };
  // With no arguments at all the reported index is 1, not 0, since argument 0 is skipped. Failures
  // at index 1 leave the host "old"; those at index 2 come after the host was written, so it reads
  // "h".
  const std::vector<Case> cases = {
      {"no arguments", [](Request&) {}, 1, "old"},
      {"one argument", [](Request& r) { r.addArg<std::string>("a"); }, 1, "old"},
      {"host an Int32",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArg<std::int32_t>(1);
         r.addArg<std::int32_t>(2);
       },
       1, "old"},
      {"host a StringArray",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArgArray<std::string>({"h"});
         r.addArg<std::int32_t>(2);
       },
       1, "old"},
      {"port missing",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArg<std::string>("h");
       },
       2, "h"},
      {"port an Int16",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArg<std::string>("h");
         r.addArg<std::int16_t>(2);
       },
       2, "h"},
      {"port an Int64",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArg<std::string>("h");
         r.addArg<std::int64_t>(2);
       },
       2, "h"},
      {"port an Int32Array",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArg<std::string>("h");
         r.addArgArray<std::int32_t>({2});
       },
       2, "h"},
      {"port a String",
       [](Request& r) {
         r.addArg<std::string>("a");
         r.addArg<std::string>("h");
         r.addArg<std::string>("2");
       },
       2, "h"},
  };
  // The whole list is needed before startCaller(): the peer runs this same test up to that call
  // and takes its requests from the list built there. The loop below must then serve the cases in
  // the same order.
  std::vector<Call> calls;
  for (const Case& c : cases) calls.push_back(provider(c.addArgs));
  server.startCaller(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Reset before each step, so that a value left by the previous case cannot pass for a write of
    // this one.
    db.get<std::string>("/direct-setup/method") = "before";
    db.get<std::string>("/direct-setup/host") = "old";
    db.get<int>("/direct-setup/port") = 1234;
    const Answer answer = server.serveNext();
    EXPECT_EQ(answer.status, 4);
    EXPECT_EQ(answer.args, Strings{"Int32 " + std::to_string(c.index)});
    auto keys = setupKeys();
    EXPECT_EQ(keys["method"], "string RegisterServiceProvider");
    EXPECT_EQ(keys["host"], std::string("string ") + c.host);
    // No case gets as far as writing the port, so the value set above must survive in all of them.
    EXPECT_EQ(keys["port"], "int 1234");
  }
}

// get<int>() creates a missing key, so a servant that fetched the port key before reading the
// argument would leave an item behind. "absent" shows that the argument is read first.
TEST_F(ServiceRegistryCalls, AMissingPortLeavesAnAbsentPortKeyAbsent) {
  server.startCaller({provider([](Request& r) {
    r.addArg<std::string>("a");
    r.addArg<std::string>("H");
  })});
  const Answer answer = server.serveNext();
  EXPECT_EQ(answer.status, 4);
  EXPECT_EQ(answer.args, Strings{"Int32 2"});
  auto keys = setupKeys();
  EXPECT_EQ(keys["method"], "string RegisterServiceProvider");
  EXPECT_EQ(keys["host"], "string H");
  EXPECT_EQ(keys["port"], "absent");
}

TEST_F(ServiceRegistryCalls, EachParticipantPortIsAnsweredOnce) {
  server.startCaller({participant(), participant()});
  // In time although the peer has already been started: its request is not handled before
  // serveNext().
  db.get<int>("/direct-setup/part-port") = 6001;
  Answer answer = server.serveNext();
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.args, Strings{"Int32 6001"});
  auto keys = setupKeys();
  // Answering consumes the key, which is why the second call below finds nothing until a host sets
  // another port.
  EXPECT_EQ(keys["part-port"], "absent");
  EXPECT_EQ(keys["method"], "string RegisterParticipant");

  // Overwritten so that the name found after the failing call is known to be that call's own
  // write, not the first one's.
  db.get<std::string>("/direct-setup/method") = "reset by the host";
  answer = server.serveNext();
  expectDatabaseFailure(answer, "NotFound", "find: /direct-setup/part-port");
  EXPECT_EQ(setupKeys()["method"], "string RegisterParticipant");
}

// The type is checked before the key is removed, so a failed call does not lose the value.
TEST_F(ServiceRegistryCalls, APartPortOfAnotherTypeStays) {
  server.startCaller({participant()});
  db.get<std::string>("/direct-setup/part-port") = "6001";
  expectDatabaseFailure(server.serveNext(), "WrongType",
                        "find<int>: /direct-setup/part-port, found: string");
  auto keys = setupKeys();
  EXPECT_EQ(keys["method"], "string RegisterParticipant");
  EXPECT_EQ(keys["part-port"], "string 6001");
}

// A key to be written that holds another type stops the call there.
TEST_F(ServiceRegistryCalls, AKeyOfAnotherTypeStopsTheWrites) {
  struct Case {
    const char* key;
    bool holdsInt;  // else a string
    const char* what;
    std::map<std::string, std::string> after;
  };
  // The keys are written in the order method, host, port. With "host" holding int 1, for example,
  // the method name is already in place, the host keeps its 1 and the port is never created,
  // although 5000 was sent.
  const std::vector<Case> cases = {
      {"method",
       true,
       "get<string>: /direct-setup/method, found: int",
       {{"method", "int 1"}, {"host", "absent"}, {"port", "absent"}}},
      {"host",
       true,
       "get<string>: /direct-setup/host, found: int",
       {{"method", "string RegisterServiceProvider"}, {"host", "int 1"}, {"port", "absent"}}},
      {"port",
       false,
       "get<int>: /direct-setup/port, found: string",
       {{"method", "string RegisterServiceProvider"}, {"host", "string H"}, {"port", "string 1"}}},
  };
  std::vector<Call> calls;
  // The same valid request for each case; what differs is the database it meets.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    calls.push_back(provider([](Request& r) {
      r.addArg<std::string>("a");
      r.addArg<std::string>("H");
      r.addArg<std::int32_t>(5000);
    }));
  }
  // Served after the loop, as the fourth and last request.
  calls.push_back(participant());
  server.startCaller(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Without this the int left under "method" by the first case would stop the later ones at the
    // wrong key.
    emptySetup();
    const std::string key = std::string("/direct-setup/") + c.key;
    if (c.holdsInt) {
      db.get<int>(key) = 1;
    } else {
      db.get<std::string>(key) = "1";
    }
    expectDatabaseFailure(server.serveNext(), "WrongType", c.what);
    auto keys = setupKeys();
    for (const auto& [name, value] : c.after) EXPECT_EQ(keys[name], value) << name;
  }

  // "RegisterParticipant" stops before it reads: the participant port stays.
  emptySetup();
  // Both keys are set, so the call would have a port to answer with if it got past writing its
  // name.
  db.get<int>("/direct-setup/method") = 1;
  db.get<int>("/direct-setup/part-port") = 6001;
  expectDatabaseFailure(server.serveNext(), "WrongType",
                        "get<string>: /direct-setup/method, found: int");
  EXPECT_EQ(setupKeys()["part-port"], "int 6001");
}

// A plain TEST, without the fixture whose SetUp() makes the directory.
TEST(ServiceRegistryWithoutSetup, BothMethodsFailAndWriteNothing) {
  SetupServer server;
  server.startCaller({
      provider([](Request& r) {
        r.addArg<std::string>("a");
        r.addArg<std::string>("H");
        r.addArg<std::int32_t>(5000);
      }),
      participant(),
  });
  // Comparing the size of the database's static index catches an item added anywhere, not just
  // below the setup directory.
  const std::size_t indexed = Database::_data.size();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expectDatabaseFailure(server.serveNext(), "NotFound",
                          "directory, find<string>: /direct-setup/method");
    EXPECT_EQ(describe("/direct-setup"), "absent");
    EXPECT_EQ(Database::_data.size(), indexed);
  }
}

}  // namespace
