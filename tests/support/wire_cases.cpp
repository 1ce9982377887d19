#include "wire_cases.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace testing_support {

namespace {

std::string fileText() {
  std::ifstream file(QORRPC_WIRE_CASES_FILE, std::ios::binary);
#ifdef _WIN32
  // Under Wine a path of the build machine is found on drive Z:.
  if (!file) file.open(std::string("Z:") + QORRPC_WIRE_CASES_FILE, std::ios::binary);
#endif
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::string& cases() {
  static const std::string text = fileText();
  return text;
}

}  // namespace

// Each case is one object whose "name" comes before its "hex", and neither
// text holds a quote: finding the two fields is all the reading it takes.
std::string wireCaseHex(const std::string& name) {
  const std::string& text = cases();
  const std::size_t at = text.find("\"name\": \"" + name + "\"");
  const std::string hexField = "\"hex\": \"";
  const std::size_t hex = at == std::string::npos ? at : text.find(hexField, at);
  const std::size_t next = at == std::string::npos ? at : text.find("\"name\": \"", at + 1);
  if (hex == std::string::npos || hex > next) {
    ADD_FAILURE() << "no wire case " << name << " in " << QORRPC_WIRE_CASES_FILE;
    return "";
  }
  const std::size_t start = hex + hexField.size();
  return text.substr(start, text.find('"', start) - start);
}

Bytes wireCase(const std::string& name) {
  return fromHex(wireCaseHex(name));
}

}  // namespace testing_support
