// Pieces the fuzz targets share: a connected socket pair whose reading end is a
// transport channel, and plain loopback sockets that play a peer byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/ipc.h"

namespace fuzz_support {

// The memory limit the targets' servers and readers run under: below the
// largest single allocation the runs allow (-malloc_limit_mb), since a reader
// makes room for an array once its count is known and judged to fit.
inline constexpr std::size_t kMemoryLimit = std::size_t{64} << 20;

using Bytes = std::vector<std::uint8_t>;

// A socket pair: one end registered in the channel table (`handle`), the other a
// plain descriptor the target writes into. Closes both ends when destroyed.
class ChannelPair {
 public:
  ChannelPair();
  ~ChannelPair();
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  bool ok() const { return handle > 0; }
  IpcHandle channel() const { return handle; }
  // Writes every byte into the peer end, then shuts its write side, so that a
  // reader meets the end of the stream after the input.
  void feedAndFinish(const std::uint8_t* data, std::size_t size);
  // Everything the channel side wrote, once it has shut down or closed.
  Bytes drainPeer();
  // Closes the channel side (the peer end stays readable).
  void closeChannel();

 private:
  IpcHandle handle = 0;
  int peer = -1;
};

// Writes all bytes to a blocking descriptor; false when the peer has gone.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size);
// A blocking TCP connection to 127.0.0.1:port, or -1 (errno tells why).
int connectLoopback(int port);
// A listening TCP socket on 127.0.0.1 with a system-chosen port (written back).
int listenLoopback(int* port);
// Reads what is there without blocking; false when the peer has closed.
bool drainAvailable(int fd, Bytes* into = nullptr);
// Exactly n bytes within timeoutMs, or fewer.
Bytes receiveExactly(int fd, std::size_t n, int timeoutMs);
// Closes with a reset, so no side keeps the connection in TIME_WAIT.
void resetClose(int fd);

// Wire values as the protocol writes them.
void appendString(Bytes& out, const std::string& text);
void appendInt32(Bytes& out, std::int32_t value);
void appendByte(Bytes& out, std::uint8_t value);

}  // namespace fuzz_support
