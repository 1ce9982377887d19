// What the C interface's files other than c_api_server.cpp need of its server.
#pragma once

#include "qor/rpc/Server.h"
#include "qorrpc/qorrpc.h"

namespace qorrpc::c_api {

// The object layer's server a C handle holds; refuses a null handle.
Qor::Rpc::Server& servingServerOf(qorrpc_server* server);
const Qor::Rpc::Server& servingServerOf(const qorrpc_server* server);

}  // namespace qorrpc::c_api
