// Peers and wire helpers for the RPC core's tests: a transport channel wired to a
// raw socket, a local-only server record with raw clients, and the request reader
// and dispatch that the object layer's server runs for handlers of the interface
// table.
#pragma once

#include <cstdint>
#include <string>

#include "core/rpc.h"
#include "test_support.h"
#include "wire_bytes.h"

namespace core_testing {

using testing_support::Bytes;

// Typed values as they travel (wire_bytes.h), and an argument's code as one Byte.
using testing_support::wireByte;
using testing_support::wireInt32;
using testing_support::wireString;
Bytes argCode(ArgType type);

// A client channel of the transport whose far end is a raw socket of the test.
struct ChannelToRawPeer {
  testing_support::RawListener listener;
  IpcHandle handle = 0;
  testing_support::RawSocket peer;
};
// Fills `link`; fails the calling test when the connection cannot be made.
void connectToRawPeer(ChannelToRawPeer& link);

// Sets QORLUX_RPC_LOCALACCESSONLY to "1" (so nothing binds the wildcard address),
// creates a server record and listens on a system-chosen port.
IpcServerState* createLocalServer();

// A raw client that has connected to `port` and sent `firstBytes`.
testing_support::RawSocket rawClient(int port, const Bytes& firstBytes);

// The 16 bytes a client sends first.
Bytes handshakeBytes(const std::string& key = RPC_DEFAULT_HANDSHAKE_KEY);

// A raw client sends the default key and the server accepts it; the handle, or 0
// after failing the calling test.
IpcHandle acceptRawClient(IpcServerState* server, testing_support::RawSocket& client);

// Reads one request from `handle` and answers it the way the object layer's server
// does for a row with a handler: status 2 without such a row, status 4 with index
// 16 when more arguments come than a list holds, status 3 when the handler returns
// 0. Single values and strings only. The status of the transport, or -2 when the
// request cannot be read.
IpcStatus serveOneCoreRequest(IpcServerState* server, IpcHandle handle);

}  // namespace core_testing
