#include "qorrpc/Client.h"

namespace qorrpc::wrap {

Client::Client(const std::string& host, int port, int attempts) : Client(host, port, attempts, 0) {}

Client::Client(const std::string& host, int port, int attempts, int connectTimeLimitMs)
    : client(std::make_shared<Qor::Rpc::Client>()) {
  client->setConnectTimeLimit(connectTimeLimitMs);
  // A failed connect leaves the constructor; the member releases the client.
  client->connect(host, port, attempts);
}

Client::~Client() = default;

void Client::makeRemoteCall(Request& request, Response& response) {
  client->makeRemoteCall(request.getRequest(), response.getResponse());
}

void Client::setCallTimeLimit(int milliseconds) {
  client->setCallTimeLimit(milliseconds);
}

void Client::setConnectTimeLimit(int milliseconds) {
  client->setConnectTimeLimit(milliseconds);
}

}  // namespace qorrpc::wrap
