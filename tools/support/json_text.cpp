/*
 * Writes and reads JSON text without building numbers: the readers check a number's form and keep
 * its digits as text, so a 64-bit integer loses nothing on its way to the caller. Writing is done
 * by jsonString and jsonNumber. Reading has two entries, readJsonArray for a flat list of numbers
 * and strings and readJson for a nested value through JsonReader. Both advance a position over the
 * text with the same helpers, skipBlanks, scanNumber and readString, and stop at the first error,
 * leaving in the result whatever was read until then.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace qorrpc::tools {

namespace {

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0. Overlong
// forms, surrogates and code points above U+10FFFF are not well-formed.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos) {
  // char may be signed, in which case bytes from 0x80 up would compare as negative.
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byteAt(pos);
  std::size_t length = 0;
  // Bounds for the second byte only. Some lead bytes narrow them below; later bytes may be
  // anything from 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate, as ED A0 80 does for U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the last one there is.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (pos + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(pos + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

void appendEscapedByte(std::string& out, unsigned char byte) {
  // Needs 7 bytes: the backslash, the 'u', four digits and the terminating null.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
  out += buffer;
}

// Writes one to four bytes, six bits in each byte after the first: U+20AC becomes E2 82 AC.
// Surrogates and values above U+10FFFF are not checked for here; readString sorts out the
// surrogates before it calls.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the JSON number at the start of `text` (0 when there is none) and
// whether it has a fraction or an exponent.
std::size_t scanNumber(std::string_view text, bool& isInteger) {
  // A malformed tail makes the whole number fail, so "1." gives 0 and not 1. isInteger goes by
  // form, not by value: "1.0" and "1e3" are no integers. It means something only when the length
  // is not 0.
  std::size_t pos = 0;
  isInteger = true;
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size() || !isDigit(text[pos])) return 0;
  // A leading zero stands alone in JSON. For "01" the length is 1, and the callers then refuse the
  // '1' left over.
  if (text[pos] == '0') {
    ++pos;
  } else {
    while (pos < text.size() && isDigit(text[pos])) ++pos;
  }
  if (pos < text.size() && text[pos] == '.') {
    isInteger = false;
    ++pos;
    if (pos >= text.size() || !isDigit(text[pos])) return 0;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    isInteger = false;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !isDigit(text[pos])) return 0;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
  }
  return pos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view text, std::size_t pos, std::uint32_t& value) {
  // Also covers a text that ends inside the escape, so the loop cannot read past the end.
  if (pos + 4 > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hexValue(text[pos + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Reads the string literal whose opening quote is at `pos`; on success `pos` is
// just past the closing quote.
bool readString(std::string_view text, std::size_t& pos, std::string& out, std::string& error) {
  // Steps over the opening quote without looking at it; callers have already tested it. Characters
  // are appended to `out`, so it should come in empty.
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      error = "control character in a string";
      return false;
    }
    if (c != '\\') {
      out += c;
      ++pos;
      continue;
    }
    // A backslash as the very last character leaves the loop and is reported as an unterminated
    // string.
    if (pos + 1 >= text.size()) break;
    const char escape = text[pos + 1];
    pos += 2;
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!readHex4(text, pos, unit)) {
          error = "bad \\u escape";
          return false;
        }
        pos += 4;
        // A low surrogate is valid only as the second half of a pair, and that half is consumed
        // below, so one met here stands alone.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          error = "lone low surrogate in \\u escape";
          return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t second = 0;
          // The length is tested before the two characters are read, and `second` is compared only
          // after readHex4 has filled it.
          if (pos + 2 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u' ||
              !readHex4(text, pos + 2, second) || second < 0xDC00 || second > 0xDFFF) {
            error = "lone high surrogate in \\u escape";
            return false;
          }
          pos += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
        }
        appendUtf8(out, unit);
        break;
      }
      default:
        error = std::string("bad escape \\") + escape;
        return false;
    }
  }
  error = "unterminated string";
  return false;
}

// Just the four blanks JSON allows; isspace would also let vertical tabs and form feeds through.
void skipBlanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
}

// A recursive descent reader for one text. read and readAt dispatch to readArray and readObject,
// which call read again for their contents; `pos` is the one cursor they share, and a false result
// travels straight up with the message already in `error`. `pos` is not reset, so an object serves
// for one call of whole(). The text and the error string belong to the caller and must outlive it.
class JsonReader {
 public:
  JsonReader(std::string_view text, std::string& error) : text(text), error(error) {}

  bool whole(JsonValue& value) {
    if (!read(value, 0)) return false;
    skipBlanks(text, pos);
    if (pos != text.size()) return fail("text after the JSON value");
    return true;
  }

 private:
  // Returns false so that callers can report and leave in one statement. Errors from readString do
  // not pass through here and carry no offset.
  bool fail(const std::string& what) {
    error = what + " at offset " + std::to_string(pos);
    return false;
  }

  bool read(JsonValue& value, int depth) {
    skipBlanks(text, pos);
    // Each nested value comes through read, so this one test bounds the recursion. The outermost
    // value has depth 0.
    if (depth >= kMostJsonDepth)
      return fail("nesting deeper than " + std::to_string(kMostJsonDepth));
    // Taken after the blanks, and readAt stops right behind the value, so `raw` has no blanks
    // around it: for the second item of "[1, 2 ]" it is "2".
    const std::size_t start = pos;
    const bool done = readAt(value, depth);
    if (done) value.raw = text.substr(start, pos - start);
    return done;
  }

  bool readAt(JsonValue& value, int depth) {
    if (pos >= text.size()) return fail("expected a JSON value");
    const char c = text[pos];
    if (c == '"') {
      value.type = JsonValue::Type::String;
      return readString(text, pos, value.text, error);
    }
    if (c == '[') return readArray(value, depth);
    if (c == '{') return readObject(value, depth);
    for (const auto& [word, type] :
         {std::pair{"true", JsonValue::Type::Boolean}, std::pair{"false", JsonValue::Type::Boolean},
          std::pair{"null", JsonValue::Type::Null}}) {
      // Only the beginning is compared. In "trueX" the word is accepted and the caller then fails
      // on the 'X'.
      if (text.substr(pos).starts_with(word)) {
        value.type = type;
        value.text = word;
        pos += value.text.size();
        return true;
      }
    }
    bool isInteger = false;
    const std::size_t length = scanNumber(text.substr(pos), isInteger);
    if (length == 0) return fail("expected a JSON value");
    value.type = JsonValue::Type::Number;
    value.text = std::string(text.substr(pos, length));
    pos += length;
    return true;
  }

  bool readArray(JsonValue& value, int depth) {
    value.type = JsonValue::Type::Array;
    ++pos;
    skipBlanks(text, pos);
    // An empty array is recognised only here. After a comma a value must follow, so "[1,]" fails
    // with "expected a JSON value".
    if (pos < text.size() && text[pos] == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      if (!read(value.items.emplace_back(), depth + 1)) return false;
      skipBlanks(text, pos);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
      } else if (pos < text.size() && text[pos] == ']') {
        ++pos;
        return true;
      } else {
        return fail("expected ',' or ']'");
      }
    }
  }

  bool readObject(JsonValue& value, int depth) {
    value.type = JsonValue::Type::Object;
    ++pos;
    skipBlanks(text, pos);
    if (pos < text.size() && text[pos] == '}') {
      ++pos;
      return true;
    }
    for (;;) {
      skipBlanks(text, pos);
      if (pos >= text.size() || text[pos] != '"') return fail("expected a member name");
      std::string name;
      if (!readString(text, pos, name, error)) return false;
      for (const auto& member : value.members) {
        if (member.first == name) return fail("member " + jsonString(name) + " given twice");
      }
      skipBlanks(text, pos);
      if (pos >= text.size() || text[pos] != ':') return fail("expected ':'");
      ++pos;
      // The reference stays valid during the nested read, which adds to this member's own value
      // and not to `value.members`.
      auto& member = value.members.emplace_back(std::move(name), JsonValue{});
      if (!read(member.second, depth + 1)) return false;
      skipBlanks(text, pos);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
      } else if (pos < text.size() && text[pos] == '}') {
        ++pos;
        return true;
      } else {
        return fail("expected ',' or '}'");
      }
    }
  }

  std::string_view text;
  std::string& error;
  std::size_t pos = 0;
};

}  // namespace

std::string jsonString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    if (byte >= 0x80) {
      const std::size_t length = utf8SequenceLength(bytes, pos);
      if (length == 0) {
        appendEscapedByte(out, byte);
        ++pos;
      } else {
        out.append(bytes.substr(pos, length));
        pos += length;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // DEL (0x7F) is escaped as well, although JSON would allow it as it is.
        if (byte < 0x20 || byte == 0x7F) {
          appendEscapedByte(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++pos;
  }
  out += '"';
  return out;
}

std::string jsonNumber(double value, bool singlePrecision) {
  // JSON has no literals for these values, so they go out as strings, quotes included.
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  char buffer[64];
  // Shortest round-trip form; to_chars never writes "inf", "nan" or a leading
  // '+', and its exponent form ("1e+38") is valid JSON.
  const auto result = singlePrecision
                          ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars adds no terminating null, so the length comes from result.ptr. The shortest form of a
  // double is far below 64 characters, so the conversion cannot run out of room.
  return std::string(buffer, result.ptr);
}

bool isJsonNumber(std::string_view text) {
  bool isInteger = false;
  // scanNumber returns 0 when there is no number, which would match the size of an empty text;
  // hence the separate test.
  return !text.empty() && scanNumber(text, isInteger) == text.size();
}

bool isJsonInteger(std::string_view text) {
  bool isInteger = false;
  // isInteger is read last because scanNumber sets it. The size of the number is not checked: a
  // hundred digits still pass.
  return !text.empty() && scanNumber(text, isInteger) == text.size() && isInteger;
}

// Takes one flat array: nested arrays, objects, true, false and null are refused. JsonItem keeps
// the text and whether it was quoted, so 1 and "1" can be told apart.
bool readJsonArray(std::string_view text, std::vector<JsonItem>& items, std::string& error) {
  items.clear();
  std::size_t pos = 0;
  skipBlanks(text, pos);
  if (pos >= text.size() || text[pos] != '[') {
    error = "expected a JSON array";
    return false;
  }
  ++pos;
  skipBlanks(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      skipBlanks(text, pos);
      JsonItem item;
      if (pos < text.size() && text[pos] == '"') {
        item.isString = true;
        if (!readString(text, pos, item.text, error)) return false;
      } else {
        bool isInteger = false;
        const std::size_t length = scanNumber(text.substr(pos), isInteger);
        // This also catches a trailing comma: in "[1,]" the ']' at offset 3 is no number.
        if (length == 0) {
          error = "expected a number or a string at offset " + std::to_string(pos);
          return false;
        }
        item.text = std::string(text.substr(pos, length));
        pos += length;
      }
      items.push_back(std::move(item));
      skipBlanks(text, pos);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        break;
      }
      error = "expected ',' or ']' at offset " + std::to_string(pos);
      return false;
    }
  }
  skipBlanks(text, pos);
  if (pos != text.size()) {
    error = "text after the closing ']'";
    return false;
  }
  return true;
}

bool readJson(std::string_view text, JsonValue& value, std::string& error) {
  // Starts from an empty value because the reader appends to its text, items and members;
  // leftovers from an earlier read would mix with the new ones.
  value = JsonValue{};
  return JsonReader(text, error).whole(value);
}

}  // namespace qorrpc::tools
