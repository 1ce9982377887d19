// The host under test: a peer process (the test program started again, see
// self_peer.h) that serves steps of a Qor::Rpc::Server with the "Echo" servant
// and reports the outcome of every step over a loopback socket, so that a test
// can check each outcome exactly while playing hostile peers over raw sockets
// on 127.0.0.1. The host's memory and descriptors (handles) are read from
// outside: /proc on Linux, the process counters on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "self_peer.h"
#include "test_support.h"

namespace fault_host {

// What one serving step came to.
struct StepOutcome {
  enum Kind {
    None,           // no step ended within the time asked for
    Returned,       // the step returned: a connection accepted or a request answered
    Communication,  // CommunicationException: `code`, `handle`
    Rpc,            // another RpcException: `text`
    Other,          // anything else escaped the step: `text`
  };
  Kind kind = None;
  int code = 0;
  int handle = 0;
  std::string text;
};

std::string describe(const StepOutcome& outcome);

struct HostOptions {
  // Raise the open-file limit and hold 1100 open files before listening, so that
  // every socket of the server has a descriptor number above 1023 (POSIX only).
  bool highDescriptors = false;
};

class FaultHost {
 public:
  explicit FaultHost(HostOptions options = {});
  ~FaultHost();
  FaultHost(const FaultHost&) = delete;
  FaultHost& operator=(const FaultHost&) = delete;

  // The port, or -1 when the host did not start.
  int port() const { return port_; }

  // The next step's outcome, or kind None after timeoutMs.
  StepOutcome nextOutcome(int timeoutMs = 5000);

  // The host's resident memory and its peak in KiB (-1 when unreadable).
  long residentKiB() const { return child->residentKiB(); }
  long peakResidentKiB() const { return child->peakResidentKiB(); }
  // Descriptors (Windows: handles) the host has open.
  int openDescriptors() const { return child->openDescriptors(); }

  // Asks the host to stop serving (a byte on the outcome socket) and waits for
  // it to end: its exit code, 0 when it ended cleanly (under the leak checker:
  // with nothing leaked), -1 when it did not end within timeoutMs.
  int stop(int timeoutMs = 5000);

 private:
  testing_support::RawListener outcomeListener;
  testing_support::RawSocket outcomes;
  std::string pending;  // bytes of an unfinished outcome line
  std::unique_ptr<testing_support::SelfPeer> child;
  int port_ = -1;
};

}  // namespace fault_host
