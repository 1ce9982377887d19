// The kernel's in-memory hierarchical database: a small stand-in for the host's
// closed kernel library, offering only what this system and a host program rely
// on. One tree per process of directories, typed data items and links, reached
// by path texts; a path index finds an item by its full path in one lookup.
//
// Paths: "/" separates names; a path starting with "/" starts at the root,
// any other at the handle's current directory (the root). A directory's path
// text ends with "/" ("/", "/direct-setup/"); an item's full path, the key of
// the index, does not ("/direct-setup/port").
//
// Threads: the tree itself is not locked. Where several threads may use the
// database, each use (values read or written through the references that get
// and find return included) holds Database::mutex(); the setup services of
// every server hold it while they read and write their keys.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Export.h"
#include "kernel/Table.h"

namespace kernel {

// The type names of the value types the database holds.
template <typename T>
struct DataTypeName;
template <>
struct DataTypeName<int> {
  static constexpr const char* text = "int";
};
template <>
struct DataTypeName<std::string> {
  static constexpr const char* text = "string";
};

}  // namespace kernel

class KERNEL_API Database {
 public:
  class GenericData;
  class GenericArray;
  class Directory;
  class Link;
  template <typename T>
  class Data;
  class Exception;
  class NotFound;
  class WrongType;

  // The base of every item. Each new item, clones included, increments _counter
  // and takes the new value as its serial number.
  class KERNEL_API GenericData {
   public:
    GenericData();
    GenericData(const GenericData&) = delete;
    GenericData& operator=(const GenericData&) = delete;
    virtual ~GenericData();
    // The item's type name: "directory", "link", "int", "string", ...
    virtual const char* typeName() const = 0;
    // A new item like this one with its own serial number; the caller owns it.
    virtual GenericData* clone() const = 0;
    virtual GenericArray* asGenericArray();     // null: the kernel keeps no arrays
    virtual Directory* asDirectory();           // not null only for a directory
    virtual Link* asLink();                     // not null only for a link
    virtual unsigned long long memory() const;  // bytes the item takes, roughly

   protected:
    std::int32_t owners = 1;  // an item has exactly one owner, its directory

   public:
    std::uint64_t serial;
  };

  // A directory owns its items. It is "attached" once it is in the tree (the root
  // always is); the items of attached directories are in the path index.
  class KERNEL_API Directory : public GenericData {
   public:
    Directory();
    ~Directory() override;
    const char* typeName() const override;
    // A detached copy of the directory with copies of all its items.
    GenericData* clone() const override;
    Directory* asDirectory() override;

    // The directory's path text, ending with "/"; empty while detached.
    const kernel::Key& path() const;
    // Takes `item` under the name `item.first` and owns it from then on. Refuses,
    // with false and without taking the item, an empty name, a name with a "/"
    // and a name already in use.
    bool insert(kernel::ValueType<std::string, GenericData*> item);
    // The item of that name, links not followed; null when there is none.
    GenericData* item(const std::string& name) const;
    // The items, in name order, still owned by the directory (for listing).
    std::vector<kernel::ValueType<std::string, const GenericData*>> items() const;

   private:
    friend class Database;
    void attach(const kernel::Key& newPath);  // sets the path, indexes the subtree
    void detach();                            // takes the subtree out of the index
    void erase(const std::string& name);

    kernel::Key ownPath;
    bool attached = false;
    std::map<std::string, std::unique_ptr<GenericData>> children;
  };

  // Leads to another path: absolute, or relative to the link's own directory.
  class KERNEL_API Link : public GenericData {
   public:
    explicit Link(std::string target);
    const char* typeName() const override;  // "link"
    GenericData* clone() const override;
    Link* asLink() override;
    const std::string& target() const;

   private:
    std::string targetPath;
  };

  // A database failure. what() is "Exception: " + the text + the stack trace at
  // construction (StackTrace::print: empty unless the host turns traces on).
  class KERNEL_API Exception : public std::exception {
   public:
    explicit Exception(const std::string& text);
    ~Exception() override;
    const char* what() const noexcept override;

   protected:
    std::string message;
  };
  // Nothing at a path: what() reads "Exception: NotFound: " + what + " at " +
  // where + the stack trace.
  class KERNEL_API NotFound : public Exception {
   public:
    NotFound(const std::string& where, const std::string& what);
  };
  // An item of another type: "Exception: WrongType: " + what + " at " + where +
  // the stack trace.
  class KERNEL_API WrongType : public Exception {
   public:
    WrongType(const std::string& where, const std::string& what);
  };

  // A handle on the process-wide database; its current directory is the root.
  Database();
  ~Database();

  // True when something (a directory, an item, a link) is at `path`; links are
  // not followed.
  bool exists(const std::string& path) const;
  // Makes `path` a directory, with every missing directory on the way. Throws
  // WrongType when something other than a directory is on the way or at `path`.
  void makeDir(const std::string& path) const;
  // Removes the item at `path` (a directory with everything in it, a link itself,
  // not its target); nothing happens when nothing is there. Throws Exception for
  // the root.
  void remove(const std::string& path) const;
  // The current directory's path text.
  std::string cwd() const;
  // The type name of what is at `path`, links followed as far as they lead
  // ("link" for one that leads nowhere); empty when nothing is there.
  std::string type(const std::string& path) const;
  // The absolute path that the link at `path` finally leads to, following a
  // chain of links. Throws NotFound when nothing is at `path`, WrongType when it
  // is not a link, Exception when links lead in a circle.
  std::string getLinkedPath(const std::string& path) const;
  // Splits at the last "/" (trailing ones ignored): "/a/b" gives "/a" and "b",
  // "/a" gives "/" and "a", "a" gives "" (the current directory) and "a".
  static void split(const std::string& path, std::string& dir, std::string& name);
  // The directory at `dir` ("" is the current one), or null; links on the way are
  // not followed.
  Directory* findDir(const std::string& dir) const;
  // The item `name` of `dir`, or null. With `followLinks`, a link found there is
  // followed: `dir` and `name` then become the directory and name it leads to,
  // and `dir` becomes null when that directory does not exist. Throws Exception
  // when links lead in a circle.
  GenericData* findData(Directory*& dir, std::string& name, bool followLinks) const;

  // The value of the int or string item at `path`, created with 0 or "" when the
  // directory exists but holds nothing of that name. Throws NotFound (no such
  // directory, or a link's target directory is missing), WrongType (an item of
  // another type), Exception (the directory refused the new item). The
  // reference stays valid until the item is removed.
  template <typename T>
  T& get(const std::string& path) const;
  // The value of the int or string item at `path`; never creates. Throws
  // NotFound and WrongType.
  template <typename T>
  T& find(const std::string& path) const;

  // The lock of the process's database (see "Threads" above). Recursive, so a
  // thread that holds it may serve a request that takes it again.
  static std::recursive_mutex& mutex();

  // The path index: full path -> item, for every item of the tree but the root.
  static kernel::Table<GenericData> _data;
  // The last serial number handed out.
  static std::uint64_t _counter;

 private:
  static GenericData* indexLookup(std::string_view key);
  template <typename T>
  static T* valueOf(GenericData* item);
  template <typename T>
  T& insertNew(Directory* dir, const std::string& name, const std::string& path) const;
  template <typename T>
  static std::string typeText();
  // The directory part of `path`, its last part in `name`. Throws NotFound
  // "directory, <op><T>: <path>" (op "get" or "find") when that directory is not
  // there.
  template <typename T>
  Directory* dirOf(const char* op, const std::string& path, std::string& name) const;

  Directory* current;
};

// One typed value. The type test of get and find goes by typeName() text; the
// value is then reached only if the item really is a Data<T>.
template <typename T>
class KERNEL_API Database::Data : public Database::GenericData {
 public:
  explicit Data(T initial);
  ~Data() override = default;
  const char* typeName() const override;  // "int" or "string"
  GenericData* clone() const override;
  // The type name of T, one text per process made on first use.
  static const char* staticTypeName();

  T value;
};

extern template class Database::Data<int>;
extern template class Database::Data<std::string>;

template <typename T>
std::string Database::typeText() {
  return Data<T>::staticTypeName();
}

template <typename T>
T* Database::valueOf(GenericData* item) {
  if (std::string_view(item->typeName()) != std::string_view(Data<T>::staticTypeName())) {
    return nullptr;
  }
  // An item of an unrelated class that merely names the type fails as well: its
  // memory is not a Data<T>.
  auto* data = dynamic_cast<Data<T>*>(item);
  return data != nullptr ? &data->value : nullptr;
}

template <typename T>
T& Database::insertNew(Directory* dir, const std::string& name, const std::string& path) const {
  auto fresh = std::make_unique<Data<T>>(T{});
  T& value = fresh->value;
  if (!dir->insert({name, fresh.get()})) {
    throw Exception("get<" + typeText<T>() + ">: " + path + ", refused by " + dir->path());
  }
  fresh.release();  // now the directory's
  return value;
}

template <typename T>
Database::Directory* Database::dirOf(const char* op, const std::string& path,
                                     std::string& name) const {
  std::string dirPath;
  split(path, dirPath, name);
  Directory* dir = findDir(dirPath);
  if (dir == nullptr) {
    throw NotFound(cwd(), std::string("directory, ") + op + "<" + typeText<T>() + ">: " + path);
  }
  return dir;
}

template <typename T>
T& Database::get(const std::string& path) const {
  GenericData* item = indexLookup(path);
  if (item == nullptr) {
    item = indexLookup(current->path() + path);
  }
  if (item == nullptr) {
    std::string name;
    Directory* dir = dirOf<T>("find", path, name);
    item = findData(dir, name, true);
    if (item == nullptr) {
      std::string freshName;
      Directory* freshDir = dirOf<T>("get", path, freshName);
      return insertNew<T>(freshDir, freshName, path);
    }
  }
  if (T* value = valueOf<T>(item)) {
    return *value;
  }
  if (item->asLink() == nullptr) {
    throw WrongType(cwd(), "get<" + typeText<T>() + ">: " + path + ", found: " + type(path));
  }
  std::string name;
  Directory* dir = dirOf<T>("get", path, name);
  item = findData(dir, name, true);
  if (item == nullptr) {
    if (dir == nullptr) {
      std::string linkDir;
      std::string linkName;
      split(getLinkedPath(path), linkDir, linkName);
      throw NotFound(cwd(), "get: " + path + ", link dir: " + linkDir + "/");
    }
    return insertNew<T>(dir, name, path);
  }
  if (T* value = valueOf<T>(item)) {
    return *value;
  }
  throw WrongType(cwd(), "get<" + typeText<T>() + ">: " + path + ", found: " + type(path));
}

template <typename T>
T& Database::find(const std::string& path) const {
  GenericData* item = indexLookup(path);
  if (item == nullptr) {
    item = indexLookup(current->path() + path);
  }
  if (item == nullptr) {
    std::string name;
    Directory* dir = dirOf<T>("find", path, name);
    item = findData(dir, name, true);
    if (item == nullptr) {
      throw NotFound(cwd(), "find: " + path);
    }
  }
  if (T* value = valueOf<T>(item)) {
    return *value;
  }
  if (item->asLink() == nullptr) {
    throw WrongType(cwd(), "find<" + typeText<T>() + ">: " + path + ", found: " + type(path));
  }
  std::string name;
  Directory* dir = dirOf<T>("find", path, name);
  item = findData(dir, name, true);
  if (item == nullptr) {
    throw NotFound(cwd(), "find<" + typeText<T>() + ">: " + path);
  }
  if (T* value = valueOf<T>(item)) {
    return *value;
  }
  throw WrongType(cwd(), "find<" + typeText<T>() + ">: " + path + ", found: " + type(path));
}
