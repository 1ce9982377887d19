// Typed lookups of the kernel database with arbitrary paths, over a tree with
// directories, items of both types and links (chains, circles, dangling and
// relative ones). Every lookup either gives a value or throws one of the
// database's exceptions; what get<T> gives, find<T> finds again at the same
// place. Each input is a list of lines, one operation each: its first byte
// names it, the rest is a path ("<path>\t<target>" for a new link).
//   g/G get<int>/get<string>   f/F find<int>/find<string>   m makeDir
//   l new link                  r remove                     t type
//   p getLinkedPath             c clone the item at the path
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Database.h"

namespace {

constexpr std::size_t kMaxOperations = 64;

void buildTree(const Database& db) {
  db.makeDir("/direct-setup");
  db.get<std::string>("/direct-setup/method") = "RegisterServiceProvider";
  db.get<std::string>("/direct-setup/host") = "localhost";
  db.get<int>("/direct-setup/port") = 4711;
  db.get<int>("/direct-setup/part-port") = 6001;
  db.makeDir("/a/b/c");
  db.get<int>("/a/b/c/n") = 1;
  Database::Directory* a = db.findDir("/a");
  const std::pair<const char*, const char*> links[] = {{"to-port", "/direct-setup/port"},
                                                       {"to-host", "/direct-setup/host"},
                                                       {"to-dir", "/a/b"},
                                                       {"relative", "b/c/n"},
                                                       {"chain", "/a/to-port"},
                                                       {"circle-1", "/a/circle-2"},
                                                       {"circle-2", "/a/circle-1"},
                                                       {"dangling", "/nowhere/x"},
                                                       {"to-missing", "/direct-setup/missing"}};
  for (const auto& [name, target] : links) {
    if (!a->insert({name, new Database::Link(target)})) std::abort();
  }
}

void clearTree(const Database& db) {
  for (const char* top : {"/direct-setup", "/a", "/nowhere"}) db.remove(top);
  Database::Directory* root = db.findDir("/");
  if (root == nullptr) std::abort();
  // Whatever an input made at the top goes too.
  for (const auto& [name, item] : root->items()) db.remove("/" + name);
}

template <typename T>
void getThenFind(const Database& db, const std::string& path) {
  T& got = db.get<T>(path);
  T& found = db.find<T>(path);
  if (&got != &found) std::abort();
}

void addLink(const Database& db, std::string_view operand) {
  const std::size_t tab = operand.find('\t');
  if (tab == std::string_view::npos) return;
  const std::string path(operand.substr(0, tab));
  std::string dir, name;
  Database::split(path, dir, name);
  Database::Directory* directory = db.findDir(dir);
  if (directory == nullptr) return;
  auto* link = new Database::Link(std::string(operand.substr(tab + 1)));
  if (!directory->insert({name, link})) delete link;
}

void run(const Database& db, char operation, std::string_view operand) {
  const std::string path(operand);
  switch (operation) {
    case 'g':
      getThenFind<int>(db, path);
      break;
    case 'G':
      getThenFind<std::string>(db, path);
      break;
    case 'f':
      db.find<int>(path);
      break;
    case 'F':
      db.find<std::string>(path);
      break;
    case 'm':
      db.makeDir(path);
      break;
    case 'l':
      addLink(db, operand);
      break;
    case 'r':
      if (path != "/" && !path.empty()) db.remove(path);
      break;
    case 't':
      db.type(path);
      break;
    case 'p':
      db.getLinkedPath(path);
      break;
    case 'c': {
      std::string dir, name;
      Database::split(path, dir, name);
      Database::Directory* directory = db.findDir(dir);
      if (directory == nullptr) break;
      if (Database::GenericData* item = db.findData(directory, name, false)) delete item->clone();
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Database db;
  buildTree(db);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t done = 0; start < input.size() && done < kMaxOperations; ++done) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    try {
      run(db, line[0], line.substr(1));
    } catch (const Database::Exception&) {
      // NotFound, WrongType, or the kernel's own refusal
    }
  }
  clearTree(db);
  return 0;
}
