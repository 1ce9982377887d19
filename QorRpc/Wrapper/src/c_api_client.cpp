// The client of the C interface: a Qor::Rpc::Client behind an opaque handle.
// Created unconnected so that settings of the client fit between create and
// connect.
#include "c_api_boundary.h"
#include "qor/rpc/RpcException.h"

using namespace qorrpc::c_api;

extern "C" {

qorrpc_status qorrpc_client_create(qorrpc_client** client) {
  return guarded([&] {
    requireNonNull(client);
    *client = reinterpret_cast<qorrpc_client*>(new Qor::Rpc::Client());
    return QORRPC_OK;
  });
}

void qorrpc_client_destroy(qorrpc_client* client) {
  delete reinterpret_cast<Qor::Rpc::Client*>(client);
}

qorrpc_status qorrpc_client_set_connect_time_limit(qorrpc_client* client, int32_t milliseconds) {
  return guarded([&] {
    objectOf(client).setConnectTimeLimit(milliseconds);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_set_call_time_limit(qorrpc_client* client, int32_t milliseconds) {
  return guarded([&] {
    objectOf(client).setCallTimeLimit(milliseconds);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_connect(qorrpc_client* client, const char* host, int32_t port,
                                    int32_t attempts) {
  return guarded([&] {
    requireNonNull(host);
    objectOf(client).connect(host, port, attempts);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_call(qorrpc_client* client, const qorrpc_request* request,
                                 qorrpc_response* response) {
  return guarded([&]() -> qorrpc_status {
    Qor::Rpc::Client& caller = objectOf(client);
    const Qor::Rpc::Request& sent = objectOf(request);
    Qor::Rpc::Response& answer = objectOf(response);
    try {
      caller.makeRemoteCall(sent, answer);
    } catch (const Qor::Rpc::ArgumentException& malformed) {
      // An error answer whose arguments are not what its status promises.
      return fail(QORRPC_REMOTE_ERROR,
                  ("Error calling " + sent.getInterface() + "." + sent.getMethod() +
                   ": malformed error response (" + malformed.what() + ")")
                      .c_str(),
                  answer.getStatus());
    }
    return QORRPC_OK;
  });
}

}  // extern "C"
