#include "SyncManager.h"

#include <mutex>
#include <string>

#include "kernel/Database.h"
#include "kernel/tracer/TracerAndProfiler.h"
#include "qorrpc/SetupKeys.h"

namespace qorrpc::wrap {

namespace {

constexpr const char* kSourcePath = "QorRpc\\Wrapper\\src\\SyncManager";
constexpr const char* kSetupDir = setup_keys::kDirectory;

// Asks only whether anything is there: an item of another kind in the
// directory's place is left alone, and the writes after this then fail.
void makeSetupDirIfMissing(const Database& db) {
  if (!db.exists(kSetupDir)) {
    db.makeDir(kSetupDir);
  }
}

}  // namespace

SyncManager::SyncManager() : InterfaceServantBase("SyncManager") {
  registerMethod("FatalError", &SyncManager::fatalError);
  registerMethod("YieldToken", &SyncManager::yieldToken);
  registerMethod("PausedAtSyncPoint", &SyncManager::pausedAtSyncPoint);
}

// In each method the handle is declared after the trace scope so that it goes
// first on every way out, exceptions included.
void SyncManager::fatalError(const Qor::Rpc::Request& request, Qor::Rpc::Response& /*response*/) {
  const kernel::tracer::TracerAndProfiler trace(false, "qorrpc::wrap::SyncManager::fatalError",
                                                kSourcePath, __LINE__, "");
  const std::lock_guard hold(Database::mutex());
  const Database db;
  makeSetupDirIfMissing(db);
  db.get<std::string>(setup_keys::kMethod) = "FatalError";
  const std::string message = request.getArg<std::string>(0);
  db.get<std::string>(setup_keys::kMessage) = message;
}

void SyncManager::yieldToken(const Qor::Rpc::Request& /*request*/,
                             Qor::Rpc::Response& /*response*/) {
  const kernel::tracer::TracerAndProfiler trace(false, "qorrpc::wrap::SyncManager::yieldToken",
                                                kSourcePath, __LINE__, "");
  const std::lock_guard hold(Database::mutex());
  const Database db;
  makeSetupDirIfMissing(db);
  db.get<std::string>(setup_keys::kMethod) = "YieldToken";
}

void SyncManager::pausedAtSyncPoint(const Qor::Rpc::Request& /*request*/,
                                    Qor::Rpc::Response& /*response*/) {
  const kernel::tracer::TracerAndProfiler trace(
      false, "qorrpc::wrap::SyncManager::pausedAtSyncPoint", kSourcePath, __LINE__, "");
  const std::lock_guard hold(Database::mutex());
  const Database db;
  makeSetupDirIfMissing(db);
  db.get<std::string>(setup_keys::kMethod) = "PausedAtSyncPoint";
}

}  // namespace qorrpc::wrap
