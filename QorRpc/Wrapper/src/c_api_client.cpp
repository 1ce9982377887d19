// The client of the C interface: a Qor::Rpc::Client behind an opaque handle.
// Created unconnected so that settings of the client fit between create and
// connect. The handle makes the connects itself (a connect to another host, the
// connect after a lost connection), one attempt at a time, so that the call's
// time limit bounds the connect inside a call and limits set later apply.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "c_api_boundary.h"
#include "ipc/socket.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/qorrpc_pipelined.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kTimeOut = -10;
constexpr std::int32_t kSocketFailed = -6;

struct ConnectTarget {
  std::string host;
  std::int32_t port = 0;
  std::int32_t attempts = 1;
};

}  // namespace

struct qorrpc_client {
  std::mutex turn;                         // one connect or call at a time
  std::unique_ptr<Qor::Rpc::Client> link;  // null until the first connect worked
  ConnectTarget target;                    // where link is (or was) connected
  bool lost = false;                       // link's connection went with a failed call
  std::int32_t connectLimitMs = 0;
  std::int32_t callLimitMs = 0;
  std::int32_t pipelineWindow = 64 * 1024;
  std::size_t answerLimit = 0;
};

using namespace qorrpc::c_api;

namespace {

qorrpc_client& clientOf(qorrpc_client* client) {
  requireNonNull(client);
  return *client;
}

// A connect that failed in the transport's socket step: the status tells an
// unresolvable host from a host that was found but gave no connection. The text
// and code stay the transport's.
[[noreturn]] void throwConnectFailure(const Qor::Rpc::CommunicationException& failure,
                                      const std::string& host) {
  if (failure.getCode() != kSocketFailed) throw failure;
  std::uint32_t address = 0;
  const qorrpc_status status =
      ipc_socket_resolve(host.c_str(), &address) ? QORRPC_CONNECT_FAILED : QORRPC_HOST_NOT_FOUND;
  throw Refusal(status, textWithReason(failure), failure.getCode());
}

std::int32_t millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::int32_t>(std::min<long long>(left, INT32_MAX)) : 0;
}

// A new client connected to `to`, attempt by attempt; with a deadline no
// attempt starts after it and none is allowed past it.
std::unique_ptr<Qor::Rpc::Client> connectFresh(const ConnectTarget& to, std::int32_t connectLimitMs,
                                               std::optional<Clock::time_point> deadline) {
  for (std::int32_t attempt = 1;; ++attempt) {
    std::int32_t attemptLimit = connectLimitMs;
    if (deadline) {
      const std::int32_t left = millisecondsLeft(*deadline);
      if (left == 0) throw Qor::Rpc::CommunicationException(kTimeOut, -1);
      attemptLimit = attemptLimit > 0 ? std::min(attemptLimit, left) : left;
    }
    auto fresh = std::make_unique<Qor::Rpc::Client>();
    fresh->setConnectTimeLimit(attemptLimit);
    try {
      fresh->connect(to.host, to.port, 1);
      return fresh;
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (deadline && millisecondsLeft(*deadline) == 0) {
        throw Qor::Rpc::CommunicationException(kTimeOut, -1);
      }
      if (attempt >= to.attempts) throwConnectFailure(failure, to.host);
    }
  }
}

// Only a failure of the exchange itself leaves the connection closed; a call
// answered with an error status went through whole.
template <typename Body>
void exchangeMarkingLoss(qorrpc_client& held, Body&& body) {
  try {
    body();
  } catch (const Qor::Rpc::RequestException&) {
    throw;
  } catch (const Qor::Rpc::ArgumentException&) {
    throw;
  } catch (...) {
    held.lost = true;
    throw;
  }
}

}  // namespace

extern "C" {

qorrpc_status qorrpc_client_create(qorrpc_client** client) {
  return guarded([&] {
    requireNonNull(client);
    *client = new qorrpc_client();
    return QORRPC_OK;
  });
}

void qorrpc_client_destroy(qorrpc_client* client) {
  delete client;
}

qorrpc_status qorrpc_client_set_connect_time_limit(qorrpc_client* client, int32_t milliseconds) {
  return guarded([&] {
    qorrpc_client& held = clientOf(client);
    const std::lock_guard hold(held.turn);
    held.connectLimitMs = std::max<int32_t>(milliseconds, 0);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_set_call_time_limit(qorrpc_client* client, int32_t milliseconds) {
  return guarded([&] {
    qorrpc_client& held = clientOf(client);
    const std::lock_guard hold(held.turn);
    held.callLimitMs = std::max<int32_t>(milliseconds, 0);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_set_answer_limit(qorrpc_client* client, uint64_t bytes) {
  return guarded([&] {
    qorrpc_client& held = clientOf(client);
    const std::lock_guard hold(held.turn);
    held.answerLimit = static_cast<std::size_t>(std::min<uint64_t>(bytes, SIZE_MAX));
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_connect(qorrpc_client* client, const char* host, int32_t port,
                                    int32_t attempts) {
  return guarded([&] {
    qorrpc_client& held = clientOf(client);
    requireNonNull(host);
    if (port < 1 || port > 65535) {
      throw Refusal(QORRPC_INVALID_ARGUMENT,
                    "port " + std::to_string(port) + " is outside 1 to 65535");
    }
    const std::lock_guard hold(held.turn);
    if (held.link && held.target.host == host && held.target.port == port) return QORRPC_OK;
    const ConnectTarget to{host, port, std::max<int32_t>(attempts, 1)};
    // The old connection stays until the new one is there.
    held.link = connectFresh(to, held.connectLimitMs, std::nullopt);
    held.target = to;
    held.lost = false;
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_call(qorrpc_client* client, const qorrpc_request* request,
                                 qorrpc_response* response) {
  return guarded([&]() -> qorrpc_status {
    qorrpc_client& held = clientOf(client);
    const Qor::Rpc::Request& sent = objectOf(request);
    Qor::Rpc::Response& answer = objectOf(response);
    const std::lock_guard hold(held.turn);
    if (!held.link) throw Qor::Rpc::ConnectionException("Has not connected to the server");
    std::optional<Clock::time_point> deadline;
    if (held.callLimitMs > 0) deadline = Clock::now() + std::chrono::milliseconds(held.callLimitMs);
    if (held.lost) {
      held.link = connectFresh(held.target, held.connectLimitMs, deadline);
      held.lost = false;
    }
    const std::int32_t callLimit = deadline ? std::max(millisecondsLeft(*deadline), 1) : 0;
    held.link->setCallTimeLimit(callLimit);
    held.link->setAnswerLimit(held.answerLimit);
    try {
      exchangeMarkingLoss(held, [&] { held.link->makeRemoteCall(sent, answer); });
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

qorrpc_status qorrpc_client_set_pipeline_window(qorrpc_client* client, int32_t bytes) {
  return guarded([&] {
    qorrpc_client& held = clientOf(client);
    const std::lock_guard hold(held.turn);
    held.pipelineWindow = std::max<int32_t>(bytes, 1);
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_client_call_pipelined(qorrpc_client* client,
                                           const qorrpc_request* const* requests,
                                           qorrpc_response* const* responses, size_t count,
                                           size_t* answered) {
  if (answered != nullptr) *answered = 0;
  return guarded([&]() -> qorrpc_status {
    qorrpc_client& held = clientOf(client);
    if (count > 0) requireNonNull(requests, responses);
    std::vector<Qor::Rpc::Client::PipelinedCall> calls;
    calls.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      calls.push_back({&objectOf(requests[i]), &objectOf(responses[i])});
    }
    const std::lock_guard hold(held.turn);
    if (!held.link) throw Qor::Rpc::ConnectionException("Has not connected to the server");
    if (count == 0) return QORRPC_OK;
    if (held.lost) {
      std::optional<Clock::time_point> deadline;
      if (held.callLimitMs > 0) {
        deadline = Clock::now() + std::chrono::milliseconds(held.callLimitMs);
      }
      held.link = connectFresh(held.target, held.connectLimitMs, deadline);
      held.lost = false;
    }
    // The call time limit bounds the wait for each answer of the run.
    held.link->setCallTimeLimit(held.callLimitMs);
    held.link->setPipelineWindow(held.pipelineWindow);
    held.link->setAnswerLimit(held.answerLimit);
    try {
      held.link->makePipelinedCalls(calls);
    } catch (const Qor::Rpc::PipelineException& stopped) {
      held.lost = true;
      if (answered != nullptr) *answered = stopped.getAnswered();
      // Statuses as for the same failure of a single call.
      if (stopped.getCode() == 0) return fail(QORRPC_FAILED, stopped.what());
      return fail(statusOfCode(stopped.getCode()), stopped.what(), stopped.getCode());
    }
    if (answered != nullptr) *answered = count;
    return QORRPC_OK;
  });
}

}  // extern "C"
