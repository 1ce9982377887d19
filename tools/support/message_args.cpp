#include "message_args.h"

#include <cstdint>
#include <string>

namespace qorrpc::tools {

namespace {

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
  for (char byte : bytes) numbers.push_back(static_cast<signed char>(byte));
  return numbers;
}

}  // namespace

void addArgument(Qor::Rpc::Message& message, const ArgValue& value) {
  const auto integer = [&] { return std::get<std::int64_t>(value.data); };
  const auto floating = [&] { return std::get<double>(value.data); };
  const auto& integers = [&]() -> const std::vector<std::int64_t>& {
    return std::get<std::vector<std::int64_t>>(value.data);
  };
  const auto& floatings = [&]() -> const std::vector<double>& {
    return std::get<std::vector<double>>(value.data);
  };
  switch (value.kind) {
    case ArgKind::Byte:
      message.addArg<char>(static_cast<char>(integer()));
      break;
    case ArgKind::Int16:
      message.addArg<std::int16_t>(static_cast<std::int16_t>(integer()));
      break;
    case ArgKind::Int32:
      message.addArg<std::int32_t>(static_cast<std::int32_t>(integer()));
      break;
    case ArgKind::Int64:
      message.addArg<std::int64_t>(integer());
      break;
    case ArgKind::Float:
      message.addArg<float>(static_cast<float>(floating()));
      break;
    case ArgKind::Double:
      message.addArg<double>(floating());
      break;
    case ArgKind::String:
      message.addArg<std::string>(std::get<std::string>(value.data));
      break;
    case ArgKind::ByteArray:
      message.addArgArray<char>(narrowed<char>(integers()));
      break;
    case ArgKind::Int16Array:
      message.addArgArray<std::int16_t>(narrowed<std::int16_t>(integers()));
      break;
    case ArgKind::Int32Array:
      message.addArgArray<std::int32_t>(narrowed<std::int32_t>(integers()));
      break;
    case ArgKind::Int64Array:
      message.addArgArray<std::int64_t>(integers());
      break;
    case ArgKind::FloatArray:
      message.addArgArray<float>(narrowed(floatings()));
      break;
    case ArgKind::DoubleArray:
      message.addArgArray<double>(floatings());
      break;
    case ArgKind::StringArray:
      message.addArgArray<std::string>(std::get<std::vector<std::string>>(value.data));
      break;
  }
}

std::vector<ArgValue> argumentsOf(const Qor::Rpc::Message& message) {
  std::vector<ArgValue> values;
  for (std::uint64_t i = 0; i < message.getArgCount(); ++i) {
    const auto code = message.getArgObject(i).getType();
    const auto kind = static_cast<ArgKind>(code);
    switch (code) {
      case 0:
        values.push_back({kind, std::int64_t{static_cast<signed char>(message.getArg<char>(i))}});
        break;
      case 1:
        values.push_back({kind, std::int64_t{message.getArg<std::int16_t>(i)}});
        break;
      case 2:
        values.push_back({kind, std::int64_t{message.getArg<std::int32_t>(i)}});
        break;
      case 3:
        values.push_back({kind, message.getArg<std::int64_t>(i)});
        break;
      case 4:
        values.push_back({kind, double{message.getArg<float>(i)}});
        break;
      case 5:
        values.push_back({kind, message.getArg<double>(i)});
        break;
      case 6:
        values.push_back({kind, message.getArg<std::string>(i)});
        break;
      case 7:
        values.push_back({kind, signedBytes(message.getArgArray<char>(i))});
        break;
      case 8:
        values.push_back({kind, widened(message.getArgArray<std::int16_t>(i))});
        break;
      case 9:
        values.push_back({kind, widened(message.getArgArray<std::int32_t>(i))});
        break;
      case 10:
        values.push_back({kind, message.getArgArray<std::int64_t>(i)});
        break;
      case 11:
        values.push_back({kind, widenedFloating(message.getArgArray<float>(i))});
        break;
      case 12:
        values.push_back({kind, message.getArgArray<double>(i)});
        break;
      case 13:
        values.push_back({kind, message.getArgArray<std::string>(i)});
        break;
      default:
        throw Qor::Rpc::ArgumentException(i);
    }
  }
  return values;
}

}  // namespace qorrpc::tools
