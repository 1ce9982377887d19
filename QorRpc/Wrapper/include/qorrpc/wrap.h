// The exported API of QorRpc: qorrpc::wrap::Request, Response, Client and
// Server, and the object-layer types their signatures and exceptions use
// (Qor::Rpc::Request, Response, Server, the exceptions), with
// Qor::Rpc::InterfaceServantBase, which a servant of one's own derives from.
//
//   qorrpc::wrap::Client client("127.0.0.1", port, 3);
//   qorrpc::wrap::Request request("ServiceProvider", "GetAllInterfaces");
//   qorrpc::wrap::Response response;
//   client.makeRemoteCall(request, response);
//   std::vector<std::string> names = response.getArgArrayString(0);
#pragma once

#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Message.h"
#include "qor/rpc/RequestException.h"
#include "qor/rpc/RpcException.h"
#include "qorrpc/Client.h"
#include "qorrpc/Request.h"
#include "qorrpc/Response.h"
#include "qorrpc/Server.h"
#include "qorrpc/SetupKeys.h"
