/*
 * Connects transport channels, servers and raw sockets for the core tests, and serves single
 * requests without the object layer. Connections are made in one thread: the client side connects,
 * and sends if it has to, before the other side accepts. The serving function reads a whole
 * request, looks up its interface, runs the handler and sends one response.
 */
#include "core_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace core_testing {

using testing_support::RawSocket;

namespace {

// Reads one argument (its code already read) and appends it as one cell.
IpcStatus readArgument(IpcHandle handle, std::int32_t code, IpcArgList& list, bool& stored) {
  // The result tells whether reading worked, and stored whether the list took the value. A value
  // that finds no room is still read, so the next argument starts at the right byte.
  stored = true;
  switch (static_cast<ArgType>(code)) {
    case ArgType::Byte: {
      char v = 0;
      IpcStatus s = ipc_read_bytes(handle, &v, 1);
      if (s == IPC_OK) stored = rpc_add_value(&list, code, &v) == IPC_OK;
      return s;
    }
    case ArgType::Int32: {
      std::int32_t v = 0;
      IpcStatus s = ipc_read_int32s(handle, &v, 1);
      if (s == IPC_OK) stored = rpc_add_value(&list, code, &v) == IPC_OK;
      return s;
    }
    case ArgType::String: {
      char* text = nullptr;
      IpcStatus s = ipc_read_string_alloc(handle, &text);
      if (s != IPC_OK) return s;
      // An accepted cell owns the text from here on; after a refusal it is still ours to free.
      stored = rpc_add_cell(&list, code, text, 1, 1) == IPC_OK;
      if (!stored) std::free(text);
      return IPC_OK;
    }
    default:
      // The value of such a code stays unread, so the rest of the request cannot be followed.
      return IPC_ERR_ARGS;
  }
}

}  // namespace

Bytes argCode(ArgType type) {
  return wireByte(static_cast<std::uint8_t>(type));
}

void connectToRawPeer(ChannelToRawPeer& link) {
  link.handle = ipc_connect("127.0.0.1", link.listener.port(), 1);
  // A failed ASSERT leaves only this function; the caller itself goes on.
  ASSERT_GT(link.handle, 0) << ipc_last_error();
  link.peer = link.listener.accept();
  ASSERT_GE(link.peer.fd(), 0);
}

IpcServerState* createLocalServer() {
  // Has to be set before the server record is created.
  setenv("QORLUX_RPC_LOCALACCESSONLY", "1", 1);
  IpcServerState* server = rpc_server_create();
  if (server == nullptr) {
    ADD_FAILURE() << "rpc_server_create: " << ipc_last_error();
    return nullptr;
  }
  if (rpc_server_listen(server, 0) <= 0) {
    // The record is still returned, so that the caller can destroy it.
    ADD_FAILURE() << "rpc_server_listen: " << ipc_last_error();
  }
  return server;
}

RawSocket rawClient(int port, const Bytes& firstBytes) {
  RawSocket client;
  EXPECT_TRUE(client.connectTo(port));
  if (!firstBytes.empty()) {
    EXPECT_TRUE(client.sendAll(firstBytes));
  }
  return client;
}

Bytes handshakeBytes(const std::string& key) {
  return wireString(key);
}

IpcHandle acceptRawClient(IpcServerState* server, RawSocket& client) {
  // The key must be on its way before the accept, which waits for it in this same thread.
  client = rawClient(server->port, handshakeBytes());
  IpcHandle handle = rpc_server_accept(server);
  EXPECT_GT(handle, 0) << ipc_last_error();
  return handle > 0 ? handle : 0;
}

IpcStatus serveOneCoreRequest(IpcServerState* server, IpcHandle handle) {
  if (ipc_wait(handle, 5, 0) != handle) return IPC_ERR_TIMEOUT;
  char interfaceName[RPC_NAME_ROOM];
  char methodName[RPC_NAME_ROOM];
  std::int32_t argCount = 0;
  IpcStatus status = ipc_read_string(handle, interfaceName, RPC_NAME_ROOM);
  if (status == IPC_OK) status = ipc_read_string(handle, methodName, RPC_NAME_ROOM);
  if (status == IPC_OK) status = ipc_read_int32s(handle, &argCount, 1);
  if (status != IPC_OK) return status;

  IpcRequest* request = rpc_request_create(interfaceName, methodName);
  IpcResponse* response = rpc_response_create(0);
  if (request == nullptr || response == nullptr) return IPC_ERR_MEMORY;
  request->handle = handle;
  // Turns false at the first argument without room, while the loop reads on to the end of the
  // request.
  bool allStored = true;
  for (std::int32_t i = 0; i < argCount && status == IPC_OK; ++i) {
    char code = 0;
    status = ipc_read_bytes(handle, &code, 1);
    bool stored = true;
    if (status == IPC_OK) status = readArgument(handle, code, request->args, stored);
    allStored = allStored && stored;
  }
  if (status == IPC_OK) {
    const IpcInterfaceEntry* row = nullptr;
    for (std::uint32_t r = 0; r < server->interfaceCount; ++r) {
      if (std::strcmp(server->interfaces[r].name, interfaceName) == 0) {
        row = &server->interfaces[r];
        break;
      }
    }
    // A missing interface comes before too many arguments: 17 arguments for an unknown name give
    // status 2, not 4. The handler never runs with a shortened list.
    if (row == nullptr || row->handler == nullptr) {
      response->status = 2;
    } else if (!allStored) {
      response->status = 4;
      // Cells 0 to 15 are filled, so 16 is the index of the first argument left out.
      const auto index = static_cast<std::int32_t>(RPC_MAX_ARGS);
      rpc_add_value(&response->args, static_cast<std::int32_t>(ArgType::Int32), &index);
    } else if (row->handler(request, response) == 0) {
      response->status = 3;
    }
    // A request that could not be read in full gets no response, only the returned status.
    status = rpc_send_response(handle, response);
  }
  rpc_request_destroy(request);
  rpc_response_destroy(response);
  return status;
}

}  // namespace core_testing
