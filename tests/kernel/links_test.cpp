// KernelLinks: get and find follow them, get creates at their target, and a target
// directory that is missing has its own text.
#include <gtest/gtest.h>

#include <string>

#include "kernel/Database.h"

namespace {

// Checks how paths that lead through a link behave in the database. The fixture puts an int and a
// string into /b, and link() adds links to /a, so a test can follow a path to an item, to nothing
// or round in a circle. Results are judged by the address of the value, by the reported type and
// by how the exception text begins.
class KernelLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    db.makeDir("/a");
    db.makeDir("/b");
    db.get<int>("/b/v") = 7;
    db.get<std::string>("/b/s") = "text";
  }

  // The directory owns the new Link once insert succeeds. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  void link(const std::string& name, const std::string& target) {
    ASSERT_TRUE(db.findDir("/a")->insert({name, new Database::Link(target)}));
  }

  // Turns each outcome into text, so that a wrong exception or none at all fails the comparison
  // and shows what happened instead. The parameter is a plain function pointer, so the lambdas
  // cannot capture and get the database as their argument.
  template <typename E>
  std::string thrownText(void (*call)(const Database&)) {
    try {
      call(db);
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("other exception: ") + e.what();
    }
    return "no exception";
  }

  Database db;
};

TEST_F(KernelLinks, GetAndFindReachTheTarget) {
  link("l", "/b/v");
  // Equal addresses prove that both paths reach the same item; a copy holding 7 would not pass.
  EXPECT_EQ(&db.get<int>("/a/l"), &db.find<int>("/b/v"));
  EXPECT_EQ(&db.find<int>("/a/l"), &db.find<int>("/b/v"));
  EXPECT_EQ(db.type("/a/l"), "int");
  EXPECT_EQ(db.getLinkedPath("/a/l"), "/b/v");
  link("chain", "l");  // relative to the link's own directory
  EXPECT_EQ(db.find<int>("/a/chain"), 7);
  link("up", "../b/v");  // ".." is a name like any other: leads nowhere
  EXPECT_THROW(db.find<int>("/a/up"), Database::NotFound);
  // Two links are followed here, chain to l and l to /b/v, and the answer is the end of the chain.
  EXPECT_EQ(db.getLinkedPath("/a/chain"), "/b/v");
}

TEST_F(KernelLinks, FindDataChangesDirectoryAndName) {
  link("l", "/b/v");
  Database::Directory* dir = db.findDir("/a");
  std::string name = "l";
  // Directory and name are passed by reference and rewritten to where the target sits. With false,
  // as below, the link itself is returned and both stay as they were.
  Database::GenericData* item = db.findData(dir, name, true);
  EXPECT_EQ(dir, db.findDir("/b"));
  EXPECT_EQ(name, "v");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->typeName(), "int");

  dir = db.findDir("/a");
  name = "l";
  item = db.findData(dir, name, false);
  ASSERT_NE(item, nullptr);
  EXPECT_NE(item->asLink(), nullptr);
  EXPECT_EQ(dir, db.findDir("/a"));
  EXPECT_EQ(name, "l");

  link("lost", "/nowhere/x");
  dir = db.findDir("/a");
  name = "lost";
  EXPECT_EQ(db.findData(dir, name, true), nullptr);
  // The directory comes back null too, so it must be checked before it is used again.
  EXPECT_EQ(dir, nullptr);
}

TEST_F(KernelLinks, GetCreatesTheMissingTargetItem) {
  link("l", "/b/fresh");
  int& value = db.get<int>("/a/l");
  EXPECT_EQ(value, 0);
  EXPECT_EQ(&db.find<int>("/b/fresh"), &value);
  EXPECT_EQ(db.type("/a/l"), "int");
  ASSERT_NE(Database::_data.find("/a/l"), nullptr);
  EXPECT_NE(Database::_data.find("/a/l")->asLink(), nullptr) << "the link itself stays";
}

TEST_F(KernelLinks, FindOfAMissingTargetIsNotFound) {
  link("l", "/b/fresh");
  const std::string text =
      thrownText<Database::NotFound>([](const Database& db) { db.find<int>("/a/l"); });
  EXPECT_EQ(text, "Exception: NotFound: find<int>: /a/l at /") << text;
  EXPECT_FALSE(db.exists("/b/fresh"));
}

TEST_F(KernelLinks, AMissingTargetDirectoryHasItsOwnText) {
  link("lost", "/nowhere/deeper/x");
  const std::string got =
      thrownText<Database::NotFound>([](const Database& db) { db.get<int>("/a/lost"); });
  EXPECT_EQ(got, "Exception: NotFound: get: /a/lost, link dir: /nowhere/deeper/ at /") << got;
  const std::string found =
      thrownText<Database::NotFound>([](const Database& db) { db.find<int>("/a/lost"); });
  EXPECT_EQ(found, "Exception: NotFound: find<int>: /a/lost at /") << found;
  EXPECT_FALSE(db.exists("/nowhere"));
  EXPECT_EQ(db.type("/a/lost"), "link");
}

TEST_F(KernelLinks, ATargetOfAnotherTypeIsWrongType) {
  link("l", "/b/s");
  const std::string got =
      thrownText<Database::WrongType>([](const Database& db) { db.get<int>("/a/l"); });
  EXPECT_EQ(got, "Exception: WrongType: get<int>: /a/l, found: string at /") << got;
  const std::string found =
      thrownText<Database::WrongType>([](const Database& db) { db.find<int>("/a/l"); });
  EXPECT_EQ(found, "Exception: WrongType: find<int>: /a/l, found: string at /") << found;
  EXPECT_EQ(db.find<std::string>("/a/l"), "text");
}

TEST_F(KernelLinks, ACircleIsAnExceptionNotAHang) {
  link("x", "y");
  // x can be inserted before y exists, since a link's target is not checked at that time.
  link("y", "x");
  EXPECT_THROW(db.find<int>("/a/x"), Database::Exception);
  EXPECT_THROW(db.getLinkedPath("/a/x"), Database::Exception);
  EXPECT_EQ(db.type("/a/x"), "link");
}

TEST_F(KernelLinks, RemoveTakesTheLinkNotTheTarget) {
  link("l", "/b/v");
  db.remove("/a/l");
  EXPECT_FALSE(db.exists("/a/l"));
  EXPECT_EQ(db.find<int>("/b/v"), 7);
  EXPECT_THROW(db.getLinkedPath("/a/l"), Database::NotFound);
  EXPECT_THROW(db.getLinkedPath("/b/v"), Database::WrongType);
}

}  // namespace
