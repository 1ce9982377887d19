#include "qor/rpc/Client.h"

#include <new>

#include "core/rpc.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

void Client::StateDeleter::operator()(IpcClientState* record) const noexcept {
  rpc_client_destroy(record);
}

Client::Client() : state(rpc_client_create()) {
  if (!state) throw std::bad_alloc();
  MessageArgFactory::registerStandardArgTypes();
}

Client::~Client() = default;

void Client::connect(const std::string& hostText, std::int32_t port, std::int32_t attempts) {
  if (!host.empty()) return;
  const IpcStatus status = rpc_client_connect(state.get(), hostText.c_str(), port, attempts);
  if (status < 0) throw CommunicationException(status, -1);
  host = state->host;
}

void Client::makeRemoteCall(const Request& request, Response& response) {
  if (host.empty()) throw ConnectionException("Has not connected to the server");
  request.writeTo(state->handle);
  response.readFrom(state->handle);
  switch (response.getStatus()) {
    case ResponseStatus::Ok:
      return;
    case ResponseStatus::InterfaceNotFound:
      throw InterfaceNotFoundException(request);
    case ResponseStatus::MethodNotFound:
      throw MethodNotFoundException(request);
    case ResponseStatus::MethodArgumentError:
      throw MethodArgumentException(request, response);
    case ResponseStatus::InterfaceError:
      throw InterfaceException(request, response);
    default:
      // GeneralError, and whatever a peer sends outside the known statuses.
      throw GeneralException(request, response);
  }
}

const std::string& Client::getHost() const {
  return host;
}

std::int32_t Client::getPort() const {
  return state->port;
}

}  // namespace Qor::Rpc
