#include "filter/emboss.h"

#if defined(KESTROVIN_X86_ROWS)
#include "filter/emboss_x86.h"
#endif

namespace kestrovin {

const int kEmbossKernel[3][3] = {
    {-2, -1, 0},
    {-1, 1, 1},
    {0, 1, 2},
};

void EmbossRowReference(const uint8_t* above, const uint8_t* row,
                        const uint8_t* below, size_t width, uint8_t* dst) {
  const uint8_t* rows[3] = {above, row, below};
  for (size_t x = 0; x < width; ++x) {
    for (size_t channel = 0; channel < 3; ++channel) {
      int sum = 0;
      for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
          size_t xx = x + c;  // x + c - 1, shifted by one to stay unsigned
          xx = xx == 0 ? 0 : xx - 1;
          if (xx >= width) xx = width - 1;
          sum += kEmbossKernel[r][c] * rows[r][3 * xx + channel];
        }
      }
      dst[3 * x + channel] = ClampToByte(sum + kEmbossOffset);
    }
  }
}

void EmbossRowSpan(const uint8_t* above, const uint8_t* row,
                   const uint8_t* below, size_t width, size_t begin,
                   size_t end, uint8_t* dst) {
  const size_t n = width * 3;
  for (size_t i = begin; i < end; ++i) {
    const size_t left = i < 3 ? i : i - 3;
    const size_t right = i + 3 < n ? i + 3 : i;
    dst[i] = ClampToByte(row[i] + row[right] + below[i] + 2 * below[right] -
                         2 * above[left] - above[i] - row[left] + kEmbossOffset);
  }
}

namespace {

constexpr size_t kBlockBytes = 16;

// kBlockBytes output bytes; each source pointer is 3 bytes left of the first
// output byte's column, so its left, middle and right taps sit at j, j + 3
// and j + 6. A fixed trip count and restrict pointers let the compiler
// vectorise without run-time alias checks or a scalar epilogue.
void EmbossBlock(const uint8_t* __restrict above, const uint8_t* __restrict row,
                 const uint8_t* __restrict below, uint8_t* __restrict dst) {
  for (size_t j = 0; j < kBlockBytes; ++j) {
    const int sum = row[j + 3] + row[j + 6] + below[j + 3] + 2 * below[j + 6] -
                    2 * above[j] - above[j + 3] - row[j] + kEmbossOffset;
    dst[j] = static_cast<uint8_t>(sum < 0 ? 0 : (sum > 255 ? 255 : sum));
  }
}

#if defined(KESTROVIN_X86_ROWS)
bool CpuHasSse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
}
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

void EmbossRowPortable(const uint8_t* above, const uint8_t* row,
                       const uint8_t* below, size_t width, uint8_t* dst) {
  const size_t n = width * 3;
  // Column 0 reads itself as its left neighbour; bytes 3 .. n - 3 have both
  // neighbours inside the row; the tail and the last column go by the span.
  size_t i = 3;
  EmbossRowSpan(above, row, below, width, 0, 3, dst);
  for (; i + kBlockBytes + 3 <= n; i += kBlockBytes)
    EmbossBlock(above + i - 3, row + i - 3, below + i - 3, dst + i);
  if (i < n) EmbossRowSpan(above, row, below, width, i, n, dst);
}

bool EmbossPathAvailable(EmbossPath path) {
  switch (path) {
    case EmbossPath::kBest:
    case EmbossPath::kReference:
    case EmbossPath::kPortable:
      return true;
#if defined(KESTROVIN_X86_ROWS)
    case EmbossPath::kSse2:
      return CpuHasSse2();
    case EmbossPath::kAvx2:
      return CpuHasAvx2();
#else
    case EmbossPath::kSse2:
    case EmbossPath::kAvx2:
      return false;
#endif
  }
  return false;
}

EmbossRowFunction SelectEmbossRow(EmbossPath path) {
  switch (path) {
    case EmbossPath::kReference:
      return EmbossRowReference;
    case EmbossPath::kPortable:
      return EmbossRowPortable;
    case EmbossPath::kSse2:
    case EmbossPath::kAvx2:
    case EmbossPath::kBest:
      break;
  }
#if defined(KESTROVIN_X86_ROWS)
  const bool avx2 = CpuHasAvx2();
  const bool sse2 = CpuHasSse2();
  if (path == EmbossPath::kAvx2) return avx2 ? EmbossRowAvx2 : EmbossRowPortable;
  if (path == EmbossPath::kSse2) return sse2 ? EmbossRowSse2 : EmbossRowPortable;
  if (avx2) return EmbossRowAvx2;
  if (sse2) return EmbossRowSse2;
#endif
  return EmbossRowPortable;
}

void EmbossRows(const RowTable source, int32_t width, int32_t height,
                RowTable destination, EmbossPath path) {
  if (width <= 0 || height <= 0) return;
  const EmbossRowFunction embossRow = SelectEmbossRow(path);
  const size_t w = static_cast<size_t>(width);
  const int32_t last = height - 1;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* above = source[y == 0 ? 0 : y - 1];
    const uint8_t* below = source[y == last ? last : y + 1];
    embossRow(above, source[y], below, w, destination[y]);
  }
}

}  // namespace kestrovin
