/*
 * Turns the words of a command line into a CallCommandLine or a HostCommandLine, or into one
 * message saying what is wrong. Both parsers work in the same order: walk sorts the words into
 * options and other words, askedForHelp may end the parse there, then option values are checked,
 * and the first error found is the one reported. The option helpers leave their target alone when
 * the option is absent, so the defaults set beforehand stay in force. walk drives getopt_long,
 * whose state is global to the process, so two parses must not run at the same time.
 */
#include "command_lines.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "arg_text.h"
#include "json_text.h"

namespace qorrpc::tools {

// synopsisOf depends on this layout: the synopsis is the leading lines that start with "usage: "
// or seven spaces, and the tool's name is the second word. The first line of prose must therefore
// not be indented by seven spaces.
const char* const kCallUsage =
    "usage: qorrpc-call [OPTION]... HOST PORT INTERFACE METHOD [KIND:VALUE]...\n"
    "       qorrpc-call [OPTION]... --data JSON HOST PORT\n"
    "       qorrpc-call [OPTION]... --list HOST PORT\n"
    "Makes one remote call and prints its outcome. Options may come anywhere among\n"
    "the words; -- ends them.\n"
    "  --attempts N          connection attempts, one second apart (1 unless given)\n"
    "  --timeout SECONDS     each connection attempt, and then the call, gives up after\n"
    "                        SECONDS (decimals allowed): a communication failure, code -10\n"
    "  --answer-limit BYTES  an answer of more than BYTES bytes is a communication failure\n"
    "  --json                the outcome as one JSON object on stdout, usage errors and\n"
    "                        failures included: {\"interface\":...,\"method\":...,\"status\":0,\n"
    "                        \"args\":[{\"type\":KIND,\"value\":VALUE},...],\"exit\":0}\n"
    "  --data JSON           the call as JSON, in the form --json prints (\"interface\",\n"
    "                        \"method\", \"args\"; its other keys are ignored); - reads it\n"
    "                        from standard input\n"
    "  --list                the server's interfaces, one a line (ServiceProvider\n"
    "                        GetAllInterfaces)\n"
    "  --help, --version     this text; the library's version\n"
    "  KIND: Byte Int16 Int32 Int64 Float Double String ByteArray Int16Array Int32Array\n"
    "        Int64Array FloatArray DoubleArray StringArray\n"
    "  VALUE: a number (Byte takes -128 to 255; Float and Double also NaN, Infinity,\n"
    "         -Infinity), the rest of the word for String, a JSON array for an array kind\n"
    "  exit: 0 status 0, 1 a status other than 0 (a request exception), 2 a usage error,\n"
    "        3 a communication failure (no connection, a transfer failed, a time or\n"
    "        answer limit passed) or another failure of the call\n";

const char* const kHostUsage =
    "usage: qorrpc-host [OPTION]...\n"
    "Serves the built-in interfaces and the setup services until SIGINT or SIGTERM.\n"
    "Makes /direct-setup first, prints 'listening on HOST:PORT', then one line for each\n"
    "key under /direct-setup that peers change: KEY = VALUE, or KEY removed.\n"
    "  --port PORT           the port to listen on (0, the default: the system chooses)\n"
    "  --part-port N         a port for one RegisterParticipant call, put at\n"
    "                        /direct-setup/part-port; given again, handed out in turn\n"
    "  --idle-limit SECONDS  closes, without a word, connections that send nothing for\n"
    "                        SECONDS (a whole number) between calls; off unless given\n"
    "  --memory-limit BYTES  what requests being read may hold together (1 GiB unless\n"
    "                        given); the connections holding the most wait at the limit\n"
    "  --stop-at-input-end   also stops when standard input ends (the stop request of a\n"
    "                        parent that cannot signal, as on Windows)\n"
    "  --help, --version     this text; the library's version\n"
    "  exit: 0 stopped by a signal or the input's end, 2 a usage error, 3 cannot serve\n"
    "        (the port in use or not allowed, ...)\n";

namespace {

// The byte limits are stored unsigned but parsed as signed 64-bit numbers, so this is the highest
// value parseWhole can deliver.
constexpr std::int64_t kMostBytes = std::numeric_limits<std::int64_t>::max();

// Accepts a plain decimal integer that fills the whole text and lies in low..high. from_chars
// takes a leading '-' but no '+' and no blanks, and reports overflow through ec; the ptr check
// refuses "12x", where it would stop after 12. `value` is written only on success.
bool parseWhole(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  std::int64_t number = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || result.ec != std::errc{} || result.ptr != text.data() + text.size() ||
      number < low || number > high) {
    return false;
  }
  value = number;
  return true;
}

// The narrowing cast is not checked, so `low` and `high` must themselves fit 32 bits.
bool parseWhole(std::string_view text, std::int64_t low, std::int64_t high, std::int32_t& value) {
  std::int64_t number = 0;
  if (!parseWhole(text, low, high, number)) return false;
  value = static_cast<std::int32_t>(number);
  return true;
}

// One row of a tool's option table. walk hands `name` straight to getopt_long, so it must be a
// null-terminated string that outlives the walk.
struct OptionSpec {
  const char* name;  // without the leading "--"
  bool takesValue;
};

// What a walk over the words found: each option's values in the order given
// (flags with an empty value) and the other words, in order.
struct Walked {
  // A name is present only once a value was pushed for it, so no list here is empty; last() relies
  // on that when it calls back().
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> words;

  bool has(const std::string& name) const { return options.count(name) != 0; }
  // The last value given, as the last of repeated options counts.
  const std::string* last(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second.back();
  }
};

// The result points into `specs` and is good only as long as that vector is.
const OptionSpec* specNamed(const std::vector<OptionSpec>& specs, std::string_view name) {
  for (const auto& spec : specs) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Why getopt_long refused `word`, told from the word itself: getopt's own
// verdicts differ between the C libraries (a flag given a value is '?' in one
// and ':' in another).
std::string refusal(const std::vector<OptionSpec>& specs, const std::string& word) {
  if (word.rfind("--", 0) != 0) return "unknown option '" + word + "'";
  const std::size_t equals = word.find('=');
  // Without '=' the count is npos and the whole word is the name. "--json=1" gives "--json", a
  // flag, so it "takes no value"; "--port" as the last word is known and takes one, so it "needs a
  // value".
  const std::string name = word.substr(0, equals);
  const OptionSpec* spec = specNamed(specs, std::string_view(name).substr(2));
  if (spec == nullptr) return "unknown option '" + name + "'";
  if (!spec->takesValue) return "option '" + name + "' takes no value";
  return name + " needs a value";
}

// Walks the words with getopt_long in its "in order" mode: every word that is
// no option comes back in turn, so options may stand anywhere and the order of
// the other words is kept whatever POSIXLY_CORRECT says.
bool walk(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
          Walked& walked, std::string& error) {
  // getopt_long wants a C argv of writable strings, so the words are copied and `argv` points into
  // the copies, which must not change from then on. Slot 0 stands in for the program name, which
  // getopt skips; copies[i] is therefore words[i - 1].
  std::vector<std::string> copies;
  copies.reserve(words.size() + 1);
  copies.emplace_back("qorrpc");
  copies.insert(copies.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  std::vector<option> longs;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Codes from 256 up cannot clash with the character codes getopt_long returns ('?', ':') or
    // with 1 for a plain word. Taking 256 off again gives the index into `specs`.
    longs.push_back({specs[i].name, specs[i].takesValue ? required_argument : no_argument, nullptr,
                     static_cast<int>(256 + i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  const int argc = static_cast<int>(copies.size());
  opterr = 0;  // the messages are ours
  optind = 0;  // a fresh walk, in glibc and in MinGW-w64 alike
  for (;;) {
    // The index of the word about to be read has to be taken before the call, since getopt_long
    // moves optind past the option and its value: for "--port 0" as the first words, `at` is 1 and
    // optind becomes 3. An optind of 0 means the walk has not begun, and the first word is at 1.
    const int at = optind == 0 ? 1 : optind;
    // The leading '-' asks for plain words to be returned in turn with code 1, and ':' asks for a
    // missing value to be told apart from an unknown option. No short options follow, so a word
    // such as "-x" is refused, while "-" alone counts as a plain word.
    const int got = getopt_long(argc, argv.data(), "-:", longs.data(), nullptr);
    if (got == -1) break;
    if (got == 1) {
      walked.words.emplace_back(optarg);
      continue;
    }
    const std::string& word = copies[static_cast<std::size_t>(at)];
    if (got < 256) {
      error = refusal(specs, word);
      return false;
    }
    const OptionSpec& spec = specs[static_cast<std::size_t>(got - 256)];
    // getopt_long takes any unambiguous abbreviation; only the full name counts.
    if (word.substr(0, word.find('=')) != std::string("--") + spec.name) {
      error = "unknown option '" + word.substr(0, word.find('=')) + "'";
      return false;
    }
    std::string value;
    if (spec.takesValue) {
      const bool attached = word.find('=') != std::string::npos;
      value = optarg;
      // getopt_long takes the next word as the value whatever it looks like, so "--data --json"
      // would swallow the flag. A lone "-" passes because of the size test, and "--timeout=-5"
      // passes here because it is attached; secondsOption then refuses it by its range.
      if (!attached && value.size() > 1 && value[0] == '-') {
        error = word + " needs a value";
        return false;
      }
    }
    walked.options[spec.name].push_back(std::move(value));
  }
  // getopt_long has stopped, either at the end or just past "--". What is left is taken unread, so
  // "-- --json" yields the plain word "--json".
  for (int i = optind; i < argc; ++i) walked.words.push_back(copies[static_cast<std::size_t>(i)]);
  return true;
}

// An absent option is a success and leaves `value` as it was. Only the last of repeated values is
// checked, so "--attempts=x --attempts=3" is accepted as 3.
bool wholeOption(const Walked& walked, const char* name, std::int64_t low, std::int64_t high,
                 std::int64_t& value, std::string& error) {
  const std::string* text = walked.last(name);
  if (text == nullptr) return true;
  if (!parseWhole(*text, low, high, value)) {
    error = std::string("--") + name + " '" + *text + "': expected an integer from " +
            std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  return true;
}

bool wholeOption(const Walked& walked, const char* name, std::int64_t low, std::int64_t high,
                 std::int32_t& value, std::string& error) {
  // Starts from the current value, so that an absent option writes the default back unchanged.
  std::int64_t number = value;
  if (!wholeOption(walked, name, low, high, number, error)) return false;
  value = static_cast<std::int32_t>(number);
  return true;
}

// Seconds with decimals, above 0 and at most what a limit in milliseconds holds;
// rounded up to whole milliseconds.
bool secondsOption(const Walked& walked, const char* name, std::int32_t& milliseconds,
                   std::string& error) {
  const std::string* text = walked.last(name);
  if (text == nullptr) return true;
  double seconds = 0;
  // In milliseconds this is 2147483000, just under the 32-bit maximum of 2147483647, so the cast
  // below cannot overflow.
  constexpr double kMostSeconds = 2147483.0;
  // isJsonNumber comes first because from_chars alone would read "inf" and "nan" and would stop
  // quietly before trailing text. It also means ".5" is refused while "0.5" is accepted. A number
  // too large for a double, such as 1e400, fails through ec.
  if (!isJsonNumber(*text) ||
      std::from_chars(text->data(), text->data() + text->size(), seconds).ec != std::errc{} ||
      !(seconds > 0) || seconds > kMostSeconds) {
    error = std::string("--") + name + " '" + *text +
            "': expected seconds above 0, at most 2147483 (decimals allowed)";
    return false;
  }
  // Rounding up keeps a tiny limit from becoming 0, which means no limit: 0.0001 seconds is 0.1 ms
  // and becomes 1.
  milliseconds = static_cast<std::int32_t>(std::ceil(seconds * 1000));
  return true;
}

// --help, then --version, stand for the whole line wherever they are.
template <typename Line>
bool askedForHelp(const Walked& walked, Line& line) {
  // A template because the two command-line structs are unrelated types that both have `help` and
  // `version`. When both options are given, only `help` is set.
  if (!walked.has("help") && !walked.has("version")) return false;
  line.help = walked.has("help");
  line.version = !line.help;
  return true;
}

// The names must match the strings looked up in parseCallCommandLine; an option without a row here
// is refused by walk before any lookup. The order of the rows is free.
const std::vector<OptionSpec> kCallOptions = {
    {"help", false},    {"version", false}, {"json", false}, {"list", false},
    {"attempts", true}, {"timeout", true},  {"data", true},  {"answer-limit", true},
};

const std::vector<OptionSpec> kHostOptions = {
    {"help", false},
    {"version", false},
    {"port", true},
    {"part-port", true},
    {"idle-limit", true},
    {"memory-limit", true},
    {"stop-at-input-end", false},
};

}  // namespace

// Keeps the leading synopsis lines and adds a pointer to --help. From kHostUsage it makes "usage:
// qorrpc-host [OPTION]..." and, on the next line, "qorrpc-host --help tells more".
std::string synopsisOf(const std::string& usage) {
  std::string synopsis;
  std::size_t start = 0;
  while (start < usage.size()) {
    const std::size_t end = usage.find('\n', start);
    const std::string line = usage.substr(start, end - start);
    if (line.rfind("usage: ", 0) != 0 && line.rfind("       ", 0) != 0) break;
    synopsis += line + "\n";
    start = end == std::string::npos ? usage.size() : end + 1;
  }
  // The name lies between the first and second space: in "usage: qorrpc-host [OPTION]..." it
  // starts at 7 and is 11 characters long.
  const std::size_t tool = synopsis.find(' ') + 1;
  return synopsis + synopsis.substr(tool, synopsis.find(' ', tool) - tool) + " --help tells more\n";
}

// Looks at the raw words instead of a Walked, so it also answers when walk has failed. Only the
// exact word counts, not "--json=1".
bool wantsJson(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

bool parseCallCommandLine(const std::vector<std::string>& words, CallCommandLine& line,
                          std::string& error) {
  line = CallCommandLine{};
  Walked walked;
  if (!walk(words, kCallOptions, walked, error)) return false;
  // Stands before the value checks, so "--help --attempts=x" still succeeds and shows the help.
  if (askedForHelp(walked, line)) return true;
  line.json = walked.has("json");
  line.list = walked.has("list");
  if (const std::string* data = walked.last("data")) line.data = *data;
  // Stays 0, meaning no limit, when the option is absent. The range starts at 1, so a 0 cannot be
  // given explicitly.
  std::int64_t answerLimit = 0;
  if (!wholeOption(walked, "attempts", 1, 1000000, line.attempts, error) ||
      !secondsOption(walked, "timeout", line.timeoutMs, error) ||
      !wholeOption(walked, "answer-limit", 1, kMostBytes, answerLimit, error)) {
    return false;
  }
  line.answerLimit = static_cast<std::uint64_t>(answerLimit);
  // `data` is tested for presence, not content: an empty --data value still counts as given.
  if (line.list && line.data) {
    error = "--list and --data do not go together";
    return false;
  }

  const std::vector<std::string>& positional = walked.words;
  // With --list or --data the call itself is already known, so only HOST and PORT are left to
  // read.
  const bool callGiven = line.list || line.data;
  if (positional.size() < (callGiven ? 2u : 4u)) {
    error = callGiven ? "expected HOST PORT" : "expected HOST PORT INTERFACE METHOD";
    return false;
  }
  if (callGiven && positional.size() > 2) {
    error = std::string(line.list ? "--list" : "--data") + " takes no words after PORT: '" +
            positional[2] + "'";
    return false;
  }
  line.host = positional[0];
  if (line.host.empty()) {
    error = "HOST is empty";
    return false;
  }
  if (!parseWhole(positional[1], 1, 65535, line.port)) {
    error = "PORT '" + positional[1] + "': expected an integer from 1 to 65535";
    return false;
  }
  if (callGiven) return true;
  line.interfaceName = positional[2];
  line.methodName = positional[3];
  // A negative number needs no "--" before it: "Int32:-5" starts with its kind, so walk sees a
  // plain word.
  for (std::size_t i = 4; i < positional.size(); ++i) {
    ArgValue value{ArgType::Byte, std::int64_t{0}};
    std::string reason;
    if (!parseArgument(positional[i], value, reason)) {
      // Arguments begin at index 4, so i - 3 counts them from 1.
      error = "argument " + std::to_string(i - 3) + " '" + positional[i] + "': " + reason;
      return false;
    }
    line.args.push_back(std::move(value));
  }
  return true;
}

bool parseHostCommandLine(const std::vector<std::string>& words, HostCommandLine& line,
                          std::string& error) {
  line = HostCommandLine{};
  Walked walked;
  if (!walk(words, kHostOptions, walked, error)) return false;
  if (askedForHelp(walked, line)) return true;
  line.stopAtInputEnd = walked.has("stop-at-input-end");
  std::int64_t memoryLimit = 0;
  // Port 0 is allowed here, unlike for a call or a --part-port. The highest idle limit, 86400 *
  // 365 = 31536000 seconds, fits the 32-bit field.
  if (!wholeOption(walked, "port", 0, 65535, line.port, error) ||
      !wholeOption(walked, "idle-limit", 1, 86400 * 365, line.idleLimit, error) ||
      !wholeOption(walked, "memory-limit", 1, kMostBytes, memoryLimit, error)) {
    return false;
  }
  line.memoryLimit = static_cast<std::uint64_t>(memoryLimit);
  if (walked.has("part-port")) {
    // Unlike the other options, each value given counts, not just the last. The has() test comes
    // first because at() throws when the name is missing.
    for (const auto& text : walked.options.at("part-port")) {
      std::int32_t partPort = 0;
      if (!parseWhole(text, 1, 65535, partPort)) {
        error = "--part-port '" + text + "': expected an integer from 1 to 65535";
        return false;
      }
      line.partPorts.push_back(partPort);
    }
  }
  // Checked last, so a bad option value is reported before a stray word. Words after "--" end up
  // here too.
  if (!walked.words.empty()) {
    error = "unexpected word '" + walked.words.front() + "'";
    return false;
  }
  return true;
}

}  // namespace qorrpc::tools
