#include "qor/rpc/Server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <typeinfo>

#include "core/rpc.h"
#include "core_cells.h"
#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/MessageArgFactory.h"
#include "qor/rpc/RpcException.h"
#include "readable_type_name.h"
#include "served_connections.h"

namespace Qor::Rpc {
namespace {

using Clock = std::chrono::steady_clock;

// The core's response record for one answer. It lives on the stack for the
// answering of that one request, so a small call served by the core costs no
// allocation of its own; what its cells own is freed with it.
struct CoreResponse {
  IpcResponse response;
  // Only what the core reads before it writes: zeroing every cell would cost
  // more than the rest of a small call's answer.
  CoreResponse() {
    response.status = 0;
    response.args.count = 0;
  }
  CoreResponse(const CoreResponse&) = delete;
  CoreResponse& operator=(const CoreResponse&) = delete;
  ~CoreResponse() { rpc_free_args(&response.args); }
};

// The core's request record beside it, for a handler of the table.
struct CoreRecords {
  IpcRequest request;
  CoreResponse answer;
  CoreRecords() {
    request.interfaceName[0] = request.methodName[0] = '\0';
    request.args.count = 0;
    request.nextArg = 0;
    request.handle = 0;
  }
  CoreRecords(const CoreRecords&) = delete;
  CoreRecords& operator=(const CoreRecords&) = delete;
  ~CoreRecords() { rpc_free_args(&request.args); }
};

// As rpc_request_create takes a name: up to its first zero, refused when it
// does not fit the room.
bool copyName(char (&room)[RPC_NAME_ROOM], const std::string& name) {
  const std::size_t length = strnlen(name.c_str(), RPC_NAME_ROOM);
  if (length >= RPC_NAME_ROOM) return false;
  std::memcpy(room, name.c_str(), length + 1);
  return true;
}

// The status-4 answer for a request the core's records cannot hold: the first
// argument that does not fit.
void answerTooManyArguments(IpcResponse& response) {
  const std::int32_t firstExcess = static_cast<std::int32_t>(RPC_MAX_ARGS);
  response.status = static_cast<std::int32_t>(ResponseStatus::MethodArgumentError);
  rpc_add_value(&response.args, static_cast<std::int32_t>(ArgType::Int32), &firstExcess);
}

// The core copies the answer into the channel's output whole; it goes out as
// the peer reads.
void putCoreAnswer(ServedConnections& serving, int handle, const IpcResponse& response) {
  const IpcStatus sent = rpc_put_response(handle, &response);
  if (sent < 0) {
    serving.dropAnswer(handle);
    throw CommunicationException(sent, -1);
  }
  serving.endAnswer(handle, nullptr);
}

// Answers a request of an interface that a handler of the core's table serves.
// The records live only for this call.
void answerThroughCore(ServedConnections& serving, IpcHandler handler, Request& request,
                       int handle) {
  // Numeric array cells point into the arguments of `request`, which outlives
  // the core request.
  CoreRecords records;
  IpcRequest& coreRequest = records.request;
  IpcResponse& response = records.answer.response;
  if (!copyName(coreRequest.interfaceName, request.getInterface()) ||
      !copyName(coreRequest.methodName, request.getMethod())) {
    throw std::bad_alloc();
  }
  coreRequest.handle = handle;

  if (request.getArgCount() > RPC_MAX_ARGS) {
    answerTooManyArguments(response);
  } else {
    for (std::size_t i = 0; i < request.getArgCount(); ++i) {
      appendToArgList(request.getArgObject(i), coreRequest.args);
    }
    if (handler(&coreRequest, &response) == 0) {
      response.status = static_cast<std::int32_t>(ResponseStatus::MethodNotFound);
    }
  }
  putCoreAnswer(serving, handle, response);
}

// Row 0 is answered straight from the request by the row's own answer, which
// looks at the first argument only: no cells are made, so that a request of
// large arrays costs no copy of them. The first argument is a cell that points
// at its text when it is a single string, and carries only its kind otherwise.
// False: a request its handler must judge (a name the core's records could not
// hold fails there).
bool answerServiceCall(ServedConnections& serving, const IpcServerState* server,
                       const Request& request, int handle) {
  const std::size_t count = request.getArgCount();
  const MessageArgBase* first = count > 0 ? &request.getArgObject(0) : nullptr;
  const std::string& method = request.getMethod();
  if (strnlen(method.c_str(), RPC_NAME_ROOM) >= RPC_NAME_ROOM) return false;
  CoreResponse answer;
  if (count > RPC_MAX_ARGS) {
    answerTooManyArguments(answer.response);
    putCoreAnswer(serving, handle, answer.response);
    return true;
  }
  IpcArgCell cell{};
  if (first != nullptr) {
    cell.type = first->getType();
    cell.count = 1;
    if (typeid(*first) == typeid(MessageArg<std::string>)) {
      const std::string& value = static_cast<const MessageArg<std::string>*>(first)->getValue();
      cell.value.data = const_cast<char*>(value.c_str());
    }
  }
  const RpcServiceCall call{server, method.c_str(), first != nullptr ? &cell : nullptr, 0};
  bool tookNext = false;
  if (rpc_answer_service_call(call, &answer.response, &tookNext) == 0) {
    answer.response.status = static_cast<std::int32_t>(ResponseStatus::MethodNotFound);
  }
  putCoreAnswer(serving, handle, answer.response);
  return true;
}

std::chrono::steady_clock::duration stepLimit(std::int32_t timeLimit, std::int32_t inMilliseconds) {
  const std::chrono::milliseconds limit(timeLimit);
  return inMilliseconds != 0 ? limit : limit * 1000;
}

}  // namespace

void Server::StateDeleter::operator()(IpcServerState* record) const noexcept {
  rpc_server_destroy(record);
}

Server::Server() : state(rpc_server_create()) {
  if (!state) {
    throw RpcException(std::string("Cannot create the server record: ") + ipc_last_error());
  }
  serving = std::make_unique<ServedConnections>(state.get());
  MessageArgFactory::registerStandardArgTypes();
}

Server::~Server() {
  // Connections and the listening channel close before the servant map goes; the
  // serving part of each connection before the record that took it in.
  serving.reset();
  state.reset();
}

void Server::listen(std::int32_t port) {
  const IpcStatus listening = rpc_server_listen(state.get(), port);
  if (listening < 0) throw CommunicationException(listening, -1, ipc_reason_of(listening));
  serving->startListening();
  const char* hostText = nullptr;
  const IpcStatus named = rpc_server_host(state.get(), &hostText);
  if (named < 0) throw CommunicationException(named, -1);
  host = hostText;
}

void Server::registerServant(IInterfaceServant& servant) {
  const std::string& name = servant.getInterfaceName();
  if (rpc_server_table_full(state.get())) {
    throw RpcException("Cannot register servant \"" + name + "\": the server already has " +
                       std::to_string(RPC_MAX_INTERFACES - 1) + " servants");
  }
  if (name.size() >= RPC_NAME_ROOM) {
    throw RpcException("Cannot register servant: interface name of " + std::to_string(name.size()) +
                       " bytes, at most " + std::to_string(RPC_NAME_ROOM - 1) + " allowed");
  }
  if (name.find('\0') != std::string::npos) {
    // The table and the wire both end a name at its first zero byte.
    throw RpcException("Cannot register servant: interface name contains a zero byte");
  }
  servants[name] = &servant;
  const IpcStatus added = rpc_server_add_interface(state.get(), name.c_str(), nullptr);
  if (added < 0) throw CommunicationException(added, -1);
}

void Server::setIdleLimit(std::int32_t seconds) {
  serving->setIdleLimit(seconds > 0 ? std::optional<std::chrono::seconds>(seconds) : std::nullopt);
}

void Server::setKeptStorageBudget(std::size_t bytes) {
  serving->setKeptBudget(bytes);
}

std::size_t Server::getKeptStorage() const {
  return serving->keptBytes();
}

void Server::setMemoryLimit(std::size_t bytes) {
  memoryLimit = bytes;
  serving->setMemoryLimit(bytes);
}

std::size_t Server::getMemoryLimit() const {
  return memoryLimit;
}

const std::string& Server::getHost() const {
  return host;
}

std::int32_t Server::getPort() const {
  return rpc_server_port(state.get());
}

const std::string& Server::getAcceptFailure() const {
  return serving->acceptFailureText();
}

void Server::serveOnce(std::int32_t timeLimit, std::int32_t inMilliseconds) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeLimit > 0)
    deadline = std::chrono::steady_clock::now() + stepLimit(timeLimit, inMilliseconds);
  ServedConnections::Outcome outcome = serving->next(deadline);
  if (outcome.kind == ServedConnections::Outcome::Failed) std::rethrow_exception(outcome.failure);
  if (outcome.kind == ServedConnections::Outcome::RequestReady)
    dealWith(std::move(outcome.request));
}

bool Server::serveReady() {
  std::optional<ServedConnections::Outcome> outcome = serving->nextReady();
  if (!outcome) return false;
  if (outcome->kind == ServedConnections::Outcome::Failed) std::rethrow_exception(outcome->failure);
  if (outcome->kind == ServedConnections::Outcome::RequestReady) {
    dealWith(std::move(outcome->request));
  }
  return true;
}

void Server::dealWith(std::unique_ptr<Request> request) {
  const IpcHandle handle = request->getHandle();
  try {
    handleRequest(*request);
  } catch (...) {
    // Nothing, or not all, of an answer went out: the connection is out of step.
    serving->dropAnswer(handle);
    throw;
  }
  serving->finishRequest(handle, std::move(request));
}

std::size_t Server::descriptorsToWatch(WatchedDescriptor* set) const {
  if (set == nullptr || rpc_server_listen_handle(state.get()) <= 0) return 0;
  IpcReadiness channels[ServedConnections::kMostWatched];
  const std::int32_t count = serving->watchList(channels);
  for (std::int32_t i = 0; i < count; ++i) {
    set[i] = WatchedDescriptor{ipc_descriptor(channels[i].handle), channels[i].watchRead,
                               channels[i].watchWrite};
  }
  return static_cast<std::size_t>(count);
}

std::int32_t Server::millisecondsToDeadline() const {
  const auto now = std::chrono::steady_clock::now();
  const auto limit = serving->nextLimit(now);
  if (!limit) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
}

static_assert(Server::kMostWatched == ServedConnections::kMostWatched);
static_assert(Server::kDefaultMemoryLimit == ServedConnections::kDefaultMemoryLimit);

void Server::handleRequest(Request& request) {
  const std::string& interfaceName = request.getInterface();
  const IpcInterfaceEntry* row = rpc_server_find_interface(state.get(), interfaceName.c_str());
  if (row != nullptr && row->handler != nullptr) {
    const IpcHandle handle = request.getHandle();
    if (row->handler == rpc_service_provider &&
        answerServiceCall(*serving, state.get(), request, handle)) {
      return;
    }
    answerThroughCore(*serving, row->handler, request, handle);
    return;
  }

  const auto servant = servants.find(interfaceName);
  if (servant != servants.end()) {
    dispatchToServant(*servant->second, request);
    return;
  }
  auto unknown = std::make_unique<Response>();
  unknown->setStatus(ResponseStatus::InterfaceNotFound);
  writeAnswer(request.getHandle(), std::move(unknown));
}

void Server::dispatchToServant(IInterfaceServant& servant, Request& request) {
  auto response = std::make_unique<Response>();
  // The one place where anything a method throws becomes an answer to its caller.
  try {
    servant.invoke(request, *response);
  } catch (const std::exception& failure) {
    response->setStatus(ResponseStatus::GeneralError);
    response->addArg<std::string>(readableTypeName(typeid(failure)));
    response->addArg<std::string>(failure.what());
  } catch (...) {
    response->setStatus(ResponseStatus::GeneralError);
  }
  writeAnswer(request.getHandle(), std::move(response));
}

// The response stays with the connection until its last byte has gone out.
void Server::writeAnswer(std::int32_t handle, std::unique_ptr<Response> response) {
  try {
    response->putTo(handle);
  } catch (...) {
    serving->dropAnswer(handle);
    throw;
  }
  serving->endAnswer(handle, std::move(response));
}

}  // namespace Qor::Rpc
