// Expectations shared by the setup service tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setup_peer.h"

namespace setup_peer {

using Strings = std::vector<std::string>;

// The files this process has mapped (its executable and libraries), by full
// path and by file name; none where the system does not list them.
inline std::set<std::string> mappedFiles() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    files.insert(path);
    files.insert(path.substr(path.rfind('/') + 1));
  }
  return files;
}

// Nothing in an answer tells a peer where the host is laid out: no address and
// no path or name of a file the process has mapped.
inline void expectNothingOfTheLayout(const Answer& answer) {
  static const std::regex address("0x[0-9a-fA-F]+");
  static const std::regex drivePath("[A-Za-z]:\\\\");
  static const std::set<std::string> files = mappedFiles();
  for (const std::string& arg : answer.args) {
    EXPECT_FALSE(std::regex_search(arg, address)) << arg;
    EXPECT_FALSE(std::regex_search(arg, drivePath)) << arg;
    for (const std::string& file : files) {
      EXPECT_EQ(arg.find(file), std::string::npos) << file << " in " << arg;
    }
  }
}

// Status 1 with the database exception's type name and its full text:
// "Exception: " + kind + ": " + what + " at /", without a stack trace (traces are
// off unless the host turns them on).
inline void expectDatabaseFailure(const Answer& answer, const std::string& kind,
                                  const std::string& what) {
  EXPECT_EQ(answer.status, 1);
  ASSERT_EQ(answer.args.size(), 2u);
  EXPECT_EQ(answer.args[0], "String Database::" + kind);
  EXPECT_EQ(answer.args[1], "String Exception: " + kind + ": " + what + " at /");
  expectNothingOfTheLayout(answer);
}

inline Call call(
    const std::string& interfaceName, const std::string& methodName,
    std::function<void(Qor::Rpc::Request&)> addArgs = [](Qor::Rpc::Request&) {}) {
  return Call{interfaceName, methodName, std::move(addArgs)};
}

}  // namespace setup_peer
