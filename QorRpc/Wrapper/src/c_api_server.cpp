// The server of the C interface: a Qor::Rpc::Server with the two setup servants
// of the exported server, plus servants that are C callbacks.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ServiceRegistry.h"
#include "SyncManager.h"
#include "c_api_boundary.h"
#include "c_api_server.h"
#include "qor/rpc/InterfaceServant.h"
#include "qor/rpc/Server.h"

namespace qorrpc {

// What a failing callback throws; its name is the type name the caller sees.
class CallbackFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qorrpc

namespace {

class CallbackServant final : public Qor::Rpc::IInterfaceServant {
 public:
  CallbackServant(std::string interfaceName, qorrpc_servant_fn callback, void* userData)
      : name(std::move(interfaceName)), callback(callback), userData(userData) {}

  const std::string& getInterfaceName() const override { return name; }

  // Thrown, the failure takes the server's one path from exception to status 1.
  // What the callback added goes first, so that the answer is the two strings
  // an error promises; its text is copied before, as it may live there.
  void invoke(const Qor::Rpc::Request& request, Qor::Rpc::Response& response) override {
    const char* failure = nullptr;
    // The server never changes the request; the handle type is the C one's.
    qorrpc_request lentRequest(const_cast<Qor::Rpc::Request*>(&request));
    qorrpc_response lentResponse(&response);
    if (callback(userData, &lentRequest, &lentResponse, &failure) != 0) {
      std::string text = failure != nullptr ? failure : "";
      response.clear();
      throw qorrpc::CallbackFailure(text);
    }
  }

 private:
  std::string name;
  qorrpc_servant_fn callback;
  void* userData;
};

}  // namespace

// The servants are destroyed before the server that refers to them.
struct qorrpc_server {
  Qor::Rpc::Server server;
  qorrpc::wrap::ServiceRegistry registry;
  qorrpc::wrap::SyncManager syncManager;
  std::vector<std::unique_ptr<CallbackServant>> callbacks;

  bool answers(const std::string& name) const {
    if (name == "ServiceProvider" || name == registry.getInterfaceName() ||
        name == syncManager.getInterfaceName()) {
      return true;
    }
    for (const auto& servant : callbacks) {
      if (servant->getInterfaceName() == name) return true;
    }
    return false;
  }
};

using namespace qorrpc::c_api;

namespace {

qorrpc_server& serverOf(qorrpc_server* server) {
  requireNonNull(server);
  return *server;
}

const qorrpc_server& serverOf(const qorrpc_server* server) {
  requireNonNull(server);
  return *server;
}

}  // namespace

extern "C" {

qorrpc_status qorrpc_server_create(int32_t port, qorrpc_server** server) {
  return guarded([&] {
    requireNonNull(server);
    // The transport would listen on the low 16 bits, and the server report the
    // number asked for.
    if (port < 0 || port > 65535) {
      throw Refusal(QORRPC_INVALID_ARGUMENT,
                    "port " + std::to_string(port) + " is outside 0 to 65535");
    }
    auto made = std::make_unique<qorrpc_server>();
    made->server.listen(port);
    made->server.registerServant(made->registry);
    made->server.registerServant(made->syncManager);
    *server = made.release();
    return QORRPC_OK;
  });
}

void qorrpc_server_destroy(qorrpc_server* server) {
  delete server;
}

qorrpc_status qorrpc_server_port(const qorrpc_server* server, int32_t* port) {
  return guarded([&] {
    requireNonNull(port);
    *port = serverOf(server).server.getPort();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_host(const qorrpc_server* server, const char** host) {
  return guarded([&] {
    requireNonNull(host);
    *host = serverOf(server).server.getHost().c_str();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_accept_failure(const qorrpc_server* server, const char** text) {
  return guarded([&] {
    requireNonNull(text);
    *text = serverOf(server).server.getAcceptFailure().c_str();
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_set_memory_limit(qorrpc_server* server, uint64_t bytes) {
  return guarded([&] {
    serverOf(server).server.setMemoryLimit(
        static_cast<std::size_t>(std::min<uint64_t>(bytes, SIZE_MAX)));
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_add_servant(qorrpc_server* server, const char* interface_name,
                                        qorrpc_servant_fn servant, void* user_data) {
  return guarded([&] {
    qorrpc_server& held = serverOf(server);
    requireName(interface_name);
    if (servant == nullptr) throw Refusal(QORRPC_INVALID_ARGUMENT, "null servant callback");
    if (held.answers(interface_name)) {
      throw Refusal(QORRPC_INVALID_ARGUMENT,
                    std::string("the server already answers \"") + interface_name + "\"");
    }
    held.callbacks.push_back(std::make_unique<CallbackServant>(interface_name, servant, user_data));
    try {
      held.server.registerServant(*held.callbacks.back());
    } catch (...) {
      held.callbacks.pop_back();  // the server registered nothing
      throw;
    }
    return QORRPC_OK;
  });
}

qorrpc_status qorrpc_server_serve_once(qorrpc_server* server, int32_t time_limit_ms,
                                       int32_t* connection) {
  return guarded([&] {
    qorrpc_server& held = serverOf(server);
    try {
      held.server.serveOnce(time_limit_ms, 1);
    } catch (const Qor::Rpc::CommunicationException& failure) {
      if (connection != nullptr && failure.getHandle() != -1) *connection = failure.getHandle();
      throw;
    }
    return QORRPC_OK;
  });
}

}  // extern "C"

Qor::Rpc::Server& qorrpc::c_api::servingServerOf(qorrpc_server* server) {
  return serverOf(server).server;
}

const Qor::Rpc::Server& qorrpc::c_api::servingServerOf(const qorrpc_server* server) {
  return serverOf(server).server;
}
