#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "self_peer.h"
#include "self_peer_platform.h"

namespace testing_support {

std::string selfPeerRole() {
  const char* role = std::getenv("QORRPC_PEER_ROLE");
  return role != nullptr ? role : "";
}

std::string selfPeerValue(const std::string& key) {
  const char* value = std::getenv(("QORRPC_PEER_" + key).c_str());
  return value != nullptr ? value : "";
}

void endSelfPeer(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string currentTestFilter() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) throw std::runtime_error("a self peer is started from inside a test");
  return std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
}

SelfPeer::Values peerEnvironment(const std::string& role, const SelfPeer::Values& values) {
  SelfPeer::Values environment{{"QORRPC_PEER_ROLE", role}};
  for (const auto& [key, value] : values) environment.emplace_back("QORRPC_PEER_" + key, value);
  return environment;
}

}  // namespace testing_support
