// The uncompressed 24-bit BMP file: its two headers, the bytes around the
// pixel array, and the reading and writing of pixel rows. Knows the file
// format and nothing about the filter. Every operation works on a stream that
// the caller opened and closes; a failing one prints its one message.
#ifndef KESTROVIN_BITMAP_BITMAP_H
#define KESTROVIN_BITMAP_BITMAP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace kestrovin {

using RowTable = uint8_t**;

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;

// Both headers exactly as read. Fields are decoded from the little-endian
// bytes by the accessors below, never by reinterpreting the bytes in place.
struct BitmapHeaders {
  uint8_t fileHeader[kFileHeaderSize];
  uint8_t infoHeader[kInfoHeaderSize];
};

uint16_t BfType(const BitmapHeaders& headers);
uint32_t BfOffBits(const BitmapHeaders& headers);
uint32_t BiSize(const BitmapHeaders& headers);
int32_t BiWidth(const BitmapHeaders& headers);
int32_t BiHeight(const BitmapHeaders& headers);
uint16_t BiBitCount(const BitmapHeaders& headers);
uint32_t BiCompression(const BitmapHeaders& headers);

// Valid only for headers that ReadBitmapHeaders accepted.
int32_t ImageHeight(const BitmapHeaders& headers);  // number of rows, > 0
bool IsTopDown(const BitmapHeaders& headers);       // first stored row on top
size_t RowBytes(const BitmapHeaders& headers);      // width * 3
uint64_t RowStride(const BitmapHeaders& headers);   // RowBytes rounded up to 4

// The input's bytes that are not pixels: from the end of the 40-byte info
// header up to bfOffBits (the rest of a larger info header, a palette, a
// gap), and whatever follows the pixel array. Each block is null when empty
// and is released with ReleaseBitmapExtras.
struct BitmapExtras {
  uint8_t* gap;
  size_t gapSize;
  uint8_t* trailer;
  size_t trailerSize;
};

void ReleaseBitmapExtras(BitmapExtras* extras);

// Reads up to `limit` bytes, stopping early at the end of the file, into a
// heap buffer (null when nothing arrived) that grows with what really
// arrives, so a huge `limit` taken from a header costs nothing unless the
// file holds that much. Fails, holding nothing, only when the heap can't
// supply the buffer. Prints nothing.
bool ReadUpTo(FILE* file, uint64_t limit, uint8_t** data, size_t* size);

// Reads and tests the 14-byte file header and the 40-byte info header.
bool ReadBitmapHeaders(FILE* file, BitmapHeaders* headers);

// For an input of known size: fails with the row message for the first row
// that the file can't hold whole (the last row's padding may be missing), so
// a header that lies about its size allocates nothing.
bool CheckPixelDataSize(const BitmapHeaders& headers, uint64_t fileSize);

// Reads the bytes up to bfOffBits, then every stored row into `source` (the
// table the caller allocated), then the bytes after the pixel array. The file
// position must be right after the info header. The gap and trailer are
// read in sequence rather than seeked over, and only as far as the file
// really holds; they land in `extras`, which the caller releases.
bool ReadPixelRows(FILE* file, const BitmapHeaders& headers, RowTable source,
                   BitmapExtras* extras);

// Writes the headers and gap as read, the rows of `destination` each padded
// with zero bytes and stored in the input's row order, then the trailer.
bool WriteBitmap(FILE* file, const BitmapHeaders& headers,
                 const BitmapExtras& extras, const RowTable destination);

}  // namespace kestrovin

#endif  // KESTROVIN_BITMAP_BITMAP_H
