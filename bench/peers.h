// The servers the measurements call, each in a child process that serves until
// it is killed. Start them before the measuring process opens any channel of its
// own, so that no child inherits one.
#pragma once

#include <cstdint>
#include <functional>

#include "bench_support.h"

namespace bench {

struct Peer {
  Child child;
  int port = 0;
};

// Runs `serve` in a child; `serve` writes its port into the pipe first.
Peer startPeer(const std::function<int(Pipe&)>& serve);

// A qorrpc::wrap::Server answering the built-in and the setup interfaces.
Peer startWrapServer();
// A Qor::Rpc::Server with the "Bench" servant.
Peer startBenchServer();

// Raw baselines over plain sockets:
// one connection at a time; reads each 71-byte request whole, answers 30 bytes.
Peer startRawPingPong();
// a single-threaded poll() server answering 71-byte requests with 30 bytes on
// every connection at once.
Peer startRawPollServer();
// one connection at a time; each message is an 8-byte length and that many
// bytes, received with large receives into one buffer. `echo` false: answers 4
// bytes; true: sends the bytes back.
Peer startRawBulkServer(bool echo);

// A raw bulk message to a server of startRawBulkServer: false on a failure.
bool rawBulkCall(int fd, const void* bytes, std::uint64_t n, bool echo, void* answer);

}  // namespace bench
