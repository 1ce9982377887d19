// The helpers of test_support.h that need nothing of the platform.
#include <chrono>
#include <cstdio>
#include <string>

#include "test_support.h"

namespace testing_support {

// Blanks and newlines are dropped first, then the digits are taken in pairs: "01 0a" becomes
// "010a" and gives {1, 10}. A last digit without a partner is ignored, and a pair that does not
// start as a number makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::int64_t nowMs() {
  using namespace std::chrono;
  // The steady clock never steps back, so a deadline made from this value holds; only differences
  // between two readings mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace testing_support

#if !defined(_WIN32)
namespace testing_support {
bool underWine() {
  return false;
}
}  // namespace testing_support
#endif
