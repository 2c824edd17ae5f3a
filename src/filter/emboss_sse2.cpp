// The row function in SSE2: 16 output bytes a step, the sums in 16-bit lanes.
// This file alone is compiled with -msse2; it calls no inline function of a
// shared header, so no SSE2 copy of one can stand in for the portable one.
#include <emmintrin.h>

#include "filter/emboss.h"
#include "filter/emboss_x86.h"

namespace kestrovin {
namespace {

constexpr size_t kStep = 16;

__m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The sum for 8 bytes widened to 16 bits. Every term fits: the sum ranges
// over -4 * 255 + 128 .. 5 * 255 + 128.
__m128i Sum(__m128i aboveL, __m128i aboveM, __m128i rowL, __m128i rowM,
            __m128i rowR, __m128i belowM, __m128i belowR) {
  const __m128i plus = _mm_add_epi16(
      _mm_add_epi16(rowM, rowR),
      _mm_add_epi16(_mm_add_epi16(belowM, _mm_set1_epi16(kEmbossOffset)),
                    _mm_add_epi16(belowR, belowR)));
  const __m128i minus = _mm_add_epi16(_mm_add_epi16(aboveL, aboveL),
                                      _mm_add_epi16(aboveM, rowL));
  return _mm_sub_epi16(plus, minus);
}

// kStep output bytes; each source pointer is 3 bytes left of the first one.
void EmbossStep(const uint8_t* above, const uint8_t* row, const uint8_t* below,
                uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i aL = Load(above), aM = Load(above + 3);
  const __m128i rL = Load(row), rM = Load(row + 3), rR = Load(row + 6);
  const __m128i bM = Load(below + 3), bR = Load(below + 6);
  const __m128i low = Sum(
      _mm_unpacklo_epi8(aL, zero), _mm_unpacklo_epi8(aM, zero),
      _mm_unpacklo_epi8(rL, zero), _mm_unpacklo_epi8(rM, zero),
      _mm_unpacklo_epi8(rR, zero), _mm_unpacklo_epi8(bM, zero),
      _mm_unpacklo_epi8(bR, zero));
  const __m128i high = Sum(
      _mm_unpackhi_epi8(aL, zero), _mm_unpackhi_epi8(aM, zero),
      _mm_unpackhi_epi8(rL, zero), _mm_unpackhi_epi8(rM, zero),
      _mm_unpackhi_epi8(rR, zero), _mm_unpackhi_epi8(bM, zero),
      _mm_unpackhi_epi8(bR, zero));
  // packus clamps each signed 16-bit sum to 0 .. 255.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(low, high));
}

}  // namespace

void EmbossRowSse2(const uint8_t* above, const uint8_t* row,
                   const uint8_t* below, size_t width, uint8_t* dst) {
  const size_t n = width * 3;
  if (n < kStep + 6) {
    EmbossRowSpan(above, row, below, width, 0, n, dst);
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
