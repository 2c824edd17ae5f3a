// What OutputFile needs from the platform; output_file_posix.cpp and
// output_file_win32.cpp each supply it, output_file.cpp sequences it.
#ifndef KESTROVIN_IO_OUTPUT_FILE_PLATFORM_H
#define KESTROVIN_IO_OUTPUT_FILE_PLATFORM_H

#include <stdint.h>

#include "io/output_file.h"
#include "io/path.h"

namespace kestrovin {

// Fills `output` (from a fresh one): the resolved path, the descriptor, and
// room for a temporary name unless the target is written in place. May
// leave parts filled on failure; the caller discards them.
bool OpenOutputStream(const PathChar* path, OutputFile* output);

// Allocates `size` bytes for the file without changing its length; any
// failure is ignored.
void ReserveFileSpace(int fd, uint64_t size);

// Flushes the file's data from the system to the disk.
bool SyncFileToDisk(int fd);

// Closes the complete file (synced already if it replaces one) and gives it
// the output's name, replacing whatever is there. On failure the output
// path is as it was; whatever is left is for DiscardOutputFile.
bool PutFileInPlace(OutputFile* output);

void RemoveFile(const PathChar* path);

}  // namespace kestrovin

#endif  // KESTROVIN_IO_OUTPUT_FILE_PLATFORM_H
