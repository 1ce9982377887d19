// The kernel's hash table from path texts to items, the shape of the database's
// path index: a power-of-two number of buckets, each a chain of entries.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kernel {

// A path text as the kernel keeps it.
using Key = std::string;

// A named item handed to a directory.
template <typename K, typename V>
using ValueType = std::pair<K, V>;

// The hash of a key: starting at 0, each byte taken as a signed 8-bit number b
// gives hash = hash * 31 + b, in unsigned 64-bit arithmetic that wraps.
inline std::uint64_t hashKey(std::string_view key) {
  std::uint64_t hash = 0;
  for (const char byte : key) {
    hash = hash * 31u +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(byte)));
  }
  return hash;
}

// Refers to its items without owning them. A key sits in bucket
// hashKey(key) & (bucketCount() - 1); a chain holds each key at most once.
// Not thread-safe.
template <typename Item>
class Table {
 public:
  struct Entry {
    Key key;
    Item* item;
  };
  using Chain = std::forward_list<Entry>;

  Table() : buckets(16) {}

  // The item of `key` (same length, same bytes), or null.
  Item* find(std::string_view key) const {
    for (const Entry& entry : bucket(bucketOf(key))) {
      if (entry.key == key) {  // same length, same bytes
        return entry.item;
      }
    }
    return nullptr;
  }

  // Makes `key` lead to `item`, replacing what it led to before.
  void put(const Key& key, Item* item) {
    for (Entry& entry : buckets[bucketOf(key)]) {
      if (entry.key == key) {
        entry.item = item;
        return;
      }
    }
    if (count + 1 > buckets.size()) {
      grow();
    }
    buckets[bucketOf(key)].push_front(Entry{key, item});
    ++count;
  }

  // Forgets `key`; false when it was not there.
  bool erase(std::string_view key) {
    const bool erased = buckets[bucketOf(key)].remove_if(
                            [key](const Entry& entry) { return entry.key == key; }) > 0;
    if (erased) {
      --count;
    }
    return erased;
  }

  std::size_t size() const { return count; }
  std::size_t bucketCount() const { return buckets.size(); }
  const Chain& bucket(std::size_t index) const { return buckets[index]; }
  std::size_t bucketOf(std::string_view key) const {
    return static_cast<std::size_t>(hashKey(key) & (buckets.size() - 1));
  }

 private:
  void grow() {
    std::vector<Chain> old(buckets.size() * 2);
    old.swap(buckets);
    for (Chain& chain : old) {
      for (Entry& entry : chain) {
        buckets[bucketOf(entry.key)].push_front(std::move(entry));
      }
    }
  }

  std::vector<Chain> buckets;
  std::size_t count = 0;
};

}  // namespace kernel
