/*
 * Makes and frees request and response records, and writes a response to a channel. Both records
 * start zero-filled, so their argument lists begin empty. Destroying one frees its owned cells
 * first, because the list lives inside the record.
 */
#include <cstdlib>
#include <cstring>

#include "core/rpc.h"

namespace {

// Looks at no more than 256 bytes: 255 characters pass, 256 do not, which keeps the strcpy calls
// in rpc_request_create within their arrays.
bool fitsNameRoom(const char* name) {
  return name != nullptr && strnlen(name, RPC_NAME_ROOM) < RPC_NAME_ROOM;
}

}  // namespace

IpcRequest* rpc_request_create(const char* interfaceName, const char* methodName) {
  if (!fitsNameRoom(interfaceName) || !fitsNameRoom(methodName)) return nullptr;
  auto* request = static_cast<IpcRequest*>(std::calloc(1, sizeof(IpcRequest)));
  if (request == nullptr) return nullptr;
  std::strcpy(request->interfaceName, interfaceName);
  std::strcpy(request->methodName, methodName);
  return request;
}

void rpc_request_destroy(IpcRequest* request) {
  if (request == nullptr) return;
  rpc_free_args(&request->args);
  std::free(request);
}

IpcResponse* rpc_response_create(std::int32_t status) {
  auto* response = static_cast<IpcResponse*>(std::calloc(1, sizeof(IpcResponse)));
  if (response == nullptr) return nullptr;
  response->status = status;
  return response;
}

void rpc_response_destroy(IpcResponse* response) {
  if (response == nullptr) return;
  rpc_free_args(&response->args);
  std::free(response);
}

IpcStatus rpc_put_response(IpcHandle handle, const IpcResponse* response) {
  if (response == nullptr) return IPC_ERR_ARGS;
  // A list that cannot be written must not leave a lone status on the wire.
  return rpc_put_lead_and_args(handle, &response->status, &response->args);
}

IpcStatus rpc_send_response(IpcHandle handle, const IpcResponse* response) {
  // Even a null response or a refused list flushes the channel, and that failure is returned over
  // the flush's status.
  return rpc_flush_after(handle, rpc_put_response(handle, response));
}
