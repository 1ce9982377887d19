// The keys of one database directory at one moment, and the lines qorrpc-host
// prints for what changed between two such moments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace qorrpc::tools {

// An item that is neither an integer nor a string, known by its type name.
struct OtherItem {
  std::string typeName;
  bool operator==(const OtherItem&) const = default;
};

using KeyValue = std::variant<std::int32_t, std::string, OtherItem>;

// Full key path -> value, ordered by path.
using KeySnapshot = std::map<std::string, KeyValue>;

// "KEY = VALUE" for a key that is new or holds another value (strings as JSON
// string literals, integers in decimal, other items as "<TYPE>"), "KEY removed"
// for a key that is gone; in key order, nothing for a key that holds the same
// value as before.
std::vector<std::string> describeChanges(const KeySnapshot& before, const KeySnapshot& after);

}  // namespace qorrpc::tools
