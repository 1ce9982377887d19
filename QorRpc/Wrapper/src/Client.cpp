#include "qorrpc/Client.h"

namespace qorrpc::wrap {

Client::Client(const std::string& host, int port, int attempts)
    : client(std::make_shared<Qor::Rpc::Client>()) {
  // A failed connect leaves the constructor; the member releases the client.
  client->connect(host, port, attempts);
}

Client::~Client() = default;

void Client::makeRemoteCall(Request& request, Response& response) {
  client->makeRemoteCall(request.getRequest(), response.getResponse());
}

}  // namespace qorrpc::wrap
