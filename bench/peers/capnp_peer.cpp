/*
 * Carries the small call and the double array over Cap'n Proto, with the server in a child process
 * and a blocking caller in this one. Each call builds a new request, sends it and runs the
 * client's event loop until the answer is there, so calls never overlap. Both ends get the same
 * raised reader limit.
 */
#include <capnp/ez-rpc.h>

#include <algorithm>
#include <cstdint>

#include "bench_peers.capnp.h"
#include "peer_callers.h"

namespace bench {

namespace {

// A 64 MiB list is past the default limit on what one message may hold.
capnp::ReaderOptions largeMessages() {
  capnp::ReaderOptions options;
  // A word is 8 bytes, so this allows 32 GiB. The 64-bit type is needed because shifting a 32-bit
  // int by 32 is undefined.
  options.traversalLimitInWords = std::uint64_t{1} << 32;
  return options;
}

class CapnpBench final : public Bench::Server {
  kj::Promise<void> hasInterface(HasInterfaceContext context) override {
    context.getResults().setFound(context.getParams().getName() == "SyncManager");
    return kj::READY_NOW;
  }
  kj::Promise<void> sum(SumContext context) override {
    // Takes the length from the list without reading its elements.
    context.getResults().setCount(
        static_cast<std::int32_t>(context.getParams().getValues().size()));
    return kj::READY_NOW;
  }
};

class CapnpCaller final : public PeerCaller {
 public:
  explicit CapnpCaller(int port)
      : client("127.0.0.1", static_cast<unsigned>(port), largeMessages()),
        bench(client.getMain<Bench>()) {}
  // The library's destructors may throw; ours may not.
  ~CapnpCaller() noexcept override {}

  bool smallCall() override {
    auto request = bench.hasInterfaceRequest();
    request.setInterfaceName("ServiceProvider");
    request.setMethodName("HasInterface");
    request.setName("SyncManager");
    return request.send().wait(client.getWaitScope()).getFound();
  }

  // A request is sent once, so each call fills its own list.
  std::int32_t bulkCall(const std::vector<double>& values) override {
    auto request = bench.sumRequest();
    auto list = request.initValues(static_cast<unsigned>(values.size()));
    // The element-by-element copy into the message is part of the time measured for a call.
    for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
    return request.send().wait(client.getWaitScope()).getCount();
  }

 private:
  // Must stay ahead of `bench`, which is made from it and has to be destroyed first.
  capnp::EzRpcClient client;
  Bench::Client bench;
};

}  // namespace

Peer startCapnpServer() {
  return startPeer([](Pipe& portPipe) {
    capnp::EzRpcServer server(kj::heap<CapnpBench>(), "127.0.0.1", 0, largeMessages());
    kj::WaitScope& waitScope = server.getWaitScope();
    // The port arrives as a promise, so the event loop has to run before it can be reported.
    const auto port = static_cast<int>(server.getPort().wait(waitScope));
    portPipe.put(port);
    // Waiting on a promise that never resolves keeps the event loop running, and that loop is what
    // serves the calls.
    kj::NEVER_DONE.wait(waitScope);
    return 0;
  });
}

std::unique_ptr<PeerCaller> capnpCaller(int port) {
  return std::make_unique<CapnpCaller>(port);
}

}  // namespace bench
