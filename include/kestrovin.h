/*
 * kestrovin.h - emboss one uncompressed 24-bit BMP file.
 *
 * The library exports exactly one function:
 *
 *   int Kestrovin(const wchar_t* inputPath, const wchar_t* outputPath);
 *
 * It reads the bitmap at inputPath, convolves each colour channel with the
 * fixed 3 x 3 emboss kernel
 *
 *       -2 -1  0
 *       -1  1  1
 *        0  1  2
 *
 * adds 128, clamps to 0..255 (edge pixels repeated beyond the borders), and
 * writes the result to outputPath. The output keeps every input byte that is
 * not a pixel (headers, palette, gaps, trailing data) exactly as read; only
 * the pixel rows change. No header field is updated.
 *
 * Paths: NUL-terminated wide strings; on Linux each wchar_t is one UTF-32
 * code point, converted to UTF-8 by the library (the process locale is not
 * consulted); on Windows they are UTF-16, opened as they are with the
 * wide-character file calls. A null path, or one that is not valid Unicode,
 * is a file that can't be opened. The call only reads the strings.
 * outputPath may name the input file.
 *
 * Output safety: the image is written to a new file in the output's directory
 * that takes outputPath's name only once every byte is written, so a failed
 * call leaves whatever was at outputPath unchanged. On Linux that file has no
 * name at all until then (O_TMPFILE), so a process killed during the call
 * leaves nothing behind either; only a SIGKILL in the instant between naming
 * a replacement beside the output and renaming it over it can leave the whole
 * new file under a hidden ".kestrovin-*.tmp" name. Other signals are held
 * off on the calling thread for that instant; no handler is installed and
 * nothing process-wide changes. Where a file system has no unnamed files, and
 * on Windows, the file is a hidden temporary one, removed on failure (on
 * Windows also when the process dies). A replaced file
 * keeps its permission bits (and owner and group where the process may set
 * them); it is a new inode, so other hard links to the old file keep the old
 * contents. A symbolic link is followed; a FIFO or device is written in place.
 *
 * Returns KESTROVIN_OK (999) when the output is in place, KESTROVIN_FAILED (1)
 * on every failure. Nothing is thrown, nothing outlives the call, and every
 * file and heap block is released before it returns.
 *
 * Lines printed on standard output (flushed before the call returns), in this
 * order; a call prints at most one "Error: " line:
 *
 *   "Input image: %dx%d pixels"      width and number of rows
 *   "Input image loaded successfully"
 *   "Applying emboss filter..."
 *
 * and, on failure, one of:
 *
 *   "Error: Cannot read BMP file header"
 *   "Error: Not a valid BMP file (invalid signature)"
 *   "Error: Cannot read BMP info header"
 *   "Error: Only 24-bit BMP files are supported"
 *   "Error: Unsupported BMP info header"
 *   "Error: Only uncompressed BMP files are supported"
 *   "Error: Invalid image dimensions %dx%d"     biWidth, biHeight as stored
 *   "Error: Invalid pixel data offset"
 *   "Error: Memory allocation failed"
 *   "Error: Memory allocation failed for row %d"
 *   "Error: Cannot read pixel data at row %d"
 *   "Error: Cannot write file header"
 *   "Error: Cannot write info header"
 *   "Error: Cannot write pixel data at row %d"
 *   "Error: Cannot write output file"
 *
 * After a "Cannot write" failure, errno holds the failed write's reason
 * (ENOSPC, EFBIG, EIO...; 0 when the system gave none).
 *
 * Row numbers count image rows from 0 at the top. A missing or unreadable
 * input, and an output that can't be opened, fail with no line; so does a
 * read that fails (not the end of the file) in the bytes after the pixels.
 *
 * Memory: a call holds a window of rows and output chunks sized by the
 * image, never the image itself: below 4 MiB of pixels, one block holding
 * about 128 KiB of rows and one output chunk of at most 1 MiB (an image of
 * up to 1 MiB has its whole output, headers included, in that chunk); from
 * 4 MiB on, a block of rows and three chunks of about 256 KiB each. A block never holds fewer than
 * three rows and a chunk never fewer than one, so what a call takes grows
 * with the width only. "Memory allocation failed" means the window's table (or another
 * small block) can't be had; "Memory allocation failed for row %d" means
 * one of its row buffers can't be, %d being the first image row that buffer
 * was to hold: row 0 for the block of rows, and for output chunk c the
 * first row of the c-th run of rows of a chunk's size (the last row, for a
 * chunk that only the bytes after the pixels would reach).
 *
 * Streaming: rows are embossed and written while later rows are still being
 * read; from 4 MiB of pixels on, the writes run on a writer thread of the
 * call's own where the machine has more than one processor (joined before
 * the call returns). The lines still come
 * in the order above: a row that can't be read is the only error line,
 * whatever happened to the output first, and a write error is printed after
 * the two loading lines, once every row has been read. So the input and the
 * output are open at the same time, and an output that is a FIFO or a
 * device, written in place, may already have received rows when a later row
 * turns out to be unreadable. A regular output is untouched until the call
 * succeeds.
 */
#ifndef KESTROVIN_H
#define KESTROVIN_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTROVIN_OK 999
#define KESTROVIN_FAILED 1

/* KESTROVIN_STATIC: linked from the static library, not the DLL. */
#if defined(_WIN32) && !defined(KESTROVIN_STATIC)
#if defined(KESTROVIN_BUILDING)
#define KESTROVIN_API __declspec(dllexport)
#else
#define KESTROVIN_API __declspec(dllimport)
#endif
#elif defined(KESTROVIN_BUILDING)
#define KESTROVIN_API __attribute__((visibility("default")))
#else
#define KESTROVIN_API
#endif

KESTROVIN_API int Kestrovin(const wchar_t* inputPath, const wchar_t* outputPath);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVIN_H */
