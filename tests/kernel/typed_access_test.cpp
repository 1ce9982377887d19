// Typed access by path: get creates, find never does, and every failure has
// its exact text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kernel/Database.h"

namespace {

// The what() of the exception of type E that `call` throws, or a failure note.
template <typename E>
std::string thrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// "Exception: " + kind + ": " + what + " at " + cwd, then the stack trace, which
// is empty while traces are off (trace_test.cpp).
void expectText(const std::string& text, const std::string& kind, const std::string& what) {
  EXPECT_EQ(text, "Exception: " + kind + ": " + what + " at /");
}

class KernelTypedAccess : public ::testing::Test {
 protected:
  void SetUp() override { db.makeDir("/d"); }

  // Items and index entries, to see that a failing call changes nothing.
  std::size_t footprint() const { return Database::_data.size(); }

  Database db;
};

TEST_F(KernelTypedAccess, GetCreatesAZeroThatFindThenSees) {
  int& port = db.get<int>("/d/port");
  EXPECT_EQ(port, 0);
  port = 5;
  EXPECT_EQ(db.find<int>("/d/port"), 5);
  EXPECT_EQ(db.type("/d/port"), "int");
}

TEST_F(KernelTypedAccess, ASecondGetGivesTheSameItem) {
  std::string& first = db.get<std::string>("/d/host");
  EXPECT_EQ(first, "");
  const std::uint64_t counter = Database::_counter;
  const std::size_t entries = footprint();
  std::string& second = db.get<std::string>("/d/host");
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(Database::_counter, counter);
  EXPECT_EQ(footprint(), entries);
}

TEST_F(KernelTypedAccess, FindOfAMissingItemIsNotFoundAndChangesNothing) {
  const std::uint64_t counter = Database::_counter;
  const std::size_t entries = footprint();
  expectText(thrownText<Database::NotFound>([&] { db.find<int>("/d/part-port"); }), "NotFound",
             "find: /d/part-port");
  EXPECT_FALSE(db.exists("/d/part-port"));
  EXPECT_EQ(Database::_counter, counter);
  EXPECT_EQ(footprint(), entries);
}

TEST_F(KernelTypedAccess, AMissingDirectoryIsNotFoundForGetAndFind) {
  const std::size_t entries = footprint();
  expectText(thrownText<Database::NotFound>([&] { db.get<int>("/none/port"); }), "NotFound",
             "directory, find<int>: /none/port");
  expectText(thrownText<Database::NotFound>([&] { db.find<int>("/none/port"); }), "NotFound",
             "directory, find<int>: /none/port");
  expectText(thrownText<Database::NotFound>([&] { db.get<std::string>("/none/a/b"); }), "NotFound",
             "directory, find<string>: /none/a/b");
  EXPECT_FALSE(db.exists("/none"));
  EXPECT_EQ(footprint(), entries);
}

TEST_F(KernelTypedAccess, AnItemOfAnotherTypeIsWrongTypeAndStaysAsItWas) {
  db.get<std::string>("/d/s") = "text";
  expectText(thrownText<Database::WrongType>([&] { db.get<int>("/d/s"); }), "WrongType",
             "get<int>: /d/s, found: string");
  expectText(thrownText<Database::WrongType>([&] { db.find<int>("/d/s"); }), "WrongType",
             "find<int>: /d/s, found: string");
  EXPECT_EQ(db.find<std::string>("/d/s"), "text");

  db.get<int>("/d/i") = 1;
  expectText(thrownText<Database::WrongType>([&] { db.get<std::string>("/d/i"); }), "WrongType",
             "get<string>: /d/i, found: int");
  expectText(thrownText<Database::WrongType>([&] { db.get<int>("/d"); }), "WrongType",
             "get<int>: /d, found: directory");
}

TEST_F(KernelTypedAccess, ADirectoryThatRefusesTheNewItemIsAnException) {
  // "/" names the root itself: there is no name to create an item under.
  const std::size_t entries = footprint();
  const std::string text = thrownText<Database::Exception>([&] { db.get<int>("/"); });
  EXPECT_EQ(text.rfind("Exception: get<int>: /, refused by /", 0), 0u) << text;
  EXPECT_EQ(footprint(), entries);
}

// Another class that calls itself "string": the type test goes by that text.
class Annotated : public Database::Data<std::string> {
 public:
  Annotated() : Data<std::string>("annotated") {}
  const char* typeName() const override { return "string"; }
  GenericData* clone() const override { return new Annotated; }
};

// A class that names the type but holds no such value.
class Impostor : public Database::GenericData {
 public:
  const char* typeName() const override { return "string"; }
  GenericData* clone() const override { return new Impostor; }
  double notAString = 1.0;
};

// A Data<std::string> whose type name says something else.
class Renamed : public Database::Data<std::string> {
 public:
  Renamed() : Data<std::string>("renamed") {}
  const char* typeName() const override { return "text"; }
  GenericData* clone() const override { return new Renamed; }
};

TEST_F(KernelTypedAccess, TheTypeTestGoesByTheTypeNameText) {
  Database::Directory* dir = db.findDir("/d");
  ASSERT_TRUE(dir->insert({"annotated", new Annotated}));
  ASSERT_TRUE(dir->insert({"impostor", new Impostor}));
  ASSERT_TRUE(dir->insert({"renamed", new Renamed}));

  EXPECT_EQ(db.get<std::string>("/d/annotated"), "annotated");
  db.get<std::string>("/d/annotated") = "changed";
  EXPECT_EQ(db.find<std::string>("/d/annotated"), "changed");

  // The text matches but the memory is not a string item: refused rather than
  // read as one.
  expectText(thrownText<Database::WrongType>([&] { db.get<std::string>("/d/impostor"); }),
             "WrongType", "get<string>: /d/impostor, found: string");
  // A string item by class that names another type fails the test.
  expectText(thrownText<Database::WrongType>([&] { db.find<std::string>("/d/renamed"); }),
             "WrongType", "find<string>: /d/renamed, found: text");
}

TEST_F(KernelTypedAccess, ExceptionsCopyTheirTextAndShareOneBase) {
  try {
    db.find<int>("/d/missing");
    FAIL() << "no exception";
  } catch (const Database::Exception& e) {
    EXPECT_NE(dynamic_cast<const Database::NotFound*>(&e), nullptr);
    const Database::Exception copy(e);
    EXPECT_STREQ(copy.what(), e.what());
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), e.what());
  }
  EXPECT_EQ(std::string(Database::WrongType("/x/", "w").what())
                .rfind("Exception: WrongType: w at /x/", 0),
            0u);
  EXPECT_STREQ(Database::Exception("plain").what(), "Exception: plain");
}

}  // namespace
