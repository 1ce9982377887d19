// Remote calls answered by servants: the server serves in a forked child, the
// client calls from the test process.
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

namespace {

using namespace Qor::Rpc;
using endpoint_peers::callFailing;
using endpoint_peers::ServingChild;

// Drives calls from a client in the test process to servants in a forked child and checks what
// comes back. ServantCallTest starts the child and connects before each test. Successful calls go
// through makeRemoteCall and their results are read by index; failing ones go through callFailing,
// which hands back the expected exception so that its details can be checked beside the status and
// arguments in the response. endsWith serves the checks on message tails, and sameArgs compares an
// echoed answer with its request.
bool endsWith(const std::string& text, const std::string& tail) {
  // The length test comes first: sizes are unsigned, so with a tail longer than the text the
  // subtraction would wrap to a huge position and compare would throw.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ServantCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.port(), 0);
    client.connect("127.0.0.1", server.port(), 1);
  }

  // Declared before the client so that it is destroyed after it: the client goes while its server
  // still exists.
  ServingChild server;
  Client client;
};

TEST_F(ServantCallTest, ResultsOfEveryKindArrive) {
  Request request("Testing", "AllKinds");
  request.addArg<std::int32_t>(21);
  request.addArg<std::string>("abc");
  Response response;
  client.makeRemoteCall(request, response);

  EXPECT_EQ(response.getStatus(), ResponseStatus::Ok);
  ASSERT_EQ(response.getArgCount(), 14u);
  EXPECT_EQ(response.getArg<char>(0), 'x');
  EXPECT_EQ(response.getArg<std::int16_t>(1), -2);
  EXPECT_EQ(response.getArg<std::int32_t>(2), 42);
  // 2^40 has nothing in its low 32 bits, so a result cut to 32 bits would arrive as 0.
  EXPECT_EQ(response.getArg<std::int64_t>(3), std::int64_t{1} << 40);
  EXPECT_EQ(response.getArg<float>(4), 1.5f);
  EXPECT_EQ(response.getArg<double>(5), -0.25);
  EXPECT_EQ(response.getArg<std::string>(6), "abc!");
  EXPECT_EQ(response.getArgArray<char>(7), (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(response.getArgArray<std::int16_t>(8), (std::vector<std::int16_t>{-1, 1}));
  EXPECT_EQ(response.getArgArray<std::int32_t>(9), (std::vector<std::int32_t>{21, 22, 23}));
  EXPECT_EQ(response.getArgArray<std::int64_t>(10),
            (std::vector<std::int64_t>{-(std::int64_t{1} << 40)}));
  EXPECT_EQ(response.getArgArray<float>(11), (std::vector<float>{0.5f, 2.0f}));
  // An empty array still takes a place among the 14 results, so the strings after it stay at index
  // 13.
  EXPECT_TRUE(response.getArgArray<double>(12).empty());
  EXPECT_EQ(response.getArgArray<std::string>(13), (std::vector<std::string>{"abc", "", "z"}));
}

TEST_F(ServantCallTest, UnknownInterfaceNamesAreStatus2) {
  // Interface names match exactly, letter case included.
  for (const char* name : {"Nowhere", "testing", "Testing ", ""}) {
    SCOPED_TRACE(name);
    Request request(name, "AllKinds");
    Response response;
    const auto e = callFailing<InterfaceNotFoundException>(client, request, response);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getStatus(), 2);
    EXPECT_EQ(std::string(e->what()),
              "Error calling " + std::string(name) + ".AllKinds: Unknown interface.");
    EXPECT_EQ(response.getStatus(), ResponseStatus::InterfaceNotFound);
    EXPECT_EQ(response.getArgCount(), 0u);
  }
}

TEST_F(ServantCallTest, UnknownMethodNamesAreStatus3) {
  struct Case {
    const char* interfaceName;
    const char* method;
  };
  // The two Silent rows give status 3 and not 2: the interface is found and its method lookup
  // fails. An empty method name is answered like any other unknown one.
  const Case cases[] = {
      {"Testing", "Nope"},    {"Testing", "allKinds"},  {"Testing", "ALLKINDS"},
      {"Testing", "AllKind"}, {"Testing", "AllKinds "}, {"Testing", ""},
      {"Silent", "AllKinds"}, {"Silent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interfaceName) + "." + c.method);
    Request request(c.interfaceName, c.method);
    request.addArg<std::int32_t>(1);
    Response response;
    const auto e = callFailing<MethodNotFoundException>(client, request, response);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getStatus(), 3);
    EXPECT_TRUE(endsWith(e->what(), std::string(c.method) + ": Unknown method.")) << e->what();
    EXPECT_EQ(response.getStatus(), ResponseStatus::MethodNotFound);
    EXPECT_EQ(response.getArgCount(), 0u);
  }
}

TEST_F(ServantCallTest, MissingOrMistypedArgumentsAreStatus4WithTheIndex) {
  struct Case {
    const char* label;
    const char* method;
    std::function<void(Request&)> fill;
    std::int32_t index;
  };
  // Each index counts from 0 and, but for the last row, is that of the first argument that is
  // absent or of another kind. With Int32 1 and Int16 2, argument 0 passes and argument 1 is
  // reported, as an Int16 is not widened. In the last row an index such as 2^32 + 7 would be
  // reported as 7, since the answer carries it as an Int32.
  const Case cases[] = {
      {"no argument", "NeedsTwo", [](Request&) {}, 0},
      {"second missing", "NeedsTwo", [](Request& r) { r.addArg<std::int32_t>(1); }, 1},
      {"string for Int32", "NeedsTwo",
       [](Request& r) {
         r.addArg<std::string>("1");
         r.addArg<std::int32_t>(2);
       },
       0},
      {"Int16 for Int32", "NeedsTwo",
       [](Request& r) {
         r.addArg<std::int32_t>(1);
         r.addArg<std::int16_t>(2);
       },
       1},
      {"array for single value", "NeedsTwo",
       [](Request& r) {
         r.addArgArray<std::int32_t>(std::vector<std::int32_t>{1});
         r.addArg<std::int32_t>(2);
       },
       0},
      {"index beyond 32 bits keeps its low bits", "FarIndex", [](Request&) {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Request request("Testing", c.method);
    c.fill(request);
    Response response;
    const auto e = callFailing<MethodArgumentException>(client, request, response);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getStatus(), 4);
    EXPECT_TRUE(endsWith(e->what(), "Bad or missing argument, index=" + std::to_string(c.index)))
        << e->what();
    EXPECT_EQ(response.getStatus(), ResponseStatus::MethodArgumentError);
    ASSERT_EQ(response.getArgCount(), 1u);
    EXPECT_EQ(response.getArg<std::int32_t>(0), c.index);
  }
}

TEST_F(ServantCallTest, ServantsTakeMoreArgumentsThanTheCoreRecordHolds) {
  Request request("Testing", "NeedsTwo");
  // The values are 1 to 20. The 3 expected below equals the first two added; the 20 is both the
  // argument count and the last value.
  for (std::int32_t i = 0; i < 20; ++i) request.addArg<std::int32_t>(i + 1);
  Response response;
  client.makeRemoteCall(request, response);
  ASSERT_EQ(response.getArgCount(), 2u);
  EXPECT_EQ(response.getArg<std::int32_t>(0), 3);
  EXPECT_EQ(response.getArg<std::int32_t>(1), 20);
}

TEST_F(ServantCallTest, StandardExceptionsAreStatus1WithReadableTypeNameAndText) {
  struct Case {
    const char* method;
    const char* typeName;
    const char* text;
  };
  const Case cases[] = {
      {"ThrowsRuntime", "std::runtime_error", "disk on fire"},
      {"ThrowsCustom", "test_servants::DiskFull", "no room left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request request("Testing", c.method);
    Response response;
    const auto e = callFailing<GeneralException>(client, request, response);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getStatus(), 1);
    // For the first row this is "Error calling Testing.ThrowsRuntime: std::runtime_error: disk on
    // fire", with the two response arguments checked below as its last two parts.
    EXPECT_EQ(std::string(e->what()),
              "Error calling Testing." + std::string(c.method) + ": " + c.typeName + ": " + c.text);
    EXPECT_EQ(response.getStatus(), ResponseStatus::GeneralError);
    ASSERT_EQ(response.getArgCount(), 2u);
    EXPECT_EQ(response.getArg<std::string>(0), c.typeName);
    EXPECT_EQ(response.getArg<std::string>(1), c.text);
  }
}

TEST_F(ServantCallTest, ResultsAddedBeforeAThrowStayInFront) {
  Request request("Testing", "AddsThenThrows");
  Response response;
  // The client cannot make a GeneralException text from an Int32 first argument.
  const auto e = callFailing<ArgumentException>(client, request, response);
  ASSERT_TRUE(e);
  // The servant's own result, 5, holds index 0 and pushes the type name and text to 1 and 2. The
  // failure names index 0, where the client wanted a string; the response can still be read in
  // full.
  EXPECT_EQ(e->getIndex(), 0u);
  EXPECT_EQ(response.getStatus(), ResponseStatus::GeneralError);
  ASSERT_EQ(response.getArgCount(), 3u);
  EXPECT_EQ(response.getArg<std::int32_t>(0), 5);
  EXPECT_EQ(response.getArg<std::string>(1), "std::logic_error");
  EXPECT_EQ(response.getArg<std::string>(2), "half done");
}

TEST_F(ServantCallTest, ANonStandardThrowIsStatus1WithoutArguments) {
  Request request("Testing", "ThrowsInt");
  Response response;
  const auto e = callFailing<GeneralException>(client, request, response);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getStatus(), 1);
  EXPECT_EQ(std::string(e->what()), "Error calling Testing.ThrowsInt: ");
  EXPECT_EQ(response.getStatus(), ResponseStatus::GeneralError);
  EXPECT_EQ(response.getArgCount(), 0u);
}

TEST_F(ServantCallTest, TheSecondRegistrationOfAMethodNameAnswers) {
  Request request("Testing", "Twice");
  Response response;
  client.makeRemoteCall(request, response);
  ASSERT_EQ(response.getArgCount(), 1u);
  EXPECT_EQ(response.getArg<std::string>(0), "second");
}

// Whether two messages hold the same arguments, kinds and values alike.
template <typename T>
bool sameArgAt(const Message& a, const Message& b, std::uint64_t i, bool array) {
  // Vectors compare by size and then element by element. Floating values compare with ==, so a NaN
  // would differ from itself and could not serve as an argument here.
  return array ? a.getArgArray<T>(i) == b.getArgArray<T>(i) : a.getArg<T>(i) == b.getArg<T>(i);
}

bool sameArgs(const Message& a, const Message& b) {
  // Counts first, so that i is in range for both; kinds next, so that the typed reads below ask
  // each message for the kind it holds.
  if (a.getArgCount() != b.getArgCount()) return false;
  for (std::uint64_t i = 0; i < a.getArgCount(); ++i) {
    const std::int32_t kind = a.getArgObject(i).getType();
    if (b.getArgObject(i).getType() != kind) return false;
    // An array's kind is its element's kind plus kArrayCodeOffset: kArrayCodeOffset + 2 gives case
    // 2 with array set, and so a vector of Int32.
    const bool array = kind >= kArrayCodeOffset;
    bool same = false;
    switch (array ? kind - kArrayCodeOffset : kind) {
      case 0:
        same = sameArgAt<char>(a, b, i, array);
        break;
      case 1:
        same = sameArgAt<std::int16_t>(a, b, i, array);
        break;
      case 2:
        same = sameArgAt<std::int32_t>(a, b, i, array);
        break;
      case 3:
        same = sameArgAt<std::int64_t>(a, b, i, array);
        break;
      case 4:
        same = sameArgAt<float>(a, b, i, array);
        break;
      case 5:
        same = sameArgAt<double>(a, b, i, array);
        break;
      // Codes other than 0 to 5 are read as strings, so a further kind would need a case of its
      // own above.
      default:
        same = sameArgAt<std::string>(a, b, i, array);
        break;
    }
    if (!same) return false;
  }
  return true;
}

TEST_F(ServantCallTest, SuccessiveCallsWhoseArgumentsChangeKindArriveAsSent) {
  // The server reads each request, and the client each answer into the same
  // response, into the last one's objects and room where the kinds at a place
  // agree: every change of kind, count and size must show.
  const std::string longText(300, 't');
  // The order of the entries matters, since each call meets what the one before left. Place 0 goes
  // string, Int32, string, string array, nothing, string, string array; the double array at place
  // 2 shrinks from two values to none and later comes back with 5000.
  const std::vector<std::function<void(Request&)>> argsOf = {
      [](Request& r) {
        r.addArg<std::string>("first");
        r.addArg<std::int32_t>(1);
        r.addArgArray<double>({1.5, 2.5});
      },
      [&](Request& r) {
        r.addArg<std::int32_t>(2);
        r.addArg<std::string>(longText);
        r.addArgArray<std::int32_t>({1, 2, 3});
        r.addArg<char>('c');
      },
      [](Request& r) {
        r.addArg<std::string>("third");
        r.addArg<std::int32_t>(3);
        r.addArgArray<double>(std::vector<double>{});
      },
      [](Request& r) {
        r.addArgArray<std::string>({"x", "yy", ""});
        r.addArg<float>(0.5f);
      },
      [](Request&) {},
      [](Request& r) {
        r.addArg<std::string>("");
        r.addArg<std::int32_t>(-1);
        r.addArgArray<double>(std::vector<double>(5000, -0.25));
      },
      [](Request& r) {
        r.addArgArray<std::string>(
            {"longer than the one before it, and more of them", "b", "c", "d"});
        r.addArg<std::int64_t>(std::int64_t{1} << 40);
      },
  };
  Response response;
  // The second pass brings the first request right after the last, a change the first pass does
  // not reach: place 0 goes from string array to string, place 1 from Int64 to Int32.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < argsOf.size(); ++i) {
      SCOPED_TRACE("pass " + std::to_string(pass) + ", request " + std::to_string(i));
      Request request("Testing", "Echo");
      argsOf[i](request);
      client.makeRemoteCall(request, response);
      EXPECT_EQ(response.getStatus(), ResponseStatus::Ok);
      // Echo returns its arguments in order, so the request itself is the expected answer.
      EXPECT_TRUE(sameArgs(request, response));
    }
  }
}

}  // namespace
