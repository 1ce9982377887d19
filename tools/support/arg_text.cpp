/*
 * Turns one KIND:VALUE word into an ArgValue. parseArgument splits the word and looks up the kind,
 * then parseScalar or parseArray picks the parser for the element kind. Both share parseInteger
 * and parseFloating, so a range means the same for a single value and inside an array. The JSON
 * helpers check the syntax first; std::from_chars then converts. A parser that returns false has
 * put the reason in error.
 */
#include "arg_text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "json_text.h"

namespace qorrpc::tools {

namespace {

struct IntegerRange {
  std::int64_t low;
  std::int64_t high;
};

// The default serves Int64, since parseScalar and parseArray send String, Float and Double
// elsewhere before a range is asked for.
IntegerRange rangeOf(ArgType element) {
  switch (element) {
    case ArgType::Byte:
      return {-128, 255};
    case ArgType::Int16:
      return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
    case ArgType::Int32:
      return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    default:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

bool parseInteger(std::string_view text, ArgType element, std::int64_t& value, std::string& error) {
  if (!isJsonInteger(text)) {
    error = "'" + std::string(text) + "' is not an integer";
    return false;
  }
  // On overflow from_chars leaves value as it was, and the callers pass in 0, which would pass the
  // range test; the error code has to be checked as well.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  const IntegerRange range = rangeOf(element);
  if (result.ec == std::errc::result_out_of_range || value < range.low || value > range.high) {
    error = std::string(text) + " is out of range for " + std::string(kindName(element)) + " (" +
            std::to_string(range.low) + " to " + std::to_string(range.high) + ")";
    return false;
  }
  // Bytes above 127 are the same bytes as -128..-1.
  if (element == ArgType::Byte && value > 127) value -= 256;
  return true;
}

bool parseFloating(std::string_view text, ArgType element, double& value, std::string& error) {
  if (text == "NaN") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "Infinity" || text == "-Infinity") {
    value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
    return true;
  }
  // from_chars would also take spellings such as "inf" or "nan", so the JSON syntax check has to
  // come first.
  if (!isJsonNumber(text)) {
    error = "'" + std::string(text) + "' is not a number";
    return false;
  }
  std::errc ec{};
  // Reading a Float straight into a float applies that type's limits and rounds once: 1e39 is
  // refused here but accepted for Double.
  if (element == ArgType::Float) {
    float single = 0;
    ec = std::from_chars(text.data(), text.data() + text.size(), single).ec;
    value = single;
  } else {
    ec = std::from_chars(text.data(), text.data() + text.size(), value).ec;
  }
  if (ec != std::errc{}) {
    error = std::string(text) + " is out of range for " + std::string(kindName(element));
    return false;
  }
  return true;
}

bool isFloatingKind(ArgType element) {
  return element == ArgType::Float || element == ArgType::Double;
}

bool parseScalar(ArgType kind, std::string_view text, ArgValue& value, std::string& error) {
  if (kind == ArgType::String) {
    value.data = std::string(text);
    return true;
  }
  if (isFloatingKind(kind)) {
    double number = 0;
    if (!parseFloating(text, kind, number, error)) return false;
    value.data = number;
    return true;
  }
  std::int64_t number = 0;
  if (!parseInteger(text, kind, number, error)) return false;
  value.data = number;
  return true;
}

bool parseArray(ArgType kind, std::string_view text, ArgValue& value, std::string& error) {
  std::vector<JsonItem> items;
  if (!readJsonArray(text, items, error)) return false;
  const ArgType element = elementKind(kind);
  if (element == ArgType::String) {
    std::vector<std::string> texts;
    for (auto& item : items) {
      if (!item.isString) {
        error = "element " + item.text + " is not a string";
        return false;
      }
      texts.push_back(std::move(item.text));
    }
    value.data = std::move(texts);
    return true;
  }
  if (isFloatingKind(element)) {
    std::vector<double> numbers;
    for (const auto& item : items) {
      double number = 0;
      // Quoted text passes just for the three special words; "1.5" in quotes is refused. An
      // unquoted NaN never gets this far, as readJsonArray does not take it for a number.
      if (item.isString && item.text != "NaN" && item.text != "Infinity" &&
          item.text != "-Infinity") {
        error = "element \"" + item.text + "\" is not a number";
        return false;
      }
      if (!parseFloating(item.text, element, number, error)) return false;
      numbers.push_back(number);
    }
    value.data = std::move(numbers);
    return true;
  }
  std::vector<std::int64_t> numbers;
  for (const auto& item : items) {
    std::int64_t number = 0;
    if (item.isString) {
      error = "element \"" + item.text + "\" is not an integer";
      return false;
    }
    if (!parseInteger(item.text, element, number, error)) return false;
    numbers.push_back(number);
  }
  value.data = std::move(numbers);
  return true;
}

}  // namespace

bool parseArgument(std::string_view word, ArgValue& value, std::string& error) {
  // The first colon splits, so String:a:b has the value "a:b".
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) {
    error = "expected KIND:VALUE";
    return false;
  }
  const std::string_view name = word.substr(0, colon);
  const std::string_view text = word.substr(colon + 1);
  const auto kind = kindOfName(name);
  if (!kind) {
    error = "unknown kind '" + std::string(name) + "'";
    return false;
  }
  // The kind is set before the text is parsed, so value is complete only after a true return.
  value.kind = *kind;
  return isArrayKind(*kind) ? parseArray(*kind, text, value, error)
                            : parseScalar(*kind, text, value, error);
}

}  // namespace qorrpc::tools
