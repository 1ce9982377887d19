// Arguments written as KIND:VALUE on a command line.
//
//   KIND   an ArgType name: Byte, Int16, Int32, Int64, Float, Double, String,
//          ByteArray, ..., StringArray (letter case counts)
//   VALUE  for a scalar a number: an integer for the integer kinds (Byte takes
//          -128 to 255, 128..255 standing for the bytes -128..-1), a JSON number
//          or "NaN", "Infinity", "-Infinity" for Float and Double;
//          for String the rest of the word as it is (empty allowed);
//          for an array a JSON array of such numbers, or of strings for
//          StringArray (the three words above as strings for float arrays).
#pragma once

#include <string>
#include <string_view>

#include "arg_value.h"

namespace qorrpc::tools {

// Parses one KIND:VALUE word. On failure returns false with the reason in
// `error` (malformed, out of range, unknown kind), the word itself not repeated.
bool parseArgument(std::string_view word, ArgValue& value, std::string& error);

}  // namespace qorrpc::tools
