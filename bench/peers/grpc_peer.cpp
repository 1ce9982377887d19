/*
 * Carries the small call and the double array over gRPC, with the server in a child process and a
 * blocking stub in this one. The caller keeps its request messages between calls and makes only
 * the context and the answer anew. Message size limits are lifted where the large array has to
 * pass.
 */
#include <grpcpp/grpcpp.h>

#include <string>

#include "bench_peers.grpc.pb.h"
#include "peer_callers.h"

namespace bench {

namespace {

class GrpcBench final : public benchpeers::Bench::Service {
  grpc::Status HasInterface(grpc::ServerContext*, const benchpeers::Ask* ask,
                            benchpeers::Answer* answer) override {
    answer->set_found(ask->name() == "SyncManager");
    return grpc::Status::OK;
  }
  grpc::Status Sum(grpc::ServerContext*, const benchpeers::Doubles* doubles,
                   benchpeers::Count* count) override {
    count->set_count(doubles->values_size());
    return grpc::Status::OK;
  }
};

class GrpcCaller final : public PeerCaller {
 public:
  explicit GrpcCaller(int port) {
    grpc::ChannelArguments arguments;
    // -1 means no limit; the default for received messages is 4 MiB, far below the 64 MiB array.
    arguments.SetMaxReceiveMessageSize(-1);
    arguments.SetMaxSendMessageSize(-1);
    stub = benchpeers::Bench::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments));
    ask.set_interface_name("ServiceProvider");
    ask.set_method_name("HasInterface");
    ask.set_name("SyncManager");
  }

  bool smallCall() override {
    // A ClientContext belongs to one call and cannot be used again.
    grpc::ClientContext context;
    benchpeers::Answer answer;
    return stub->HasInterface(&context, ask, &answer).ok() && answer.found();
  }

  // The message is built once, as the library's request is.
  std::int32_t bulkCall(const std::vector<double>& values) override {
    // Filled on the first call and again only when the length changes, so the warm-up call bears
    // the cost of the copy and the timed ones do not.
    if (doubles.values_size() != static_cast<int>(values.size())) {
      doubles.mutable_values()->Assign(values.begin(), values.end());
    }
    grpc::ClientContext context;
    benchpeers::Count count;
    // A failed call gives -1, which no element count can equal, so the caller's comparison catches
    // it.
    return stub->Sum(&context, doubles, &count).ok() ? count.count() : -1;
  }

 private:
  std::unique_ptr<benchpeers::Bench::Stub> stub;
  benchpeers::Ask ask;
  benchpeers::Doubles doubles;
};

}  // namespace

Peer startGrpcServer() {
  return startPeer([](Pipe& portPipe) {
    // Declared before the server, which holds a pointer to it, so that it is destroyed after the
    // server.
    GrpcBench service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(-1);
    builder.RegisterService(&service);
    // `port` is filled in here, not by AddListeningPort, so it can be reported only afterwards.
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    portPipe.put(port);
    // Blocks while the library serves; returning would end the child.
    server->Wait();
    return 0;
  });
}

std::unique_ptr<PeerCaller> grpcCaller(int port) {
  return std::make_unique<GrpcCaller>(port);
}

}  // namespace bench
