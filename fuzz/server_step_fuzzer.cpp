// A connection that has passed the handshake sends any bytes and then shuts down
// its side. The server's serving steps answer each request until one cannot be
// read or the peer's shutdown is found; the step that reports it closes the
// connection and frees its slot. Every step either returns or throws
// CommunicationException / RpcException. Afterwards the server holds exactly the
// channels it held before and still answers another client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "core/rpc.h"
#include "fuzz_servants.h"
#include "fuzz_support.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

using namespace fuzz_support;

namespace {

constexpr int stepLimitMs = 5000;

struct Fixture {
  EchoServant servant;
  std::unique_ptr<Qor::Rpc::Server> server;
  int probe = -1;  // a client that stays connected across inputs
  Bytes handshake;
  Bytes probeRequest;
  Bytes probeAnswer;
  int openChannels = 0;
};

Fixture* fixture = nullptr;

int countOpenChannels() {
  int open = 0;
  for (IpcHandle h = 1; h <= ipc_channel_capacity(); ++h) open += ipc_is_open(h) ? 1 : 0;
  return open;
}

int connectWithHandshake() {
  // Every input leaves one connection in TIME_WAIT on this side; a long run can
  // find the loopback ports taken for a moment.
  int fd = -1;
  for (int attempt = 0; attempt < 400 && fd < 0; ++attempt) {
    fd = connectLoopback(fixture->server->getPort());
    if (fd < 0) ::usleep(5000);
  }
  if (fd < 0) {
    std::perror("connecting to the server under test");
    std::abort();
  }
  if (!writeAll(fd, fixture->handshake.data(), fixture->handshake.size())) std::abort();
  // Accepting takes exactly one step, which returns normally.
  fixture->server->serveOnce(stepLimitMs, 1);
  return fd;
}

// The probe asks "HasInterface" for "Echo" and must get the Byte 1.
void checkProbeAnswered() {
  if (!writeAll(fixture->probe, fixture->probeRequest.data(), fixture->probeRequest.size())) {
    std::abort();
  }
  fixture->server->serveOnce(stepLimitMs, 1);
  if (receiveExactly(fixture->probe, fixture->probeAnswer.size(), stepLimitMs) !=
      fixture->probeAnswer) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QORLUX_RPC_LOCALACCESSONLY", "1", 1);
  fixture = new Fixture;
  fixture->server = std::make_unique<Qor::Rpc::Server>();
  fixture->server->setMemoryLimit(fuzz_support::kMemoryLimit);
  fixture->server->listen(0);
  fixture->server->registerServant(fixture->servant);

  char key[RPC_HANDSHAKE_KEY_LENGTH + 1];
  if (rpc_handshake_key(key) != IPC_OK) std::abort();
  appendString(fixture->handshake, key);
  appendString(fixture->probeRequest, "ServiceProvider");
  appendString(fixture->probeRequest, "HasInterface");
  appendInt32(fixture->probeRequest, 1);
  appendByte(fixture->probeRequest, 6);
  appendString(fixture->probeRequest, "Echo");
  appendInt32(fixture->probeAnswer, 0);
  appendInt32(fixture->probeAnswer, 1);
  appendByte(fixture->probeAnswer, 0);
  appendByte(fixture->probeAnswer, 1);

  fixture->probe = connectWithHandshake();
  checkProbeAnswered();
  fixture->openChannels = countOpenChannels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connectWithHandshake();
  if (!writeAll(fd, data, size)) std::abort();
  ::shutdown(fd, SHUT_WR);

  // Every step answers a request or reports the connection's end, so the
  // connection must be gone within one step per byte and a few more.
  bool closed = false;
  for (std::size_t step = 0; step < size + 8 && !closed; ++step) {
    bool reported = false;
    try {
      fixture->server->serveOnce(stepLimitMs, 1);
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (failure.getCode() == IPC_ERR_TIMEOUT) std::abort();
      reported = true;
      closed = failure.getHandle() > 0;
    } catch (const Qor::Rpc::RpcException&) {
      reported = true;
    }
    if (!closed && !drainAvailable(fd)) {
      // A request that could not be read closes its connection with the step
      // that reports it; a close without a report is a fault.
      if (!reported) std::abort();
      closed = true;
    }
  }
  if (!closed) std::abort();
  resetClose(fd);

  if (countOpenChannels() != fixture->openChannels) std::abort();
  checkProbeAnswered();
  return 0;
}
