// Storage for large arrays that arrive from a peer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ipc/ipc.h"

namespace Qor::Rpc {

// Asks the system to back the range with large pages, where it can. Only worth
// it before the pages are first touched: a fresh array of many megabytes then
// costs a few hundred page faults instead of thousands. A no-op elsewhere.
void adviseLargePages(void* data, std::size_t bytes);

// Hands memory freed by the process back to the system where the allocator
// would keep it (freed blocks amid the heap). Costs a walk of the allocator's
// free lists: for after large frees only. A no-op elsewhere.
void giveBackFreedMemory();

// Never asks to stop a copy.
struct NeverStop {
  void operator()() const {}
};

// Gives `values` room for `size` elements, keeping its first `keep`; afterwards
// it holds exactly those `keep` elements. Large room is had fresh and advised
// before anything touches it. The elements kept are copied in pieces, with
// `between()` called after each (it may throw to give up: `values` then stays
// as it was), so that a caller with a deadline is not held by a copy of
// gigabytes into fresh pages.
template <typename T, typename Between = NeverStop>
void growForArrival(std::vector<T>& values, std::size_t keep, std::size_t size,
                    Between between = {}) {
  constexpr std::size_t kAdviseFrom = 4 * 1024 * 1024;
  constexpr std::size_t kCopyPiece = 16 * 1024 * 1024 / sizeof(T);
  std::vector<T> grown;
  grown.reserve(size);
  if (size * sizeof(T) >= kAdviseFrom) adviseLargePages(grown.data(), size * sizeof(T));
  for (std::size_t at = 0; at < keep; at += kCopyPiece) {
    const auto from = values.begin() + static_cast<std::ptrdiff_t>(at);
    grown.insert(grown.end(), from,
                 from + static_cast<std::ptrdiff_t>(std::min(kCopyPiece, keep - at)));
    if (at + kCopyPiece < keep) between();
  }
  values.swap(grown);
}

// How an array announced with `count` elements grows as they arrive, so that
// memory follows the bytes a peer actually sends: a first step, doubling until
// an eighth of the count has come, then the whole room, filled in pieces.
constexpr std::size_t kArrivalFirstStepBytes = 64 * 1024;

// Grows `values`, whose first `arrived` elements have come, to the room for the
// next ones (at most `count`): afterwards it holds that many elements.
template <typename T, typename Between = NeverStop>
void growWithArrival(std::vector<T>& values, std::size_t arrived, std::size_t count,
                     Between between = {}) {
  constexpr std::size_t kWholeAfterShare = 8;
  constexpr std::size_t kPiece = IPC_CONVERSION_PIECE / sizeof(T);
  std::size_t target = std::min(count, kArrivalFirstStepBytes / sizeof(T));
  if (arrived > 0) {
    if (arrived * kWholeAfterShare >= count && values.capacity() < count) {
      growForArrival(values, arrived, count, between);
    }
    target = values.capacity() >= count ? std::min(count, arrived + kPiece)
                                        : std::min(count, arrived * 2);
  }
  if (target > values.capacity()) growForArrival(values, arrived, target, between);
  values.resize(target);
}

}  // namespace Qor::Rpc
