// Byte order of the elements on the wire. Floats travel as their bit patterns, so
// an element is just `width` bytes of an unsigned number; on a big-endian host
// there is nothing to do.
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ipc/ipc_internal.h"

namespace {

template <typename Word>
Word swapped(Word word) {
  if constexpr (std::endian::native == std::endian::big) return word;
  if constexpr (sizeof(Word) == 2) return __builtin_bswap16(word);
  if constexpr (sizeof(Word) == 4) return __builtin_bswap32(word);
  if constexpr (sizeof(Word) == 8) return __builtin_bswap64(word);
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the 16-bit words of each element in reverse order,
// then the two bytes of every word swapped. Memory bound for long arrays, which
// is the point: the conversion should cost little more than a copy.
template <typename Word>
std::int32_t swapBlocks(const unsigned char* in, unsigned char* out, std::int32_t n) {
  constexpr std::int32_t kPerBlock = 16 / sizeof(Word);
  std::int32_t i = 0;
  for (; i + kPerBlock <= n; i += kPerBlock) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * sizeof(Word)));
    if constexpr (sizeof(Word) == 8) {
      v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1b), 0x1b);
    } else if constexpr (sizeof(Word) == 4) {
      v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
    }
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * sizeof(Word)), v);
  }
  return i;
}
#endif

template <typename Word>
void swapEach(const unsigned char* in, unsigned char* out, std::int32_t n) {
  std::int32_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) i = swapBlocks<Word>(in, out, n);
#endif
  for (; i < n; ++i) {
    Word word;
    std::memcpy(&word, in + static_cast<std::size_t>(i) * sizeof(Word), sizeof(Word));
    word = swapped(word);
    std::memcpy(out + static_cast<std::size_t>(i) * sizeof(Word), &word, sizeof(Word));
  }
}

// One element, as every count and single value is: no loop to set up.
template <typename Word>
void swapOne(const unsigned char* in, unsigned char* out) {
  Word word;
  std::memcpy(&word, in, sizeof(Word));
  word = swapped(word);
  std::memcpy(out, &word, sizeof(Word));
}

void swapAll(const void* in, void* out, std::int32_t n, std::int32_t width) {
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  if (n == 1) {
    if (width == 4) return swapOne<std::uint32_t>(from, to);
    if (width == 8) return swapOne<std::uint64_t>(from, to);
    if (width == 2) return swapOne<std::uint16_t>(from, to);
  }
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
