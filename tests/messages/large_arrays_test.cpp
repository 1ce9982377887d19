// Arrays larger than one read step: a peer that announces far more elements
// than it sends costs next to nothing, and well-formed large arrays read back
// exactly whatever their size relative to the steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "wire_pair.h"

using namespace Qor::Rpc;
using messages_test::ChannelPair;
using messages_test::RawPeer;
using testing_support::ChildProcess;
using testing_support::residentKiB;

namespace {

class HugeCount : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageArgFactory::registerStandardArgTypes();
    ASSERT_NO_FATAL_FAILURE(raw.open());
  }
  RawPeer raw;
};

// Int32 count 2^31-1, then the typed header announcing as many 64-bit
// integers, one element's worth of bytes and a close: sizing the vector from the
// count would take 16 GiB.
TEST_F(HugeCount, Int64ArrayHeaderThenCloseFailsCleanly) {
  const long before = residentKiB();
  MessageArrayArg<std::int64_t> arg;
  raw.send("03 00000001 7fffffff  04 7fffffff  0000000000000001");
  raw.peer.close();
  try {
    arg.readFrom(raw.handle);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -15);
    EXPECT_EQ(e.getHandle(), -1);
  }
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 4 * 1024) << "resident memory grew by " << grown << " KiB";
}

TEST_F(HugeCount, InsideAResponseAndForStrings) {
  const long before = residentKiB();
  // Status 0, one argument of code 10 (Int64Array) announcing 2^31-1 elements.
  Response numbers;
  raw.send(
      "03 00000001 00000000  03 00000001 00000001  01 00000001 0a  03 00000001 7fffffff"
      "04 7fffffff");
  // A string array announcing 2^31-1 texts, of which one arrives.
  MessageArrayArg<std::string> texts;
  {
    RawPeer second;
    ASSERT_NO_FATAL_FAILURE(second.open());
    second.send("03 00000001 7fffffff  00 00000002 6100");
    second.peer.close();
    EXPECT_THROW(texts.readFrom(second.handle), CommunicationException);
    EXPECT_EQ(texts.getValues(), std::vector<std::string>{"a"});
  }
  raw.peer.close();
  EXPECT_THROW(numbers.readFrom(raw.handle), CommunicationException);
  EXPECT_EQ(numbers.getArgCount(), 0u);
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 4 * 1024) << "resident memory grew by " << grown << " KiB";
}

// The typed value's own count must match the separate count before any
// element is taken.
TEST_F(HugeCount, CountsThatDisagreeAreRefused) {
  MessageArrayArg<std::int32_t> arg;
  raw.send("03 00000001 00100000  03 000fffff");
  try {
    arg.readFrom(raw.handle);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -12);
  }
  raw.send("03 00000001 00100000  02 00100000");
  try {
    arg.readFrom(raw.handle);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -11);
  }
}

template <typename T>
std::vector<T> pattern(std::size_t n) {
  std::vector<T> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<T>(static_cast<std::int64_t>(i * 2654435761u) - 1000);
  }
  return values;
}

// The writer runs in a child, since a large array does not fit the socket
// buffers while this process is not yet reading.
template <typename T>
void expectLargeRoundTrip(std::size_t n) {
  SCOPED_TRACE(n);
  ChannelPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
  const std::vector<T> values = pattern<T>(n);
  ChildProcess child([&] {
    MessageArrayArg<T> arg;
    arg.setValues(values);
    arg.writeTo(pair.writer);
    return 0;
  });
  char code = 0;
  ASSERT_EQ(ipc_read_bytes(pair.reader, &code, 1), 0);
  MessageArrayArg<T> back;
  back.setValues(pattern<T>(n + 3));  // longer than what arrives: replaced, not kept
  back.readFrom(pair.reader);
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(back.getValues().size(), n);
  EXPECT_TRUE(back.getValues() == values);
}

TEST(LargeArrays, ReadBackExactlyAroundTheStepBoundaries) {
  MessageArgFactory::registerStandardArgTypes();
  constexpr std::size_t kInt64Step = 64 * 1024 / 8;
  for (std::size_t n :
       {kInt64Step - 1, kInt64Step, kInt64Step + 1, 3 * kInt64Step + 5, std::size_t{300000}}) {
    expectLargeRoundTrip<std::int64_t>(n);
  }
  constexpr std::size_t kByteStep = 64 * 1024;
  for (std::size_t n : {kByteStep, kByteStep + 1, std::size_t{1} << 20}) {
    expectLargeRoundTrip<char>(n);
  }
  expectLargeRoundTrip<float>(100000);
  expectLargeRoundTrip<std::int16_t>(100001);
}

}  // namespace
