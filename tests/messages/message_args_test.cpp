// Argument objects on a real connection: every kind written and read back, the
// exact bytes they send, reads that fail or carry odd counts, and the cells
// they append to the RPC core's argument list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/rpc.h"
#include "qor/rpc/MessageArg.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RpcException.h"
#include "rpc/core_cells.h"
#include "rpc/string_values.h"
#include "wire_pair.h"

using namespace Qor::Rpc;
using messages_test::ChannelPair;
using messages_test::RawPeer;

namespace {

// Sends argument objects over a real connection and checks them in three ways: by reading them
// back through the factory, by comparing the raw bytes, and by appending them to the core's
// argument list. The Samples specializations supply values and codes to the typed round trips. The
// wire cases talk to a raw peer in hex, which allows malformed input as well. Every fixture
// registers the standard types first, because an argument cannot be constructed before that.
template <typename T>
struct Samples;
template <>
struct Samples<char> {
  static inline const char one = -128;
  // Both ends of the signed range are included. The braces reject narrowing, so this list compiles
  // only where char is signed.
  static inline const std::vector<char> many{0, 1, -1, 127, -128, 'A'};
  static constexpr std::int32_t code = 0;
};
template <>
struct Samples<std::int16_t> {
  static inline const std::int16_t one = -2;
  static inline const std::vector<std::int16_t> many{1, -2, INT16_MIN, INT16_MAX};
  static constexpr std::int32_t code = 1;
};
template <>
struct Samples<std::int32_t> {
  static inline const std::int32_t one = 7;
  static inline const std::vector<std::int32_t> many{5, -6, INT32_MIN, INT32_MAX};
  static constexpr std::int32_t code = 2;
};
template <>
struct Samples<std::int64_t> {
  // 258 is 0x0102: its two low bytes differ, so a wrong byte order would change the value.
  static inline const std::int64_t one = 258;
  static inline const std::vector<std::int64_t> many{258, -1, INT64_MIN, INT64_MAX};
  static constexpr std::int32_t code = 3;
};
template <>
struct Samples<float> {
  static inline const float one = 1.5f;
  // These values are exact in binary, so the round trip can be compared with ==. The smallest
  // denormal would become 0 if the bits were not carried over unchanged.
  static inline const std::vector<float> many{1.5f, -0.25f, std::numeric_limits<float>::max(),
                                              std::numeric_limits<float>::denorm_min()};
  static constexpr std::int32_t code = 4;
};
template <>
struct Samples<double> {
  static inline const double one = 1.0;
  // 1e300 is beyond the range of float, so a detour through float would show.
  static inline const std::vector<double> many{1.0, -2.5, 1e300,
                                               std::numeric_limits<double>::infinity()};
  static constexpr std::int32_t code = 5;
};
template <>
struct Samples<std::string> {
  static inline const std::string one = "abc";
  // Covers an empty element, a length that does not fit in one byte, and bytes above 0x7f. None
  // holds a zero byte, since a string is cut there when sent.
  static inline const std::vector<std::string> many{"a", "", std::string(300, 'x'),
                                                    "\xc3\xa4 umlaut"};
  static constexpr std::int32_t code = 6;
};

template <typename T>
class ArgRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageArgFactory::registerStandardArgTypes();
    // A fatal failure inside open() returns from open() only; this wrapper makes it end SetUp too,
    // and the test body is then not run.
    ASSERT_NO_FATAL_FAILURE(pair.open());
  }

  // What the writer sent, read back as the reader side of a message does: the
  // code first, then an object of that code reads its value.
  std::unique_ptr<MessageArgBase> writeAndReadBack(const MessageArgBase& arg) {
    // Writing finishes before reading starts, on one thread, so the value has to fit in the
    // connection's buffers. The samples are small enough for that.
    arg.writeTo(pair.writer);
    char code = 0;
    EXPECT_EQ(ipc_read_bytes(pair.reader, &code, 1), 0);
    EXPECT_EQ(code, arg.getType());
    auto back = MessageArgFactory::getInstance().createArg(code);
    EXPECT_NE(back, nullptr);
    // The expectation above does not stop the function, so a missing object has to be skipped
    // here; the caller's assertion then reports it.
    if (back) back->readFrom(pair.reader);
    return back;
  }

  ChannelPair pair;
};

using ElementTypes =
    ::testing::Types<char, std::int16_t, std::int32_t, std::int64_t, float, double, std::string>;
TYPED_TEST_SUITE(ArgRoundTrip, ElementTypes);

TYPED_TEST(ArgRoundTrip, SingleValueFreshAndAssigned) {
  using T = TypeParam;
  for (const T& value : {T{}, Samples<T>::one}) {
    MessageArg<T> arg;
    EXPECT_EQ(arg.getType(), Samples<T>::code);
    EXPECT_FALSE(arg.isOwned());
    arg.setValue(value);
    // The base class depends on T, so its members are found only through this->.
    auto back = this->writeAndReadBack(arg);
    const auto* typed = dynamic_cast<const MessageArg<T>*>(back.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->getValue(), value);
  }
}

TYPED_TEST(ArgRoundTrip, ArrayEmptyAndFull) {
  using T = TypeParam;
  // The empty case works because the object read into is new: a count of 0 leaves its vector as it
  // was, which is empty.
  for (const std::vector<T>& values : {std::vector<T>{}, Samples<T>::many}) {
    MessageArrayArg<T> arg;
    EXPECT_EQ(arg.getType(), Samples<T>::code + 7);
    EXPECT_TRUE(arg.getValues().empty());
    arg.setValues(values);
    auto back = this->writeAndReadBack(arg);
    const auto* typed = dynamic_cast<const MessageArrayArg<T>*>(back.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->getValues(), values);
  }
}

// Takes n raw bytes off the stream, below the typed layer, so that the next typed read starts at a
// value's first byte.
void skip(IpcHandle handle, std::int32_t n) {
  std::vector<char> bytes(static_cast<std::size_t>(n));
  ASSERT_EQ(ipc_read_raw(ipc_descriptor(handle), bytes.data(), n), 0);
}

class ArgWire : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageArgFactory::registerStandardArgTypes();
    ASSERT_NO_FATAL_FAILURE(raw.open());
  }
  RawPeer raw;
};

// Needs the types to be registered already, since make_unique runs the constructor that throws
// otherwise.
template <typename T>
std::unique_ptr<MessageArgBase> single(T value) {
  auto arg = std::make_unique<MessageArg<T>>();
  arg->setValue(std::move(value));
  return arg;
}
template <typename T>
std::unique_ptr<MessageArgBase> array(std::vector<T> values) {
  auto arg = std::make_unique<MessageArrayArg<T>>();
  arg->setValues(std::move(values));
  return arg;
}

// The table holds functions instead of finished arguments because it is built during static
// initialization, before SetUp registers the types. Constructing an argument at that point would
// throw.
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<MessageArgBase>()> make;
  const char* hex;  // code as a Byte value, then the value
};

// Each value is a type byte, a 4-byte big-endian count and the elements. The type byte is not the
// argument code: Int32 7 has code 2, sent as a Byte value, and then type 03, count 1 and 00000007.
// A string's count includes its closing zero, so "abc" has 4.
const WireCase kWireCases[] = {
    {"Byte 6", [] { return single<char>(6); }, "01 00000001 00  01 00000001 06"},
    {"Int16 -2", [] { return single<std::int16_t>(-2); }, "01 00000001 01  02 00000001 fffe"},
    {"Int32 7", [] { return single<std::int32_t>(7); }, "01 00000001 02  03 00000001 00000007"},
    {"Int64 258", [] { return single<std::int64_t>(258); },
     "01 00000001 03  04 00000001 0000000000000102"},
    {"Float 1.5", [] { return single<float>(1.5f); }, "01 00000001 04  05 00000001 3fc00000"},
    {"Double 1.0", [] { return single<double>(1.0); },
     "01 00000001 05  06 00000001 3ff0000000000000"},
    {"String abc", [] { return single<std::string>("abc"); },
     "01 00000001 06  00 00000004 61626300"},
    {"String cut at its zero byte", [] { return single(std::string("ab\0cd", 5)); },
     "01 00000001 06  00 00000003 616200"},
    {"empty String", [] { return single<std::string>(""); }, "01 00000001 06  00 00000001 00"},
    {"empty Int32Array", [] { return array<std::int32_t>({}); },
     "01 00000001 09  03 00000001 00000000"},
    {"empty Int16Array", [] { return array<std::int16_t>({}); },
     "01 00000001 08  03 00000001 00000000"},
    {"empty StringArray", [] { return array<std::string>({}); },
     "01 00000001 0d  03 00000001 00000000"},
    {"Int32Array 5 6 (count twice)",
     [] {
       // A numeric array sends its length as an Int32 value of its own, and the typed value that
       // follows repeats it. An empty array ends after the first count.
       return array<std::int32_t>({5, 6});
     },
     "01 00000001 09  03 00000001 00000002  03 00000002 00000005 00000006"},
    {"ByteArray 1 2",
     [] {
       return array<char>({1, 2});
     },
     "01 00000001 07  03 00000001 00000002  01 00000002 0102"},
    {"DoubleArray 1.0", [] { return array<double>({1.0}); },
     "01 00000001 0c  03 00000001 00000001  06 00000001 3ff0000000000000"},
    {"StringArray a bc (count once)",
     [] {
       // Each text is a complete value with its own length, so the number of texts appears only
       // once.
       return array<std::string>({"a", "bc"});
     },
     "01 00000001 0d  03 00000001 00000002  00 00000002 6100  00 00000003 626300"},
};

TEST_F(ArgWire, ExactBytesOfWriteTo) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    c.make()->writeTo(raw.handle);
    raw.expectBytes(c.hex);
  }
}

// A count below 1 reads nothing more: the next value on the stream is intact.
TEST_F(ArgWire, ArrayCountZeroOrNegativeKeepsTheVector) {
  // As signed 32-bit counts these are 0, -5 and -2147483648.
  for (const char* countHex : {"00000000", "fffffffb", "80000000"}) {
    SCOPED_TRACE(countHex);
    MessageArrayArg<std::int32_t> arg;
    arg.setValues({1, 2});
    // The count is followed by a complete Int32 value, 0x2a = 42. Reading it correctly afterwards
    // proves that the array took the count and nothing else.
    raw.send(std::string("03 00000001 ") + countHex + " 03 00000001 0000002a");
    arg.readFrom(raw.handle);
    EXPECT_EQ(arg.getValues(), (std::vector<std::int32_t>{1, 2}));
    std::int32_t next = 0;
    EXPECT_EQ(ipc_read_int32s(raw.handle, &next, 1), 0);
    EXPECT_EQ(next, 42);
  }
}

TEST_F(ArgWire, ReadFailuresThrowCommunicationExceptionAndKeepWhatWasRead) {
  // A string where a 32-bit integer belongs: "Invalid data type".
  MessageArg<std::int32_t> number;
  number.setValue(9);
  raw.send("00 00000002 6100");
  try {
    number.readFrom(raw.handle);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -11);
    EXPECT_EQ(e.getHandle(), -1);
  }
  // The 5 bytes of type and count are already consumed; 61 00 is left and would be taken for the
  // start of the next value.
  skip(raw.handle, 2);  // the refused value's elements stay on the stream

  // readString leaves its target as it was when the transport fails.
  std::string target = "keep";
  raw.send("03 00000001 00000001");
  // Unlike readFrom, this reports the failure as a returned status and does not throw.
  EXPECT_EQ(readString(raw.handle, &target, 1), -11);
  EXPECT_EQ(target, "keep");
  skip(raw.handle, 4);

  // The string array's second element fails: the first has its new value, the
  // others keep theirs.
  MessageArrayArg<std::string> texts;
  texts.setValues({"x", "y", "z"});
  // Three texts are announced, but an Int32 value stands where the second should be. Elements are
  // stored one by one, so "a" is already in place when the read fails.
  raw.send("03 00000001 00000003  00 00000002 6100  03 00000001 00000000");
  EXPECT_THROW(texts.readFrom(raw.handle), CommunicationException);
  EXPECT_EQ(texts.getValues(), (std::vector<std::string>{"a", "y", "z"}));
}

TEST_F(ArgWire, ClosedPeerAndBadHandle) {
  MessageArg<std::int64_t> value;
  // Only 2 of the 8 bytes of the announced integer arrive before the close.
  raw.send("04 00000001 0000");
  raw.peer.close();
  try {
    value.readFrom(raw.handle);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -15);
  }
  try {
    value.writeTo(9999);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -2);
    EXPECT_EQ(e.getHandle(), -1);
  }
}

// Needs no connection. The list starts zeroed, and TearDown runs even when an assertion ends a
// case early, so the list is handed to rpc_free_args in every case.
class ArgCells : public ::testing::Test {
 protected:
  void SetUp() override { MessageArgFactory::registerStandardArgTypes(); }
  void TearDown() override { rpc_free_args(&list); }
  IpcArgList list{};
};

TEST_F(ArgCells, NumbersAreCopiedAndAStringPointsIntoTheArgument) {
  // A number is copied into its cell, so the temporary may die at the end of the statement. The
  // text below needs a named object, because its cell points into that object's string.
  appendToArgList(*single<std::int32_t>(7), list);
  appendToArgList(*single<double>(2.5), list);
  MessageArg<std::string> text;
  text.setValue("abc");
  appendToArgList(text, list);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.cells[0].type, 2);
  EXPECT_EQ(list.cells[0].count, 1u);
  EXPECT_EQ(list.cells[0].value.int32Value, 7);
  EXPECT_EQ(list.cells[1].value.doubleValue, 2.5);
  EXPECT_EQ(list.cells[2].type, 6);
  EXPECT_EQ(list.cells[2].count, 1u);
  EXPECT_EQ(list.cells[2].owned, 0u);
  EXPECT_EQ(list.cells[2].value.data, text.getValue().c_str());
}

TEST_F(ArgCells, ArraysPointIntoTheArgumentOrGoAsOwnedDuplicates) {
  MessageArrayArg<std::int64_t> numbers;
  numbers.setValues({1, 2, 3});
  appendToArgList(numbers, list);
  MessageArrayArg<std::string> emptyTexts;
  appendToArgList(emptyTexts, list);
  MessageArrayArg<std::string> texts;
  texts.setValues({"a", "bc"});
  appendToArgList(texts, list);

  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.cells[0].type, 10);
  EXPECT_EQ(list.cells[0].count, 3u);
  // The cell shares the vector's storage, so the argument must stay alive and unchanged for as
  // long as the list is in use.
  EXPECT_EQ(list.cells[0].value.data, numbers.getValues().data());
  EXPECT_EQ(list.cells[0].owned, 0u);

  // An empty array still takes a cell, so the positions of later arguments do not shift.
  EXPECT_EQ(list.cells[1].type, 13);
  EXPECT_EQ(list.cells[1].count, 0u);
  EXPECT_EQ(list.cells[1].value.data, nullptr);
  EXPECT_EQ(list.cells[1].owned, 0u);

  // A vector of strings holds no array of char pointers that a cell could refer to. The texts are
  // therefore duplicated, and the cell is marked as owning them.
  EXPECT_EQ(list.cells[2].type, 13);
  EXPECT_EQ(list.cells[2].count, 2u);
  EXPECT_NE(list.cells[2].owned, 0u);
  auto** copies = static_cast<char**>(list.cells[2].value.data);
  EXPECT_STREQ(copies[0], "a");
  EXPECT_STREQ(copies[1], "bc");
  EXPECT_NE(copies[1], texts.getValues()[1].c_str());
}

TEST_F(ArgCells, AFullListIsReportedAndLeaksNothing) {
  // Single characters are copied into their cells, so these temporaries can fill the list up to
  // its limit.
  for (std::uint32_t i = 0; i < RPC_MAX_ARGS; ++i) appendToArgList(*single<char>('x'), list);
  MessageArrayArg<std::string> texts;
  // A string array is the kind that goes as owned duplicates, which makes it the interesting one
  // to have refused.
  texts.setValues({"a", "b"});
  try {
    appendToArgList(texts, list);
    FAIL() << "no exception";
  } catch (const CommunicationException& e) {
    EXPECT_EQ(e.getCode(), -2);
  }
  // The refused append must not count, or code that walks the cells would run past the last one.
  EXPECT_EQ(list.count, RPC_MAX_ARGS);
}

}  // namespace
