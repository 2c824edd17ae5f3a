// The kernel's reference row function, the portable fast one, the choice of
// row function per call, and the embossing of a run of stored rows.
#include "filter/emboss.h"

#if defined(KESTROVIN_X86_ROWS) || defined(KESTROVIN_SIMD128_ROWS)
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
#elif defined(KESTROVIN_SIMD128_ROWS)
    // WebAssembly built with SIMD128, which emscripten's SSE2 headers turn
    // the SSE2 row function into. An engine without SIMD128 refuses the
    // whole module, so a module that runs has them; there is no AVX2 form.
    case EmbossPath::kSse2:
      return true;
    case EmbossPath::kAvx2:
      return false;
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
#elif defined(KESTROVIN_SIMD128_ROWS)
  if (path != EmbossPath::kAvx2) return EmbossRowSse2;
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

namespace {

// One row next to the edge of the image, where a row is its own neighbour.
void EmbossEdgeRow(EmbossRowFunction embossRow, const StoredRows& rows,
                   const uint8_t* row, size_t index, uint8_t* dst) {
  const uint8_t* previous = index > 0 ? row - rows.stride : row;
  const uint8_t* next = index + 1 < rows.height ? row + rows.stride : row;
  if (rows.aboveIsNext)
    embossRow(next, row, previous, rows.width, dst);
  else
    embossRow(previous, row, next, rows.width, dst);
}

// The three bytes at each end of a row of n >= 6 bytes, where a pixel is
// its own missing neighbour: EmbossRowSpan's sums with the clamped taps
// folded in, for the rows of a run, which are mostly ends when narrow.
inline void FixRowEnds(const uint8_t* a, const uint8_t* r, const uint8_t* b, size_t n,
                       uint8_t* d) {
  for (size_t i = 0; i < 3; ++i)
    d[i] = ClampToByte(r[i + 3] + b[i] + 2 * b[i + 3] - 3 * a[i] + kEmbossOffset);
  for (size_t i = n - 3; i < n; ++i)
    d[i] = ClampToByte(2 * r[i] + 3 * b[i] - 2 * a[i - 3] - a[i] - r[i - 3] + kEmbossOffset);
}

}  // namespace

void EmbossStoredRows(EmbossRowFunction embossRow, const StoredRows& rows,
                      const uint8_t* src, size_t first, size_t count, uint8_t* dst) {
  const size_t n = rows.width * 3;
  const size_t stride = rows.stride;
  size_t begin = 0, end = count;
  if (count == 0) return;
  // The image's first and last rows lack a neighbour; they go one by one.
  if (first == 0) {
    EmbossEdgeRow(embossRow, rows, src, 0, dst);
    begin = 1;
  }
  if (first + count == rows.height && end > begin) {
    --end;
    EmbossEdgeRow(embossRow, rows, src + end * stride, first + end, dst + end * stride);
  }
  if (end > begin) {
    // Rows begin .. end - 1 as one row, from the first byte of the first to
    // the last pixel byte of the last. A length that isn't a whole number of
    // pixels cuts off up to two bytes, and the last whole pixel then sees
    // itself as its right neighbour; those bytes are redone below too.
    const uint8_t* row = src + begin * stride;
    const uint8_t* above = rows.aboveIsNext ? row + stride : row - stride;
    const uint8_t* below = rows.aboveIsNext ? row - stride : row + stride;
    const size_t length = (end - begin - 1) * stride + n;
    embossRow(above, row, below, length / 3, dst + begin * stride);
    const size_t cut = length % 3;
    for (size_t r = begin; r < end; ++r) {
      const uint8_t* rowR = src + r * stride;
      const uint8_t* aboveR = rows.aboveIsNext ? rowR + stride : rowR - stride;
      const uint8_t* belowR = rows.aboveIsNext ? rowR - stride : rowR + stride;
      uint8_t* dstR = dst + r * stride;
      if (n < 6) {  // one pixel: every byte is at both ends
        EmbossRowSpan(aboveR, rowR, belowR, rows.width, 0, n, dstR);
        continue;
      }
      FixRowEnds(aboveR, rowR, belowR, n, dstR);
      if (r + 1 == end && cut != 0)
        EmbossRowSpan(aboveR, rowR, belowR, rows.width, n - 3 - cut, n - 3, dstR);
    }
  }
  for (size_t r = 0; r < count; ++r)
    for (size_t i = n; i < stride; ++i) dst[r * stride + i] = 0;
}

}  // namespace kestrovin
