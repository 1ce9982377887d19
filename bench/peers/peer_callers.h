// The two workloads of the suite in the RPC libraries users would pick instead:
// a server of each in a child process, and a caller of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "peers.h"

namespace bench {

class PeerCaller {
 public:
  virtual ~PeerCaller() = default;
  // "ServiceProvider", "HasInterface" and "SyncManager" out, true back.
  virtual bool smallCall() = 0;
  // The doubles out, their count back.
  virtual std::int32_t bulkCall(const std::vector<double>& values) = 0;
};

// Synchronous unary calls over one channel.
Peer startGrpcServer();
std::unique_ptr<PeerCaller> grpcCaller(int port);

// Calls over one two-party connection, each waited for before the next.
Peer startCapnpServer();
std::unique_ptr<PeerCaller> capnpCaller(int port);

}  // namespace bench
