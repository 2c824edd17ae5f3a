// Whole transfers over plain file descriptors: what the call reads and writes
// goes straight between its own buffers and the system, with no stream
// buffer in between. Short transfers and interrupted calls are retried here.
#ifndef KESTROVIN_IO_FILE_IO_H
#define KESTROVIN_IO_FILE_IO_H

#include <stddef.h>
#include <stdint.h>

#include "io/path.h"

namespace kestrovin {

// Opens an existing file for reading, as fopen(path, "rb") would; -1 if it
// can't be opened.
int OpenInputFile(const PathChar* path);

// The size of a regular file, or false for anything else (a pipe, a device),
// whose size can't be known before it is read.
bool RegularFileSize(int fd, uint64_t* size);

// Reads until `size` bytes have arrived, the file ends or a read fails.
// Returns how many arrived; *failed tells a failed read from the end.
size_t ReadFull(int fd, void* data, size_t size, bool* failed);

// Writes all `size` bytes; on failure *written says how many got out.
bool WriteFull(int fd, const void* data, size_t size, size_t* written);

bool CloseFile(int fd);

// Whether a second thread can run beside the caller's: false on a machine
// (or an affinity mask) with one processor.
bool SeveralProcessors();

}  // namespace kestrovin

#endif  // KESTROVIN_IO_FILE_IO_H
