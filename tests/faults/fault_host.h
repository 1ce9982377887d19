// The host under test: a forked child that serves steps of a Qor::Rpc::Server
// with the "Echo" servant and reports the outcome of every step on a pipe, so
// that a test can check each outcome exactly while playing hostile peers over
// raw sockets on 127.0.0.1. The child's memory and descriptors are read from
// /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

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
  // every socket of the server has a descriptor number above 1023.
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
  pid_t pid() const { return child.pid(); }

  // The next step's outcome, or kind None after timeoutMs.
  StepOutcome nextOutcome(int timeoutMs = 5000);

  // VmRSS / VmHWM of the host in KiB (-1 when unreadable).
  long residentKiB() const;
  long peakResidentKiB() const;
  // Descriptors the host has open.
  int openDescriptors() const;

  // Stops serving and waits for the host to end: its exit code, 0 when it ended
  // cleanly (under the leak checker: with nothing leaked), -1 when it did not end
  // within timeoutMs.
  int stop(int timeoutMs = 5000);

 private:
  struct OutcomePipe {
    OutcomePipe();
    ~OutcomePipe();
    int readEnd = -1;
    int writeEnd = -1;  // the child's; closed in this process once it runs
  };
  OutcomePipe outcomes;
  std::string pending;  // bytes of an unfinished outcome line
  testing_support::Pipe portPipe;
  testing_support::ChildProcess child;
  int port_ = -1;
};

}  // namespace fault_host
