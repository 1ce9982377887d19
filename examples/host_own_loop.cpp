// A host that already has its own poll() loop -- here a line-reading console
// and a timer ticking once a second -- and serves beside them: each turn it
// watches the server's descriptors with its own, waits no longer than the
// server's next deadline or its own timer, and steps the server with what is
// ready. Type "quit" (or end the input) to stop.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "qorrpc/wrap.h"

int main() {
  qorrpc::wrap::Server server;  // port 0: the system chooses
  std::cout << "listening on " << server.getHost() << ":" << server.getPort() << std::endl;

  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTick = Clock::now() + std::chrono::seconds(1);
  std::string line;
  for (;;) {
    Qor::Rpc::Server::WatchedDescriptor watched[Qor::Rpc::Server::kMostWatched];
    const std::size_t count = server.descriptorsToWatch(watched);
    pollfd fds[1 + Qor::Rpc::Server::kMostWatched];
    fds[0] = {STDIN_FILENO, POLLIN, 0};  // the host's own descriptor
    for (std::size_t i = 0; i < count; ++i) {
      const short events =
          static_cast<short>((watched[i].read ? POLLIN : 0) | (watched[i].write ? POLLOUT : 0));
      fds[1 + i] = {static_cast<int>(watched[i].descriptor), events, 0};
    }
    // Wait for the sooner of the host's timer and the server's deadline.
    const auto untilTick =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    int wait = static_cast<int>(std::max<long long>(untilTick, 0));
    const std::int32_t serverDue = server.millisecondsToDeadline();
    if (serverDue >= 0) wait = std::min(wait, static_cast<int>(serverDue));
    if (::poll(fds, static_cast<nfds_t>(1 + count), wait) < 0) continue;  // a signal

    if (fds[0].revents & (POLLIN | POLLHUP)) {
      if (!std::getline(std::cin, line) || line == "quit") return 0;
      std::cout << "host read: " << line << std::endl;
    }
    if (Clock::now() >= nextTick) {
      std::cout << "tick" << std::endl;
      nextTick += std::chrono::seconds(1);
    }
    // Only what is ready, a bounded number of things, so the host's own work
    // waits no longer than one turn.
    for (std::size_t i = 0; i < Qor::Rpc::Server::kMostWatched; ++i) {
      if (!server.serveReady()) break;
    }
  }
}
