// The emboss filter: a 3 x 3 convolution of each colour channel, plus 128,
// clamped to a byte, with edge pixels repeated beyond the image borders.
// Knows rows of bytes and nothing about files.
#ifndef KESTROVIN_FILTER_EMBOSS_H
#define KESTROVIN_FILTER_EMBOSS_H

#include <stddef.h>
#include <stdint.h>

namespace kestrovin {

// Rows of an image, index 0 at the top; each row holds width pixels of three
// bytes in the order blue, green, red.
using RowTable = uint8_t**;

// The kernel, row 0 applied to the row above, column 0 to the pixel on the left.
//
//   -2 -1  0
//   -1  1  1
//    0  1  2
//
// Its weights sum to 1, so a uniform area keeps its value plus the offset.
extern const int kEmbossKernel[3][3];
constexpr int kEmbossOffset = 128;

// Limits an embossed sum to a byte. Every sum the kernel can produce is an
// integer in -4*255 .. 5*255, so no rounding is needed.
inline uint8_t ClampToByte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Which row function EmbossRows uses. The forced ones are for tests and
// benchmarks; a path this build or CPU lacks falls back to the portable form.
enum class EmbossPath {
  kBest,       // the fastest that this CPU supports
  kReference,  // EmbossRowReference: the plain per-pixel form, for tests
  kPortable,   // EmbossRowPortable
  kSse2,       // 16 bytes at a time, x86 builds only
  kAvx2,       // 32 bytes at a time, x86 builds only
};

// One destination row from the rows above, at and below it (the same pointer
// twice at an image edge). width >= 1; dst holds width * 3 bytes and does not
// overlap the sources.
using EmbossRowFunction = void (*)(const uint8_t* above, const uint8_t* row,
                                   const uint8_t* below, size_t width,
                                   uint8_t* dst);

// The plain form: nine taps per pixel and channel, columns clamped to the
// image, exactly as the filter is defined. The proof the fast forms are held to.
void EmbossRowReference(const uint8_t* above, const uint8_t* row,
                        const uint8_t* below, size_t width, uint8_t* dst);

// The same sums over a flat byte row: a horizontal neighbour is 3 bytes away,
// the edge columns are handled apart so the inner loop has no branches. The
// inner loop runs in blocks of a fixed 16 bytes over restrict pointers, which
// GCC vectorises even at -O2 and which stays plain scalar code on a CPU
// without vector units.
void EmbossRowPortable(const uint8_t* above, const uint8_t* row,
                       const uint8_t* below, size_t width, uint8_t* dst);

// Bytes [begin, end) of one destination row (end <= width * 3), each from its
// six non-zero taps with the columns clamped to the image: the edges and
// short tails of the fast forms.
void EmbossRowSpan(const uint8_t* above, const uint8_t* row,
                   const uint8_t* below, size_t width, size_t begin,
                   size_t end, uint8_t* dst);

// Whether this build and CPU can run `path` itself rather than a fallback.
bool EmbossPathAvailable(EmbossPath path);

// The row function that `path` selects on this CPU.
EmbossRowFunction SelectEmbossRow(EmbossPath path);

// Writes every byte of every destination row from the source rows. Nothing is
// written when width or height is not positive.
void EmbossRows(const RowTable source, int32_t width, int32_t height,
                RowTable destination, EmbossPath path = EmbossPath::kBest);

// Rows as a file stores them: `stride` bytes apart, each row's width * 3
// pixel bytes followed by stride - width * 3 padding bytes.
struct StoredRows {
  size_t width;   // pixels per row, >= 1
  size_t stride;  // bytes from one row to the next, >= width * 3
  size_t height;  // rows in the whole image; rows 0 and height - 1 are its edges
  bool aboveIsNext;  // the image row above a row is the one stored after it
};

// Embosses stored rows [first, first + count) of an image into `dst`, rows
// `stride` apart with zero padding. `src` points at row `first`; the rows
// just before and after the run must be there too, unless the run reaches
// an edge of the image, where a row stands in for its missing neighbour.
// The run goes through `embossRow` in one call, as one long row: only the
// three bytes at each end of a row see the wrong horizontal neighbours
// there, and those are computed again, so narrow images pay no call per row.
void EmbossStoredRows(EmbossRowFunction embossRow, const StoredRows& rows,
                      const uint8_t* src, size_t first, size_t count, uint8_t* dst);

}  // namespace kestrovin

#endif  // KESTROVIN_FILTER_EMBOSS_H
