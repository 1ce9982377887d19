// The database handle: the process-wide tree, paths, and links followed.
#include "kernel/Database.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Turns path texts into items of one process-wide tree and follows the links in it. walk goes down
// from directory to directory and stops with null at a link or a value. exists, remove, type and
// getLinkedPath first split a path into directory and name, then look the name up in the directory
// found. stepThrough takes a link one step on, and the loops in type, getLinkedPath and findData
// repeat it at most kMaxLinkHops times. The index _data is only read here; directories fill it.
kernel::Table<Database::GenericData> Database::_data;
std::uint64_t Database::_counter = 0;

namespace {

// A chain of links longer than this is taken for a circle.
constexpr int kMaxLinkHops = 32;

// Made on first use, after the index; its path is set by the first handle.
Database::Directory& root() {
  static Database::Directory theRoot;
  return theRoot;
}

// The directory reached from `start` through the names of `path`; empty names
// (doubled or trailing "/") are skipped.
Database::Directory* walk(Database::Directory* start, std::string_view path) {
  // An empty path yields `start` itself. Names are matched literally, so "." and ".." have no
  // special meaning.
  Database::Directory* dir = path.starts_with('/') ? &root() : start;
  std::size_t begin = 0;
  while (dir != nullptr && begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > begin) {
      Database::GenericData* child = dir->item(std::string(path.substr(begin, end - begin)));
      dir = child != nullptr ? child->asDirectory() : nullptr;
    }
    begin = end + 1;
  }
  return dir;
}

// Where a link leads, one step: the target's directory (null when missing) and
// name, and the target as an absolute path.
struct LinkStep {
  Database::Directory* dir;
  std::string name;
  std::string absolute;
};

LinkStep stepThrough(Database::Link& link, Database::Directory* linkDir) {
  const std::string& target = link.target();
  std::string dirPath;
  std::string name;
  Database::split(target, dirPath, name);
  const bool absolute = target.starts_with('/');
  // A relative target counts from the link's directory, not the handle's: a link in "/a/" with
  // target "b/c" gives directory "/a/b", name "c" and absolute "/a/b/c".
  return LinkStep{walk(linkDir, dirPath), name, absolute ? target : linkDir->path() + target};
}

}  // namespace

std::recursive_mutex& Database::mutex() {
  static std::recursive_mutex lock;
  return lock;
}

Database::Database() : current(&root()) {
  // An empty path marks a root not yet attached. The first handle attaches it as "/", which lets
  // later inserts reach the index; further handles leave it alone.
  if (current->path().empty()) {
    current->attach("/");
  }
}

Database::~Database() = default;

bool Database::exists(const std::string& path) const {
  std::string dirPath;
  std::string name;
  split(path, dirPath, name);
  Directory* dir = findDir(dirPath);
  if (dir == nullptr) {
    return false;
  }
  return name.empty() || dir->item(name) != nullptr;
}

// Directories made before a throw stay in the tree. A link on the way counts as another type, even
// one that leads to a directory.
void Database::makeDir(const std::string& path) const {
  Directory* dir = path.starts_with('/') ? &root() : current;
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > begin) {
      const std::string name = path.substr(begin, end - begin);
      GenericData* child = dir->item(name);
      if (child == nullptr) {
        auto made = std::make_unique<Directory>();
        child = made.get();
        if (!dir->insert({name, made.get()})) {
          throw Exception("makeDir: " + path + ", refused by " + dir->path());
        }
        // insert has taken the pointer, so it is released here or it would be freed twice; on a
        // refusal `made` still owns the directory and frees it.
        made.release();
      }
      dir = child->asDirectory();
      if (dir == nullptr) {
        throw WrongType(cwd(), "makeDir: " + path + ", found: " + child->typeName());
      }
    }
    begin = end + 1;
  }
}

void Database::remove(const std::string& path) const {
  std::string dirPath;
  std::string name;
  split(path, dirPath, name);
  if (name.empty()) {
    throw Exception("remove: " + path + " is the root or names nothing");
  }
  if (Directory* dir = findDir(dirPath)) {
    dir->erase(name);
  }
}

std::string Database::cwd() const {
  return current->path();
}

std::string Database::type(const std::string& path) const {
  std::string dirPath;
  std::string name;
  split(path, dirPath, name);
  Directory* dir = findDir(dirPath);
  if (dir == nullptr) {
    return "";
  }
  if (name.empty()) {
    return dir->typeName();
  }
  GenericData* item = dir->item(name);
  // Follows links without findData, which throws on a circle: this text only
  // ever goes into an exception being built.
  for (int hop = 0; item != nullptr && item->asLink() != nullptr && hop < kMaxLinkHops; ++hop) {
    const LinkStep step = stepThrough(*item->asLink(), dir);
    GenericData* next = step.dir != nullptr ? step.dir->item(step.name) : nullptr;
    if (next == nullptr) {
      return item->typeName();
    }
    dir = step.dir;
    item = next;
  }
  return item != nullptr ? item->typeName() : "";
}

std::string Database::getLinkedPath(const std::string& path) const {
  std::string dirPath;
  std::string name;
  split(path, dirPath, name);
  Directory* dir = findDir(dirPath);
  GenericData* item = dir != nullptr && !name.empty() ? dir->item(name) : nullptr;
  if (item == nullptr) {
    throw NotFound(cwd(), "getLinkedPath: " + path);
  }
  if (item->asLink() == nullptr) {
    throw WrongType(cwd(), "getLinkedPath: " + path + ", found: " + item->typeName());
  }
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    const LinkStep step = stepThrough(*item->asLink(), dir);
    GenericData* next = step.dir != nullptr ? step.dir->item(step.name) : nullptr;
    // A missing target also ends the chain, so the result may name a path where nothing is. With
    // "/a/l" leading to "m" and "/a/m" to "/b/x", the first step finds a link and the second
    // returns "/b/x".
    if (next == nullptr || next->asLink() == nullptr) {
      return step.absolute;
    }
    dir = step.dir;
    item = next;
  }
  throw Exception("getLinkedPath: " + path + ", links lead in a circle");
}

void Database::split(const std::string& path, std::string& dir, std::string& name) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  // Built apart first, so that `path` may be one of the two outputs.
  std::string dirPart;
  std::string namePart;
  if (slash == std::string::npos) {
    namePart = path.substr(0, end);
  } else {
    // For "/a" the cut would leave "", which means the current directory, so the root is written
    // out.
    dirPart = slash == 0 ? std::string("/") : path.substr(0, slash);
    namePart = path.substr(slash + 1, end - slash - 1);
  }
  dir = std::move(dirPart);
  name = std::move(namePart);
}

Database::Directory* Database::findDir(const std::string& dir) const {
  return walk(current, dir);
}

// When the target is missing but its directory exists, the result is null while `dir` and `name`
// already give the target's place; get uses them to create the item there.
Database::GenericData* Database::findData(Directory*& dir, std::string& name,
                                          bool followLinks) const {
  if (dir == nullptr) {
    return nullptr;
  }
  GenericData* item = dir->item(name);
  for (int hop = 0; followLinks && item != nullptr && item->asLink() != nullptr; ++hop) {
    // With kMaxLinkHops at 32, a chain of 32 links still resolves; a 33rd throws.
    if (hop == kMaxLinkHops) {
      throw Exception("findData: " + dir->path() + name + ", links lead in a circle");
    }
    LinkStep step = stepThrough(*item->asLink(), dir);
    dir = step.dir;
    name = std::move(step.name);
    if (dir == nullptr) {
      return nullptr;
    }
    item = dir->item(name);
  }
  return item;
}

// Matches the text exactly: "/a/b/" or "/a//b" misses although walk copes with both, so get and
// find fall back to findData after a miss.
Database::GenericData* Database::indexLookup(std::string_view key) {
  return _data.find(key);
}
