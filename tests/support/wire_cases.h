// The protocol's example bytes, read from protocol/wire_cases.json: the one copy
// that the C++ tests, the Python tests, the conformance suites and the
// dissector's check share. A test names a case instead of spelling its bytes.
#pragma once

#include <string>

#include "test_support.h"

namespace testing_support {

// The case's bytes as "01 00 00 00 01 06", the form toHex gives. A name that
// the file does not have fails the test and gives "".
std::string wireCaseHex(const std::string& name);
Bytes wireCase(const std::string& name);

}  // namespace testing_support
