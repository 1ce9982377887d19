/*
 * Builds protocol values from the inside out: a big-endian count goes into a head, concat joins
 * the head to its elements, and request and response heads are such whole values in a row.
 */
#include "wire_bytes.h"

namespace testing_support {

Bytes bigEndian32(std::int32_t value) {
  // Unsigned bits make the shifts plain for negatives too: -2 gives ff ff ff fe.
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

Bytes wireHeader(std::uint8_t tag, std::int32_t count) {
  return concat({Bytes{tag}, bigEndian32(count)});
}

Bytes wireString(const std::string& text) {
  // The text "ab" gives 00, 00 00 00 03, 61 62, 00.
  return concat(
      {wireHeader(0, static_cast<std::int32_t>(text.size() + 1)), bytesOf(text), Bytes{0}});
}

Bytes wireInt32(std::int32_t value) {
  return concat({wireHeader(3, 1), bigEndian32(value)});
}

Bytes wireByte(std::uint8_t value) {
  return concat({wireHeader(1, 1), Bytes{value}});
}

Bytes requestHead(const std::string& interfaceName, const std::string& methodName,
                  std::int32_t argCount) {
  return concat({wireString(interfaceName), wireString(methodName), wireInt32(argCount)});
}

Bytes responseHead(std::int32_t status, std::int32_t argCount) {
  return concat({wireInt32(status), wireInt32(argCount)});
}

}  // namespace testing_support
