// A server that answers a call with any bytes and then shuts down its side. The
// client's call either returns with status 0 or throws one of the exceptions
// its callers are told about: RpcException and its kinds, or ArgumentException
// when an error status comes with arguments of the wrong kind.
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "qor/rpc/Client.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

using namespace fuzz_support;

namespace {

int listener = -1;
int listenPort = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener = listenLoopback(&listenPort);
  if (listener < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Qor::Rpc::Client client;
  // Other targets running beside this one can hold the loopback ports in
  // TIME_WAIT for a moment; a connect that fails then is retried.
  for (int attempt = 0;; ++attempt) {
    try {
      client.connect("127.0.0.1", listenPort, 1);
      break;
    } catch (const Qor::Rpc::CommunicationException&) {
      if (attempt == 10) throw;
    }
  }
  const int server = ::accept(listener, nullptr, nullptr);
  if (server < 0) std::abort();
  if (!writeAll(server, data, size)) std::abort();
  ::shutdown(server, SHUT_WR);

  Qor::Rpc::Request request("ServiceProvider", "HasInterface");
  request.addArg<std::string>("SyncManager");
  Qor::Rpc::Response response;
  std::size_t textLength = 0;
  try {
    client.makeRemoteCall(request, response);
    if (response.getStatus() != Qor::Rpc::ResponseStatus::Ok) std::abort();
  } catch (const Qor::Rpc::RequestException& failure) {
    if (failure.getStatus() == Qor::Rpc::ResponseStatus::Ok) std::abort();
    textLength = std::string(failure.what()).size();
  } catch (const Qor::Rpc::RpcException& failure) {
    textLength = std::string(failure.what()).size();
  } catch (const Qor::Rpc::ArgumentException& failure) {
    textLength = std::string(failure.what()).size();
  }
  // An exception text never grows past what the answer carried and the fixed words.
  if (textLength > size + 256) std::abort();

  resetClose(server);
  return 0;
}
