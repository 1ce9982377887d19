/*
 * Holds the usage texts and parses the words of both command lines. Each parser resets its result,
 * lets an OptionReader walk the leading option words, steps over an optional "--" and then handles
 * what is left: qorrpc-call needs four words and takes arguments after them, qorrpc-host accepts
 * none. The reader's position is the shared state, so an option's take() must come before its
 * value(). Parsing stops at the first error or at --help.
 */
#include "command_lines.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "arg_text.h"

namespace qorrpc::tools {

const char* const kCallUsage =
    "usage: qorrpc-call [--attempts N] [--timeout SECONDS] [--json] HOST PORT INTERFACE METHOD\n"
    "                   [KIND:VALUE]...\n"
    "  --timeout: each connection attempt, and then the call, gives up after SECONDS\n"
    "             (decimals allowed), as a communication failure with code -10\n"
    "  KIND: Byte Int16 Int32 Int64 Float Double String ByteArray Int16Array Int32Array\n"
    "        Int64Array FloatArray DoubleArray StringArray\n"
    "  VALUE: a number, the rest of the word for String, a JSON array for an array kind\n"
    "  exit: 0 status 0, 1 request exception, 2 usage error, 3 communication failure\n";

const char* const kHostUsage =
    "usage: qorrpc-host [--port PORT] [--part-port N]... [--idle-limit SECONDS]\n"
    "                   [--stop-at-input-end]\n"
    "  serves until SIGINT or SIGTERM (with --stop-at-input-end also until its standard\n"
    "  input ends: the stop request of a parent that cannot signal, as on Windows);\n"
    "  prints 'listening on HOST:PORT', then the keys under /direct-setup that peers change\n"
    "  --idle-limit: closes, without a word, connections that send nothing for SECONDS\n"
    "                (a whole number) between calls; off unless given\n";

namespace {

// Succeeds just when the whole text is one decimal integer within the bounds; from_chars stops at
// the first character it can't use, so the end pointer is what refuses "80x". The bounds must lie
// within std::int32_t, as the result is narrowed. On failure value is untouched.
bool parseWhole(std::string_view text, std::int64_t low, std::int64_t high, std::int32_t& value) {
  std::int64_t number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || result.ec != std::errc{} || result.ptr != text.data() + text.size() ||
      number < low || number > high) {
    return false;
  }
  value = static_cast<std::int32_t>(number);
  return true;
}

// Walks the option words of a command line: "--name value", "--name=value",
// flags, "--" and the first positional word.
class OptionReader {
 public:
  explicit OptionReader(const std::vector<std::string>& words) : words(words) {}

  std::size_t position() const { return next; }
  // The length test leaves "--" to atEndOfOptions. A word with a single dash is not an option and
  // ends the option part.
  bool atOption() const {
    return next < words.size() && words[next].size() > 2 && words[next].rfind("--", 0) == 0;
  }
  bool atEndOfOptions() const { return next < words.size() && words[next] == "--"; }
  void skip() { ++next; }

  // The option's name, moving past it; an attached "=value" is kept for value().
  std::string take() {
    // Reads without a bounds check, so atOption must have been true just before.
    const std::string& word = words[next++];
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos) {
      // A value the previous option never asked for must not reach this one.
      attached.reset();
      return word;
    }
    // The first '=' splits: "--port=0" gives "--port" and "0". "--port=" attaches an empty value,
    // which counts as given and then fails as a number.
    attached = word.substr(equals + 1);
    return word.substr(0, equals);
  }
  bool hasAttachedValue() const { return attached.has_value(); }
  std::optional<std::string> value() {
    if (attached) return std::exchange(attached, std::nullopt);
    if (next >= words.size()) return std::nullopt;
    // The next word is taken even when it looks like an option: in "--attempts --json" the value
    // is "--json", which numberOption refuses.
    return words[next++];
  }

 private:
  // A reference: the words must outlive the reader.
  const std::vector<std::string>& words;
  std::size_t next = 0;
  std::optional<std::string> attached;
};

bool numberOption(OptionReader& reader, const std::string& name, std::int64_t low,
                  std::int64_t high, std::int32_t& value, std::string& error) {
  const auto text = reader.value();
  if (!text) {
    error = name + " needs a value";
    return false;
  }
  if (!parseWhole(*text, low, high, value)) {
    error = name + " '" + *text + "': expected an integer from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  return true;
}

// Seconds with decimals, above 0 and at most what a limit in milliseconds holds;
// rounded up to whole milliseconds.
bool secondsOption(OptionReader& reader, const std::string& name, std::int32_t& milliseconds,
                   std::string& error) {
  const auto text = reader.value();
  if (!text) {
    error = name + " needs a value";
    return false;
  }
  // The fixed format below takes no exponent, so "1e3" stops at the 'e' and fails the end test.
  double seconds = 0;
  const auto result =
      std::from_chars(text->data(), text->data() + text->size(), seconds, std::chars_format::fixed);
  // 2147483 seconds are 2147483000 ms, which still fits std::int32_t (at most 2147483647).
  constexpr double kMostSeconds = 2147483.0;
  // The form !(seconds > 0) also refuses a NaN, which from_chars can read and for which seconds <=
  // 0 would be false.
  if (text->empty() || result.ec != std::errc{} || result.ptr != text->data() + text->size() ||
      !(seconds > 0) || seconds > kMostSeconds) {
    error = name + " '" + *text + "': expected seconds above 0, at most 2147483 (decimals allowed)";
    return false;
  }
  // Rounding up turns 0.0001 seconds into 1 ms; 0 would mean no limit.
  milliseconds = static_cast<std::int32_t>(std::ceil(seconds * 1000));
  return true;
}

}  // namespace

bool parseCallCommandLine(const std::vector<std::string>& words, CallCommandLine& line,
                          std::string& error) {
  line = CallCommandLine{};
  OptionReader reader(words);
  while (reader.atOption()) {
    const std::string name = reader.take();
    // Help wins over whatever follows, so missing or bad words after it are not reported.
    if (name == "--help") {
      line.help = true;
      return true;
    }
    if (name == "--json" && !reader.hasAttachedValue()) {
      line.json = true;
    } else if (name == "--attempts") {
      if (!numberOption(reader, name, 1, 1000000, line.attempts, error)) return false;
    } else if (name == "--timeout") {
      if (!secondsOption(reader, name, line.timeoutMs, error)) return false;
    } else {
      error = "unknown option '" + name + "'";
      return false;
    }
  }
  if (reader.atEndOfOptions()) reader.skip();

  const std::size_t first = reader.position();
  // HOST is at index first, so at least first + 4 words are needed.
  if (words.size() < first + 4) {
    error = "expected HOST PORT INTERFACE METHOD";
    return false;
  }
  line.host = words[first];
  if (line.host.empty()) {
    error = "HOST is empty";
    return false;
  }
  if (!parseWhole(words[first + 1], 1, 65535, line.port)) {
    error = "PORT '" + words[first + 1] + "': expected an integer from 1 to 65535";
    return false;
  }
  line.interfaceName = words[first + 2];
  line.methodName = words[first + 3];
  for (std::size_t i = first + 4; i < words.size(); ++i) {
    ArgValue value{ArgType::Byte, std::int64_t{0}};
    std::string reason;
    if (!parseArgument(words[i], value, reason)) {
      // The first argument is at first + 4, which gives position 1.
      error = "argument " + std::to_string(i - first - 3) + " '" + words[i] + "': " + reason;
      return false;
    }
    line.args.push_back(std::move(value));
  }
  return true;
}

bool parseHostCommandLine(const std::vector<std::string>& words, HostCommandLine& line,
                          std::string& error) {
  line = HostCommandLine{};
  OptionReader reader(words);
  while (reader.atOption()) {
    const std::string name = reader.take();
    if (name == "--help") {
      line.help = true;
      return true;
    }
    if (name == "--port") {
      if (!numberOption(reader, name, 0, 65535, line.port, error)) return false;
    } else if (name == "--part-port") {
      std::int32_t partPort = 0;
      if (!numberOption(reader, name, 1, 65535, partPort, error)) return false;
      // Repeating --part-port adds a port, whereas a repeated --port keeps the last.
      line.partPorts.push_back(partPort);
    } else if (name == "--idle-limit") {
      if (!numberOption(reader, name, 1, 86400 * 365, line.idleLimit, error)) return false;
    } else if (name == "--stop-at-input-end") {
      line.stopAtInputEnd = true;
    } else {
      error = "unknown option '" + name + "'";
      return false;
    }
  }
  if (reader.atEndOfOptions()) reader.skip();
  if (reader.position() < words.size()) {
    error = "unexpected word '" + words[reader.position()] + "'";
    return false;
  }
  return true;
}

}  // namespace qorrpc::tools
