// Texts and fields of the object layer's exceptions, and which handler catches
// which class.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "qor/rpc/MessageArg.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

using namespace Qor::Rpc;

namespace {

// Pins down the messages, the stored fields and the class relations of the exceptions. A table
// drives the communication errors, while nested handlers and small lambdas show which catch clause
// takes which class. The last case provokes real exceptions by constructing arguments while no
// type is registered, so it needs a process in which registration has not run.
struct CommunicationCase {
  IpcStatus code;
  IpcHandle handle;
  const char* text;
};

// Texts are compared exactly, so the double space in the first one counts. Codes 1 and -24 lie
// just beyond 0 and -23 and give UNKNOWN. The handles vary to show that they leave the text alone.
const CommunicationCase kCommunicationCases[] = {
    {-23, -1, "Low-level communication error -23: Recording  processing failed"},
    {-10, 3, "Low-level communication error -10: Time out"},
    {-1, -1, "Low-level communication error -1: Can't initialize sockets"},
    {0, -1, "Low-level communication error 0: Ok"},
    {1, 7, "Low-level communication error 1: UNKNOWN"},
    {-24, -1, "Low-level communication error -24: UNKNOWN"},
};

TEST(CommunicationException, TextNamesCodeAndStatusTextButNotHandle) {
  for (const CommunicationCase& c : kCommunicationCases) {
    SCOPED_TRACE(c.code);
    const CommunicationException e(c.code, c.handle);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.getCode(), c.code);
    EXPECT_EQ(e.getHandle(), c.handle);
    const CommunicationException copy = e;  // a copy carries text and fields
    EXPECT_STREQ(copy.what(), c.text);
    EXPECT_EQ(copy.getHandle(), c.handle);
  }
}

TEST(RpcExceptions, PlainTextsAreKeptAndPrefixedAsStated) {
  EXPECT_STREQ(RpcException("Invalid message arg data type: 14").what(),
               "Invalid message arg data type: 14");
  EXPECT_STREQ(ConnectionException("Has not connected to the server").what(),
               "Has not connected to the server");
  EXPECT_STREQ(IllegalArgTypeException("int").what(),
               "Illegal MessageArg or MessageArray type: int");
}

TEST(ArgumentException, FixedTextIndexAndStandingApartFromRpcException) {
  // The last index is all 64 bits set, 18446744073709551615, which would not survive storage in a
  // narrower field.
  for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{5}, ~std::uint64_t{0}}) {
    const ArgumentException e(index);
    EXPECT_STREQ(e.what(), "Bad or missing argument");
    EXPECT_EQ(e.getIndex(), index);
  }

  bool caughtAsRpc = false;
  bool caughtAsStd = false;
  try {
    // If ArgumentException derived from RpcException, the inner handler would take it and the
    // outer one would see nothing. Both flags together prove that it passes the inner handler.
    try {
      throw ArgumentException(5);
    } catch (const RpcException&) {
      caughtAsRpc = true;
    }
  } catch (const std::exception& e) {
    caughtAsStd = true;
    // A cast to a reference throws std::bad_cast on a mismatch, so another exception class cannot
    // pass unnoticed.
    EXPECT_EQ(dynamic_cast<const ArgumentException&>(e).getIndex(), 5u);
  }
  EXPECT_FALSE(caughtAsRpc);
  EXPECT_TRUE(caughtAsStd);
}

TEST(RpcExceptions, EveryRpcClassIsCaughtAsRpcException) {
  // Anything that is not an RpcException is swallowed by the second handler, so the answer is
  // false instead of an exception that ends the test.
  auto caughtAsRpc = [](auto thrower) {
    try {
      thrower();
    } catch (const RpcException&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  EXPECT_TRUE(caughtAsRpc([] { throw CommunicationException(-15, 2); }));
  EXPECT_TRUE(caughtAsRpc([] { throw ConnectionException("x"); }));
  EXPECT_TRUE(caughtAsRpc([] { throw IllegalArgTypeException("x"); }));
}

// Before registration nothing can be made; the text names the element type, or
// a pointer to it for an array.
TEST(IllegalArgTypeException, NamesTheElementTypeReadably) {
  // Only the expected class is caught here. If construction succeeds, as it does once the types
  // are registered, the fallback text comes back and the comparisons below fail.
  auto textOf = [](auto make) -> std::string {
    try {
      make();
    } catch (const IllegalArgTypeException& e) {
      return e.what();
    }
    return "nothing thrown";
  };
  const std::string prefix = "Illegal MessageArg or MessageArray type: ";
  EXPECT_EQ(textOf([] { MessageArg<std::int32_t> a; }), prefix + "int");
  EXPECT_EQ(textOf([] { MessageArg<char> a; }), prefix + "char");
  EXPECT_EQ(textOf([] { MessageArg<std::int16_t> a; }), prefix + "short");
  EXPECT_EQ(textOf([] { MessageArg<double> a; }), prefix + "double");
  EXPECT_EQ(textOf([] { MessageArrayArg<char> a; }), prefix + "char*");
  EXPECT_EQ(textOf([] { MessageArrayArg<float> a; }), prefix + "float*");
  // The full name behind std::string differs between standard libraries, so only the template's
  // name is looked for.
  EXPECT_NE(textOf([] { MessageArg<std::string> a; }).find("basic_string"), std::string::npos);
  EXPECT_NE(textOf([] { MessageArrayArg<std::string> a; }).find("basic_string"), std::string::npos);
}

}  // namespace
