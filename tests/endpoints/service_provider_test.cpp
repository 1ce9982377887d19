// The built-in "ServiceProvider" answered by the core, and what registerServant
// puts into (and keeps out of) its interface table.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "endpoint_peers.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"
#include "test_servants.h"

namespace {

using namespace Qor::Rpc;
using endpoint_peers::Servants;
using endpoint_peers::ServerSetup;
using endpoint_peers::ServingChild;

// The server runs in a child process and is called through a real Client. Fixtures that need other
// servants derive from this one and pass their own setup function.
class ServiceProviderTest : public ::testing::Test {
 protected:
  // The default argument also makes this the default constructor that GoogleTest needs to create
  // the fixture.
  explicit ServiceProviderTest(ServerSetup setup = endpoint_peers::registerTestServants)
      : server(std::move(setup)) {}

  void SetUp() override {
    // Stops here when the child has no port to offer, instead of failing later with a less clear
    // connection error.
    ASSERT_GT(server.port(), 0);
    client.connect("127.0.0.1", server.port(), 1);
  }

  std::vector<std::string> allInterfaces() {
    Request request("ServiceProvider", "GetAllInterfaces");
    Response response;
    client.makeRemoteCall(request, response);
    EXPECT_EQ(response.getArgCount(), 1u);
    return response.getArgArray<std::string>(0);
  }

  // The status the call ended with (0 when it returned normally).
  std::int32_t statusOf(const std::string& interfaceName, const std::string& method) {
    Request request(interfaceName, method);
    Response response;
    try {
      client.makeRemoteCall(request, response);
    } catch (const RequestException& e) {
      return e.getStatus();
    }
    return 0;
  }

  // Declared before the client, so the client is destroyed while the serving child object still
  // exists.
  ServingChild server;
  Client client;
};

TEST_F(ServiceProviderTest, GetAllInterfacesListsTheRowsInRegistrationOrder) {
  EXPECT_EQ(allInterfaces(), (std::vector<std::string>{"ServiceProvider", "Testing", "Silent"}));
}

TEST_F(ServiceProviderTest, HasInterfaceTellsWhichNamesTheTableHolds) {
  struct Case {
    const char* name;
    // A char and not a bool, because the answer arrives as a char holding 1 or 0.
    char expected;
  };
  const Case cases[] = {{"ServiceProvider", 1}, {"Testing", 1}, {"Silent", 1},
                        {"testing", 0},         {"Nowhere", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("ServiceProvider", "HasInterface");
    request.addArg<std::string>(c.name);
    Response response;
    client.makeRemoteCall(request, response);
    ASSERT_EQ(response.getArgCount(), 1u);
    EXPECT_EQ(response.getArg<char>(0), c.expected);
  }
}

TEST_F(ServiceProviderTest, OtherMethodNamesAreStatus3) {
  // Method names are compared exactly: another case, a missing last letter and an empty name are
  // all unknown.
  for (const char* method : {"hasInterface", "GETALLINTERFACES", "GetAllInterface", "Other", ""}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(statusOf("ServiceProvider", method), 3);
  }
}

TEST_F(ServiceProviderTest, UnusableArgumentsAreStatus4WithTheIndex) {
  struct Case {
    const char* label;
    // Adds the case's arguments to a request that already names HasInterface.
    std::function<void(Request&)> fill;
    std::int32_t index;
  };
  const Case cases[] = {
      {"no argument", [](Request&) {}, 0},
      {"Int32", [](Request& r) { r.addArg<std::int32_t>(1); }, 0},
      {"numeric array",
       [](Request& r) {
         r.addArgArray<std::int32_t>(std::vector<std::int32_t>{1, 2});
       },
       0},
      {"string array",
       [](Request& r) { r.addArgArray<std::string>(std::vector<std::string>{"Testing"}); }, 0},
      // The core's request record holds 16 arguments: the 17th is the one refused.
      {"17 arguments",
       [](Request& r) {
         // Argument 0 is a usable name here, so the refusal comes from the count alone: indexes 0
         // to 15 fit and 16 does not.
         for (int i = 0; i < 17; ++i) r.addArg<std::string>("Testing");
       },
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Request request("ServiceProvider", "HasInterface");
    c.fill(request);
    Response response;
    const auto e = endpoint_peers::callFailing<MethodArgumentException>(client, request, response);
    // Guards the dereference below: the result tests false when the call did not fail with the
    // expected exception.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getStatus(), 4);
    // The response is filled in even though the call threw, and it carries the index of the
    // refused argument.
    ASSERT_EQ(response.getArgCount(), 1u);
    EXPECT_EQ(response.getArg<std::int32_t>(0), c.index);
  }
}

TEST_F(ServiceProviderTest, SixteenArgumentsStillReachTheHandler) {
  Request request("ServiceProvider", "HasInterface");
  request.addArg<std::string>("Testing");
  // Fills indexes 1 to 15, which makes 16 arguments with the name. Their type would be refused at
  // index 0, but HasInterface does not look at them.
  for (int i = 1; i < 16; ++i) request.addArgArray<std::int32_t>(std::vector<std::int32_t>{i});
  Response response;
  client.makeRemoteCall(request, response);
  ASSERT_EQ(response.getArgCount(), 1u);
  EXPECT_EQ(response.getArg<char>(0), 1);
}

// Each setup throws (and so fails the child) when a refusal does not happen.
template <typename F>
void expectRefused(F registration) {
  bool refused = false;
  try {
    registration();
  } catch (const RpcException& e) {
    // Compares only the start of the message, so the text after it may vary. Another RpcException
    // leaves the flag false and counts as not refused.
    refused = std::string(e.what()).find("Cannot register servant") == 0;
  }
  if (!refused) throw std::logic_error("registration was not refused");
}

void fillTheTable(Server& server, Servants& keep) {
  // The built-in interface already takes one row, so 31 servants bring the table to 32.
  for (int i = 1; i <= 31; ++i) {
    // The server gets a reference, so the servant must live on in keep. Growing the vector moves
    // only the pointers, and the servants stay where they are.
    keep.push_back(std::make_unique<test_servants::Silent>("S" + std::to_string(i)));
    server.registerServant(*keep.back());
  }
  keep.push_back(std::make_unique<test_servants::Silent>("Extra"));
  expectRefused([&] { server.registerServant(*keep.back()); });
}

class FullTableTest : public ServiceProviderTest {
 protected:
  FullTableTest() : ServiceProviderTest(fillTheTable) {}
};

TEST_F(FullTableTest, AThirtySecondServantIsRefusedWhole) {
  const std::vector<std::string> names = allInterfaces();
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "ServiceProvider");
  EXPECT_EQ(names.back(), "S31");
  // Status 3 means that the interface was found but has no such method, whereas 2 means that the
  // interface itself is unknown. The difference shows who is registered without calling a working
  // method.
  EXPECT_EQ(statusOf("S31", "x"), 3);    // registered servants answer
  EXPECT_EQ(statusOf("Extra", "x"), 2);  // the refused one answers nothing
}

void registerLongNames(Server& server, Servants& keep) {
  // 255 bytes is the longest name accepted; the 256-byte name below is one too many.
  keep.push_back(std::make_unique<test_servants::Silent>(std::string(255, 'n')));
  server.registerServant(*keep.back());
  keep.push_back(std::make_unique<test_servants::Silent>(std::string(256, 'm')));
  expectRefused([&] { server.registerServant(*keep.back()); });
  // The explicit length 8 keeps the zero byte and the text after it. Without it, the string would
  // end at "Nul" and be an ordinary name.
  keep.push_back(std::make_unique<test_servants::Silent>(std::string("Nul\0Name", 8)));
  expectRefused([&] { server.registerServant(*keep.back()); });
}

class LongNameTest : public ServiceProviderTest {
 protected:
  LongNameTest() : ServiceProviderTest(registerLongNames) {}
};

TEST_F(LongNameTest, NamesOf256BytesOrWithAZeroByteAreRefused) {
  EXPECT_EQ(allInterfaces(), (std::vector<std::string>{"ServiceProvider", std::string(255, 'n')}));
  EXPECT_EQ(statusOf(std::string(255, 'n'), "x"), 3);
  // Checks that the refused name was not registered in a form cut off at its zero byte.
  EXPECT_EQ(statusOf("Nul", "x"), 2);
}

void registerTestingTwice(Server& server, Servants& keep) {
  keep.push_back(std::make_unique<test_servants::Testing>());
  keep.push_back(std::make_unique<test_servants::Silent>("Testing"));
  // The order matters: Testing is registered first and the Silent servant of the same name second,
  // so the test can tell which of them wins.
  for (auto& servant : keep) server.registerServant(*servant);
}

class SameNameTest : public ServiceProviderTest {
 protected:
  SameNameTest() : ServiceProviderTest(registerTestingTwice) {}
};

TEST_F(SameNameTest, TheLaterServantAnswersAndTheTableListsTheNameTwice) {
  // Status 3 is what a Silent servant gives for a method name, so the later registration is the
  // one that answers.
  EXPECT_EQ(statusOf("Testing", "Twice"), 3);
  EXPECT_EQ(allInterfaces(), (std::vector<std::string>{"ServiceProvider", "Testing", "Testing"}));
}

}  // namespace
