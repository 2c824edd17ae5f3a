// The row function in AVX2: 32 output bytes a step. This file alone is
// compiled with -mavx2; it calls no inline function of a shared header, so no
// AVX2 copy of one can stand in for the portable one.
#include <immintrin.h>

#include "filter/emboss.h"
#include "filter/emboss_x86.h"

namespace kestrovin {
namespace {

constexpr size_t kStep = 32;

__m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The seven taps go in four byte pairs, each multiplied and added to a 16-bit
// lane by one maddubs: (aboveL, aboveM) by (-2, -1), (rowL, rowM) by (-1, 1),
// (rowR, belowM) by (1, 1) and (belowR, 64) by (2, 2), the last pair adding
// the offset 128. No pair sum saturates: each lies in -765 .. 638. The
// weights are constants rather than a record passed around, so nothing needs
// a 32-byte aligned stack slot (which MinGW does not provide).
template <bool kHigh>
__m256i Pair(__m256i a, __m256i b) {
  return kHigh ? _mm256_unpackhi_epi8(a, b) : _mm256_unpacklo_epi8(a, b);
}

template <bool kHigh>
__m256i Sum(__m256i aL, __m256i aM, __m256i rL, __m256i rM, __m256i rR,
            __m256i bM, __m256i bR) {
  const __m256i aboveWeights = _mm256_set1_epi16(static_cast<short>(0xFFFE));  // -2, -1
  const __m256i rowWeights = _mm256_set1_epi16(static_cast<short>(0x01FF));    // -1, 1
  const __m256i ones = _mm256_set1_epi16(0x0101);
  const __m256i twos = _mm256_set1_epi16(0x0202);
  const __m256i halfOffset = _mm256_set1_epi8(kEmbossOffset / 2);
  return _mm256_add_epi16(
      _mm256_add_epi16(_mm256_maddubs_epi16(Pair<kHigh>(aL, aM), aboveWeights),
                       _mm256_maddubs_epi16(Pair<kHigh>(rL, rM), rowWeights)),
      _mm256_add_epi16(_mm256_maddubs_epi16(Pair<kHigh>(rR, bM), ones),
                       _mm256_maddubs_epi16(Pair<kHigh>(bR, halfOffset), twos)));
}

// kStep output bytes; each source pointer is 3 bytes left of the first one.
// Unpacking and packing both work within 128-bit lanes, so the bytes come
// back in their own order.
void EmbossStep(const uint8_t* above, const uint8_t* row, const uint8_t* below,
                uint8_t* dst) {
  const __m256i aL = Load(above), aM = Load(above + 3);
  const __m256i rL = Load(row), rM = Load(row + 3), rR = Load(row + 6);
  const __m256i bM = Load(below + 3), bR = Load(below + 6);
  const __m256i low = Sum<false>(aL, aM, rL, rM, rR, bM, bR);
  const __m256i high = Sum<true>(aL, aM, rL, rM, rR, bM, bR);
  // packus clamps each signed 16-bit sum to 0 .. 255.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_packus_epi16(low, high));
}

}  // namespace

void EmbossRowAvx2(const uint8_t* above, const uint8_t* row,
                   const uint8_t* below, size_t width, uint8_t* dst) {
  const size_t n = width * 3;
  if (n < kStep + 6) {
    EmbossRowPortable(above, row, below, width, dst);
    return;
  }
  EmbossRowSpan(above, row, below, width, 0, 3, dst);
  size_t i = 3;
  for (; i + kStep + 3 <= n; i += kStep)
    EmbossStep(above + i - 3, row + i - 3, below + i - 3, dst + i);
  // The tail and the last column byte by byte, so that every byte is
  // written once.
  EmbossRowSpan(above, row, below, width, i, n, dst);
}

}  // namespace kestrovin
