/*
 * Checks how argument lists are built, written to a channel, refused and freed. The fixture joins
 * a transport channel to a raw socket, so a test fills a list, sends it and compares the bytes
 * that arrive with hex written out by hand or built by the wire helpers. One table of cell cases
 * serves both the single-cell tests and the full mixed lists. The later tests cover refusals,
 * which must leave the list and the wire untouched, and the ownership of cell data.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core_peer.h"
#include "wire_cases.h"

using core_testing::argCode;
using core_testing::ChannelToRawPeer;
using core_testing::connectToRawPeer;
using core_testing::wireInt32;
using testing_support::Bytes;
using testing_support::concat;
using testing_support::fromHex;
using testing_support::toHex;
using testing_support::wireCaseHex;

namespace {

// The C functions take the code as a plain integer, which lets the tests below also pass numbers
// outside the enum.
constexpr auto code(ArgType type) {
  return static_cast<std::int32_t>(type);
}

class CoreArgCells : public ::testing::Test {
 protected:
  void SetUp() override { connectToRawPeer(link_); }
  void TearDown() override {
    // Releases the string copies that rpc_add_value made for the list; cells added as unowned keep
    // their data.
    rpc_free_args(&list_);
    ipc_close(link_.handle);
  }

  // Sends the list and gives the bytes that reached the peer.
  Bytes sendAndReceive(std::size_t expectedSize) {
    // A failed send is only recorded here, since ASSERT cannot be used in a function that returns
    // a value. Bytes beyond expectedSize are left for peerGotNothing to find.
    EXPECT_EQ(rpc_send_args(link_.handle, &list_), IPC_OK) << ipc_last_error();
    return link_.peer.receive(expectedSize);
  }
  // Silence can only be shown for a limited time, so this waits briefly for a single byte and
  // expects none.
  bool peerGotNothing() { return link_.peer.receive(1, 200).empty(); }

  ChannelToRawPeer link_;
  IpcArgList list_{};
};

TEST_F(CoreArgCells, OneInt32CellIsCountCodeAndValue) {
  // The 24 bytes are 9 for the count, 6 for the code sent as a Byte (tag, four bytes of length,
  // the code) and 9 for the Int32 itself.
  const std::int32_t seven = 7;
  ASSERT_EQ(rpc_add_value(&list_, code(ArgType::Int32), &seven), IPC_OK);
  // The count 1, then the argument.
  EXPECT_EQ(toHex(sendAndReceive(24)), "03 00 00 00 01 00 00 00 01 " + wireCaseHex("arg.int32"));
}

TEST_F(CoreArgCells, EmptyListIsTheCountZeroAlone) {
  EXPECT_EQ(toHex(sendAndReceive(9)), "03 00 00 00 01 00 00 00 00");
  EXPECT_TRUE(peerGotNothing());
}

// One kind of cell and its bytes. Each fill must add exactly one cell, because the tests read that
// cell's code back from the list by its position.
struct CellCase {
  const char* name;
  std::function<void(IpcArgList&)> fill;
  std::string afterCode;  // hex of what follows the one cell's code
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const CellCase& c, std::ostream* os) {
  *os << c.name;
}

class CoreArgCellLayout : public CoreArgCells, public ::testing::WithParamInterface<CellCase> {};

TEST_P(CoreArgCellLayout, CellIsWrittenAfterItsCode) {
  GetParam().fill(list_);
  // An ASSERT that fails inside fill returns from the lambda alone, so the count is checked here
  // before the cell is read.
  ASSERT_EQ(list_.count, 1u);
  const Bytes expected = concat({wireInt32(1), argCode(static_cast<ArgType>(list_.cells[0].type)),
                                 fromHex(GetParam().afterCode)});
  EXPECT_EQ(toHex(sendAndReceive(expected.size())), toHex(expected));
  EXPECT_TRUE(peerGotNothing());
}

// Array data lives as long as the test binary; the cells do not own it.
const char kBytes[] = {1, -1};
// The two different bytes of 0x0102 show the order on the wire: 01 02, the high byte first. The
// negative -2 becomes ff fe.
const std::int16_t kInt16s[] = {0x0102, -2};
const std::int32_t kInt32s[] = {5, 6};
const std::int64_t kInt64s[] = {0x0102030405060708LL};
const float kFloats[] = {1.0f};
const double kDoubles[] = {-2.0};
const char* kTexts[] = {"a", "bc"};

template <typename T>
std::function<void(IpcArgList&)> single(ArgType type, T value) {
  // The lambda keeps its own copy of the value, so the address given to rpc_add_value is still
  // good when the case runs, long after single has returned.
  return [type, value](IpcArgList& list) {
    ASSERT_EQ(rpc_add_value(&list, code(type), &value), IPC_OK);
  };
}
std::function<void(IpcArgList&)> array(ArgType type, const void* data, std::uint32_t n) {
  // The last argument 0 marks the data as not owned, so freeing the list never touches the
  // constant arrays.
  return [=](IpcArgList& list) { ASSERT_EQ(rpc_add_cell(&list, code(type), data, n, 0), IPC_OK); };
}

// A value is a tag, a four-byte length counted in elements, and the elements. Int16 -2 is thus 02,
// length 1, ff fe. An array starts with its element count as an Int32 and then has one such block:
// two Int16 give 03, length 1, value 2, then 02, length 2, 01 02 ff fe. Texts count their closing
// zero, so "hi" has length 3, and a StringArray gives each text its own block. An empty array is
// its count alone.
const std::vector<CellCase>& everyKind() {
  static const std::vector<CellCase> kinds{
      CellCase{"Byte", single(ArgType::Byte, char(-2)), "01 00 00 00 01 fe"},
      CellCase{"Int16", single(ArgType::Int16, std::int16_t(-2)), "02 00 00 00 01 ff fe"},
      CellCase{"Int64", single(ArgType::Int64, std::int64_t(0x0102030405060708LL)),
               "04 00 00 00 01 01 02 03 04 05 06 07 08"},
      CellCase{"Float", single(ArgType::Float, 1.0f), "05 00 00 00 01 3f 80 00 00"},
      CellCase{"Double", single(ArgType::Double, -2.0), "06 00 00 00 01 c0 00 00 00 00 00 00 00"},
      CellCase{"String",
               [](IpcArgList& list) {
                 ASSERT_EQ(rpc_add_value(&list, code(ArgType::String), "hi"), IPC_OK);
               },
               "00 00 00 00 03 68 69 00"},
      CellCase{"ByteArray", array(ArgType::ByteArray, kBytes, 2),
               "03 00 00 00 01 00 00 00 02 01 00 00 00 02 01 ff"},
      CellCase{"Int16Array", array(ArgType::Int16Array, kInt16s, 2),
               "03 00 00 00 01 00 00 00 02 02 00 00 00 02 01 02 ff fe"},
      CellCase{"Int32Array", array(ArgType::Int32Array, kInt32s, 2),
               "03 00 00 00 01 00 00 00 02 03 00 00 00 02 00 00 00 05 00 00 00 06"},
      CellCase{"Int64Array", array(ArgType::Int64Array, kInt64s, 1),
               "03 00 00 00 01 00 00 00 01 04 00 00 00 01 01 02 03 04 05 06 07 08"},
      CellCase{"FloatArray", array(ArgType::FloatArray, kFloats, 1),
               "03 00 00 00 01 00 00 00 01 05 00 00 00 01 3f 80 00 00"},
      CellCase{"DoubleArray", array(ArgType::DoubleArray, kDoubles, 1),
               "03 00 00 00 01 00 00 00 01 06 00 00 00 01 c0 00 00 00 00 00 00 00"},
      CellCase{"StringArray", array(ArgType::StringArray, kTexts, 2),
               "03 00 00 00 01 00 00 00 02 00 00 00 00 02 61 00 00 00 00 00 03 62 63 00"},
      CellCase{"EmptyInt16Array", array(ArgType::Int16Array, nullptr, 0),
               "03 00 00 00 01 00 00 00 00"},
      CellCase{"EmptyStringArray", array(ArgType::StringArray, nullptr, 0),
               "03 00 00 00 01 00 00 00 00"}};
  return kinds;
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryKind, CoreArgCellLayout, ::testing::ValuesIn(everyKind()),
                         [](const auto& info) { return std::string(info.param.name); });

// Full lists of every kind, begun at each kind so that each comes at every place
// of a list, with texts long and short among them: the bytes are still each
// cell's own, one after another, however many small values come together.
TEST_F(CoreArgCells, FullListsOfMixedCellsAreWrittenCellAfterCell) {
  // One that fits with the count alone, one that never does.
  const std::string mediumText(230, 'm');
  const std::string longText(300, 't');
  std::vector<CellCase> kinds = everyKind();
  for (const std::string* text : {&mediumText, &longText}) {
    // The lambda keeps a pointer to the text, which is good because both strings live until the
    // end of this test.
    kinds.push_back(CellCase{"Text",
                             [text](IpcArgList& list) {
                               ASSERT_EQ(rpc_add_value(&list, code(ArgType::String), text->c_str()),
                                         IPC_OK);
                             },
                             toHex(core_testing::wireString(*text))});
  }
  // The table's 15 cases and the two texts make 17 kinds for 16 places, so each list leaves out
  // just one. Starting at 0 leaves out the long text, starting at 1 leaves out the Byte, and the
  // remainder wraps the index round to the front.
  for (std::size_t first = 0; first < kinds.size(); ++first) {
    SCOPED_TRACE(kinds[first].name);
    rpc_free_args(&list_);
    // Freeing releases the data but keeps the count, so without this reset the next round would
    // find the list still full.
    list_ = IpcArgList{};
    Bytes expected = wireInt32(static_cast<std::int32_t>(RPC_MAX_ARGS));
    for (std::size_t i = 0; i < RPC_MAX_ARGS; ++i) {
      const CellCase& kind = kinds[(first + i) % kinds.size()];
      kind.fill(list_);
      // The code is read from cell i, which holds only if each fill so far has added one cell.
      expected = concat(
          {expected, argCode(static_cast<ArgType>(list_.cells[i].type)), fromHex(kind.afterCode)});
    }
    EXPECT_EQ(toHex(sendAndReceive(expected.size())), toHex(expected));
  }
  EXPECT_TRUE(peerGotNothing());
}

// Changing the caller's buffer after the add must not change what is sent. The new text is as long
// as the old one, so it fits the array.
TEST_F(CoreArgCells, AddValueCopiesTheString) {
  char text[] = "before";
  ASSERT_EQ(rpc_add_value(&list_, code(ArgType::String), text), IPC_OK);
  std::strcpy(text, "AFTER!");
  EXPECT_NE(list_.cells[0].value.data, static_cast<void*>(text));
  EXPECT_EQ(list_.cells[0].owned, 1u);
  const Bytes expected =
      concat({wireInt32(1), argCode(ArgType::String), core_testing::wireString("before")});
  EXPECT_EQ(toHex(sendAndReceive(expected.size())), toHex(expected));
}

TEST_F(CoreArgCells, AddValueTakesOnlySingleValueCodes) {
  const std::int32_t value = 1;
  // Codes 0 to 6 are single values and 7 to 13 are arrays. The numbers tried are the first and
  // last array codes and the nearest ones outside the whole range.
  for (std::int32_t bad : {-1, 7, 13, 14}) {
    EXPECT_EQ(rpc_add_value(&list_, bad, &value), IPC_ERR_ARGS) << bad;
  }
  EXPECT_EQ(rpc_add_value(&list_, code(ArgType::Int32), nullptr), IPC_ERR_ARGS);
  // rpc_add_cell does accept arrays, so only the codes outside 0 to 13 are refused here.
  EXPECT_EQ(rpc_add_cell(&list_, 14, &value, 1, 0), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_add_cell(&list_, -1, &value, 1, 0), IPC_ERR_ARGS);
  EXPECT_EQ(list_.count, 0u);
}

TEST_F(CoreArgCells, SeventeenthCellIsRefusedAndTheListKeptAsItWas) {
  for (std::int32_t i = 0; i < 16; ++i) {
    ASSERT_EQ(rpc_add_value(&list_, code(ArgType::Int32), &i), IPC_OK);
  }
  // A plain copy of the struct to compare byte for byte later, which also catches a change in a
  // cell that the count would not show.
  const IpcArgList before = list_;
  char* text = strdup("not taken");
  const std::int32_t extra = 99;
  EXPECT_EQ(rpc_add_value(&list_, code(ArgType::Int32), &extra), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_add_value(&list_, code(ArgType::String), "x"), IPC_ERR_ARGS);
  // Ownership passes only when the cell is accepted. If a refused call freed the text, the free
  // below would be a second one.
  EXPECT_EQ(rpc_add_cell(&list_, code(ArgType::String), text, 1, 1), IPC_ERR_ARGS);
  std::free(text);  // still the caller's after the refusal
  EXPECT_EQ(list_.count, 16u);
  EXPECT_EQ(std::memcmp(&before, &list_, sizeof list_), 0);
  EXPECT_EQ(list_.cells[15].value.int32Value, 15);
}

// A list that cannot be written in full is refused before its count goes out.
TEST_F(CoreArgCells, UnwritableCellIsRefusedBeforeAnythingIsWritten) {
  const std::int32_t one = 1;
  // The first text is good and the second is missing, so looking at the first element alone would
  // not find the fault.
  const char* withHole[] = {"a", nullptr};
  const struct {
    const char* name;
    std::function<void(IpcArgCell&)> spoil;
  } cases[] = {
      {"code 14", [](IpcArgCell& c) { c.type = 14; }},
      {"code -1", [](IpcArgCell& c) { c.type = -1; }},
      {"code 256 + Int32", [](IpcArgCell& c) { c.type = 256 + 2; }},
      {"String without text",
       [](IpcArgCell& c) {
         c = {code(ArgType::String), 1, {}, 0};
       }},
      {"array without data",
       [](IpcArgCell& c) {
         c = {code(ArgType::Int32Array), 3, {}, 0};
       }},
      {"StringArray with a null text",
       [&](IpcArgCell& c) {
         c = {code(ArgType::StringArray), 2, {}, 0};
         c.value.data = withHole;
       }},
      {"count beyond Int32",
       [](IpcArgCell& c) {
         // The count travels as an Int32, whose largest value is 2147483647, and this is one more.
         // Only two bytes stand behind the pointer, so the refusal must come before the data is
         // read.
         c = {code(ArgType::ByteArray), 0x80000000u, {}, 0};
         c.value.data = const_cast<char*>(kBytes);
       }},
  };
  for (const auto& c : cases) {
    IpcArgList list{};
    ASSERT_EQ(rpc_add_value(&list, code(ArgType::Int32), &one), IPC_OK);
    ASSERT_EQ(rpc_add_value(&list, code(ArgType::Int32), &one), IPC_OK);
    // The first cell stays good. A writer that checked each cell only on reaching it would already
    // have sent the count and that cell.
    c.spoil(list.cells[1]);
    EXPECT_EQ(rpc_check_args(&list), IPC_ERR_ARGS) << c.name;
    EXPECT_EQ(rpc_send_args(link_.handle, &list), IPC_ERR_ARGS) << c.name;
    IpcResponse response{};
    // The same list inside a response must also hold back the status that would go out with it.
    response.args = list;
    EXPECT_EQ(rpc_send_response(link_.handle, &response), IPC_ERR_ARGS) << c.name;
    EXPECT_TRUE(peerGotNothing()) << c.name;
  }
}

TEST_F(CoreArgCells, NullListIsRefused) {
  const std::int32_t one = 1;
  EXPECT_EQ(rpc_add_value(nullptr, code(ArgType::Int32), &one), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_add_cell(nullptr, code(ArgType::Int32), &one, 1, 0), IPC_ERR_ARGS);
  EXPECT_EQ(rpc_send_args(link_.handle, nullptr), IPC_ERR_ARGS);
  // Has no result to check; it only has to return without touching the null pointer.
  rpc_free_args(nullptr);
  EXPECT_TRUE(peerGotNothing());
}

// Mixes owned and unowned cells in one list, so that freeing has to decide by each cell's flag and
// not by its type.
TEST(CoreArgCellFreeing, OwnedDataIsFreedAndUnownedLeftAlone) {
  // Unowned data on the stack: freeing it would abort the test, and the owned
  // allocations would show as leaks in the sanitizer build if not freed.
  std::int32_t numbers[] = {1, 2, 3};
  char text[] = "caller's";
  // An owned StringArray is a table with separately allocated texts, and freeing the cell has to
  // release each text as well as the table.
  char** texts = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  texts[0] = strdup("a");
  texts[1] = strdup("bc");
  auto* owned = static_cast<std::int32_t*>(std::malloc(3 * sizeof(std::int32_t)));
  std::memcpy(owned, numbers, sizeof numbers);

  IpcArgList list{};
  ASSERT_EQ(rpc_add_cell(&list, code(ArgType::StringArray), texts, 2, 1), IPC_OK);
  ASSERT_EQ(rpc_add_cell(&list, code(ArgType::Int32Array), numbers, 3, 0), IPC_OK);
  ASSERT_EQ(rpc_add_cell(&list, code(ArgType::Int32Array), owned, 3, 1), IPC_OK);
  ASSERT_EQ(rpc_add_cell(&list, code(ArgType::String), text, 1, 0), IPC_OK);
  ASSERT_EQ(rpc_add_value(&list, code(ArgType::String), "copied"), IPC_OK);
  const double d = 1.5;
  ASSERT_EQ(rpc_add_value(&list, code(ArgType::Double), &d), IPC_OK);  // owned, holds no data

  rpc_free_args(&list);
  // The cells stay in place after freeing. Owned data pointers become null, which makes the second
  // call harmless, while unowned ones still point at the caller's data.
  EXPECT_EQ(list.count, 6u);
  EXPECT_EQ(numbers[2], 3);
  EXPECT_STREQ(text, "caller's");
  EXPECT_EQ(list.cells[1].value.data, numbers);
  EXPECT_EQ(list.cells[0].value.data, nullptr);
  rpc_free_args(&list);  // frees nothing twice
}

// Destroying a request or response must also free the cells of its list, both a copied text and a
// table handed over by the caller. Null is accepted by both functions.
TEST(CoreArgCellFreeing, RequestAndResponseFreeTheirOwnedCells) {
  IpcRequest* request = rpc_request_create("Iface", "Method");
  IpcResponse* response = rpc_response_create(0);
  ASSERT_NE(request, nullptr);
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(rpc_add_value(&request->args, code(ArgType::String), "request text"), IPC_OK);
  char** texts = static_cast<char**>(std::malloc(sizeof(char*)));
  texts[0] = strdup("response text");
  ASSERT_EQ(rpc_add_cell(&response->args, code(ArgType::StringArray), texts, 1, 1), IPC_OK);
  rpc_request_destroy(request);
  rpc_response_destroy(response);
  rpc_request_destroy(nullptr);
  rpc_response_destroy(nullptr);
}

TEST(CoreArgTypeNames, EveryCodeHasItsName) {
  // The position in this array is the code. A new type needs its name at the same place here, or
  // the loop would read past the end.
  const char* names[] = {"Byte",       "Int16",      "Int32",       "Int64",      "Float",
                         "Double",     "String",     "ByteArray",   "Int16Array", "Int32Array",
                         "Int64Array", "FloatArray", "DoubleArray", "StringArray"};
  for (std::int32_t c = 0; c < RPC_ARG_TYPE_COUNT; ++c) {
    EXPECT_STREQ(rpc_arg_type_name(c), names[c]);
  }
  EXPECT_EQ(rpc_arg_type_name(-1), nullptr);
  EXPECT_EQ(rpc_arg_type_name(14), nullptr);
}

}  // namespace
