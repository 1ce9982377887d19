// The process's database for C hosts: the keys the setup services write and
// read, reached by path under the database's lock. Texts handed out are copies
// kept per thread, as nothing of the database may be read outside the lock.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "c_api_boundary.h"
#include "kernel/Database.h"

using namespace qorrpc::c_api;

namespace {

// What get_string, type and list last handed out on this thread.
struct ThreadCopies {
  std::string text;
  std::string typeName;
  std::vector<std::string> names;
  std::vector<const char*> namePointers;
};

ThreadCopies& copies() {
  thread_local ThreadCopies held;
  return held;
}

// Paths start at the root: the database would look a relative one up beside
// whatever directory a handle happens to be in.
void requireRootedPath(const char* path) {
  requireNonNull(path);
  if (path[0] != '/') {
    throw Refusal(
        QORRPC_INVALID_ARGUMENT,
        std::string("a database path starts at the root (\"/...\"), not \"") + path + "\"");
  }
}

// Runs `body` with the database locked; its failures become statuses with the
// database's own texts.
template <typename Body>
qorrpc_status locked(const char* path, Body&& body) {
  return guarded([&] {
    requireRootedPath(path);
    const std::lock_guard hold(Database::mutex());
    const Database database;
    try {
      body(database, std::string(path));
    } catch (const Database::NotFound& missing) {
      throw Refusal(QORRPC_NOT_FOUND, missing.what());
    } catch (const Database::WrongType& other) {
      throw Refusal(QORRPC_WRONG_KIND, other.what());
    } catch (const Database::Exception& failure) {
      throw Refusal(QORRPC_FAILED, failure.what());
    }
    return QORRPC_OK;
  });
}

// A set never makes a directory: the database's get makes a missing item only
// where its directory exists, and says NotFound otherwise.
template <typename T>
qorrpc_status setValue(const char* path, const T& value) {
  return locked(
      path, [&](const Database& database, const std::string& at) { database.get<T>(at) = value; });
}

}  // namespace

extern "C" {

qorrpc_status qorrpc_database_get_string(const char* path, const char** text, size_t* length) {
  return locked(path, [&](const Database& database, const std::string& at) {
    requireNonNull(text);
    std::string& copy = copies().text;
    copy = database.find<std::string>(at);
    *text = copy.c_str();
    if (length != nullptr) *length = copy.size();
  });
}

qorrpc_status qorrpc_database_set_string(const char* path, const char* text) {
  return guarded([&] {
    requireNonNull(text);
    return setValue<std::string>(path, text);
  });
}

qorrpc_status qorrpc_database_set_string_n(const char* path, const char* text, size_t length) {
  return guarded([&] {
    if (length > 0) requireNonNull(text);
    return setValue<std::string>(path, length > 0 ? std::string(text, length) : std::string());
  });
}

qorrpc_status qorrpc_database_get_int32(const char* path, int32_t* value) {
  return locked(path, [&](const Database& database, const std::string& at) {
    requireNonNull(value);
    *value = database.find<int>(at);
  });
}

qorrpc_status qorrpc_database_set_int32(const char* path, int32_t value) {
  return setValue<int>(path, value);
}

qorrpc_status qorrpc_database_remove(const char* path) {
  return locked(path, [&](const Database& database, const std::string& at) {
    if (at.find_first_not_of('/') == std::string::npos) {
      throw Refusal(QORRPC_INVALID_ARGUMENT, "the root cannot be removed");
    }
    database.remove(at);
  });
}

qorrpc_status qorrpc_database_exists(const char* path, int* exists) {
  return locked(path, [&](const Database& database, const std::string& at) {
    requireNonNull(exists);
    *exists = database.exists(at) ? 1 : 0;
  });
}

qorrpc_status qorrpc_database_make_dir(const char* path) {
  return locked(path,
                [&](const Database& database, const std::string& at) { database.makeDir(at); });
}

qorrpc_status qorrpc_database_type(const char* path, const char** type_name) {
  return locked(path, [&](const Database& database, const std::string& at) {
    requireNonNull(type_name);
    std::string& copy = copies().typeName;
    copy = database.type(at);
    *type_name = copy.c_str();
  });
}

qorrpc_status qorrpc_database_list(const char* path, const char* const** names, size_t* count) {
  return locked(path, [&](const Database& database, const std::string& at) {
    requireNonNull(names, count);
    std::string dirPath = at;
    while (dirPath.size() > 1 && dirPath.back() == '/') dirPath.pop_back();
    const Database::Directory* dir = database.findDir(dirPath);
    if (dir == nullptr) {
      if (database.exists(dirPath)) {
        throw Refusal(QORRPC_WRONG_KIND, "not a directory: " + dirPath);
      }
      throw Refusal(QORRPC_NOT_FOUND, "no directory at " + dirPath);
    }
    ThreadCopies& held = copies();
    held.names.clear();
    for (const auto& item : dir->items()) held.names.push_back(item.first);
    held.namePointers.clear();
    for (const std::string& name : held.names) held.namePointers.push_back(name.c_str());
    *names = held.namePointers.empty() ? nullptr : held.namePointers.data();
    *count = held.namePointers.size();
  });
}

}  // extern "C"
