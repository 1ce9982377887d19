#include "ServiceRegistry.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "kernel/Database.h"
#include "kernel/tracer/TracerAndProfiler.h"
#include "qorrpc/SetupKeys.h"

namespace qorrpc::wrap {

namespace {

constexpr const char* kSourcePath = "QorRpc\\Wrapper\\src\\ServiceRegistry";

}  // namespace

ServiceRegistry::ServiceRegistry() : InterfaceServantBase("ServiceRegistry") {
  registerMethod("RegisterServiceProvider", &ServiceRegistry::registerServiceProvider);
  registerMethod("RegisterParticipant", &ServiceRegistry::registerParticipant);
}

// The handle is declared after the trace scope so that it goes first on every
// way out, exceptions included.
void ServiceRegistry::registerServiceProvider(const Qor::Rpc::Request& request,
                                              Qor::Rpc::Response& /*response*/) {
  const kernel::tracer::TracerAndProfiler trace(
      false, "qorrpc::wrap::ServiceRegistry::registerServiceProvider", kSourcePath, __LINE__, "");
  const std::lock_guard hold(Database::mutex());
  const Database db;
  db.get<std::string>(setup_keys::kMethod) = "RegisterServiceProvider";
  // Each argument is read before its key is touched, so a missing argument
  // leaves that key as it was.
  const std::string host = request.getArg<std::string>(1);
  db.get<std::string>(setup_keys::kHost) = host;
  const std::int32_t port = request.getArg<std::int32_t>(2);
  db.get<int>(setup_keys::kPort) = port;
}

void ServiceRegistry::registerParticipant(const Qor::Rpc::Request& /*request*/,
                                          Qor::Rpc::Response& response) {
  const kernel::tracer::TracerAndProfiler trace(
      false, "qorrpc::wrap::ServiceRegistry::registerParticipant", kSourcePath, __LINE__, "");
  const std::lock_guard hold(Database::mutex());
  const Database db;
  db.get<std::string>(setup_keys::kMethod) = "RegisterParticipant";
  // A copy: the reference dies with the key.
  const std::int32_t port = db.find<int>(setup_keys::kPartPort);
  db.remove(setup_keys::kPartPort);
  response.addArg<std::int32_t>(port);
}

}  // namespace qorrpc::wrap
