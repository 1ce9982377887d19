/*
 * Passes a role and values to a second process through environment variables, and one number back
 * over a loopback socket. The names peerEnvironment builds are the ones selfPeerRole and
 * selfPeerValue read, so the prefix must stay the same in both.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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
  // _Exit flushes no streams and runs no exit handlers, so buffered output would be lost without
  // this.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string currentTestFilter() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) throw std::runtime_error("a self peer is started from inside a test");
  return std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
}

SelfPeer::Values peerEnvironment(const std::string& role, const SelfPeer::Values& values,
                                 int backPort) {
  SelfPeer::Values environment{{"QORRPC_PEER_ROLE", role},
                               {"QORRPC_PEER_BACK", std::to_string(backPort)}};
  // A key "port" becomes QORRPC_PEER_port; ROLE and BACK are already taken.
  for (const auto& [key, value] : values) environment.emplace_back("QORRPC_PEER_" + key, value);
  return environment;
}

std::int32_t SelfPeer::receiveFromPeer(int timeoutMs) {
  RawSocket socket = back.accept(timeoutMs);
  // Accept and read each get the full timeoutMs, so the wait can last twice that.
  const Bytes value = socket.receive(sizeof(std::int32_t), timeoutMs);
  std::int32_t received = -1;
  if (value.size() == sizeof received) std::memcpy(&received, value.data(), sizeof received);
  return received;
}

bool sendToParent(std::int32_t value) {
  // Native byte order will do, as both ends run on one machine.
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  RawSocket socket;
  return socket.connectTo(std::atoi(selfPeerValue("BACK").c_str())) && socket.sendAll(bytes);
}

}  // namespace testing_support
