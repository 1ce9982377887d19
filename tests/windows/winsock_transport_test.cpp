// The transport over Windows Sockets: the start-up, the error classification of
// the socket unit, the 64-socket set of a wait, time-outs and resets as Winsock
// reports them, a channel's time limits, and values on the wire. Peers are raw loopback sockets in
// this process (there is no fork here).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "ipc/socket.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::fromHex;
using testing_support::nowMs;
using testing_support::RawListener;
using testing_support::RawSocket;
using testing_support::toHex;

bool lastErrorStartsWith(const std::string& text) {
  return std::string(ipc_last_error()).rfind(text, 0) == 0;
}

// A connection made by ipc_connect to a raw listener, with the listener's end.
struct ClientToRaw {
  RawListener listener;
  IpcHandle handle = 0;
  RawSocket peer;

  ClientToRaw() {
    handle = ipc_connect("127.0.0.1", listener.port(), 1);
    if (handle > 0) peer = listener.accept();
  }
  ~ClientToRaw() {
    if (handle > 0) ipc_close(handle);
  }
};

struct ErrorCase {
  int code;
  IpcTransfer kind;
};

TEST(WinsockErrors, EachCodeHasItsKind) {
  const ErrorCase cases[] = {
      {WSAEWOULDBLOCK, IpcTransfer::Empty},   {WSAEINTR, IpcTransfer::Interrupted},
      {WSAECONNABORTED, IpcTransfer::Closed}, {WSAECONNRESET, IpcTransfer::Closed},
      {WSAETIMEDOUT, IpcTransfer::TimedOut},  {WSAECONNREFUSED, IpcTransfer::Failed},
      {WSAENOTCONN, IpcTransfer::Failed},     {WSAESHUTDOWN, IpcTransfer::Failed},
      {WSAENOTSOCK, IpcTransfer::Failed},     {0, IpcTransfer::Failed},
  };
  // The numbers themselves are what peers and logs show.
  EXPECT_EQ(WSAEWOULDBLOCK, 10035);
  EXPECT_EQ(WSAEINTR, 10004);
  EXPECT_EQ(WSAECONNABORTED, 10053);
  EXPECT_EQ(WSAECONNRESET, 10054);
  EXPECT_EQ(WSAETIMEDOUT, 10060);
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(ipc_socket_classify_error(c.code), c.kind) << c.code;
  }
}

TEST(WinsockStartup, SocketsWorkOnlyOnceTheTransportHasStartedThem) {
  ASSERT_FALSE(ipc_sockets_started());
  EXPECT_EQ(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(::WSAGetLastError(), WSANOTINITIALISED);

  ASSERT_EQ(ipc_startup(), IPC_OK);
  EXPECT_TRUE(ipc_sockets_started());
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET);
  ::closesocket(s);
  EXPECT_EQ(ipc_startup(), IPC_OK);
}

TEST(WinsockStartup, AFailedStartLeavesSocketsUnusableAndIsTriedAgain) {
  ipc_test_fail_startups(1);
  std::int32_t port = 0;
  EXPECT_EQ(ipc_listen(0, &port), IPC_ERR_INIT);
  EXPECT_TRUE(lastErrorStartsWith("Can't initialize sockets")) << ipc_last_error();
  EXPECT_FALSE(ipc_sockets_started());
  IpcHandle listening = ipc_listen(0, &port);
  EXPECT_GT(listening, 0) << ipc_last_error();
  ipc_close(listening);
}

TEST(WinsockTransfers, ValuesGoOutAndComeInBigEndian) {
  ClientToRaw link;
  ASSERT_GT(link.handle, 0) << ipc_last_error();
  const std::int32_t seven = 7;
  ASSERT_EQ(ipc_write_int32s(link.handle, &seven, 1), IPC_OK);
  EXPECT_EQ(toHex(link.peer.receive(9)), "03 00 00 00 01 00 00 00 07");

  ASSERT_TRUE(link.peer.sendAll(fromHex("06 00 00 00 01 3f f0 00 00 00 00 00 00")));
  double one = 0;
  ASSERT_EQ(ipc_read_doubles(link.handle, &one, 1), IPC_OK);
  EXPECT_EQ(one, 1.0);

  ASSERT_TRUE(link.peer.sendAll(fromHex("00 00 00 00 04 61 62 63 00")));
  char text[8] = {};
  ASSERT_EQ(ipc_read_string(link.handle, text, sizeof text), IPC_OK);
  EXPECT_STREQ(text, "abc");
}

TEST(WinsockTransfers, AReceiveTimeOutOfTheSocketIsTimeOut) {
  ClientToRaw link;
  ASSERT_GT(link.handle, 0) << ipc_last_error();
  // The transport sets no time-out itself; one set on the socket must come back
  // as WSAETIMEDOUT and so as "Time out", not as a read error.
  DWORD limitMs = 200;
  ASSERT_EQ(::setsockopt(static_cast<SOCKET>(ipc_descriptor(link.handle)), SOL_SOCKET, SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&limitMs), sizeof limitMs),
            0);
  char room[4];
  const std::int64_t start = nowMs();
  EXPECT_EQ(ipc_read_raw(ipc_descriptor(link.handle), room, sizeof room), IPC_ERR_TIMEOUT);
  EXPECT_LT(nowMs() - start, 10000);
  EXPECT_TRUE(lastErrorStartsWith("Time out")) << ipc_last_error();
}

// Windows fails the receive after a reset with WSAECONNRESET; Wine gives 0 bytes
// instead (and fails the next send). Either way the read ends with "Connection
// was closed": at once, or after eleven empty reads.
TEST(WinsockTransfers, APeerThatResetsGivesConnectionClosed) {
  ClientToRaw link;
  ASSERT_GT(link.handle, 0) << ipc_last_error();
  ASSERT_TRUE(link.peer.sendAll(fromHex("01 00")));
  link.peer.resetAndClose();
  char room[8];
  EXPECT_EQ(ipc_read_raw(ipc_descriptor(link.handle), room, sizeof room), IPC_ERR_CLOSED);
  EXPECT_TRUE(lastErrorStartsWith("Connection was closed")) << ipc_last_error();

  const Bytes payload(1024, 0x5a);
  IpcStatus written = IPC_OK;
  for (int attempt = 0; attempt < 20 && written == IPC_OK; ++attempt) {
    written = ipc_write_raw(ipc_descriptor(link.handle), payload.data(),
                            static_cast<std::int32_t>(payload.size()));
  }
  EXPECT_EQ(written, IPC_ERR_CLOSED) << ipc_last_error();
}

TEST(WinsockConnect, EveryRefusedAttemptIsFollowedByAPauseOfOneSecond) {
  int port = 0;
  {
    RawListener gone;
    port = gone.port();
  }
  const std::int64_t start = nowMs();
  EXPECT_EQ(ipc_connect("127.0.0.1", port, 2), IPC_ERR_SOCKET);
  const std::int64_t took = nowMs() - start;
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 15000);
  EXPECT_TRUE(lastErrorStartsWith("Can't create socket")) << ipc_last_error();
}

TEST(WinsockConnect, ChannelsKnowTheirHostTexts) {
  std::int32_t port = 0;
  IpcHandle listening = ipc_listen(0, &port);
  ASSERT_GT(listening, 0) << ipc_last_error();
  EXPECT_GT(port, 0);
  IpcHandle client = ipc_connect("localhost", port, 1);
  ASSERT_GT(client, 0) << ipc_last_error();
  ASSERT_EQ(ipc_wait(listening, 5, 0), listening);
  IpcHandle accepted = ipc_accept(listening);
  ASSERT_GT(accepted, 0) << ipc_last_error();

  const char* host = nullptr;
  ASSERT_EQ(ipc_host_name(client, &host), IPC_OK);
  EXPECT_STREQ(host, "localhost");
  for (IpcHandle h : {listening, accepted}) {
    ASSERT_EQ(ipc_host_name(h, &host), IPC_OK);
    EXPECT_GT(std::string(host).size(), 0u) << h;
    EXPECT_STRNE(host, "unknown host") << h;
  }
  std::int32_t samePort = port;
  EXPECT_EQ(ipc_listen(0, &samePort), IPC_ERR_SOCKET) << "the port is taken";
  for (IpcHandle h : {accepted, client, listening}) ipc_close(h);
}

// select() takes one fd_set of at most 64 sockets: a wait over all channels
// watches the 64 newest server-side channels and never the 65th.
TEST(WinsockWait, AWaitOverAllChannelsWatchesTheNewest64) {
  constexpr int kChannels = IPC_SOCKET_POLL_MAX + 1;
  std::vector<std::int32_t> ports;
  for (int i = 0; i < kChannels; ++i) {
    std::int32_t port = 0;
    ASSERT_EQ(ipc_listen(0, &port), i + 1) << ipc_last_error();
    ports.push_back(port);
  }
  RawSocket toOldest;
  ASSERT_TRUE(toOldest.connectTo(ports[0]));
  EXPECT_EQ(ipc_wait(0, 300, 1), IPC_ERR_TIMEOUT) << "the oldest channel is the 65th";
  EXPECT_EQ(ipc_wait(1, 2, 0), 1) << "a wait on its own handle sees it";

  RawSocket toSecond;
  ASSERT_TRUE(toSecond.connectTo(ports[1]));
  EXPECT_EQ(ipc_wait(0, 2, 0), 2);
  for (IpcHandle h = 1; h <= kChannels; ++h) ipc_close(h);
}

TEST(WinsockWait, TimeLimitsAreKeptAndAClosedPeerIsSeen) {
  ClientToRaw link;
  ASSERT_GT(link.handle, 0) << ipc_last_error();
  std::int64_t start = nowMs();
  EXPECT_EQ(ipc_wait(link.handle, 500, 1), IPC_ERR_TIMEOUT);
  std::int64_t took = nowMs() - start;
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 5000);

  ASSERT_TRUE(link.peer.sendAll(fromHex("2a")));
  ASSERT_EQ(ipc_wait(link.handle, 2, 0), link.handle);
  EXPECT_EQ(ipc_check_connection(link.handle), 0);
  char byte = 0;
  ASSERT_EQ(ipc_read_raw(ipc_descriptor(link.handle), &byte, 1), IPC_OK);
  EXPECT_EQ(byte, 0x2a);

  link.peer.close();
  ASSERT_EQ(ipc_wait(link.handle, 2, 0), link.handle);
  EXPECT_EQ(ipc_check_connection(link.handle), 1);
}

// A channel's time limit: a read that gets nothing and a write that the peer
// never takes both end with "Time out" once it has passed.
TEST(WinsockTimeLimits, ReadsAndWritesEndWhenTheChannelsLimitPasses) {
  ClientToRaw link;
  ASSERT_GT(link.handle, 0) << ipc_last_error();
  ASSERT_EQ(ipc_set_time_limit(link.handle, 300), IPC_OK);
  std::int32_t value = 0;
  std::int64_t start = nowMs();
  EXPECT_EQ(ipc_read_int32s(link.handle, &value, 1), IPC_ERR_TIMEOUT);
  EXPECT_GE(nowMs() - start, 250);
  EXPECT_LT(nowMs() - start, 5000);

  ASSERT_EQ(ipc_set_time_limit(link.handle, 300), IPC_OK);
  const std::vector<char> large(64 << 20, 'x');
  start = nowMs();
  EXPECT_EQ(ipc_write_bytes(link.handle, large.data(), static_cast<std::int32_t>(large.size())),
            IPC_ERR_TIMEOUT);
  EXPECT_LT(nowMs() - start, 5000);
  EXPECT_TRUE(lastErrorStartsWith("Time out")) << ipc_last_error();
  // What the peer never took is not waited for.
  ipc_close_at_once(link.handle);
  link.handle = 0;
}

// A listener that never accepts, its queue filled: each attempt ends after its
// limit (where the system refuses instead, at once).
TEST(WinsockTimeLimits, EachConnectAttemptEndsAfterItsLimit) {
  ASSERT_EQ(ipc_startup(), IPC_OK);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::vector<SOCKET> fillers;
  for (int i = 0; i < 4; ++i) {
    SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    ::ioctlsocket(filler, FIONBIO, &nonBlocking);
    ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(filler);
  }
  ::Sleep(100);
  const std::int64_t start = nowMs();
  EXPECT_EQ(ipc_connect_within("127.0.0.1", ntohs(addr.sin_port), 2, 200), IPC_ERR_SOCKET);
  EXPECT_LT(nowMs() - start, 8000);
  for (SOCKET filler : fillers) ::closesocket(filler);
  ::closesocket(listener);
}

}  // namespace
