// The database tree on its own: paths, directories, items and their serial
// numbers. Each test case runs in a process of its own, on a fresh database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kernel/Database.h"

namespace {

// Checks the directory tree without links: how paths are split and looked up, how directories and
// items are made, listed, cloned and removed, and how serial numbers are given out. Most tests
// build a small tree through the database and look at it again by path. Where an item is inserted
// by hand, a unique_ptr holds it until the directory has accepted it.
TEST(KernelTree, SplitGivesDirectoryAndName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  // The cut is at the last slash, after one trailing slash has been dropped: /a/b/ gives /a and b.
  // In /a//b only the second slash is cut away, so the directory keeps the first one as /a/.
  const Case cases[] = {
      {"/direct-setup/port", "/direct-setup", "port"},
      {"/direct-setup", "/", "direct-setup"},
      {"/a/b/", "/a", "b"},
      {"/a//b", "/a/", "b"},
      {"port", "", "port"},
      {"a/b", "a", "b"},
      {"/", "/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string dir;
    std::string name;
    Database::split(c.path, dir, name);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
  }
}

TEST(KernelTree, MakeDirMakesEveryDirectoryOnTheWay) {
  Database db;
  EXPECT_TRUE(db.exists("/"));
  EXPECT_EQ(db.cwd(), "/");
  EXPECT_FALSE(db.exists("/a"));
  db.makeDir("/a/b/c");
  // The last path has no leading slash and is found because the current directory is the root.
  for (const char* path : {"/a", "/a/b", "/a/b/c", "a/b"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(db.exists(path));
    EXPECT_EQ(db.type(path), "directory");
  }
  Database::Directory* c = db.findDir("/a/b/c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->path(), "/a/b/c/");
  EXPECT_EQ(db.findDir("a/b/c"), c);
  // Doubled and trailing slashes make no difference when the tree is walked.
  EXPECT_EQ(db.findDir("/a//b/c/"), c);
  EXPECT_EQ(db.findDir(""), db.findDir("/"));
  EXPECT_EQ(db.findDir("/a/x"), nullptr);

  db.makeDir("/a/b/c");  // already there: nothing changes
  // The same pointer as before: the existing directory is kept, not replaced by a new one.
  EXPECT_EQ(db.findDir("/a/b/c"), c);
}

TEST(KernelTree, MakeDirOverAnItemIsWrongType) {
  Database db;
  db.makeDir("/d");
  db.get<int>("/d/x") = 3;
  try {
    // x is an int and cannot contain y. The text names the whole path asked for and the type that
    // was in the way.
    db.makeDir("/d/x/y");
    FAIL() << "no exception";
  } catch (const Database::WrongType& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Exception: WrongType: makeDir: /d/x/y, found: int at /", 0),
        0u)
        << e.what();
  }
  EXPECT_EQ(db.find<int>("/d/x"), 3);
}

TEST(KernelTree, RemoveTakesAWholeSubtree) {
  Database db;
  db.makeDir("/d/e");
  db.get<int>("/d/e/x") = 1;
  db.get<std::string>("/d/s") = "s";
  db.remove("/d");
  EXPECT_FALSE(db.exists("/d"));
  EXPECT_FALSE(db.exists("/d/e/x"));
  EXPECT_EQ(db.findDir("/d/e"), nullptr);

  db.remove("/d");       // nothing there: nothing happens
  db.remove("/none/x");  // nor here
  EXPECT_THROW(db.remove("/"), Database::Exception);
  EXPECT_TRUE(db.exists("/"));
}

TEST(KernelTree, InsertRefusesBadNamesWithoutTakingTheItem) {
  Database db;
  db.makeDir("/d");
  Database::Directory* dir = db.findDir("/d");
  ASSERT_NE(dir, nullptr);
  auto first = std::make_unique<Database::Data<int>>(1);
  ASSERT_TRUE(dir->insert({"x", first.get()}));
  // Given up only after insert has succeeded. From here on the directory owns the item, and
  // keeping it in the unique_ptr as well would free it twice.
  first.release();
  // A name already taken, an empty one and one with a slash in it.
  for (const char* name : {"x", "", "a/b"}) {
    SCOPED_TRACE(name);
    auto refused = std::make_unique<Database::Data<int>>(2);
    EXPECT_FALSE(dir->insert({name, refused.get()}));  // still ours: freed by the unique_ptr
  }
  EXPECT_EQ(db.find<int>("/d/x"), 1);
}

TEST(KernelTree, ItemsListsNamesTypesAndValuesInNameOrder) {
  Database db;
  db.makeDir("/direct-setup/sub");
  db.get<std::string>("/direct-setup/method") = "YieldToken";
  db.get<int>("/direct-setup/port") = 5000;
  // sub was made first but is listed last, so the order comes from the names and not from the
  // insertions.
  const auto items = db.findDir("/direct-setup")->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].first, "method");
  EXPECT_STREQ(items[0].second->typeName(), "string");
  EXPECT_EQ(dynamic_cast<const Database::Data<std::string>*>(items[0].second)->value, "YieldToken");
  EXPECT_EQ(items[1].first, "port");
  EXPECT_EQ(dynamic_cast<const Database::Data<int>*>(items[1].second)->value, 5000);
  EXPECT_EQ(items[2].first, "sub");
  EXPECT_STREQ(items[2].second->typeName(), "directory");
}

TEST(KernelTree, SerialNumbersAreOneApart) {
  const Database::Data<int> first(1);
  const Database::Data<std::string> second("two");
  EXPECT_EQ(second.serial, first.serial + 1);
  // The counter holds the number given out last, not the next one.
  EXPECT_EQ(Database::_counter, second.serial);

  const std::unique_ptr<Database::GenericData> copy(second.clone());
  EXPECT_EQ(copy->serial, second.serial + 1);
  EXPECT_STREQ(copy->typeName(), "string");
  EXPECT_EQ(dynamic_cast<Database::Data<std::string>&>(*copy).value, "two");

  Database db;
  db.makeDir("/d");
  // Read after makeDir, so that only the two items below are counted. Each get that creates an
  // item uses exactly one number.
  const std::uint64_t before = Database::_counter;
  db.get<int>("/d/a");
  db.get<int>("/d/b");
  EXPECT_EQ(Database::_counter, before + 2);
}

TEST(KernelTree, TypeNamesAreOneTextPerType) {
  const Database::Data<int> a(1);
  const Database::Data<int> b(2);
  EXPECT_STREQ(a.typeName(), "int");
  // On two char pointers EXPECT_EQ compares the addresses, while EXPECT_STREQ compares the
  // characters.
  EXPECT_EQ(a.typeName(), b.typeName());  // the same text, not an equal one
  EXPECT_EQ(a.typeName(), Database::Data<int>::staticTypeName());
  EXPECT_STREQ(Database::Data<std::string>("").typeName(), "string");
}

TEST(KernelTree, DataStringTakesOverItsString) {
  // Long enough to lie on the heap, where a move hands over the buffer. A short string may be
  // stored inside the object itself, and its address would then change.
  std::string text(100, 'x');
  const char* buffer = text.data();
  const Database::Data<std::string> item(std::move(text));
  EXPECT_EQ(item.value.data(), buffer);
}

TEST(KernelTree, AClonedDirectoryIsADeepCopy) {
  Database db;
  db.makeDir("/a/sub");
  db.get<int>("/a/sub/x") = 4;
  std::unique_ptr<Database::GenericData> copy(db.findDir("/a")->clone());
  ASSERT_NE(copy->asDirectory(), nullptr);
  EXPECT_TRUE(copy->asDirectory()->path().empty());  // detached until inserted
  db.makeDir("/b");
  ASSERT_TRUE(db.findDir("/b")->insert({"copy", copy.get()}));
  copy.release();
  EXPECT_EQ(db.find<int>("/b/copy/sub/x"), 4);
  // Inserting the copy also gives the directories below it their new paths.
  EXPECT_EQ(db.findDir("/b/copy/sub")->path(), "/b/copy/sub/");
  // Changes the copy only; the original must still hold 4.
  db.get<int>("/b/copy/sub/x") = 5;
  EXPECT_EQ(db.find<int>("/a/sub/x"), 4);
}

}  // namespace
