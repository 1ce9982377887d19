// The kernel's item classes: the common base, directories and links. A directory
// keeps the path index in step with every item it takes or lets go.
#include <string>
#include <utility>

#include "kernel/Database.h"

// Holds the items of the tree and keeps _data, which owns nothing, in step with the directories,
// which own their items. insert enters an item under its directory's path plus its name, and
// attach does the same for a whole subtree; erase and detach take the entries out again. A
// detached directory leaves the index alone on insert and erase, so a subtree can be built apart
// and indexed when it joins the tree.
Database::GenericData::GenericData() : serial(++_counter) {}

Database::GenericData::~GenericData() = default;

Database::GenericArray* Database::GenericData::asGenericArray() {
  return nullptr;
}

Database::Directory* Database::GenericData::asDirectory() {
  return nullptr;
}

Database::Link* Database::GenericData::asLink() {
  return nullptr;
}

unsigned long long Database::GenericData::memory() const {
  return sizeof(*this);
}

Database::Directory::Directory() = default;

// Destruction leaves the index alone: items leave it through erase, and the
// root goes only when the process ends.
Database::Directory::~Directory() = default;

const char* Database::Directory::typeName() const {
  return "directory";
}

Database::GenericData* Database::Directory::clone() const {
  auto copy = std::make_unique<Directory>();
  for (const auto& [name, child] : children) {
    // Goes past insert: the names were checked when first taken, and the copy is detached, so
    // there is nothing to index.
    copy->children.emplace(name, std::unique_ptr<GenericData>(child->clone()));
  }
  return copy.release();
}

Database::Directory* Database::Directory::asDirectory() {
  return this;
}

const kernel::Key& Database::Directory::path() const {
  return ownPath;
}

bool Database::Directory::insert(kernel::ValueType<std::string, GenericData*> item) {
  const std::string& name = item.first;
  if (item.second == nullptr || name.empty() || name.find('/') != std::string::npos ||
      children.count(name) != 0) {
    return false;
  }
  GenericData* taken =
      children.emplace(name, std::unique_ptr<GenericData>(item.second)).first->second.get();
  if (attached) {
    // With ownPath "/a/" and name "b" the key is "/a/b"; if the item is a directory, its own path
    // becomes "/a/b/" and attach indexes whatever it already holds.
    _data.put(ownPath + name, taken);
    if (Directory* dir = taken->asDirectory()) {
      dir->attach(ownPath + name + "/");
    }
  }
  return true;
}

Database::GenericData* Database::Directory::item(const std::string& name) const {
  const auto found = children.find(name);
  return found != children.end() ? found->second.get() : nullptr;
}

std::vector<kernel::ValueType<std::string, const Database::GenericData*>>
Database::Directory::items() const {
  std::vector<kernel::ValueType<std::string, const GenericData*>> list;
  list.reserve(children.size());
  for (const auto& [name, child] : children) {
    list.emplace_back(name, child.get());
  }
  return list;
}

void Database::Directory::attach(const kernel::Key& newPath) {
  ownPath = newPath;
  attached = true;
  for (const auto& [name, child] : children) {
    _data.put(ownPath + name, child.get());
    if (Directory* dir = child->asDirectory()) {
      dir->attach(ownPath + name + "/");
    }
  }
}

void Database::Directory::detach() {
  // Children go first, while ownPath still gives their keys. The directory's own entry is not
  // touched here; erase has already removed it.
  for (const auto& [name, child] : children) {
    _data.erase(ownPath + name);
    if (Directory* dir = child->asDirectory()) {
      dir->detach();
    }
  }
  attached = false;
  ownPath.clear();
}

void Database::Directory::erase(const std::string& name) {
  const auto found = children.find(name);
  if (found == children.end()) {
    return;
  }
  if (attached) {
    // The index holds bare pointers, so the entries of the item and its subtree must go before the
    // item is destroyed below, or lookups would reach freed memory.
    _data.erase(ownPath + name);
    if (Directory* dir = found->second->asDirectory()) {
      dir->detach();
    }
  }
  children.erase(found);
}

Database::Link::Link(std::string target) : targetPath(std::move(target)) {}

const char* Database::Link::typeName() const {
  return "link";
}

Database::GenericData* Database::Link::clone() const {
  return new Link(targetPath);
}

Database::Link* Database::Link::asLink() {
  return this;
}

const std::string& Database::Link::target() const {
  return targetPath;
}
