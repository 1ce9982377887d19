// The path index: its hash and bucket rule, and that it follows every change of
// the tree and is asked before any directory is walked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kernel/Database.h"

namespace {

std::uint64_t referenceHash(const std::string& key) {
  std::uint64_t hash = 0;
  for (unsigned char byte : key) {
    const std::int64_t signedByte = byte < 128 ? byte : static_cast<std::int64_t>(byte) - 256;
    hash = hash * 31 + static_cast<std::uint64_t>(signedByte);
  }
  return hash;
}

TEST(KernelPathIndex, HashTakesBytesAsSigned) {
  EXPECT_EQ(kernel::hashKey(""), 0u);
  EXPECT_EQ(kernel::hashKey("a"), 97u);
  EXPECT_EQ(kernel::hashKey("ab"), 97u * 31 + 98);
  EXPECT_EQ(kernel::hashKey("\xff"), ~std::uint64_t{0});  // -1
  EXPECT_EQ(kernel::hashKey("a\x80"), 97u * 31 - 128);
  const std::string longKey(40, 'z');  // wraps
  EXPECT_EQ(kernel::hashKey(longKey), referenceHash(longKey));
  EXPECT_EQ(kernel::hashKey("/direct-setup/part-port"), referenceHash("/direct-setup/part-port"));
}

TEST(KernelPathIndex, EntriesSitInTheBucketOfTheirHash) {
  kernel::Table<int> table;
  int items[100];
  for (int i = 0; i < 100; ++i) {  // enough to make the table grow
    table.put("/k/" + std::to_string(i) + "\xe9", &items[i]);
  }
  ASSERT_EQ(table.size(), 100u);
  const std::size_t buckets = table.bucketCount();
  ASSERT_EQ(buckets & (buckets - 1), 0u) << "not a power of two";
  std::size_t seen = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    for (const auto& entry : table.bucket(b)) {
      EXPECT_EQ(referenceHash(entry.key) & (buckets - 1), b) << entry.key;
      ++seen;
    }
  }
  EXPECT_EQ(seen, 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(table.find("/k/" + std::to_string(i) + "\xe9"), &items[i]);
  }
  EXPECT_EQ(table.find("/k/1"), nullptr);
  EXPECT_EQ(table.find(std::string("/k/1\xe9\0", 6)), nullptr);  // longer by a zero byte
  EXPECT_TRUE(table.erase("/k/7\xe9"));
  EXPECT_FALSE(table.erase("/k/7\xe9"));
  EXPECT_EQ(table.find("/k/7\xe9"), nullptr);
  EXPECT_EQ(table.size(), 99u);
}

TEST(KernelPathIndex, FollowsEveryInsertAndRemove) {
  Database db;
  const std::size_t before = Database::_data.size();
  db.makeDir("/d/e");
  int& value = db.get<int>("/d/e/x");
  Database::Directory* d = db.findDir("/d");
  EXPECT_EQ(Database::_data.find("/d"), d);
  EXPECT_EQ(Database::_data.find("/d/e"), db.findDir("/d/e"));
  Database::GenericData* x = Database::_data.find("/d/e/x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(&dynamic_cast<Database::Data<int>&>(*x).value, &value);
  auto* link = new Database::Link("/d/e/x");
  ASSERT_TRUE(d->insert({"l", link}));
  EXPECT_EQ(Database::_data.find("/d/l"), link);
  EXPECT_EQ(Database::_data.size(), before + 4);

  db.remove("/d/e/x");
  EXPECT_EQ(Database::_data.find("/d/e/x"), nullptr);
  db.remove("/d");
  EXPECT_EQ(Database::_data.find("/d"), nullptr);
  EXPECT_EQ(Database::_data.find("/d/e"), nullptr);
  EXPECT_EQ(Database::_data.find("/d/l"), nullptr);
  EXPECT_EQ(Database::_data.size(), before);
}

// An entry that only the index knows (the tree has no "/ghost") shows the order
// of the lookups: the index first, with the path as given, then with the current
// directory's path text put directly in front of it.
class KernelIndexFirst : public ::testing::Test {
 protected:
  void SetUp() override { Database::_data.put("/ghost/x", &ghost); }
  void TearDown() override { Database::_data.erase("/ghost/x"); }

  Database::Data<int> ghost{41};
  Database db;
};

TEST_F(KernelIndexFirst, AFullPathIsFoundWithoutWalkingTheTree) {
  EXPECT_EQ(&db.get<int>("/ghost/x"), &ghost.value);
  EXPECT_EQ(&db.find<int>("/ghost/x"), &ghost.value);
  EXPECT_EQ(db.findDir("/ghost"), nullptr);
}

TEST_F(KernelIndexFirst, ARelativePathIsFoundThroughTheCurrentDirectory) {
  ASSERT_EQ(db.cwd(), "/");
  EXPECT_EQ(&db.find<int>("ghost/x"), &ghost.value);
  EXPECT_EQ(&db.get<int>("ghost/x"), &ghost.value);
  // Only "/" + P is tried, nothing else made of P.
  EXPECT_THROW(db.find<int>("ghost//x"), Database::NotFound);
}

TEST(KernelPathIndex, RelativePathsReachTheTreeToo) {
  Database db;
  db.makeDir("d");
  db.get<int>("d/x") = 6;
  EXPECT_EQ(db.find<int>("/d/x"), 6);
  EXPECT_EQ(db.find<int>("/d//x"), 6);  // not a key: found by walking
}

}  // namespace
