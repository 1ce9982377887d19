// The tools' command lines, argument texts, JSON and key lines, without a network.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arg_text.h"
#include "arg_value.h"
#include "call_data.h"
#include "call_report.h"
#include "command_lines.h"
#include "json_text.h"
#include "key_changes.h"

namespace qorrpc::tools {
namespace {

using Ints = std::vector<std::int64_t>;
using Doubles = std::vector<double>;
using Texts = std::vector<std::string>;

// ---- JSON string literals -------------------------------------------------

struct StringCase {
  // Raw input; where it holds a NUL byte, the table passes an explicit length, since a plain
  // literal would end there.
  std::string bytes;
  // The whole expected JSON text, with its surrounding quotes.
  std::string literal;
};

TEST(JsonString, EscapesWhatJsonNeedsAndBytesThatAreNotUtf8) {
  const StringCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", "\"\\u00ff\""},
      {"\x80x", "\"\\u0080x\""},
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // overlong '/'
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // a surrogate
      {"\xe2\x82", "\"\\u00e2\\u0082\""},                        // cut short
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\u00ff\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.bytes), c.literal) << c.literal;
  }
}

// ---- JSON numbers ----------------------------------------------------------

TEST(JsonNumber, FiniteValuesReadBackExactly) {
  // Values that lose something easily: both zeros, fractions without an exact binary form, the
  // smallest subnormal and the largest finite double.
  const double doubles[] = {0.0,       -0.0,        0.1,
                            1.0 / 3.0, 1e308,       -2.5e-300,
                            4.9e-324,  123456789.0, std::numeric_limits<double>::max()};
  for (double value : doubles) {
    const std::string text = jsonNumber(value, false);
    ASSERT_TRUE(isJsonNumber(text)) << text;
    // from_chars leaves its target alone on failure, so the start value is one that the list does
    // not contain; a failed read then shows up as a mismatch.
    double back = 1;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // -0.0 == 0.0 holds, so the comparison of values alone would miss a lost minus sign.
    EXPECT_EQ(std::signbit(back), std::signbit(value)) << text;
    EXPECT_EQ(back, value) << text;
  }
  const float floats[] = {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1e-45f, -7.25f};
  for (float value : floats) {
    // With true the text needs only enough digits to identify a float, so it is read back as a
    // float here; read as a double it could differ from the widened value.
    const std::string text = jsonNumber(value, true);
    ASSERT_TRUE(isJsonNumber(text)) << text;
    float back = 1;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, value) << text;
  }
  EXPECT_EQ(jsonNumber(0.1f, true), "0.1");  // shortest for the float, not 0.10000000149011612
  EXPECT_EQ(jsonNumber(6001, false), "6001");
}

// JSON has no number for these values, so they come out as quoted words. The argument parser takes
// the same spellings, bare after Double: and quoted inside an array.
TEST(JsonNumber, NanAndInfinitiesAreStrings) {
  EXPECT_EQ(jsonNumber(std::nan(""), false), "\"NaN\"");
  EXPECT_EQ(jsonNumber(std::numeric_limits<double>::infinity(), true), "\"Infinity\"");
  EXPECT_EQ(jsonNumber(-std::numeric_limits<double>::infinity(), false), "\"-Infinity\"");
}

// The whole text must match JSON's number grammar, which is narrower than what C++ parsers take:
// no leading plus or zero, digits on both sides of the point, and no trailing space.
TEST(JsonNumber, Grammar) {
  for (const char* good : {"0", "-0", "12", "1.5", "-1.5e-3", "2E+10", "0.0"}) {
    EXPECT_TRUE(isJsonNumber(good)) << good;
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "1e", "0x10", "1 ", "NaN", "inf"}) {
    EXPECT_FALSE(isJsonNumber(bad)) << bad;
  }
  // The integer check looks at the spelling, not the value: 4.0 and 4e0 both equal 4 and are still
  // refused.
  EXPECT_TRUE(isJsonInteger("-42"));
  EXPECT_FALSE(isJsonInteger("4.0"));
  EXPECT_FALSE(isJsonInteger("4e0"));
}

// ---- JSON arrays -----------------------------------------------------------

TEST(JsonArray, ReadsFlatArraysOfNumbersAndStrings) {
  std::vector<JsonItem> items;
  std::string error;
  ASSERT_TRUE(readJsonArray(" [ 1 , -2.5e3,\"a\\\"b\" ] ", items, error)) << error;
  // Numbers keep their source text, with a flag that tells them from strings. Conversion comes
  // later, so a 64-bit integer need not pass through a double and lose digits.
  EXPECT_EQ(items, (std::vector<JsonItem>{{false, "1"}, {false, "-2.5e3"}, {true, "a\"b"}}));
  // The vector still holds three items from the call before, so a successful read has to replace
  // the old contents, not append to them.
  ASSERT_TRUE(readJsonArray("[]", items, error)) << error;
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(readJsonArray(R"(["\u00e9\ud83d\ude00\n\/"])", items, error)) << error;
  EXPECT_EQ(items.at(0).text, "\xc3\xa9\xf0\x9f\x98\x80\n/");
}

TEST(JsonArray, RefusesWhatIsNotAFlatArray) {
  for (const char* bad : {"", "1", "[", "[1,]", "[,1]", "[1 2]", "[1]x", "[[1]]", "[true]",
                          "[null]", "{}", "[\"open]", "[\"\\x\"]", "[\"\\ud800\"]", "[\"\\udc00\"]",
                          "[\"\\u12\"]", "[01]", "[\"a\tb\"]"}) {
    std::vector<JsonItem> items;
    // A new error text for each case, so a message left by an earlier one cannot satisfy the check
    // that a reason was given.
    std::string error;
    EXPECT_FALSE(readJsonArray(bad, items, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// ---- whole JSON texts ----------------------------------------------------------

TEST(JsonText, ReadsEveryTypeWithItsOwnBytes) {
  JsonValue value;
  std::string error;
  const std::string text = R"( {"a": [1, -2.5e3, "x\"y"], "b": {}, "c": true, "d": null} )";
  ASSERT_TRUE(readJson(text, value, error)) << error;
  ASSERT_EQ(value.type, JsonValue::Type::Object);
  ASSERT_EQ(value.members.size(), 4u);
  const JsonValue& a = value.members[0].second;
  EXPECT_EQ(a.type, JsonValue::Type::Array);
  EXPECT_EQ(a.raw, R"([1, -2.5e3, "x\"y"])");
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[1].text, "-2.5e3");
  EXPECT_EQ(a.items[2].text, "x\"y");
  EXPECT_EQ(value.members[1].second.type, JsonValue::Type::Object);
  EXPECT_EQ(value.members[2].second.type, JsonValue::Type::Boolean);
  EXPECT_EQ(value.members[3].second.type, JsonValue::Type::Null);
}

TEST(JsonText, RefusalsSayWhereAndWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "expected a JSON value at offset 0"},
      {"{\"a\":1,}", "expected a member name at offset 7"},
      {"{\"a\" 1}", "expected ':' at offset 5"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at offset 7"},
      {"[1 2]", "expected ',' or ']' at offset 3"},
      {"{\"a\":1,\"a\":2}", "member \"a\" given twice at offset 10"},
      {"[1] x", "text after the JSON value at offset 4"},
      {"[01]", "expected ',' or ']' at offset 2"},
      {"[\"\\ud800\"]", "lone high surrogate in \\u escape"},
      {std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64 at offset 64"},
  };
  for (const auto& [text, expected] : cases) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(readJson(text, value, error)) << text;
    EXPECT_EQ(error, expected) << text;
  }
  JsonValue deep;
  std::string error;
  EXPECT_TRUE(readJson(std::string(64, '[') + std::string(64, ']'), deep, error)) << error;
}

// ---- a call as JSON --------------------------------------------------------

TEST(CallData, TheFormJsonPrintsIsACall) {
  CallData call;
  std::string error;
  // An answer as --json prints it, with its outcome keys: they are ignored.
  ASSERT_TRUE(parseCallData(R"({"interface":"Sequence","method":"Squares","status":0,)"
                            R"("args":[{"type":"Int32Array","value":[3,-4]},)"
                            R"({"type":"Float","value":"NaN"},{"type":"Byte","value":-1},)"
                            R"({"type":"String","value":"a:\u00e9"}],"exit":0})",
                            call, error))
      << error;
  EXPECT_EQ(call.interfaceName, "Sequence");
  EXPECT_EQ(call.methodName, "Squares");
  ASSERT_EQ(call.args.size(), 4u);
  EXPECT_EQ(call.args[0], (ArgValue{ArgType::Int32Array, Ints{3, -4}}));
  EXPECT_TRUE(std::isnan(std::get<double>(call.args[1].data)));
  EXPECT_EQ(call.args[2], (ArgValue{ArgType::Byte, std::int64_t{-1}}));
  EXPECT_EQ(call.args[3], (ArgValue{ArgType::String, std::string("a:\xc3\xa9")}));
  ASSERT_TRUE(parseCallData(R"({"method":"M","interface":"I"})", call, error)) << error;
  EXPECT_TRUE(call.args.empty());
}

TEST(CallData, RefusalsNameTheArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "expected a JSON object"},
      {R"({"interface":"I"})", "\"method\" is missing"},
      {R"({"method":"M"})", "\"interface\" is missing"},
      {R"({"interface":1,"method":"M"})", "\"interface\" is a JSON string"},
      {R"({"interface":"I","method":"M","arg":[]})", "unknown key \"arg\""},
      {R"({"interface":"I","method":"M","args":{}})", "\"args\" is a JSON array"},
      {R"({"interface":"I","method":"M","args":[1]})",
       "argument 1: expected {\"type\":KIND,\"value\":VALUE}"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int32"}]})",
       "argument 1: expected {\"type\":KIND,\"value\":VALUE}"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int32","value":1,"x":0}]})",
       "argument 1: unknown key \"x\""},
      {R"({"interface":"I","method":"M","args":[{"type":"Bool","value":1}]})",
       "argument 1: unknown kind \"Bool\""},
      {R"({"interface":"I","method":"M","args":[{"type":7,"value":1}]})",
       "argument 1: unknown kind 7"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int32","value":"1"}]})",
       "argument 1: Int32 takes a JSON number"},
      {R"({"interface":"I","method":"M","args":[{"type":"String","value":1}]})",
       "argument 1: String takes a JSON string"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int16Array","value":1}]})",
       "argument 1: Int16Array takes a JSON array"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int32","value":1},)"
       R"({"type":"Byte","value":256}]})",
       "argument 2: 256 is out of range for Byte (-128 to 255)"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int32","value":1.5}]})",
       "argument 1: '1.5' is not an integer"},
      {R"({"interface":"I","method":"M","args":[{"type":"Int32Array","value":[[1]]}]})",
       "argument 1: expected a number or a string at offset 1"},
  };
  for (const auto& [json, expected] : cases) {
    CallData call;
    std::string error;
    EXPECT_FALSE(parseCallData(json, call, error)) << json;
    EXPECT_EQ(error, expected) << json;
  }
}

// ---- KIND:VALUE ------------------------------------------------------------

struct GoodArgCase {
  std::string word;
  ArgValue value;
};

// Byte takes signed and unsigned spellings but is stored signed: 128 becomes 128 - 256 = -128, and
// 255 becomes -1. A Float is held as a double with the value of the nearest float, hence
// double{0.1f} and not 0.1. String text is taken as it stands after the first colon, so further
// colons, blanks and brackets belong to the value.
TEST(ArgumentText, EveryKindParses) {
  const GoodArgCase cases[] = {
      {"Byte:-128", {ArgType::Byte, std::int64_t{-128}}},
      {"Byte:127", {ArgType::Byte, std::int64_t{127}}},
      {"Byte:128", {ArgType::Byte, std::int64_t{-128}}},
      {"Byte:255", {ArgType::Byte, std::int64_t{-1}}},
      {"Int16:-32768", {ArgType::Int16, std::int64_t{-32768}}},
      {"Int32:2147483647", {ArgType::Int32, std::int64_t{2147483647}}},
      {"Int64:-9223372036854775808", {ArgType::Int64, std::numeric_limits<std::int64_t>::min()}},
      {"Float:0.1", {ArgType::Float, double{0.1f}}},
      {"Float:-Infinity", {ArgType::Float, -std::numeric_limits<double>::infinity()}},
      {"Double:1.5e-300", {ArgType::Double, 1.5e-300}},
      {"String:", {ArgType::String, std::string()}},
      {"String:a:b c", {ArgType::String, std::string("a:b c")}},
      {"String:[1]", {ArgType::String, std::string("[1]")}},
      {"ByteArray:[0,1,255]", {ArgType::ByteArray, Ints{0, 1, -1}}},
      {"Int16Array:[]", {ArgType::Int16Array, Ints{}}},
      {"Int32Array:[1, -2]", {ArgType::Int32Array, Ints{1, -2}}},
      {"Int64Array:[9223372036854775807]",
       {ArgType::Int64Array, Ints{std::numeric_limits<std::int64_t>::max()}}},
      {"FloatArray:[1.5,\"Infinity\"]",
       {ArgType::FloatArray, Doubles{1.5, std::numeric_limits<double>::infinity()}}},
      {"DoubleArray:[0.1,-0]", {ArgType::DoubleArray, Doubles{0.1, -0.0}}},
      {"StringArray:[\"a\",\"\",\"c d\"]", {ArgType::StringArray, Texts{"a", "", "c d"}}},
  };
  for (const auto& c : cases) {
    // No case expects Byte 0, so a parser that reports success without storing a value fails the
    // comparison.
    ArgValue value{ArgType::Byte, std::int64_t{0}};
    std::string error;
    ASSERT_TRUE(parseArgument(c.word, value, error)) << c.word << ": " << error;
    EXPECT_EQ(value, c.value) << c.word;
  }
  // NaN is not equal to itself, so it cannot go through the table's comparison and is checked with
  // isnan.
  ArgValue nan{ArgType::Byte, std::int64_t{0}};
  std::string error;
  ASSERT_TRUE(parseArgument("Double:NaN", nan, error));
  EXPECT_TRUE(std::isnan(std::get<double>(nan.data)));
}

struct BadArgCase {
  std::string word;
  // A fragment that the error must contain; the rest of the wording is free to change.
  std::string reasonPart;
};

// The integer range cases sit one step outside the limits: 256 and -129 for Byte, whose accepted
// range is -128 to 255. 1e39 fits a double but not a float, whose largest value is about 3.4e38.
// Spelling is strict as well: kinds are case-sensitive, "nan" is refused where "NaN" is accepted,
// and a blank before the number is an error. Array elements obey the range of their element kind.
TEST(ArgumentText, MalformedAndOutOfRangeValuesAreRefused) {
  const BadArgCase cases[] = {
      {"Int32", "KIND:VALUE"},
      {"int32:5", "unknown kind"},
      {":5", "unknown kind"},
      {"Byte:256", "out of range"},
      {"Byte:-129", "out of range"},
      {"Int16:32768", "out of range"},
      {"Int32:2147483648", "out of range"},
      {"Int32:-2147483649", "out of range"},
      {"Int64:9223372036854775808", "out of range"},
      {"Float:1e39", "out of range"},
      {"Double:1e309", "out of range"},
      {"Int32:", "not an integer"},
      {"Int32:1.5", "not an integer"},
      {"Int32:0x10", "not an integer"},
      {"Int32: 1", "not an integer"},
      {"Double:abc", "not a number"},
      {"Double:nan", "not a number"},
      {"Int32Array:1", "JSON array"},
      {"Int32Array:[1,\"2\"]", "not an integer"},
      {"ByteArray:[256]", "out of range"},
      {"FloatArray:[\"x\"]", "not a number"},
      {"StringArray:[1]", "not a string"},
      {"StringArray:[\"a\"", "expected"},
  };
  for (const auto& c : cases) {
    ArgValue value{ArgType::Byte, std::int64_t{0}};
    std::string error;
    EXPECT_FALSE(parseArgument(c.word, value, error)) << c.word;
    EXPECT_NE(error.find(c.reasonPart), std::string::npos) << c.word << ": " << error;
  }
}

// ---- command lines ---------------------------------------------------------

TEST(CallCommandLine, DefaultsOptionsAndArguments) {
  CallCommandLine line;
  std::string error;
  ASSERT_TRUE(
      parseCallCommandLine({"127.0.0.1", "5000", "SyncManager", "FatalError"}, line, error));
  EXPECT_FALSE(line.json);
  EXPECT_FALSE(line.list);
  EXPECT_FALSE(line.data.has_value());
  EXPECT_EQ(line.attempts, 1);
  EXPECT_EQ(line.answerLimit, 0u);
  EXPECT_EQ(line.host, "127.0.0.1");
  EXPECT_EQ(line.port, 5000);
  EXPECT_EQ(line.interfaceName, "SyncManager");
  EXPECT_EQ(line.methodName, "FatalError");
  EXPECT_TRUE(line.args.empty());

  // Options before, between and after the words; the words keep their order.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--attempts", "3", "--json", "localhost", "1", "I", "M", "String:--json", "Int32:7"},
           {"localhost", "--json", "1", "I", "--attempts=3", "M", "String:--json", "Int32:7"},
           {"localhost", "1", "I", "M", "String:--json", "Int32:7", "--attempts", "3", "--json"},
           {"--json", "localhost", "1", "--attempts", "3", "--", "I", "M", "String:--json",
            "Int32:7"}}) {
    ASSERT_TRUE(parseCallCommandLine(words, line, error)) << error;
    EXPECT_TRUE(line.json);
    EXPECT_EQ(line.attempts, 3);
    EXPECT_EQ(line.host, "localhost");
    EXPECT_EQ(line.methodName, "M");
    ASSERT_EQ(line.args.size(), 2u);
    EXPECT_EQ(line.args[0], (ArgValue{ArgType::String, std::string("--json")}));
    EXPECT_EQ(line.args[1], (ArgValue{ArgType::Int32, std::int64_t{7}}));
  }

  // After "--" every word is taken as it is, a second "--" and "-5" too.
  ASSERT_TRUE(parseCallCommandLine(
      {"--attempts=2", "--", "--host", "65535", "--", "-5", "String:--json"}, line, error))
      << error;
  EXPECT_EQ(line.attempts, 2);
  EXPECT_FALSE(line.json);
  EXPECT_EQ(line.host, "--host");
  EXPECT_EQ(line.interfaceName, "--");
  EXPECT_EQ(line.methodName, "-5");
  ASSERT_EQ(line.args.size(), 1u);
  EXPECT_EQ(line.args[0], (ArgValue{ArgType::String, std::string("--json")}));

  ASSERT_TRUE(parseCallCommandLine({"--list", "h", "1", "--answer-limit", "65536"}, line, error));
  EXPECT_TRUE(line.list);
  EXPECT_EQ(line.answerLimit, 65536u);
  EXPECT_EQ(line.interfaceName, "");
  ASSERT_TRUE(parseCallCommandLine({"h", "--data", "-", "1"}, line, error)) << error;
  EXPECT_EQ(line.data, "-");
  ASSERT_TRUE(parseCallCommandLine({"--data={\"a\":1}", "h", "1"}, line, error)) << error;
  EXPECT_EQ(line.data, "{\"a\":1}");

  // --help and --version wherever they stand, whatever the other words.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--help"}, {"h", "0", "--help"}, {"--help", "--version"}, {"--attempts=x", "--help"}}) {
    ASSERT_TRUE(parseCallCommandLine(words, line, error)) << error;
    EXPECT_TRUE(line.help);
    EXPECT_FALSE(line.version);
  }
  ASSERT_TRUE(parseCallCommandLine({"x", "--version"}, line, error));
  EXPECT_TRUE(line.version);

  // Seconds with decimals, rounded up to whole milliseconds; none by default.
  EXPECT_EQ(CallCommandLine{}.timeoutMs, 0);
  for (const auto& [word, ms] :
       std::vector<std::pair<std::string, std::int32_t>>{{"2", 2000},
                                                         {"0.25", 250},
                                                         {"1.0005", 1001},
                                                         {"0.0001", 1},
                                                         {"2147483", 2147483000},
                                                         {"1e3", 1000000}}) {
    ASSERT_TRUE(parseCallCommandLine({"--timeout", word, "h", "1", "I", "M"}, line, error)) << word;
    EXPECT_EQ(line.timeoutMs, ms) << word;
  }
}

TEST(CallCommandLine, UsageErrorsSayWhatIsWrong) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "expected HOST PORT INTERFACE METHOD"},
      {{"h", "1", "I"}, "expected HOST PORT INTERFACE METHOD"},
      {{"", "1", "I", "M"}, "HOST is empty"},
      {{"h", "0", "I", "M"}, "PORT '0': expected an integer from 1 to 65535"},
      {{"h", "65536", "I", "M"}, "PORT '65536': expected an integer from 1 to 65535"},
      {{"h", "12x", "I", "M"}, "PORT '12x': expected an integer from 1 to 65535"},
      {{"--attempts", "0", "h", "1", "I", "M"},
       "--attempts '0': expected an integer from 1 to 1000000"},
      {{"--attempts"}, "--attempts needs a value"},
      {{"h", "1", "I", "M", "--attempts"}, "--attempts needs a value"},
      {{"--attempts", "-1", "h", "1", "I", "M"}, "--attempts needs a value"},
      {{"--attempts", "--json", "h", "1", "I", "M"}, "--attempts needs a value"},
      {{"--timeout", "0", "h", "1", "I", "M"},
       "--timeout '0': expected seconds above 0, at most 2147483 (decimals allowed)"},
      {{"--timeout=-1", "h", "1", "I", "M"},
       "--timeout '-1': expected seconds above 0, at most 2147483 (decimals allowed)"},
      {{"--timeout", "1s", "h", "1", "I", "M"},
       "--timeout '1s': expected seconds above 0, at most 2147483 (decimals allowed)"},
      {{"--timeout", "2147484", "h", "1", "I", "M"},
       "--timeout '2147484': expected seconds above 0, at most 2147483 (decimals allowed)"},
      {{"--answer-limit", "0", "h", "1", "I", "M"},
       "--answer-limit '0': expected an integer from 1 to 9223372036854775807"},
      {{"--json=1", "h", "1", "I", "M"}, "option '--json' takes no value"},
      {{"--verbose", "h", "1", "I", "M"}, "unknown option '--verbose'"},
      {{"h", "1", "--verbose=2", "I", "M"}, "unknown option '--verbose'"},
      {{"--js", "h", "1", "I", "M"}, "unknown option '--js'"},  // abbreviations are refused
      {{"--att", "2", "h", "1", "I", "M"}, "unknown option '--att'"},
      {{"-j", "h", "1", "I", "M"}, "unknown option '-j'"},
      {{"h", "1", "I", "M", "-5"}, "unknown option '-5'"},
      {{"--list", "--data", "{}", "h", "1"}, "--list and --data do not go together"},
      {{"--list", "h"}, "expected HOST PORT"},
      {{"--list", "h", "1", "I"}, "--list takes no words after PORT: 'I'"},
      {{"--data", "{}", "h", "1", "I", "M"}, "--data takes no words after PORT: 'I'"},
      {{"h", "1", "I", "M", "String:a", "Int32:x"}, "argument 2 'Int32:x': 'x' is not an integer"},
      {{"h", "1", "I", "M", "Byte:300"},
       "argument 1 'Byte:300': 300 is out of range for Byte (-128 to 255)"},
      // The first wrong word is told, even before --help.
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
  };
  for (const auto& [words, expected] : cases) {
    CallCommandLine line;
    std::string error;
    EXPECT_FALSE(parseCallCommandLine(words, line, error)) << expected;
    EXPECT_EQ(error, expected);
  }
  EXPECT_TRUE(wantsJson({"h", "--bogus", "--json"}));
  EXPECT_FALSE(wantsJson({"h", "--", "--json"}));
  EXPECT_FALSE(wantsJson({"--json=1"}));
}

TEST(HostCommandLine, PortsLimitsAndTheirErrors) {
  HostCommandLine line;
  std::string error;
  ASSERT_TRUE(parseHostCommandLine({}, line, error));
  EXPECT_EQ(line.port, 0);
  EXPECT_TRUE(line.partPorts.empty());
  EXPECT_FALSE(line.stopAtInputEnd);
  EXPECT_EQ(line.idleLimit, 0);
  EXPECT_EQ(line.memoryLimit, 0u);
  ASSERT_TRUE(parseHostCommandLine({"--part-port", "6001", "--port=7000", "--part-port=6002"}, line,
                                   error));
  EXPECT_EQ(line.port, 7000);
  EXPECT_EQ(line.partPorts, (std::vector<std::int32_t>{6001, 6002}));
  ASSERT_TRUE(parseHostCommandLine(
      {"--stop-at-input-end", "--idle-limit", "90", "--memory-limit", "1048576"}, line, error));
  EXPECT_TRUE(line.stopAtInputEnd);
  EXPECT_EQ(line.idleLimit, 90);
  EXPECT_EQ(line.memoryLimit, 1048576u);
  ASSERT_TRUE(parseHostCommandLine({"--port", "x", "--version"}, line, error));
  EXPECT_TRUE(line.version);

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--port", "-1"}, "--port needs a value"},
      {{"--port=-1"}, "--port '-1': expected an integer from 0 to 65535"},
      {{"--port", "65536"}, "--port '65536': expected an integer from 0 to 65535"},
      {{"--port"}, "--port needs a value"},
      {{"--part-port", "0"}, "--part-port '0': expected an integer from 1 to 65535"},
      {{"--part-port", "6001", "--part-port", "x"},
       "--part-port 'x': expected an integer from 1 to 65535"},
      {{"extra"}, "unexpected word 'extra'"},
      {{"--", "--port"}, "unexpected word '--port'"},
      {{"--other"}, "unknown option '--other'"},
      {{"--stop-at-input-end=1"}, "option '--stop-at-input-end' takes no value"},
      {{"--idle-limit", "0"}, "--idle-limit '0': expected an integer from 1 to 31536000"},
      {{"--idle-limit"}, "--idle-limit needs a value"},
      {{"--memory-limit", "0"},
       "--memory-limit '0': expected an integer from 1 to 9223372036854775807"},
      {{"--memory-limit", "1G"},
       "--memory-limit '1G': expected an integer from 1 to 9223372036854775807"},
  };
  for (const auto& [words, expected] : bad) {
    EXPECT_FALSE(parseHostCommandLine(words, line, error)) << expected;
    EXPECT_EQ(error, expected);
  }
}

TEST(Usage, EveryOptionIsInTheHelpAndTheSynopsisEndsInAPointer) {
  for (const char* option : {"--attempts", "--timeout", "--answer-limit", "--json", "--data",
                             "--list", "--help", "--version"}) {
    EXPECT_NE(std::string(kCallUsage).find(option), std::string::npos) << option;
  }
  for (const char* option : {"--port", "--part-port", "--idle-limit", "--memory-limit",
                             "--stop-at-input-end", "--help", "--version"}) {
    EXPECT_NE(std::string(kHostUsage).find(option), std::string::npos) << option;
  }
  EXPECT_EQ(synopsisOf(kHostUsage),
            "usage: qorrpc-host [OPTION]...\nqorrpc-host --help tells more\n");
  EXPECT_EQ(synopsisOf(kCallUsage).substr(synopsisOf(kCallUsage).rfind("qorrpc-call --help")),
            "qorrpc-call --help tells more\n");
}

// ---- call reports ----------------------------------------------------------

TEST(CallReport, JsonFormsAndExitCodes) {
  CallOutcome ok;
  ok.interfaceName = "ServiceRegistry";
  ok.methodName = "RegisterParticipant";
  ok.args = {{ArgType::Int32, std::int64_t{6001}}};
  EXPECT_EQ(formatJson(ok), R"({"interface":"ServiceRegistry","method":"RegisterParticipant",)"
                            R"("status":0,"args":[{"type":"Int32","value":6001}],"exit":0})");
  EXPECT_EQ(exitCodeOf(ok), 0);

  CallOutcome request;
  request.interfaceName = "SyncManager";
  request.methodName = "Nope";
  request.failure = CallFailure::Request;
  request.status = 3;
  request.exception = "MethodNotFoundException";
  request.error = "Error calling SyncManager.Nope: Unknown method.";
  EXPECT_EQ(formatJson(request),
            R"({"interface":"SyncManager","method":"Nope","status":3,)"
            R"("exception":"MethodNotFoundException",)"
            R"("error":"Error calling SyncManager.Nope: Unknown method.","args":[],"exit":1})");
  EXPECT_EQ(exitCodeOf(request), 1);

  CallOutcome communication;
  communication.interfaceName = "I";
  communication.methodName = "M";
  communication.failure = CallFailure::Communication;
  communication.exception = "CommunicationException";
  communication.code = -6;
  communication.error = "Low-level communication error -6: Can't create socket (h:1: \"x\")";
  communication.reason = "h:1: \"x\"";
  EXPECT_EQ(formatJson(communication),
            R"({"interface":"I","method":"M","exception":"CommunicationException","code":-6,)"
            R"j("error":"Low-level communication error -6: Can't create socket (h:1: \"x\")",)j"
            R"("reason":"h:1: \"x\"","exit":3})");
  EXPECT_EQ(exitCodeOf(communication), 3);

  CallOutcome other;
  other.interfaceName = "I";
  other.methodName = "M";
  other.failure = CallFailure::Other;
  other.exception = "RpcException";
  other.error = "Invalid message arg data type: 14";
  EXPECT_EQ(formatJson(other), R"({"interface":"I","method":"M","exception":"RpcException",)"
                               R"("error":"Invalid message arg data type: 14","exit":3})");
  EXPECT_EQ(exitCodeOf(other), 3);

  EXPECT_EQ(formatUsageJson("PORT 'x': \"?\""), R"({"error":"PORT 'x': \"?\"","exit":2})");
}

// Values print in their stored form: a Byte entered as 255 is held as -1 and prints as -1. Float
// and FloatArray use the short float digits, 0.1 instead of 0.10000000149011612, although they are
// held as doubles. NaN and infinities are quoted inside arrays too, and a whole double such as 2
// prints without a decimal point.
TEST(CallReport, EveryKindAsJsonValue) {
  const std::pair<ArgValue, std::string> cases[] = {
      {{ArgType::Byte, std::int64_t{-1}}, "-1"},
      {{ArgType::Int64, std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {{ArgType::Float, double{0.1f}}, "0.1"},
      {{ArgType::Double, std::nan("")}, "\"NaN\""},
      {{ArgType::String, std::string("\xff\"")}, "\"\\u00ff\\\"\""},
      {{ArgType::ByteArray, Ints{0, 1, -1}}, "[0,1,-1]"},
      {{ArgType::Int32Array, Ints{}}, "[]"},
      {{ArgType::FloatArray, Doubles{0.1f, -std::numeric_limits<double>::infinity()}},
       "[0.1,\"-Infinity\"]"},
      {{ArgType::DoubleArray, Doubles{0.1, 2}}, "[0.1,2]"},
      {{ArgType::StringArray, Texts{"a", "b\n"}}, "[\"a\",\"b\\n\"]"},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(formatValue(value), json);
  }
}

// In the text form, stdout carries the status and one line per argument, and stderr carries the
// exception. A caller that reads only stdout still gets the arguments of a failed request, here
// the bad index 2.
TEST(CallReport, ReadableLines) {
  CallOutcome request;
  request.failure = CallFailure::Request;
  request.status = 4;
  request.exception = "MethodArgumentException";
  request.error = "Error calling I.M: Bad or missing argument, index=2";
  request.args = {{ArgType::Int32, std::int64_t{2}}, {ArgType::StringArray, Texts{"x"}}};
  std::string out;
  std::string err;
  formatText(request, out, err);
  EXPECT_EQ(out, "status 4\nInt32 2\nStringArray [\"x\"]\n");
  EXPECT_EQ(err, "MethodArgumentException: Error calling I.M: Bad or missing argument, index=2\n");

  CallOutcome communication;
  communication.failure = CallFailure::Communication;
  communication.exception = "CommunicationException";
  communication.code = -15;
  communication.error = "text";
  // Both texts are emptied so that nothing from the first report can pass for output of the
  // second; stdout has to stay empty when there is no status to show.
  out.clear();
  err.clear();
  formatText(communication, out, err);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "CommunicationException -15: text\n");
}

TEST(CallReport, ListLinesOrTheFailure) {
  CallOutcome names;
  names.args = {{ArgType::StringArray, Texts{"ServiceProvider", "Sequence"}}};
  std::string out;
  std::string err;
  formatList(names, out, err);
  EXPECT_EQ(out, "ServiceProvider\nSequence\n");
  EXPECT_EQ(err, "");
  // An answer of another form is shown as it came.
  CallOutcome odd;
  odd.args = {{ArgType::Int32, std::int64_t{1}}};
  out.clear();
  formatList(odd, out, err);
  EXPECT_EQ(out, "status 0\nInt32 1\n");
}

// ---- key lines -------------------------------------------------------------

TEST(KeyChanges, NewChangedRemovedInKeyOrder) {
  // The snapshots cover each kind of difference: host stays the same and is not listed, message
  // and sub are new, method and port change their values, and part-port is gone.
  const KeySnapshot before = {{"/direct-setup/host", std::string("a")},
                              {"/direct-setup/method", std::string("YieldToken")},
                              {"/direct-setup/part-port", std::int32_t{6001}},
                              {"/direct-setup/port", std::int32_t{5000}}};
  const KeySnapshot after = {{"/direct-setup/host", std::string("a")},
                             {"/direct-setup/message", std::string("bad \"x\"")},
                             {"/direct-setup/method", std::string("FatalError")},
                             {"/direct-setup/port", std::int32_t{5001}},
                             {"/direct-setup/sub", OtherItem{"directory"}}};
  // New, changed and removed keys are merged into one list in key order, so the removal of
  // part-port stands between method and port. New and changed keys share one form, "key = value";
  // strings are written as JSON literals, integers bare, and other items as their kind in angle
  // brackets.
  EXPECT_EQ(describeChanges(before, after),
            (std::vector<std::string>{
                "/direct-setup/message = \"bad \\\"x\\\"\"",
                "/direct-setup/method = \"FatalError\"", "/direct-setup/part-port removed",
                "/direct-setup/port = 5001", "/direct-setup/sub = <directory>"}));
  // Comparing a snapshot with itself also covers an item that is neither string nor integer: it
  // must count as equal to itself.
  EXPECT_TRUE(describeChanges(after, after).empty());
  // A key that changes its type is a change even when the text looks alike.
  EXPECT_EQ(describeChanges({{"/k", std::int32_t{1}}}, {{"/k", std::string("1")}}),
            (std::vector<std::string>{"/k = \"1\""}));
}

}  // namespace
}  // namespace qorrpc::tools
