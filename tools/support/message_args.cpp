/*
 * Converts argument values both ways between the tools' wide holding types and the exact element
 * types of a message. Going in, the value's kind selects the cast and the typed add call; coming
 * out, the type code of each argument object selects the typed getter, and the result is widened
 * again. Since integers are held as 64-bit and floating values as double, the kind alone records
 * the original width.
 */
#include "message_args.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace qorrpc::tools {

namespace {

// No range check happens here, so the numbers must already fit T: 40000 would turn into -25536 as
// std::int16_t.
template <typename T>
std::vector<T> narrowed(const std::vector<std::int64_t>& numbers) {
  return std::vector<T>(numbers.begin(), numbers.end());
}

std::vector<float> narrowed(const std::vector<double>& numbers) {
  return std::vector<float>(numbers.begin(), numbers.end());
}

template <typename T>
std::vector<std::int64_t> widened(const std::vector<T>& numbers) {
  return std::vector<std::int64_t>(numbers.begin(), numbers.end());
}

template <typename T>
std::vector<double> widenedFloating(const std::vector<T>& numbers) {
  return std::vector<double>(numbers.begin(), numbers.end());
}

// Bytes count as -128..127 whatever the platform's char.
std::vector<std::int64_t> signedBytes(const std::vector<char>& bytes) {
  std::vector<std::int64_t> numbers;
  numbers.reserve(bytes.size());
  // Where plain char is unsigned, byte 0xFF would widen to 255 without the cast; through signed
  // char it gives -1.
  for (char byte : bytes) numbers.push_back(static_cast<signed char>(byte));
  return numbers;
}

}  // namespace

void addArgument(Qor::Rpc::Message& message, const ArgValue& value) {
  // These accessors are lambdas so that std::get runs only in the chosen case; run up front, it
  // would throw std::bad_variant_access for the alternatives not held. The kind and the
  // alternative in data must therefore agree.
  const auto integer = [&] { return std::get<std::int64_t>(value.data); };
  const auto floating = [&] { return std::get<double>(value.data); };
  // The explicit return type yields a reference into value.data; a deduced one would copy the
  // vector.
  const auto& integers = [&]() -> const std::vector<std::int64_t>& {
    return std::get<std::vector<std::int64_t>>(value.data);
  };
  const auto& floatings = [&]() -> const std::vector<double>& {
    return std::get<std::vector<double>>(value.data);
  };
  switch (value.kind) {
    case ArgType::Byte:
      message.addArg<char>(static_cast<char>(integer()));
      break;
    case ArgType::Int16:
      message.addArg<std::int16_t>(static_cast<std::int16_t>(integer()));
      break;
    case ArgType::Int32:
      message.addArg<std::int32_t>(static_cast<std::int32_t>(integer()));
      break;
    case ArgType::Int64:
      message.addArg<std::int64_t>(integer());
      break;
    case ArgType::Float:
      message.addArg<float>(static_cast<float>(floating()));
      break;
    case ArgType::Double:
      message.addArg<double>(floating());
      break;
    case ArgType::String:
      message.addArg<std::string>(std::get<std::string>(value.data));
      break;
    case ArgType::ByteArray:
      message.addArgArray<char>(narrowed<char>(integers()));
      break;
    case ArgType::Int16Array:
      message.addArgArray<std::int16_t>(narrowed<std::int16_t>(integers()));
      break;
    case ArgType::Int32Array:
      message.addArgArray<std::int32_t>(narrowed<std::int32_t>(integers()));
      break;
    case ArgType::Int64Array:
      message.addArgArray<std::int64_t>(integers());
      break;
    case ArgType::FloatArray:
      // Without a template argument this resolves to the overload taking doubles.
      message.addArgArray<float>(narrowed(floatings()));
      break;
    case ArgType::DoubleArray:
      message.addArgArray<double>(floatings());
      break;
    case ArgType::StringArray:
      message.addArgArray<std::string>(std::get<std::vector<std::string>>(value.data));
      break;
  }
}

namespace {

// A value of a numeric kind as the tools hold it: integers as Int64 (bytes as
// -128..127), floating values as double.
template <typename T>
ArgData held(const T& value) {
  if constexpr (std::is_same_v<T, char>) {
    return std::int64_t{static_cast<signed char>(value)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return double{value};
  } else {
    // Brace initialization refuses narrowing, so a numeric type that might not fit in 64 signed
    // bits fails to compile.
    return std::int64_t{value};
  }
}

template <typename T>
ArgData held(const std::vector<T>& values) {
  // Chars are split off first because the generic widening would follow the platform's signedness
  // of char.
  if constexpr (std::is_same_v<T, char>) {
    return signedBytes(values);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
    return values;
  } else if constexpr (std::is_floating_point_v<T>) {
    return widenedFloating(values);
  } else {
    return widened(values);
  }
}

ArgData dataOf(const Qor::Rpc::Message& message, std::uint64_t i) {
  constexpr std::int32_t kArrayOffset = Qor::Rpc::kArrayCodeOffset;
  switch (message.getArgObject(i).getType()) {
// Each numeric kind expands to two cases, the scalar code and that code plus kArrayOffset, which
// must be constexpr to serve in a case label. Strings are handled by hand below.
#define QORRPC_DATA_OF(name, code, T, width, wire, suffix) \
  case code:                                               \
    return held(message.getArg<T>(i));                     \
  case kArrayOffset + (code):                              \
    return held(message.getArgArray<T>(i));
    QORRPC_NUMERIC_KIND_MAP(QORRPC_DATA_OF)
#undef QORRPC_DATA_OF
    case static_cast<std::int32_t>(ArgType::String):
      return message.getArg<std::string>(i);
    case static_cast<std::int32_t>(ArgType::StringArray):
      return message.getArgArray<std::string>(i);
    default:
      throw Qor::Rpc::ArgumentException(i);
  }
}

}  // namespace

std::vector<ArgValue> argumentsOf(const Qor::Rpc::Message& message) {
  std::vector<ArgValue> values;
  values.reserve(message.getArgCount());
  for (std::uint64_t i = 0; i < message.getArgCount(); ++i) {
    ArgValue& value = values.emplace_back();
    // The data is read before the kind is set, so an unsupported code throws before it is cast to
    // ArgType. The cast relies on ArgType sharing its numbers with the message's type codes.
    value.data = dataOf(message, i);
    value.kind = static_cast<ArgType>(message.getArgObject(i).getType());
  }
  return values;
}

}  // namespace qorrpc::tools
