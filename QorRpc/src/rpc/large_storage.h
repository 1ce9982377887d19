// Storage for large arrays that arrive from a peer.
#pragma once

#include <cstddef>
#include <vector>

namespace Qor::Rpc {

// Asks the system to back the range with large pages, where it can. Only worth
// it before the pages are first touched: a fresh array of many megabytes then
// costs a few hundred page faults instead of thousands. A no-op elsewhere.
void adviseLargePages(void* data, std::size_t bytes);

// Gives `values` room for `size` elements, keeping its first `keep`; afterwards
// it holds exactly those `keep` elements. Large room is had fresh and advised
// before anything touches it.
template <typename T>
void growForArrival(std::vector<T>& values, std::size_t keep, std::size_t size) {
  constexpr std::size_t kAdviseFrom = 4 * 1024 * 1024;
  std::vector<T> grown;
  grown.reserve(size);
  if (size * sizeof(T) >= kAdviseFrom) adviseLargePages(grown.data(), size * sizeof(T));
  grown.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(keep));
  values.swap(grown);
}

}  // namespace Qor::Rpc
