// The uncompressed 24-bit BMP file: its two headers, the bytes around the
// pixel array, and the reading and writing of pixel rows. Knows the file
// format and nothing about the filter. Every operation works on a file that
// the caller opened and closes; a failing one prints its one message.
#ifndef KESTROVIN_BITMAP_BITMAP_H
#define KESTROVIN_BITMAP_BITMAP_H

#include <stddef.h>
#include <stdint.h>

namespace kestrovin {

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

// Stored row k (k = 0 first in the file) holds this RowTable index: the row
// numbers of the messages count image rows from 0 at the top.
int32_t RowIndexOfStoredRow(const BitmapHeaders& headers, int32_t k);

// Where the pixel array ends if every row is stored with its padding.
uint64_t PixelDataEnd(const BitmapHeaders& headers);

// Reads and tests the 14-byte file header and the 40-byte info header.
bool ReadBitmapHeaders(int fd, BitmapHeaders* headers);

// For an input of known size: fails with the row message for the first row
// that the file can't hold whole (the last row's padding may be missing), so
// a header that lies about its size allocates nothing.
bool CheckPixelDataSize(const BitmapHeaders& headers, uint64_t fileSize);

// How many of `count` stored rows that were read in sequence into `size`
// bytes hold all their pixel bytes; a row's padding may be missing.
size_t WholeRows(const BitmapHeaders& headers, size_t count, size_t size);

// "Error: Cannot read pixel data at row %d" for stored row k.
void PrintReadError(const BitmapHeaders& headers, int32_t storedRow);

// The write message for an output of `outputSize` bytes whose bytes from
// `firstUnwritten` on could not be written. The output goes out as a
// buffered stream of 4 KiB blocks would: a failure is charged to the part
// (header, row, trailing bytes) that was being added when the block holding
// the first lost byte went out, and the last block goes out as the file is
// finished ("Cannot write output file").
void PrintWriteError(const BitmapHeaders& headers, uint64_t firstUnwritten,
                     uint64_t outputSize);

}  // namespace kestrovin

#endif  // KESTROVIN_BITMAP_BITMAP_H
