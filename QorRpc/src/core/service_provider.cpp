/*
 * Answers the built-in calls by which a peer asks what a server offers: whether one interface
 * exists, or the names of them all. The request handler reduces a request to a small call record,
 * and rpc_answer_service_call picks the answer by method name. A result of 1 means the method was
 * recognised, even if the response carries an error status; 0 means it was not. The request's
 * argument position moves only after an argument has been accepted.
 */
#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

namespace {

bool sameName(const char* a, const char* b) {
  return std::strncmp(a, b, RPC_NAME_ROOM) == 0;
}

// Takes the next argument when it is the String the method wants.
bool answerHasInterface(const RpcServiceCall& call, IpcResponse& response) {
  const IpcArgCell* cell = call.next;
  if (cell == nullptr || cell->type != static_cast<std::int32_t>(ArgType::String) ||
      cell->value.data == nullptr) {
    // The error reply carries the position of the unsuitable argument: an Int32 at index 0 gives
    // MethodArgumentError with the value 0.
    response.status = ResponseStatus::MethodArgumentError;
    const auto index = static_cast<std::int32_t>(call.nextIndex);
    rpc_add_value(&response.args, static_cast<std::int32_t>(ArgType::Int32), &index);
    return false;
  }
  const char* wanted = static_cast<const char*>(cell->value.data);
  const char found = rpc_server_find_interface(call.server, wanted) != nullptr ? 1 : 0;
  rpc_add_value(&response.args, static_cast<std::int32_t>(ArgType::Byte), &found);
  return true;
}

void answerGetAllInterfaces(const IpcServerState& server, IpcResponse& response) {
  const std::uint32_t rows =
      server.interfaceCount < RPC_MAX_INTERFACES ? server.interfaceCount : RPC_MAX_INTERFACES;
  // Zero-filled so that the cleanup can free every row: if strdup fails at row 2 of 5, rows 2 to 4
  // are null and freeing them does nothing.
  auto** names = static_cast<char**>(std::calloc(rows, sizeof(char*)));
  bool complete = names != nullptr;
  for (std::uint32_t row = 0; complete && row < rows; ++row) {
    names[row] = strdup(server.interfaces[row].name);
    complete = names[row] != nullptr;
  }
  // On success the cell keeps the array and its strings, so they are not freed here; on failure
  // they are still this function's to free.
  if (complete && rpc_add_cell(&response.args, static_cast<std::int32_t>(ArgType::StringArray),
                               names, rows, 1) == IPC_OK) {
    return;
  }
  // Out of memory: a general error without details rather than a wrong list.
  if (names != nullptr) {
    for (std::uint32_t row = 0; row < rows; ++row) std::free(names[row]);
  }
  std::free(names);
  response.status = ResponseStatus::GeneralError;
}

}  // namespace

std::int32_t rpc_answer_service_call(const RpcServiceCall& call, IpcResponse* response,
                                     bool* tookNext) {
  *tookNext = false;
  if (call.server == nullptr || call.method == nullptr || response == nullptr) return 0;
  if (sameName(call.method, "HasInterface")) {
    *tookNext = answerHasInterface(call, *response);
    return 1;
  }
  if (sameName(call.method, "GetAllInterfaces")) {
    answerGetAllInterfaces(*call.server, *response);
    return 1;
  }
  return 0;
}

std::int32_t rpc_service_provider(IpcRequest* request, IpcResponse* response) {
  if (request == nullptr || response == nullptr) return 0;
  // With nextArg 1 and a count of 1 there is no next argument, so the call gets null and
  // HasInterface reports index 1.
  const bool hasNext = request->nextArg < request->args.count && request->nextArg < RPC_MAX_ARGS;
  const RpcServiceCall call{rpc_server_of(request->handle), request->methodName,
                            hasNext ? &request->args.cells[request->nextArg] : nullptr,
                            request->nextArg};
  bool tookNext = false;
  const std::int32_t known = rpc_answer_service_call(call, response, &tookNext);
  if (tookNext) ++request->nextArg;
  return known;
}
