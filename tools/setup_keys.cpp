/*
 * Reads and changes the setup keys in the process's database. Each public function locks
 * Database::mutex() before it creates its Database object and holds the lock until it returns, so
 * a snapshot is not mixed with changes made under the same mutex. The lock does not span two
 * calls: what hasPartPort reported may have changed by the time putPartPort runs.
 */
#include "setup_keys.h"

#include <mutex>
#include <string>
#include <string_view>

#include "kernel/Database.h"
#include "qorrpc/SetupKeys.h"

namespace qorrpc::tools {

namespace {

constexpr const char* kSetupDirectory = wrap::setup_keys::kDirectory;
constexpr const char* kPartPortKey = wrap::setup_keys::kPartPort;

KeyValue valueOf(const Database::GenericData& item) {
  const std::string_view type = item.typeName();
  if (type == "int") {
    if (const auto* number = dynamic_cast<const Database::Data<int>*>(&item)) return number->value;
  } else if (type == "string") {
    if (const auto* text = dynamic_cast<const Database::Data<std::string>*>(&item)) {
      return text->value;
    }
  }
  // Other types keep only their type name, so the key still appears in the snapshot though its
  // value does not.
  return OtherItem{std::string(type)};
}

}  // namespace

KeySnapshot readSetupKeys() {
  KeySnapshot keys;
  const std::lock_guard hold(Database::mutex());
  const Database database;
  const Database::Directory* directory = database.findDir(kSetupDirectory);
  if (directory == nullptr) return keys;
  const std::string prefix = std::string(kSetupDirectory) + "/";
  for (const auto& [name, item] : directory->items()) {
    keys.emplace(prefix + name, valueOf(*item));
  }
  return keys;
}

void makeSetupDirectory() {
  const std::lock_guard hold(Database::mutex());
  const Database database;
  if (!database.exists(kSetupDirectory)) database.makeDir(kSetupDirectory);
}

bool hasPartPort() {
  const std::lock_guard hold(Database::mutex());
  const Database database;
  return database.exists(kPartPortKey);
}

void putPartPort(std::int32_t port) {
  const std::lock_guard hold(Database::mutex());
  const Database database;
  // Checked again under this lock, so the port can be put without an earlier makeSetupDirectory.
  if (!database.exists(kSetupDirectory)) database.makeDir(kSetupDirectory);
  database.get<int>(kPartPortKey) = port;
}

}  // namespace qorrpc::tools
