/*
 * Runs every benchmark server in a child process of its own and hands the parent the port to
 * connect to. The start functions differ only in the lambda they pass to startPeer: it opens its
 * listening socket, puts the port into the pipe, then loops without returning. The raw servers do
 * no RPC decoding, so they show what the socket traffic alone costs. rawBulkCall is the client
 * half of startRawBulkServer, and the two must agree on the framing and on `echo`.
 */
#include "peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <vector>

#include "bench_servant.h"
#include "qor/rpc/RpcException.h"
#include "qor/rpc/Server.h"
#include "qorrpc/Server.h"

namespace bench {

// The parent waits in get for the child's port, so `serve` must put it before it starts its loop.
// Capturing locals by reference works because the forked child has its own copy of this stack
// frame.
Peer startPeer(const std::function<int(Pipe&)>& serve) {
  Pipe portPipe;
  Child child([&] { return serve(portPipe); });
  const auto port = portPipe.get<int>();
  return Peer{std::move(child), port};
}

Peer startWrapServer() {
  return startPeer([](Pipe& portPipe) {
    qorrpc::wrap::Server server;
    portPipe.put(server.getPort());
    for (;;) server.serveOneRequest(0, -1);
    return 0;
  });
}

Peer startBenchServer() {
  return startPeer([](Pipe& portPipe) {
    Qor::Rpc::Server server;
    BenchServant servant;
    // Port 0 lets the system choose a free port, so getPort has to come after this.
    server.listen(0);
    server.registerServant(servant);
    portPipe.put(server.getPort());
    for (;;) {
      try {
        server.serveOnce(0, 0);
      } catch (const Qor::Rpc::CommunicationException&) {
        // A client that has gone; the others are served on.
      }
    }
    return 0;
  });
}

Peer startRawPingPong() {
  return startPeer([](Pipe& portPipe) {
    int port = 0;
    const int listener = rawListen(&port);
    portPipe.put(port);
    const std::size_t requestSize = smallRequestBytes().size();
    const std::vector<unsigned char>& answer = smallResponseBytes();
    std::vector<unsigned char> request(requestSize);
    for (;;) {
      const int fd = rawAccept(listener);
      // A connection is served until a receive or a send fails; only then is the next one
      // accepted, so a second client waits until the first has closed.
      while (rawReceiveAll(fd, request.data(), requestSize) &&
             rawSendAll(fd, answer.data(), answer.size())) {
      }
      rawClose(fd);
    }
    return 0;
  });
}

Peer startRawPollServer() {
  return startPeer([](Pipe& portPipe) {
    int port = 0;
    const int listener = rawListen(&port);
    portPipe.put(port);
    const std::size_t requestSize = smallRequestBytes().size();
    const std::vector<unsigned char>& answer = smallResponseBytes();
    // Slot 0 is the listener and have[0] only a placeholder, so one index serves both vectors.
    // They must grow and shrink together.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::size_t> have{0};  // bytes of the request under way, per connection
    std::vector<unsigned char> room(4096);
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      // Goes from the last slot down to 1, so an erase moves only slots already handled. The
      // listener comes after the loop, because a push_back may move the array.
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, room.data(), room.size(), 0);
        bool gone = got <= 0;
        if (!gone) {
          have[i] += static_cast<std::size_t>(got);
          // Requests are told apart by length alone. With 71-byte requests, 50 bytes held and 100
          // received make 150: two answers go out and 8 bytes stay for the next receive.
          for (; have[i] >= requestSize && !gone; have[i] -= requestSize) {
            gone = !rawSendAll(fds[i].fd, answer.data(), answer.size());
          }
        }
        if (gone) {
          rawClose(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          have.erase(have.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        fds.push_back({rawAccept(listener), POLLIN, 0});
        have.push_back(0);
      }
    }
    return 0;
  });
}

Peer startRawBulkServer(bool echo) {
  return startPeer([echo](Pipe& portPipe) {
    int port = 0;
    const int listener = rawListen(&port);
    portPipe.put(port);
    // One receive takes a small message whole, as the library's read-ahead does.
    std::vector<char> room(64 * 1024);
    const std::int32_t answer = 0;
    for (;;) {
      const int fd = rawAccept(listener);
      for (;;) {
        ssize_t got = ::recv(fd, room.data(), room.size(), 0);
        // The cast keeps the comparison signed, so -1 for an error ends the connection just as 0
        // for a close does.
        if (got < static_cast<ssize_t>(sizeof(std::uint64_t))) break;
        std::uint64_t n = 0;
        std::memcpy(&n, room.data(), sizeof n);
        const std::size_t whole = sizeof n + n;
        if (room.size() < whole) room.resize(whole);
        const auto have = static_cast<std::size_t>(got);
        // The first receive may hold only part of the message; the rest is read behind it, and
        // resize has kept what was there. Bytes past `whole` are not kept for the next round, so a
        // client must await its answer before it sends again, as rawBulkCall does.
        if (have < whole && !rawReceiveAll(fd, room.data() + have, whole - have)) break;
        const bool sent = echo ? rawSendAll(fd, room.data() + sizeof n, n)
                               : rawSendAll(fd, &answer, sizeof answer);
        if (!sent) break;
      }
      rawClose(fd);
    }
    return 0;
  });
}

// `answer` must have room for n bytes with `echo`, otherwise for 4.
bool rawBulkCall(int fd, const void* bytes, std::uint64_t n, bool echo, void* answer) {
  // The length and the bytes in one send where the socket takes them.
  iovec parts[2] = {{&n, sizeof n}, {const_cast<void*>(bytes), n}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent < 0) return false;
  const auto moved = static_cast<std::uint64_t>(sent);
  // sendmsg may stop anywhere. After 5 bytes, 3 of the length and the whole payload remain; after
  // 1,008 of a 5,000-byte payload's message, 4,000 bytes remain from payload offset 1,000.
  if (moved < sizeof n) {
    if (!rawSendAll(fd, reinterpret_cast<const char*>(&n) + moved, sizeof n - moved) ||
        !rawSendAll(fd, bytes, n)) {
      return false;
    }
  } else if (moved < sizeof n + n) {
    if (!rawSendAll(fd, static_cast<const char*>(bytes) + (moved - sizeof n),
                    sizeof n + n - moved)) {
      return false;
    }
  }
  return echo ? rawReceiveAll(fd, answer, n) : rawReceiveAll(fd, answer, sizeof(std::int32_t));
}

}  // namespace bench
