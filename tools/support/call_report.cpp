/*
 * Turns a CallOutcome into what the tool prints: one JSON object, or plain lines split between an
 * output and an error text. The JSON object is built by appending keys in a fixed order, and its
 * strings go through jsonString, so quotes and line ends inside them cannot break the single line.
 * formatJson and formatText share formatValue, so an argument reads the same in both forms. The
 * failure kind decides which keys or lines appear and, in exitCodeOf, the exit number.
 */
#include "call_report.h"

#include <type_traits>
#include <variant>

#include "json_text.h"

namespace qorrpc::tools {

namespace {

std::string formatNumbers(const std::vector<std::int64_t>& numbers) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(numbers[i]);
  }
  return text + "]";
}

std::string formatNumbers(const std::vector<double>& numbers, bool singlePrecision) {
  std::string text = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += ',';
    text += jsonNumber(numbers[i], singlePrecision);
  }
  return text + "]";
}

std::string formatTexts(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += ',';
    text += jsonString(texts[i]);
  }
  return text + "]";
}

std::string formatArgs(const std::vector<ArgValue>& args) {
  std::string text = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ',';
    text += "{\"type\":" + jsonString(kindName(args[i].kind)) +
            ",\"value\":" + formatValue(args[i]) + "}";
  }
  return text + "]";
}

}  // namespace

int exitCodeOf(const CallOutcome& outcome) {
  switch (outcome.failure) {
    case CallFailure::None:
      return 0;
    case CallFailure::Request:
      return 1;
    // Communication and Other both end here, as would a kind added to the enum later; 2 is left to
    // usage errors (kUsageExit).
    default:
      return 3;
  }
}

std::string formatValue(const ArgValue& value) {
  // Float and Double values are both held as double, so only the kind tells them apart. A Float
  // 0.1 is held as 0.10000000149011612 and prints as 0.1 only when jsonNumber works in single
  // precision.
  const bool singlePrecision = elementKind(value.kind) == ArgType::Float;
  return std::visit(
      [&](const auto& data) -> std::string {
        using Data = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<Data, std::int64_t>) {
          return std::to_string(data);
        } else if constexpr (std::is_same_v<Data, double>) {
          return jsonNumber(data, singlePrecision);
        } else if constexpr (std::is_same_v<Data, std::string>) {
          return jsonString(data);
        } else if constexpr (std::is_same_v<Data, std::vector<double>>) {
          return formatNumbers(data, singlePrecision);
        } else if constexpr (std::is_same_v<Data, std::vector<std::int64_t>>) {
          return formatNumbers(data);
        } else {
          return formatTexts(data);
        }
      },
      value.data);
}

std::string formatJson(const CallOutcome& outcome) {
  std::string text = "{\"interface\":" + jsonString(outcome.interfaceName) +
                     ",\"method\":" + jsonString(outcome.methodName);
  if (outcome.failure == CallFailure::None || outcome.failure == CallFailure::Request) {
    text += ",\"status\":" + std::to_string(outcome.status);
  }
  if (outcome.failure != CallFailure::None) {
    text += ",\"exception\":" + jsonString(outcome.exception);
    // The test is for presence, so a code of 0 would still be written.
    if (outcome.code) text += ",\"code\":" + std::to_string(*outcome.code);
    text += ",\"error\":" + jsonString(outcome.error);
  }
  if (outcome.failure == CallFailure::Communication) {
    text += ",\"reason\":" + jsonString(outcome.reason);
  }
  if (outcome.failure == CallFailure::None || outcome.failure == CallFailure::Request) {
    text += ",\"args\":" + formatArgs(outcome.args);
  }
  return text + ",\"exit\":" + std::to_string(exitCodeOf(outcome)) + "}";
}

std::string formatUsageJson(const std::string& error) {
  return "{\"error\":" + jsonString(error) + ",\"exit\":" + std::to_string(kUsageExit) + "}";
}

// Appends to both texts without clearing them. A Request failure writes to both: status and
// arguments to `out`, the exception line to `err`. A communication failure with code -6 gives only
// "CommunicationException -6: ..." on `err`.
void formatText(const CallOutcome& outcome, std::string& out, std::string& err) {
  if (outcome.failure == CallFailure::None || outcome.failure == CallFailure::Request) {
    out += "status " + std::to_string(outcome.status) + "\n";
    for (const auto& arg : outcome.args) {
      out += std::string(kindName(arg.kind)) + " " + formatValue(arg) + "\n";
    }
  }
  if (outcome.failure == CallFailure::None) return;
  err += outcome.exception;
  if (outcome.code) err += " " + std::to_string(*outcome.code);
  err += ": " + outcome.error + "\n";
}

void formatList(const CallOutcome& outcome, std::string& out, std::string& err) {
  // The size is checked before args[0] is read, and the kind before std::get, which throws when
  // the variant holds another type. An empty list prints nothing and does not fall through to
  // formatText.
  if (outcome.failure == CallFailure::None && outcome.args.size() == 1 &&
      outcome.args[0].kind == ArgType::StringArray) {
    for (const auto& name : std::get<std::vector<std::string>>(outcome.args[0].data)) {
      out += name + "\n";
    }
    return;
  }
  formatText(outcome, out, err);
}

}  // namespace qorrpc::tools
