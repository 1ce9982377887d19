// A server beside a name service that never answers, in a private mount and
// network namespace of this test process: its resolv.conf names a silent
// listener on 127.0.0.1:53 (UDP and TCP), which counts the queries that reach it.
// Connections come from 127.0.0.2 and up, addresses without a name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_peers.h"
#include "ipc/ipc.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)

// Gives the process its own network and mounts, then counts the lookups that reach port 53 there.
// SetUp enters the namespaces, brings the loopback up, binds both sockets and mounts these
// resolver settings over the files in /etc. One test serves calls from a second thread while peers
// without names stay connected; the other asks an accepted channel for its host text twice. Both
// read queriesSeen, which empties the count, so the place of each call matters.
constexpr const char* kPrivateResolver = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
constexpr const char* kPrivateSwitch = "hosts: files dns\n";

// Returns a socket the caller must close, or -1. Address and port are taken in host byte order.
// SOCK_NONBLOCK matters to queriesSeen, whose loops end when a read or accept finds nothing
// waiting.
int boundSocket(int type, std::uint32_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeFile(const std::string& path, const char* text) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  // fputs may do no more than fill the buffer, so a write error can first show in fclose. The
  // fclose call stands first in the condition below so that the file is closed even when the write
  // failed.
  const bool written = std::fputs(text, file) >= 0;
  return std::fclose(file) == 0 && written;
}

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up && (request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

class SilentNameService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    // Nothing moves the process back afterwards, so each test of the fixture enters fresh
    // namespaces. Threads started later inherit them, the serving thread included.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private mount and network namespace: " << std::strerror(errno);
    }
    // Without this, the mounts below would reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
    }
    if (!loopbackUp()) GTEST_SKIP() << "the namespace's loopback cannot be brought up";
    udp = boundSocket(SOCK_DGRAM, INADDR_LOOPBACK, 53);
    tcp = boundSocket(SOCK_STREAM, INADDR_LOOPBACK, 53);
    if (udp < 0 || tcp < 0) GTEST_SKIP() << "127.0.0.1:53 cannot be bound";
    char folder[] = "/tmp/qorrpc-names-XXXXXX";
    if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no temporary folder";
    files = folder;
    if (!writeFile(files + "/resolv.conf", kPrivateResolver) ||
        !writeFile(files + "/nsswitch.conf", kPrivateSwitch)) {
      GTEST_SKIP() << "the namespace's resolver files cannot be written";
    }
    for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + name;
      if (::mount((files + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << target << " cannot be replaced: " << std::strerror(errno);
      }
      mounted.push_back(target);
    }
  }

  // Runs after a skipped SetUp as well, so it goes by how far that got: an empty folder name, a
  // socket still at -1 and a mount not recorded are passed over. MNT_DETACH lets a file still in
  // use be unmounted.
  void TearDown() override {
    for (const std::string& target : mounted) ::umount2(target.c_str(), MNT_DETACH);
    if (!files.empty()) {
      std::remove((files + "/resolv.conf").c_str());
      std::remove((files + "/nsswitch.conf").c_str());
      ::rmdir(files.c_str());
    }
    if (udp >= 0) ::close(udp);
    if (tcp >= 0) ::close(tcp);
  }

  // The queries that have reached the silent name service since the last call.
  int queriesSeen() {
    // Counting takes the datagrams and connections off the sockets, so a second call with nothing
    // new returns 0. A TCP connection counts as one, whatever it would have carried.
    int seen = 0;
    char datagram[1024];
    while (::recv(udp, datagram, sizeof datagram, 0) >= 0) ++seen;
    for (int fd; (fd = ::accept(tcp, nullptr, nullptr)) >= 0;) {
      ::close(fd);
      ++seen;
    }
    return seen;
  }

  // A connection from 127.0.0.(1 + i) to the server at `port`, its key sent.
  int namelessPeer(int i, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    // Completes from the listener's backlog, so a caller can connect here and accept afterwards on
    // the same thread.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const testing_support::Bytes key = endpoint_peers::handshakeBytes();
    EXPECT_EQ(::send(fd, key.data(), key.size(), MSG_NOSIGNAL), static_cast<ssize_t>(key.size()));
    return fd;
  }

  int udp = -1;
  int tcp = -1;
  std::string files;
  std::vector<std::string> mounted;
};

TEST_F(SilentNameService, ServingNeverAsksTheNameService) {
  Qor::Rpc::Server server;
  server.listen(0);
  const int port = server.getPort();
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    // Bounded: at most 600 steps of 100 ms.
    for (int step = 0; step < 600 && !stop; ++step) {
      // An exception leaving the thread's function would end the process, so a failed step is
      // dropped and the next one runs.
      try {
        server.serveOnce(100, 1);
      } catch (const Qor::Rpc::CommunicationException&) {
      }
    }
  });
  std::vector<int> nameless;
  for (int i = 1; i <= 3; ++i) nameless.push_back(namelessPeer(i, port));

  Qor::Rpc::Client client;
  client.connect("127.0.0.1", port, 3);
  client.setCallTimeLimit(20000);
  std::chrono::steady_clock::duration slowest{};
  int answered = 0;
  for (int call = 0; call < 20; ++call) {
    Qor::Rpc::Request request("ServiceProvider", "GetAllInterfaces");
    Qor::Rpc::Response response;
    const auto start = std::chrono::steady_clock::now();
    try {
      client.makeRemoteCall(request, response);
      ++answered;
    } catch (const Qor::Rpc::RpcException& failure) {
      ADD_FAILURE() << "call " << call << ": " << failure.what();
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  // The thread uses server and stop by reference, so it must be joined before they go. Joining
  // here also means no serving step is still running when the queries are counted.
  stop = true;
  serving.join();
  for (const int fd : nameless) ::close(fd);

  EXPECT_EQ(answered, 20);
  EXPECT_EQ(queriesSeen(), 0) << "a serving step asked the name service";
  std::printf("slowest of 20 calls beside 3 nameless peers: %.1f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count());
}

// The accepted channel's host text is the dotted address; the name is looked up
// when asked for, once, and where the name service gives none the address stays.
TEST_F(SilentNameService, TheNameIsLookedUpWhenAskedForAndKept) {
  std::int32_t port = 0;
  const IpcHandle listening = ipc_listen(0, &port);
  ASSERT_GT(listening, 0);
  const int peer = namelessPeer(1, port);
  const IpcHandle accepted = ipc_accept(listening);
  ASSERT_GT(accepted, 0);
  EXPECT_EQ(queriesSeen(), 0) << "the accept asked the name service";

  const char* host = nullptr;
  ASSERT_EQ(ipc_host_name(accepted, &host), IPC_OK);
  EXPECT_STREQ(host, "127.0.0.2");
  // How many queries one lookup sends is up to the resolver, so the check asks for at least one.
  EXPECT_GE(queriesSeen(), 1) << "asking for the host text looked nothing up";
  ASSERT_EQ(ipc_host_name(accepted, &host), IPC_OK);
  EXPECT_STREQ(host, "127.0.0.2");
  EXPECT_EQ(queriesSeen(), 0) << "the outcome of the first lookup was not kept";
  ::close(peer);
  ipc_close(accepted);
  ipc_close(listening);
}

#else

TEST(SilentNameService, NeedsLinuxNamespaces) {
  GTEST_SKIP() << "a private mount namespace with its own resolv.conf needs Linux";
}

#endif

}  // namespace
