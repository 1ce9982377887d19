// The tools' command lines, argument texts, JSON and key lines, without a network.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arg_text.h"
#include "arg_value.h"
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
  EXPECT_EQ(line.attempts, 1);
  EXPECT_EQ(line.host, "127.0.0.1");
  EXPECT_EQ(line.port, 5000);
  EXPECT_EQ(line.interfaceName, "SyncManager");
  EXPECT_EQ(line.methodName, "FatalError");
  EXPECT_TRUE(line.args.empty());

  // Options stand before HOST. The text --json behind a kind is argument data and does not count
  // as an option.
  ASSERT_TRUE(parseCallCommandLine(
      {"--attempts", "3", "--json", "localhost", "1", "I", "M", "String:--json", "Int32:7"}, line,
      error));
  EXPECT_TRUE(line.json);
  EXPECT_EQ(line.attempts, 3);
  ASSERT_EQ(line.args.size(), 2u);
  EXPECT_EQ(line.args[0], (ArgValue{ArgType::String, std::string("--json")}));
  EXPECT_EQ(line.args[1], (ArgValue{ArgType::Int32, std::int64_t{7}}));

  // After "--" a word with leading dashes is positional, so --host becomes the host name. Empty
  // interface and method names are accepted, unlike an empty HOST, and 65535 is the highest port.
  ASSERT_TRUE(parseCallCommandLine({"--attempts=2", "--", "--host", "65535", "", ""}, line, error));
  EXPECT_EQ(line.attempts, 2);
  EXPECT_EQ(line.host, "--host");
  EXPECT_EQ(line.interfaceName, "");

  // Help is accepted without the four positional words that other calls need.
  ASSERT_TRUE(parseCallCommandLine({"--help"}, line, error));
  EXPECT_TRUE(line.help);

  // Seconds with decimals, rounded up to whole milliseconds; none by default.
  EXPECT_EQ(CallCommandLine{}.timeoutMs, 0);
  // Rounding up keeps a small positive limit from turning into 0, the value that stands for no
  // limit: 0.0001 s is 0.1 ms and becomes 1. 1.0005 s is 1000.5 ms and becomes 1001. 2147483 s is
  // the largest whole number of seconds whose milliseconds fit an int32.
  for (const auto& [word, ms] : std::vector<std::pair<std::string, std::int32_t>>{
           {"2", 2000}, {"0.25", 250}, {"1.0005", 1001}, {"0.0001", 1}, {"2147483", 2147483000}}) {
    ASSERT_TRUE(parseCallCommandLine({"--timeout", word, "h", "1", "I", "M"}, line, error)) << word;
    EXPECT_EQ(line.timeoutMs, ms) << word;
  }
}

// Each message has to name the offending word as the user typed it. A flag given a value, as in
// --json=1, is reported as an unknown option without the value part. Arguments are counted from 1
// after METHOD, so Int32:x behind String:a is argument 2. A timeout of 2147484 s is refused
// because 2147484000 ms exceeds the int32 maximum of 2147483647.
TEST(CallCommandLine, UsageErrorsSayWhatIsWrong) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "HOST PORT INTERFACE METHOD"},
      {{"h", "1", "I"}, "HOST PORT INTERFACE METHOD"},
      {{"", "1", "I", "M"}, "HOST is empty"},
      {{"h", "0", "I", "M"}, "PORT '0'"},
      {{"h", "65536", "I", "M"}, "PORT '65536'"},
      {{"h", "12x", "I", "M"}, "PORT '12x'"},
      {{"--attempts", "0", "h", "1", "I", "M"}, "--attempts '0'"},
      {{"--attempts"}, "--attempts needs a value"},
      {{"--timeout", "0", "h", "1", "I", "M"}, "--timeout '0'"},
      {{"--timeout=-1", "h", "1", "I", "M"}, "--timeout '-1'"},
      {{"--timeout", "1s", "h", "1", "I", "M"}, "--timeout '1s'"},
      {{"--timeout", "2147484", "h", "1", "I", "M"}, "--timeout '2147484'"},
      {{"--timeout"}, "--timeout needs a value"},
      {{"--json=1", "h", "1", "I", "M"}, "unknown option '--json'"},
      {{"--verbose", "h", "1", "I", "M"}, "unknown option '--verbose'"},
      {{"h", "1", "I", "M", "String:a", "Int32:x"}, "argument 2 'Int32:x': 'x' is not an integer"},
      {{"h", "1", "I", "M", "Byte:300"}, "argument 1 'Byte:300': 300 is out of range for Byte"},
  };
  for (const auto& [words, expected] : cases) {
    CallCommandLine line;
    std::string error;
    EXPECT_FALSE(parseCallCommandLine(words, line, error)) << expected;
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

// Both spellings, "--name value" and "--name=value", may be mixed. Port 0 is the default for
// --port, while --part-port refuses 0.
TEST(HostCommandLine, PortAndPartPortQueue) {
  HostCommandLine line;
  std::string error;
  ASSERT_TRUE(parseHostCommandLine({}, line, error));
  EXPECT_EQ(line.port, 0);
  EXPECT_TRUE(line.partPorts.empty());
  ASSERT_TRUE(parseHostCommandLine({"--part-port", "6001", "--port=7000", "--part-port=6002"}, line,
                                   error));
  EXPECT_EQ(line.port, 7000);
  // A repeated --part-port adds to the list, and the order on the command line is kept.
  EXPECT_EQ(line.partPorts, (std::vector<std::int32_t>{6001, 6002}));
  EXPECT_FALSE(line.stopAtInputEnd);
  EXPECT_EQ(line.idleLimit, 0);
  ASSERT_TRUE(parseHostCommandLine({"--stop-at-input-end", "--idle-limit", "90"}, line, error));
  EXPECT_TRUE(line.stopAtInputEnd);
  EXPECT_EQ(line.idleLimit, 90);

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--port", "-1"}, "--port '-1'"},
      {{"--port", "65536"}, "--port '65536'"},
      {{"--port"}, "--port needs a value"},
      {{"--part-port", "0"}, "--part-port '0'"},
      {{"--part-port", "x"}, "--part-port 'x'"},
      {{"extra"}, "unexpected word 'extra'"},
      {{"--other"}, "unknown option '--other'"},
      {{"--idle-limit", "0"}, "--idle-limit '0'"},
      {{"--idle-limit"}, "--idle-limit needs a value"},
  };
  // The error text is shared between cases, but each expected part is different, so a message left
  // over from the case before would not match.
  for (const auto& [words, expected] : bad) {
    EXPECT_FALSE(parseHostCommandLine(words, line, error)) << expected;
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

// ---- call reports ----------------------------------------------------------

TEST(CallReport, JsonFormsAndExitCodes) {
  // An outcome nobody has filled in further counts as a success with status 0; only its arguments
  // are set here.
  CallOutcome ok;
  ok.args = {{ArgType::Int32, std::int64_t{6001}}};
  EXPECT_EQ(formatJson(ok), R"({"status":0,"args":[{"type":"Int32","value":6001}]})");
  EXPECT_EQ(exitCodeOf(ok), 0);

  // A Request failure still carries a response, so status and args stay in the JSON beside the
  // exception, and args appears even when it is empty. It exits with 1, apart from the 3 of the
  // failures below.
  CallOutcome request;
  request.failure = CallFailure::Request;
  request.status = 3;
  request.exception = "MethodNotFoundException";
  request.error = "Error calling SyncManager.Nope: Unknown method.";
  EXPECT_EQ(formatJson(request),
            R"({"status":3,"exception":"MethodNotFoundException",)"
            R"("error":"Error calling SyncManager.Nope: Unknown method.","args":[]})");
  EXPECT_EQ(exitCodeOf(request), 1);

  // No response is reported here, so status and args are left out and the code takes their place.
  // Quotes inside the error text must be escaped to keep the JSON valid.
  CallOutcome communication;
  communication.failure = CallFailure::Communication;
  communication.exception = "CommunicationException";
  communication.code = -15;
  communication.error = "Low-level communication error -15: \"x\"";
  EXPECT_EQ(formatJson(communication), R"({"exception":"CommunicationException","code":-15,)"
                                       R"("error":"Low-level communication error -15: \"x\""})");
  EXPECT_EQ(exitCodeOf(communication), 3);

  // Only a communication failure prints a code, so this form has just two fields; the exit code is
  // the same 3.
  CallOutcome other;
  other.failure = CallFailure::Other;
  other.exception = "RpcException";
  other.error = "Invalid message arg data type: 14";
  EXPECT_EQ(formatJson(other),
            R"({"exception":"RpcException","error":"Invalid message arg data type: 14"})");
  EXPECT_EQ(exitCodeOf(other), 3);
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
