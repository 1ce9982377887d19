// What the two platform forms of SelfPeer share (self_peer_common.cpp).
#pragma once

#include <string>

#include "self_peer.h"

namespace testing_support {

// "--gtest_filter=<suite>.<test>" of the test running now.
std::string currentTestFilter();
// The peer's own environment entries: its role, the port of its way back and
// each value, prefixed.
SelfPeer::Values peerEnvironment(const std::string& role, const SelfPeer::Values& values,
                                 int backPort);

}  // namespace testing_support
