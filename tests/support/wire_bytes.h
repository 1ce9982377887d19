// Protocol bytes written by hand, for tests that play a peer byte for byte. A
// value travels as its kind's tag (one byte), a big-endian 32-bit count and the
// elements; a String counts its terminating zero.
#pragma once

#include <cstdint>
#include <string>

#include "test_support.h"

namespace testing_support {

// The four bytes of `value`, most significant first.
Bytes bigEndian32(std::int32_t value);
// A value's head: `tag`, then `count` big-endian.
Bytes wireHeader(std::uint8_t tag, std::int32_t count);
Bytes wireString(const std::string& text);  // tag 0, count with the zero, bytes, zero
Bytes wireInt32(std::int32_t value);        // tag 3, count 1, big-endian value
Bytes wireByte(std::uint8_t value);         // tag 1, count 1, the byte
// Interface name, method name and the argument count of a request.
Bytes requestHead(const std::string& interfaceName, const std::string& methodName,
                  std::int32_t argCount);
// Status and argument count of a response.
Bytes responseHead(std::int32_t status, std::int32_t argCount);

}  // namespace testing_support
