/*
 * Turns two key snapshots into printable change lines by walking both ordered maps side by side,
 * with a helper that renders a value according to the variant alternative it holds.
 */
#include "key_changes.h"

#include "json_text.h"

namespace qorrpc::tools {

namespace {

std::string formatKeyValue(const KeyValue& value) {
  if (const auto* number = std::get_if<std::int32_t>(&value)) return std::to_string(*number);
  if (const auto* text = std::get_if<std::string>(&value)) return jsonString(*text);
  return "<" + std::get<OtherItem>(value).typeName + ">";
}

}  // namespace

std::vector<std::string> describeChanges(const KeySnapshot& before, const KeySnapshot& after) {
  std::vector<std::string> lines;
  auto old = before.begin();
  auto now = after.begin();
  // One merge walk over both ordered maps keeps the lines in key order.
  while (old != before.end() || now != after.end()) {
    // The end checks come first so that a finished side is not dereferenced. Before {a, c} and
    // after {b, c} gives "a removed", then b's new value, then a comparison of c.
    if (now == after.end() || (old != before.end() && old->first < now->first)) {
      lines.push_back(old->first + " removed");
      ++old;
    } else if (old == before.end() || now->first < old->first) {
      lines.push_back(now->first + " = " + formatKeyValue(now->second));
      ++now;
    } else {
      // Variant equality also compares the alternative, so integer 1 becoming string "1" counts as
      // a change.
      if (!(old->second == now->second)) {
        lines.push_back(now->first + " = " + formatKeyValue(now->second));
      }
      ++old;
      ++now;
    }
  }
  return lines;
}

}  // namespace qorrpc::tools
