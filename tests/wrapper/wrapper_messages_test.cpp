// qorrpc::wrap::Request and Response: shared handles and the typed getters.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/rpc/MessageArgFactory.h"
#include "qorrpc/wrap.h"

namespace {

using Qor::Rpc::ArgumentException;
using qorrpc::wrap::Request;
using qorrpc::wrap::Response;

class WrapperMessages : public ::testing::Test {
 protected:
  // These tests build messages without a Client or a Server, so they register the argument types
  // themselves. It runs before each test, so repeated registration has to be harmless.
  void SetUp() override { Qor::Rpc::MessageArgFactory::registerStandardArgTypes(); }
};

// The index an ArgumentException carries, or a note that nothing (or something
// else) was thrown.
template <typename Call>
std::string refusalOf(Call call) {
  // The order of the handlers is part of the check. Were ArgumentException derived from
  // RpcException, the first handler would take it and the caller would see "RpcException" instead
  // of an index. Exceptions of other types pass through and fail the test.
  try {
    call();
  } catch (const Qor::Rpc::RpcException&) {
    return "RpcException";
  } catch (const ArgumentException& refused) {
    EXPECT_STREQ(refused.what(), "Bad or missing argument");
    return std::to_string(refused.getIndex());
  }
  return "accepted";
}

// Equal addresses show that two handles share one message, which equal contents would not prove.
// The argument is added through the original after the copy was made and must appear in the copy.
TEST_F(WrapperMessages, RequestCopiesShareAndMovesEmpty) {
  Request original("SyncManager", "FatalError");
  Request copy(original);
  original.addArgString("disk full");
  ASSERT_EQ(&copy.getRequest(), &original.getRequest());
  EXPECT_EQ(copy.getRequest().getArgCount(), 1u);
  EXPECT_EQ(copy.getRequest().getArg<std::string>(0), "disk full");
  EXPECT_EQ(copy.getRequest().getInterface(), "SyncManager");
  EXPECT_EQ(copy.getRequest().getMethod(), "FatalError");

  // The address is noted before the move, because the original can no longer give it afterwards.
  const Qor::Rpc::Request* shared = &original.getRequest();
  Request moved(std::move(original));
  EXPECT_EQ(&moved.getRequest(), shared);
  EXPECT_THROW(original.getRequest(), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(original.addArgString("x"), std::logic_error);

  // An emptied handle may be assigned to again.
  Request other("ServiceProvider", "GetAllInterfaces");
  // From here original holds the GetAllInterfaces request together with other. The next assignment
  // makes other drop its share and take the first request from moved.
  original = other;
  EXPECT_EQ(&original.getRequest(), &other.getRequest());
  other = std::move(moved);
  EXPECT_EQ(&other.getRequest(), shared);
  EXPECT_THROW(moved.getRequest(), std::logic_error);  // NOLINT(bugprone-use-after-move)
  // An assignment that released its old share before taking the new one could lose the request
  // here.
  other = other;                                       // self-assignment keeps the request
  EXPECT_EQ(&other.getRequest(), shared);
  // The copy has held the first request all along. A count of 1 also shows that the refused
  // addArgString on the emptied handle added nothing.
  EXPECT_EQ(copy.getRequest().getArgCount(), 1u);
}

TEST_F(WrapperMessages, ResponseCopiesShareAndMovesEmpty) {
  Response original;
  Response copy = original;
  // The arguments and the status are written through the underlying response after the copy was
  // made, so reading them from the copy proves the sharing.
  original.getResponse().addArg<std::int32_t>(6001);
  original.getResponse().setStatus(4);
  EXPECT_EQ(copy.getArgInt32(0), 6001);
  EXPECT_EQ(copy.getResponse().getStatus(), 4);

  Response moved(std::move(original));
  EXPECT_EQ(moved.getArgInt32(0), 6001);
  EXPECT_THROW(original.getResponse(), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(original.getArgInt32(0), std::logic_error);
  Response fresh;
  fresh = std::move(moved);
  // The message has passed from original to moved to fresh and is still the one that copy holds.
  EXPECT_EQ(&fresh.getResponse(), &copy.getResponse());
  original = fresh;
  EXPECT_EQ(original.getArgInt32(0), 6001);
}

// With no arguments even index 0 is out of range, so the refusal carries 0. A getter must throw
// here and not give back a default such as false or an empty string.
TEST_F(WrapperMessages, NewResponseIsEmptyAndEveryGetterRefusesIt) {
  Response response;
  EXPECT_EQ(response.getResponse().getStatus(), 0);
  EXPECT_EQ(response.getResponse().getArgCount(), 0u);
  EXPECT_EQ(refusalOf([&] { response.getArgBool(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgInt32(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgString(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgArrayBool(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgArrayDouble(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgArrayInt32(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgArrayInt64(0); }), "0");
  EXPECT_EQ(refusalOf([&] { response.getArgArrayString(0); }), "0");
}

// One argument of each of the fourteen kinds, at the position of its code.
Response responseOfEveryKind() {
  // The reference stays valid after the return, because the returned handle keeps the same message
  // alive.
  Response response;
  Qor::Rpc::Response& message = response.getResponse();
  message.addArg<char>(2);
  message.addArg<std::int16_t>(16);
  message.addArg<std::int32_t>(-32);
  message.addArg<std::int64_t>(64);
  message.addArg<float>(1.5f);
  message.addArg<double>(2.5);
  message.addArg<std::string>("text");
  // The byte 255 may be negative where char is signed; it must still read as true later.
  message.addArgArray<char>(std::vector<char>{0, 1, static_cast<char>(255)});
  message.addArgArray<std::int16_t>(std::vector<std::int16_t>{1});
  message.addArgArray<std::int32_t>(std::vector<std::int32_t>{1, -2});
  // The smallest 64-bit value would not survive a detour through a 32-bit integer or a double's
  // fraction being rounded to a neighbour.
  message.addArgArray<std::int64_t>(
      std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()});
  message.addArgArray<float>(std::vector<float>{1});
  message.addArgArray<double>(std::vector<double>{0.5, -0.25});
  message.addArgArray<std::string>(std::vector<std::string>{"a", ""});
  return response;
}

// The call returns void, so getters with different result types fit in one table: the test looks
// at acceptance or refusal, not at the value.
struct GetterCase {
  const char* name;
  int acceptedPosition;
  std::function<void(const Response&, int)> call;
};

// Eight getters are tried at fourteen positions, 112 combinations, with one acceptance per getter.
// There is no conversion between kinds: getArgInt32 takes position 2 but refuses the 16-bit
// integer at 1 and the 64-bit one at 3.
TEST_F(WrapperMessages, EachGetterAcceptsExactlyOneKind) {
  const Response response = responseOfEveryKind();
  const GetterCase getters[] = {
      {"getArgBool", 0, [](const Response& r, int i) { r.getArgBool(i); }},
      {"getArgInt32", 2, [](const Response& r, int i) { r.getArgInt32(i); }},
      {"getArgString", 6, [](const Response& r, int i) { r.getArgString(i); }},
      {"getArgArrayBool", 7, [](const Response& r, int i) { r.getArgArrayBool(i); }},
      {"getArgArrayInt32", 9, [](const Response& r, int i) { r.getArgArrayInt32(i); }},
      {"getArgArrayInt64", 10, [](const Response& r, int i) { r.getArgArrayInt64(i); }},
      {"getArgArrayDouble", 12, [](const Response& r, int i) { r.getArgArrayDouble(i); }},
      {"getArgArrayString", 13, [](const Response& r, int i) { r.getArgArrayString(i); }},
  };
  for (const auto& getter : getters) {
    for (int position = 0; position < 14; ++position) {
      // A wrong kind is refused with the position asked for, the same way as a missing argument.
      const std::string expected =
          position == getter.acceptedPosition ? "accepted" : std::to_string(position);
      EXPECT_EQ(refusalOf([&] { getter.call(response, position); }), expected)
          << getter.name << " at " << position;
    }
    // 14 is one past the last position.
    EXPECT_EQ(refusalOf([&] { getter.call(response, 14); }), "14") << getter.name;
    // A negative index is widened to an unsigned 64-bit number before it is reported: -1 becomes
    // 2^64 - 1. It is therefore far beyond the count and needs no refusal of its own kind. The
    // smallest int, -2^31, becomes 2^64 - 2^31 = 18446744071562067968.
    EXPECT_EQ(refusalOf([&] { getter.call(response, -1); }), "18446744073709551615") << getter.name;
    EXPECT_EQ(refusalOf([&] { getter.call(response, std::numeric_limits<int>::min()); }),
              "18446744071562067968")
        << getter.name;
  }
  EXPECT_EQ(Response(response).getResponse().getArgCount(), 14u);  // the getters change nothing
}

TEST_F(WrapperMessages, GettersReturnTheValues) {
  const Response response = responseOfEveryKind();
  EXPECT_TRUE(response.getArgBool(0));  // the Byte 2
  EXPECT_EQ(response.getArgInt32(2), -32);
  EXPECT_EQ(response.getArgString(6), "text");
  // Any byte other than 0 counts as true, so 255 does as well as 1.
  EXPECT_EQ(response.getArgArrayBool(7), (std::vector<bool>{false, true, true}));  // 0, 1, 255
  EXPECT_EQ(response.getArgArrayInt32(9), (std::vector<int>{1, -2}));
  EXPECT_EQ(response.getArgArrayInt64(10),
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(response.getArgArrayDouble(12), (std::vector<double>{0.5, -0.25}));
  // The empty string at the end must be kept as an element and not dropped.
  EXPECT_EQ(response.getArgArrayString(13), (std::vector<std::string>{"a", ""}));

  Response bytes;
  bytes.getResponse().addArg<char>(0);
  // -128 has just its top bit set, so a conversion that tested for a positive value or for the
  // lowest bit would wrongly give false.
  bytes.getResponse().addArg<char>(static_cast<char>(-128));
  EXPECT_FALSE(bytes.getArgBool(0));
  EXPECT_TRUE(bytes.getArgBool(1));
}

// An empty array is an argument that is present, so its getter must accept it, unlike the missing
// argument of a new response. The positions here follow the order of adding and not the type
// codes.
TEST_F(WrapperMessages, EmptyArraysGiveEmptyVectors) {
  Response response;
  Qor::Rpc::Response& message = response.getResponse();
  message.addArgArray<char>(std::vector<char>{});
  message.addArgArray<std::int32_t>(std::vector<std::int32_t>{});
  message.addArgArray<std::int64_t>(std::vector<std::int64_t>{});
  message.addArgArray<double>(std::vector<double>{});
  message.addArgArray<std::string>(std::vector<std::string>{});
  EXPECT_TRUE(response.getArgArrayBool(0).empty());
  EXPECT_TRUE(response.getArgArrayInt32(1).empty());
  EXPECT_TRUE(response.getArgArrayInt64(2).empty());
  EXPECT_TRUE(response.getArgArrayDouble(3).empty());
  EXPECT_TRUE(response.getArgArrayString(4).empty());
}

// The response is marked as failed and carries an error's text. The getter still hands it out, so
// callers who need to know about a failure must look at the status themselves.
TEST_F(WrapperMessages, GettersDoNotLookAtTheStatus) {
  Response response;
  response.getResponse().setStatus(1);
  response.getResponse().addArg<std::string>("std::runtime_error");
  EXPECT_EQ(response.getArgString(0), "std::runtime_error");
}

}  // namespace
