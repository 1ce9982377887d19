// A test's peer in a second process that works without fork: the test program
// starts itself again, running only the current test, in a peer role named in
// its environment together with the values the peer needs (a port, say). The
// peer replays the test up to the point where the parent started it, sees its
// role there, does the peer's part and exits. So whatever the test builds
// before that point (calls, closures) the peer builds the same way; only what
// differs between the processes, such as a port, travels as a value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace testing_support {

class SelfPeer {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;

  // Starts the peer (posix_spawn on POSIX, CreateProcess on Windows); its
  // standard output is discarded. Throws std::runtime_error when it cannot.
  SelfPeer(const std::string& role, const Values& values);
  // Stops a peer that still runs.
  ~SelfPeer();
  SelfPeer(const SelfPeer&) = delete;
  SelfPeer& operator=(const SelfPeer&) = delete;

  // The peer's exit code, or -1 when it did not end within timeoutMs (it is
  // then stopped) or died by a signal.
  int wait(int timeoutMs = 30000);

  // The peer's resident memory and its peak in KiB (VmRSS / VmHWM on Linux, the
  // working set and its peak on Windows), and the descriptors (Windows: handles)
  // it holds; -1 when they cannot be read.
  long residentKiB() const;
  long peakResidentKiB() const;
  int openDescriptors() const;

  // The value the peer sent with sendToParent (a port it listens on, say), or
  // -1 when none came within timeoutMs. Once per peer.
  std::int32_t receiveFromPeer(int timeoutMs = 10000);

 private:
  RawListener back;            // where sendToParent connects
  std::intptr_t process = -1;  // the pid, or the process handle
};

// In a peer: sends one value back to the parent; false when that failed.
bool sendToParent(std::int32_t value);

// In a peer: the role it was started in; "" in the test's own process.
std::string selfPeerRole();
// In a peer: a value the parent passed; "" when there is none.
std::string selfPeerValue(const std::string& key);
// Ends a peer at once with `code`, past the test framework's own ending.
[[noreturn]] void endSelfPeer(int code);

}  // namespace testing_support
