// Expectations shared by the setup service tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_peer.h"

namespace setup_peer {

using Strings = std::vector<std::string>;

// Status 1 with the database exception's type name and its full text:
// "Exception: " + kind + ": " + what + " at /" and the stack trace.
inline void expectDatabaseFailure(const Answer& answer, const std::string& kind,
                                  const std::string& what) {
  EXPECT_EQ(answer.status, 1);
  ASSERT_EQ(answer.args.size(), 2u);
  EXPECT_EQ(answer.args[0], "String Database::" + kind);
  const std::string head = "String Exception: " + kind + ": " + what + " at /\n  at ";
  EXPECT_EQ(answer.args[1].substr(0, head.size()), head) << answer.args[1];
}

inline Call call(
    const std::string& interfaceName, const std::string& methodName,
    std::function<void(Qor::Rpc::Request&)> addArgs = [](Qor::Rpc::Request&) {}) {
  return Call{interfaceName, methodName, std::move(addArgs)};
}

}  // namespace setup_peer
