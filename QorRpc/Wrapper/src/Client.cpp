#include "qorrpc/Client.h"

namespace qorrpc::wrap {

Client::Client(const std::string& host, int port, int attempts) : Client(host, port, attempts, 0) {}

Client::Client(const std::string& host, int port, int attempts, int connectTimeLimitMs)
    : client(std::make_shared<Qor::Rpc::Client>()) {
  // Set before connecting, so the limit already applies to the connect below.
  client->setConnectTimeLimit(connectTimeLimitMs);
  // A failed connect leaves the constructor; the member releases the client.
  client->connect(host, port, attempts);
}

Client::~Client() = default;

void Client::makeRemoteCall(Request& request, Response& response) {
  client->makeRemoteCall(request.getRequest(), response.getResponse());
}

void Client::makePipelinedCalls(const std::vector<Request>& requests,
                                std::vector<Response>& responses) {
  // Leaves one response per request: with 3 requests and 1 response, the first handle is kept and
  // two new ones are made.
  responses.resize(requests.size());
  std::vector<Qor::Rpc::Client::PipelinedCall> calls;
  calls.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    calls.push_back({&requests[i].getRequest(), &responses[i].getResponse()});
  }
  client->makePipelinedCalls(calls);
}

void Client::setPipelineWindow(int bytes) {
  client->setPipelineWindow(bytes);
}

void Client::setAnswerLimit(std::size_t bytes) {
  client->setAnswerLimit(bytes);
}

void Client::setCallTimeLimit(int milliseconds) {
  client->setCallTimeLimit(milliseconds);
}

void Client::setConnectTimeLimit(int milliseconds) {
  client->setConnectTimeLimit(milliseconds);
}

}  // namespace qorrpc::wrap
