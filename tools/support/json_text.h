// The little JSON the tools speak: writing string literals and numbers, and
// reading the flat arrays of numbers or strings that argument values are given
// as, and whole JSON texts (a call given as JSON). Every text written here is
// valid JSON whatever the input bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorrpc::tools {

// A JSON string literal, quotes included. Well-formed UTF-8 passes unchanged;
// '"', '\\' and control characters are escaped, and every byte that is not part
// of a well-formed UTF-8 sequence becomes "\u00XX" with its value.
std::string jsonString(std::string_view bytes);

// A finite value as the shortest number that reads back to the same value (as a
// float when `singlePrecision`, else as a double); NaN and the infinities as the
// strings "NaN", "Infinity", "-Infinity".
std::string jsonNumber(double value, bool singlePrecision);

// True for the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text);
// True for a JSON number without fraction and exponent.
bool isJsonInteger(std::string_view text);

// One element of a flat JSON array: a number (its text as written) or a string
// (its decoded bytes).
struct JsonItem {
  bool isString = false;
  std::string text;

  bool operator==(const JsonItem&) const = default;
};

// Reads a flat array like `[1, -2.5e3]` or `["a","b\n"]`, blanks allowed between
// tokens, nothing after the closing bracket. Nested arrays, objects, true, false
// and null are refused. On failure returns false and says why in `error`.
bool readJsonArray(std::string_view text, std::vector<JsonItem>& items, std::string& error);

// One value of a JSON text, as read by readJson.
struct JsonValue {
  enum class Type { Null, Boolean, Number, String, Array, Object };
  Type type = Type::Null;
  // A number's text as written, a string's decoded bytes, "true" or "false".
  std::string text;
  // The value's own bytes in the text read (for an array: from '[' to ']').
  std::string_view raw;
  std::vector<JsonValue> items;                            // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in order
};

// Reads one whole JSON text (blanks around it allowed) into `value`, whose `raw`
// views point into `text`. Refuses duplicate member names and nesting deeper
// than kMostJsonDepth. On failure returns false and says why in `error`, with
// the offset where it happened.
constexpr int kMostJsonDepth = 64;
bool readJson(std::string_view text, JsonValue& value, std::string& error);

}  // namespace qorrpc::tools
