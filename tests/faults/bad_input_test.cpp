// Bad input after a correct handshake, one case per row: the exact outcome of
// each serving step, the exact answer where there is one, and afterwards a
// fresh client answered, memory and descriptors back where they were.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "fault_fixture.h"

namespace {

using namespace fault_peers;
using testing_support::concat;
using testing_support::toHex;

constexpr std::int32_t kMax = INT32_MAX;

// How a case leaves its connection after sending.
enum class Ending {
  Close,  // an orderly close
  Reset,  // a close with SO_LINGER 0
};

struct BadInputCase {
  std::string name;
  Bytes bytes;   // everything sent after the handshake
  Bytes answer;  // the exact bytes the host writes back, maybe none
  // The steps' outcomes, in order, after the accept. A connection whose request
  // cannot be read is closed by the host: no step reports it again.
  std::vector<Expect> steps;
  Ending ending = Ending::Close;
};

std::ostream& operator<<(std::ostream& out, const BadInputCase& c) {
  return out << c.name;
}

Bytes echoHead(std::int32_t argCount) {
  return requestHead("Echo", "Echo", argCount);
}

// The element tag of array code 7..12 and the width of its elements.
std::uint8_t elementTag(int arrayCode) {
  return static_cast<std::uint8_t>(arrayCode - 6);
}

const char* kindName(int code) {
  static const char* const names[] = {"Byte",        "Int16",      "Int32",      "Int64",
                                      "Float",       "Double",     "String",     "ByteArray",
                                      "Int16Array",  "Int32Array", "Int64Array", "FloatArray",
                                      "DoubleArray", "StringArray"};
  return names[code];
}

// The element width of array code 7..12.
std::int64_t elementWidth(int arrayCode) {
  static const std::int64_t widths[] = {1, 2, 4, 8, 4, 8};
  return widths[arrayCode - 7];
}

// The host's memory limit is the default 1 GiB: a request whose arrays alone
// need more fails on the count that says so.
Expect overTheLimit(std::int64_t need) {
  return rpcFailure("A request needing " + std::to_string(need) +
                    " bytes is over the server's memory limit of 1073741824 bytes: its "
                    "connection is closed");
}

std::vector<BadInputCase> announcedButNeverSent() {
  std::vector<BadInputCase> cases;
  const std::vector<Expect> lost = {stepFailed(-15)};
  const std::vector<Expect> refused = {stepFailed(-12)};
  cases.push_back({"InterfaceNameOfMaxBytes", wireHeader(0, kMax), {}, refused});
  cases.push_back(
      {"MethodNameOfMaxBytes", concat({wireString("Echo"), wireHeader(0, kMax)}), {}, refused});
  cases.push_back({"ArgumentCountMax", echoHead(kMax), {}, lost});
  cases.push_back(
      {"StringOfMaxBytes", concat({echoHead(1), wireByte(6), wireHeader(0, kMax)}), {}, lost});
  for (int code = 7; code <= 12; ++code) {
    cases.push_back({std::string(kindName(code)) + "OfMaxElements",
                     concat({echoHead(1), wireByte(static_cast<std::uint8_t>(code)),
                             wireInt32(kMax), wireHeader(elementTag(code), kMax)}),
                     {},
                     {overTheLimit(kMax * elementWidth(code))}});
  }
  // Each string costs its element in the array, however short it is on the wire.
  cases.push_back({"StringArrayCountMax",
                   concat({echoHead(1), wireByte(13), wireInt32(kMax)}),
                   {},
                   {overTheLimit(kMax * std::int64_t{sizeof(std::string)})}});
  // Within the limit, nothing is had before the elements come: the peer's stall
  // ends it.
  cases.push_back({"DoubleArrayWithinTheLimit",
                   concat({echoHead(1), wireByte(12), wireInt32(1 << 26), wireHeader(6, 1 << 26)}),
                   {},
                   lost});
  cases.push_back({"StringArrayWithinTheLimit",
                   concat({echoHead(1), wireByte(13), wireInt32(1 << 24)}),
                   {},
                   lost});
  cases.push_back({"StringArrayElementOfMaxBytes",
                   concat({echoHead(1), wireByte(13), wireInt32(2), wireHeader(0, kMax)}),
                   {},
                   lost});
  // A single value must carry exactly one element.
  cases.push_back({"Int32ValueOfMaxElements",
                   concat({echoHead(1), wireByte(2), wireHeader(3, kMax)}),
                   {},
                   refused});
  // The typed value of an array must carry the count announced before it.
  cases.push_back({"Int32ArrayCountsDisagree",
                   concat({echoHead(1), wireByte(9), wireInt32(3), wireHeader(3, kMax)}),
                   {},
                   refused});
  cases.push_back({"ServiceProviderArgumentCountMax",
                   requestHead("ServiceProvider", "HasInterface", kMax),
                   {},
                   lost});
  return cases;
}

std::vector<BadInputCase> negativeCounts() {
  std::vector<BadInputCase> cases;
  for (const std::int32_t count : {-1, INT32_MIN}) {
    const std::string suffix = count == -1 ? "MinusOne" : "Min";
    cases.push_back({"InterfaceNameCount" + suffix, wireHeader(0, count), {}, {stepFailed(-2)}});
    cases.push_back({"MethodNameCount" + suffix,
                     concat({wireString("Echo"), wireHeader(0, count)}),
                     {},
                     {stepFailed(-2)}});
    // No arguments at all: the call is answered with none.
    cases.push_back({"ArgumentCount" + suffix,
                     echoHead(count),
                     responseHead(0, 0),
                     {returned(), closedByPeer()}});
    cases.push_back({"StringCount" + suffix,
                     concat({echoHead(1), wireByte(6), wireHeader(0, count)}),
                     {},
                     {stepFailed(-8)}});
    cases.push_back({"Int32ValueCount" + suffix,
                     concat({echoHead(1), wireByte(2), wireHeader(3, count)}),
                     {},
                     {stepFailed(-12)}});
    // An array announced with fewer than one element is empty, and nothing of
    // its typed value follows.
    for (int code = 7; code <= 13; ++code) {
      cases.push_back(
          {std::string(kindName(code)) + "Count" + suffix,
           concat({echoHead(1), wireByte(static_cast<std::uint8_t>(code)), wireInt32(count)}),
           concat({responseHead(0, 1), wireByte(static_cast<std::uint8_t>(code)), wireInt32(0)}),
           {returned(), closedByPeer()}});
    }
    cases.push_back({"Int16ArrayElementsCount" + suffix,
                     concat({echoHead(1), wireByte(8), wireInt32(2), wireHeader(2, count)}),
                     {},
                     {stepFailed(-12)}});
    // The built-in interface finds its argument missing: status 4, index 0.
    cases.push_back({"HasInterfaceArgumentCount" + suffix,
                     requestHead("ServiceProvider", "HasInterface", count),
                     concat({responseHead(4, 1), wireByte(2), wireInt32(0)}),
                     {returned(), closedByPeer()}});
  }
  return cases;
}

std::vector<BadInputCase> badTypeTags() {
  std::vector<BadInputCase> cases;
  for (const int tag : {7, 8, 100, 127, 128, 254, 255}) {
    const auto t = static_cast<std::uint8_t>(tag);
    const std::string n = std::to_string(tag);
    const std::vector<Expect> refused = {stepFailed(-11)};
    cases.push_back({"TagOfInterfaceName" + n, wireHeader(t, 1), {}, refused});
    cases.push_back({"TagOfArgumentCount" + n,
                     concat({wireString("Echo"), wireString("Echo"), wireHeader(t, 1)}),
                     {},
                     refused});
    cases.push_back(
        {"TagOfArgumentCode" + n, concat({echoHead(1), wireHeader(t, 1)}), {}, refused});
    cases.push_back({"TagOfArgumentValue" + n,
                     concat({echoHead(1), wireByte(2), wireHeader(t, 1)}),
                     {},
                     refused});
  }
  return cases;
}

std::vector<BadInputCase> badArgumentCodes() {
  std::vector<BadInputCase> cases;
  for (const int code : {14, 15, 64, 127, 128, 200, 254, 255}) {
    const int asSigned = code < 128 ? code : code - 256;
    cases.push_back({"ArgumentCode" + std::to_string(code),
                     concat({echoHead(1), wireByte(static_cast<std::uint8_t>(code)), wireInt32(1)}),
                     {},
                     {rpcFailure("Invalid message arg data type: " + std::to_string(asSigned))}});
  }
  return cases;
}

std::vector<BadInputCase> halfRequests() {
  std::vector<BadInputCase> cases;
  const Bytes whole = hasInterfaceRequest();
  for (const std::size_t cut : {1, 5, 20, 21, 40, 50, 60, 66, 70}) {
    const Bytes half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    cases.push_back({"HalfRequestThenClose" + std::to_string(cut), half, {}, {stepFailed(-15)}});
    cases.push_back(
        {"HalfRequestThenReset" + std::to_string(cut), half, {}, {stepFailed(-15)}, Ending::Reset});
  }
  return cases;
}

std::vector<BadInputCase> names() {
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  const Bytes unknownInterface = responseHead(2, 0);
  const Bytes unknownMethod = responseHead(3, 0);
  std::vector<BadInputCase> cases;
  cases.push_back({"InterfaceNameOf255",
                   requestHead(longest, "Echo", 0),
                   unknownInterface,
                   {returned(), closedByPeer()}});
  cases.push_back({"InterfaceNameOf256", requestHead(tooLong, "Echo", 0), {}, {stepFailed(-12)}});
  cases.push_back({"MethodNameOf255",
                   requestHead("Echo", longest, 0),
                   unknownMethod,
                   {returned(), closedByPeer()}});
  cases.push_back({"MethodNameOf256", requestHead("Echo", tooLong, 0), {}, {stepFailed(-12)}});
  cases.push_back({"EmptyInterfaceName",
                   requestHead("", "Echo", 0),
                   unknownInterface,
                   {returned(), closedByPeer()}});
  cases.push_back(
      {"EmptyMethodName", requestHead("Echo", "", 0), unknownMethod, {returned(), closedByPeer()}});
  cases.push_back({"EmptyMethodNameOfServiceProvider",
                   requestHead("ServiceProvider", "", 0),
                   unknownMethod,
                   {returned(), closedByPeer()}});
  // A string value of no bytes at all is refused, its header taken off the stream.
  cases.push_back({"InterfaceNameOfNoBytes", wireHeader(0, 0), {}, {stepFailed(-12)}});
  // A string value whose last byte is not zero is refused after its bytes.
  cases.push_back({"InterfaceNameWithoutZero",
                   concat({wireHeader(0, 4), testing_support::bytesOf("Echo")}),
                   {},
                   {stepFailed(-12)}});
  // A name ends at its first zero byte.
  cases.push_back({"ZeroInsideInterfaceName",
                   concat({wireString(std::string("Echo\0junk", 9)), wireString("Echo"),
                           wireInt32(1), wireByte(2), wireInt32(5)}),
                   concat({responseHead(0, 1), wireByte(2), wireInt32(5)}),
                   {returned(), closedByPeer()}});
  cases.push_back({"ZeroInsideMethodName",
                   requestHead("Echo", std::string("Ec\0ho", 5), 0),
                   unknownMethod,
                   {returned(), closedByPeer()}});
  cases.push_back({"ZeroInsideStringArgument",
                   concat({echoHead(1), wireByte(6), wireString(std::string("ab\0cd", 5))}),
                   concat({responseHead(0, 1), wireByte(6), wireString("ab")}),
                   {returned(), closedByPeer()}});
  return cases;
}

class BadInputTest : public FaultTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, ExactOutcomeThenFreshClientAnswered) {
  const BadInputCase& c = GetParam();
  RawSocket peer = acceptedPeer(host);
  ASSERT_TRUE(peer.sendAll(c.bytes));
  if (!c.answer.empty()) {
    EXPECT_EQ(toHex(peer.receive(c.answer.size())), toHex(c.answer));
  }
  if (c.ending == Ending::Reset) {
    // Give the host time to take what was sent, so the reset meets a waiting read.
    expectNoOutcome(host, 200);
    peer.resetAndClose();
  } else {
    peer.close();
  }
  expectOutcomes(host, c.steps);
  expectHostHealthy();
}

std::string caseName(const ::testing::TestParamInfo<BadInputCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AnnouncedNeverSent, BadInputTest,
                         ::testing::ValuesIn(announcedButNeverSent()), caseName);
INSTANTIATE_TEST_SUITE_P(NegativeCounts, BadInputTest, ::testing::ValuesIn(negativeCounts()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(TypeTags, BadInputTest, ::testing::ValuesIn(badTypeTags()), caseName);
INSTANTIATE_TEST_SUITE_P(ArgumentCodes, BadInputTest, ::testing::ValuesIn(badArgumentCodes()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(HalfRequests, BadInputTest, ::testing::ValuesIn(halfRequests()), caseName);
INSTANTIATE_TEST_SUITE_P(Names, BadInputTest, ::testing::ValuesIn(names()), caseName);

// A peer that sends a little of a huge announced value (within the memory limit)
// before closing: the host's memory follows what arrived, not what was announced.
constexpr std::int32_t kBelowLimit = (1 << 30) - 64;
struct PartlySentCase {
  std::string name;
  Bytes head;  // the request up to the start of the huge value's elements
};

std::ostream& operator<<(std::ostream& out, const PartlySentCase& c) {
  return out << c.name;
}

class PartlySentTest : public FaultTest, public ::testing::WithParamInterface<PartlySentCase> {};

TEST_P(PartlySentTest, MemoryFollowsWhatArrived) {
  constexpr std::size_t sentBytes = 8 << 20;
  RawSocket peer = acceptedPeer(host);
  ASSERT_TRUE(peer.sendAll(GetParam().head));
  ASSERT_TRUE(peer.sendAll(Bytes(sentBytes, 'x')));
  peer.close();
  expectOutcomes(host, {stepFailed(-15)});
  // Room doubles as bytes arrive, so the peak stays within a few times the bytes.
  EXPECT_LE(peakGrowthKiB(), static_cast<long>(4 * sentBytes / 1024) + residentAllowanceKiB());
  expectHostHealthy();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PartlySentTest,
    ::testing::Values(
        PartlySentCase{"String", concat({echoHead(1), wireByte(6), wireHeader(0, kBelowLimit)})},
        PartlySentCase{"ByteArray", concat({echoHead(1), wireByte(7), wireInt32(kBelowLimit),
                                            wireHeader(1, kBelowLimit)})},
        PartlySentCase{"DoubleArray", concat({echoHead(1), wireByte(12), wireInt32(kBelowLimit / 8),
                                              wireHeader(6, kBelowLimit / 8)})}),
    [](const auto& info) { return info.param.name; });

}  // namespace
