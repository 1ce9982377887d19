// Byte order of the elements on the wire. Floats travel as their bit patterns, so
// an element is just `width` bytes of an unsigned number; on a big-endian host
// there is nothing to do.
#include <bit>
#include <cstring>

#include "ipc/ipc_internal.h"

namespace {

template <typename Word>
Word swapped(Word word) {
  if constexpr (std::endian::native == std::endian::big) return word;
  if constexpr (sizeof(Word) == 2) return __builtin_bswap16(word);
  if constexpr (sizeof(Word) == 4) return __builtin_bswap32(word);
  if constexpr (sizeof(Word) == 8) return __builtin_bswap64(word);
}

template <typename Word>
void swapEach(const unsigned char* in, unsigned char* out, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    Word word;
    std::memcpy(&word, in + static_cast<std::size_t>(i) * sizeof(Word), sizeof(Word));
    word = swapped(word);
    std::memcpy(out + static_cast<std::size_t>(i) * sizeof(Word), &word, sizeof(Word));
  }
}

void swapAll(const void* in, void* out, std::int32_t n, std::int32_t width) {
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  switch (width) {
    case 2:
      swapEach<std::uint16_t>(from, to, n);
      break;
    case 4:
      swapEach<std::uint32_t>(from, to, n);
      break;
    case 8:
      swapEach<std::uint64_t>(from, to, n);
      break;
    default:
      if (from != to) std::memcpy(to, from, static_cast<std::size_t>(n) * width);
      break;
  }
}

}  // namespace

void ipc_to_big_endian(const void* in, void* out, std::int32_t n, std::int32_t width) {
  swapAll(in, out, n, width);
}

void ipc_to_host_order(void* elements, std::int32_t n, std::int32_t width) {
  swapAll(elements, elements, n, width);
}
