// A good client's small calls while 24 slow peers hold connections of the same
// server, against its calls to an identical server that has no other peer.
//
// The peers, 6 of each kind, live in one process: silent (connected, no key);
// stopped mid-request (the key and half a request, then nothing); trickling (the
// key, then requests a byte every 200 ms, reading each answer); not reading (the
// key, then requests as fast as the socket takes them, no answer read). A peer
// the server closes connects again at once, so the load stays as it was.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "measurements.h"
#include "peers.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"

namespace bench {

namespace {

constexpr int kEachKind = 6;
constexpr double kSampleSeconds = 3.0;
constexpr double kTrickleSeconds = 0.2;

enum class Kind { Silent, Stopped, Trickling, NotReading };
constexpr Kind kKinds[] = {Kind::Silent, Kind::Stopped, Kind::Trickling, Kind::NotReading};

// What a client sends first: its connection key, as the library writes it.
std::vector<unsigned char> keyBytes() {
  int port = 0;
  const int listener = rawListen(&port);
  std::vector<unsigned char> key(16);
  {
    qorrpc::wrap::Client client("127.0.0.1", port, 1);
    const int fd = rawAccept(listener);
    const bool got = rawReceiveAll(fd, key.data(), key.size());
    rawClose(fd);
    if (!got) throw std::runtime_error("no connection key");
  }
  rawClose(listener);
  return key;
}

class SlowPeer {
 public:
  SlowPeer(Kind kind, int port, const std::vector<unsigned char>& key)
      : kind(kind), port(port), key(key) {}
  ~SlowPeer() { rawClose(fd); }
  SlowPeer(const SlowPeer&) = delete;
  SlowPeer& operator=(const SlowPeer&) = delete;

  void start(double now) {
    rawClose(fd);
    fd = rawConnect(port);
    sent = 0;
    answered = 0;
    nextByteAt = now + kTrickleSeconds;
    const std::vector<unsigned char>& request = smallRequestBytes();
    if (kind == Kind::Silent) return;
    rawSendAll(fd, key.data(), key.size());
    if (kind == Kind::Stopped) rawSendAll(fd, request.data(), request.size() / 2);
    if (kind == Kind::NotReading) flood();
  }

  pollfd watch() const {
    // A peer that reads nothing still learns that the server has closed.
    return {fd, static_cast<short>(kind == Kind::NotReading ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
  }

  // Moves the peer on after a poll; reconnects when the server has closed it.
  void step(short revents, double now) {
    if (fd < 0) return start(now);
    bool closed = (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!closed && (revents & POLLIN) != 0) {
      unsigned char answer[64];
      const ssize_t got = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
      closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
      if (got > 0) answered += static_cast<std::size_t>(got);
      // An answer read whole: the next request starts.
      if (answered >= smallResponseBytes().size()) {
        answered -= smallResponseBytes().size();
        sent = 0;
      }
    }
    if (closed) return start(now);
    const std::vector<unsigned char>& request = smallRequestBytes();
    if (kind == Kind::Trickling && now >= nextByteAt && sent < request.size()) {
      if (::send(fd, request.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent;
      nextByteAt = now + kTrickleSeconds;
    }
    if (kind == Kind::NotReading) flood();
  }

 private:
  // Requests one after another until the socket takes no more.
  void flood() {
    const std::vector<unsigned char>& request = smallRequestBytes();
    for (;;) {
      const ssize_t put =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put <= 0) return;
      sent = (sent + static_cast<std::size_t>(put)) % request.size();
    }
  }

  Kind kind;
  int port;
  const std::vector<unsigned char>& key;
  int fd = -1;
  std::size_t sent = 0;      // bytes of the request under way
  std::size_t answered = 0;  // bytes of the answer under way
  double nextByteAt = 0;
};

// The slow peers' process: connects them on the word, says when they are in
// place, and keeps them at it until it is killed.
int runSlowPeers(int port, Pipe& go, Pipe& ready) {
  const std::vector<unsigned char> key = keyBytes();
  go.get<char>();
  std::vector<std::unique_ptr<SlowPeer>> peers;
  for (Kind kind : kKinds) {
    for (int i = 0; i < kEachKind; ++i) {
      peers.push_back(std::make_unique<SlowPeer>(kind, port, key));
      peers.back()->start(nowSeconds());
    }
  }
  ready.put('r');
  std::vector<pollfd> watches(peers.size());
  for (;;) {
    for (std::size_t i = 0; i < peers.size(); ++i) watches[i] = peers[i]->watch();
    ::poll(watches.data(), watches.size(), 20);
    const double now = nowSeconds();
    for (std::size_t i = 0; i < peers.size(); ++i) peers[i]->step(watches[i].revents, now);
  }
}

struct CallTimes {
  double median;
  double max;
};

// Small calls for kSampleSeconds, each timed.
CallTimes timeCalls(qorrpc::wrap::Client& client, qorrpc::wrap::Request& request,
                    qorrpc::wrap::Response& response) {
  std::vector<double> times;
  const double end = nowSeconds() + kSampleSeconds;
  for (double now = nowSeconds(); now < end;) {
    client.makeRemoteCall(request, response);
    const double done = nowSeconds();
    times.push_back(done - now);
    now = done;
  }
  const Spread spread = spreadOf(times);
  return {spread.median, spread.max};
}

}  // namespace

void measureSlowPeers(const Options& options, Report& report) {
  Peer loaded = startWrapServer();
  Peer unloaded = startWrapServer();
  Pipe go;
  Pipe ready;
  Child peers([&] { return runSlowPeers(loaded.port, go, ready); });

  // The good clients hold their slots before the peers take the other 24.
  qorrpc::wrap::Client loadedClient("127.0.0.1", loaded.port, 3);
  qorrpc::wrap::Client unloadedClient("127.0.0.1", unloaded.port, 3);
  qorrpc::wrap::Request request("ServiceProvider", "HasInterface");
  request.addArgString("SyncManager");
  qorrpc::wrap::Response response;
  loadedClient.makeRemoteCall(request, response);
  unloadedClient.makeRemoteCall(request, response);
  go.put('g');
  ready.get<char>();

  std::vector<CallTimes> withPeers;
  std::vector<CallTimes> alone;
  alternate(
      options.rounds,
      [&] {
        withPeers.push_back(timeCalls(loadedClient, request, response));
        return 0.0;
      },
      [&] {
        alone.push_back(timeCalls(unloadedClient, request, response));
        return 0.0;
      });
  if (!response.getArgBool(0)) throw std::runtime_error("HasInterface answered false");

  SideBySide medians;
  SideBySide maxima;
  for (std::size_t i = 0; i < withPeers.size(); ++i) {
    medians.qor.push_back(withPeers[i].median);
    medians.raw.push_back(alone[i].median);
    maxima.qor.push_back(withPeers[i].max * 1e3);
    maxima.raw.push_back(alone[i].max * 1e3);
  }
  report.add(timeRow("24 slow peers: median, x unloaded", medians, 1, "us", 1e6,
                     RatioKind::TimeOverRaw, "<= 2", 2));
  report.add(
      valueRow("24 slow peers: slowest call", maxima, "ms", RatioKind::AtMost, "<= 100", 100));
}

}  // namespace bench
