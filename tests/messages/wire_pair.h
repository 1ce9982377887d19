// Connections for the message tests, all in this process on 127.0.0.1:
// ChannelPair joins two transport channels (what one writes the other reads);
// RawPeer joins a transport channel to a plain socket that checks or plays
// exact bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ipc/ipc.h"
#include "test_support.h"

namespace messages_test {

using testing_support::Bytes;
using testing_support::fromHex;
using testing_support::toHex;

struct ChannelPair {
  IpcHandle listener = 0;
  IpcHandle writer = 0;  // the connecting side
  IpcHandle reader = 0;  // the accepted side

  // The kernel queues the connection, so connect and accept need no second thread.
  void open() {
    std::int32_t port = 0;
    listener = ipc_listen(0, &port);
    ASSERT_GT(listener, 0) << ipc_last_error();
    writer = ipc_connect("127.0.0.1", port, 1);
    ASSERT_GT(writer, 0) << ipc_last_error();
    reader = ipc_accept(listener);
    ASSERT_GT(reader, 0) << ipc_last_error();
  }
  ~ChannelPair() {
    ipc_close(reader);
    ipc_close(writer);
    ipc_close(listener);
  }
};

struct RawPeer {
  testing_support::RawListener listener;
  testing_support::RawSocket peer;
  IpcHandle handle = 0;

  void open() {
    handle = ipc_connect("127.0.0.1", listener.port(), 1);
    ASSERT_GT(handle, 0) << ipc_last_error();
    peer = listener.accept();
    ASSERT_GE(peer.fd(), 0);
  }
  ~RawPeer() { ipc_close(handle); }

  // Exactly `expectedHex`, and nothing more within a short while.
  void expectBytes(const std::string& expectedHex) {
    const Bytes expected = fromHex(expectedHex);
    EXPECT_EQ(toHex(peer.receive(expected.size())), toHex(expected));
    EXPECT_TRUE(peer.receive(1, 50).empty()) << "more bytes than expected";
  }
  void send(const std::string& hex) { ASSERT_TRUE(peer.sendAll(fromHex(hex))); }
};

}  // namespace messages_test
