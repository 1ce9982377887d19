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

ArgData dataOf(const Qor::Rpc::Message& message, std::uint64_t i) {
  switch (message.getArgObject(i).getType()) {
    case 0:
      return std::int64_t{static_cast<signed char>(message.getArg<char>(i))};
    case 1:
      return std::int64_t{message.getArg<std::int16_t>(i)};
    case 2:
      return std::int64_t{message.getArg<std::int32_t>(i)};
    case 3:
      return message.getArg<std::int64_t>(i);
    case 4:
      return double{message.getArg<float>(i)};
    case 5:
      return message.getArg<double>(i);
    case 6:
      return message.getArg<std::string>(i);
    case 7:
      return signedBytes(message.getArgArray<char>(i));
    case 8:
      return widened(message.getArgArray<std::int16_t>(i));
    case 9:
      return widened(message.getArgArray<std::int32_t>(i));
    case 10:
      return message.getArgArray<std::int64_t>(i);
    case 11:
      return widenedFloating(message.getArgArray<float>(i));
    case 12:
      return message.getArgArray<double>(i);
    case 13:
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
    value.data = dataOf(message, i);
    value.kind = static_cast<ArgType>(message.getArgObject(i).getType());
  }
  return values;
}

}  // namespace qorrpc::tools
