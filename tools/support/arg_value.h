// One typed argument as the tools see it: its ArgType kind and its value, kept
// independent of the library's argument objects so that command lines and
// output can be handled (and tested) on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorrpc::tools {

// The ArgType codes; an array kind is its element's kind + 7.
enum class ArgKind : std::int32_t {
  Byte = 0,
  Int16 = 1,
  Int32 = 2,
  Int64 = 3,
  Float = 4,
  Double = 5,
  String = 6,
  ByteArray = 7,
  Int16Array = 8,
  Int32Array = 9,
  Int64Array = 10,
  FloatArray = 11,
  DoubleArray = 12,
  StringArray = 13,
};

// "Byte" ... "StringArray".
std::string_view kindName(ArgKind kind);
// The kind of an exact name (letter case counts); none for anything else.
std::optional<ArgKind> kindOfName(std::string_view name);

bool isArrayKind(ArgKind kind);
// The element kind of an array kind; a single kind is its own element kind.
ArgKind elementKind(ArgKind kind);

// Integers of every width are held as std::int64_t (a Byte as its signed value,
// -128 to 127), both float widths as double (a Float converts exactly).
using ArgData = std::variant<std::int64_t, double, std::string, std::vector<std::int64_t>,
                             std::vector<double>, std::vector<std::string>>;

struct ArgValue {
  ArgKind kind = ArgKind::Byte;
  ArgData data;

  bool operator==(const ArgValue&) const = default;
};

}  // namespace qorrpc::tools
