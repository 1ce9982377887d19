#include "qor/rpc/Client.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/rpc.h"
#include "pipelined_run.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"

namespace Qor::Rpc {

void Client::StateDeleter::operator()(IpcClientState* record) const noexcept {
  rpc_client_destroy(record);
}

// state is 0 when free, 1 when held and 2 when held with a possible sleeper. The uncontended path
// is a single swap from 0 to 1; a failed swap leaves the current value in seen.
void Client::Turn::lock() {
  std::int32_t seen = 0;
  if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
  // Held: marked as waited for, so that its holder wakes a sleeper when it
  // gives the turn back, and slept on until the turn is taken here.
  if (seen != 2) seen = state.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    state.wait(2, std::memory_order_relaxed);
    // Taken as 2 and not 1, since others may still sleep; at worst the unlock then wakes nobody.
    seen = state.exchange(2, std::memory_order_acquire);
  }
}

void Client::Turn::unlock() {
  if (state.exchange(0, std::memory_order_release) == 2) state.notify_one();
}

Client::Client() : state(rpc_client_create()) {
  if (!state) throw std::bad_alloc();
  MessageArgFactory::registerStandardArgTypes();
}

Client::~Client() = default;

void Client::connect(const std::string& hostText, std::int32_t portNumber, std::int32_t tries) {
  const std::lock_guard<Turn> turn(calls);
  if (!host.empty()) return;
  const IpcStatus status =
      rpc_client_connect_within(state.get(), hostText.c_str(), portNumber, tries, connectLimitMs);
  if (status < 0) throw CommunicationException(status, -1, ipc_reason_of(status));
  host = rpc_client_host(state.get());
  port = rpc_client_port(state.get());
  attempts = tries;
}

void Client::setConnectTimeLimit(std::int32_t milliseconds) {
  const std::lock_guard<Turn> turn(calls);
  connectLimitMs = milliseconds > 0 ? milliseconds : 0;
}

void Client::setAnswerLimit(std::size_t bytes) {
  const std::lock_guard<Turn> turn(calls);
  answerLimit = bytes;
  limited = callLimitMs > 0 || answerLimit > 0;
}

void Client::setCallTimeLimit(std::int32_t milliseconds) {
  const std::lock_guard<Turn> turn(calls);
  callLimitMs = milliseconds > 0 ? milliseconds : 0;
  limited = callLimitMs > 0 || answerLimit > 0;
}

void Client::reconnect() {
  const IpcStatus status =
      rpc_client_connect_within(state.get(), host.c_str(), port, attempts, connectLimitMs);
  if (status < 0) throw CommunicationException(status, -1, ipc_reason_of(status));
}

namespace {

std::int64_t readLimitOf(std::size_t answerLimit) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(answerLimit, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

void Client::setLimits(IpcHandle handle, bool on) const {
  ipc_set_time_limit(handle, on ? callLimitMs : 0);
  ipc_set_read_limit(handle, on ? readLimitOf(answerLimit) : 0);
}

void Client::exchange(const Request& request, Response& response) {
  IpcHandle handle = rpc_client_handle(state.get());
  if (handle == 0) {
    reconnect();
    handle = rpc_client_handle(state.get());
  }
  if (limited) setLimits(handle, true);
  try {
    request.writeTo(handle);
    response.readFrom(handle);
  } catch (const std::bad_alloc&) {
    // Whatever stopped the exchange left the stream out of step; memory that
    // could not be had for an answer is a failure of the transfer like any other.
    rpc_client_drop(state.get());
    throw CommunicationException(IPC_ERR_MEMORY, -1);
  } catch (const std::length_error&) {
    rpc_client_drop(state.get());
    throw CommunicationException(IPC_ERR_MEMORY, -1);
  } catch (...) {
    rpc_client_drop(state.get());
    throw;
  }
  if (limited) setLimits(handle, false);
}

void Client::makeRemoteCall(const Request& request, Response& response) {
  {
    const std::lock_guard<Turn> turn(calls);
    if (host.empty()) throw ConnectionException("Has not connected to the server");
    exchange(request, response);
  }
  // Checked after the turn is given back. An error status comes with a complete answer, so the
  // stream is in step and the connection stays.
  if (response.getStatus() != ResponseStatus::Ok) throwForStatus(request, response);
}

void Client::throwForStatus(const Request& request, const Response& response) {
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

void Client::setPipelineWindow(std::int32_t bytes) {
  const std::lock_guard<Turn> turn(calls);
  pipelineWindow = bytes > 0 ? bytes : 1;
}

void Client::makePipelinedCalls(std::span<const PipelinedCall> run) {
  const std::lock_guard<Turn> turn(calls);
  if (host.empty()) throw ConnectionException("Has not connected to the server");
  for (const PipelinedCall& call : run) {
    if (call.request == nullptr || call.response == nullptr) {
      throw CommunicationException(IPC_ERR_ARGS, -1);
    }
  }
  if (run.empty()) return;
  if (rpc_client_handle(state.get()) == 0) reconnect();
  PipelinedRun pipeline(rpc_client_handle(state.get()), run, pipelineWindow, callLimitMs,
                        readLimitOf(answerLimit));
  try {
    pipeline.run();
  } catch (const CommunicationException& failure) {
    rpc_client_drop(state.get());
    throw PipelineException(pipeline.answered(), run.size(), failure.getCode(), failure.what());
  } catch (const std::bad_alloc&) {
    rpc_client_drop(state.get());
    throw PipelineException(pipeline.answered(), run.size(), IPC_ERR_MEMORY,
                            CommunicationException(IPC_ERR_MEMORY, -1).what());
  } catch (const std::length_error&) {
    rpc_client_drop(state.get());
    throw PipelineException(pipeline.answered(), run.size(), IPC_ERR_MEMORY,
                            CommunicationException(IPC_ERR_MEMORY, -1).what());
  } catch (const std::exception& failure) {
    // An answer that could not be read leaves the stream out of step just the same.
    rpc_client_drop(state.get());
    throw PipelineException(pipeline.answered(), run.size(), 0, failure.what());
  }
}

const std::string& Client::getHost() const {
  return host;
}

std::int32_t Client::getPort() const {
  return port;
}

}  // namespace Qor::Rpc
