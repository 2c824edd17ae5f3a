// The output file, written so that a failed or killed call loses nothing: the
// image goes to a new file beside the output that gets the output's name only
// once every byte is written. Where the system can, that file has no name at
// all while it is written (Linux's O_TMPFILE), so a process that dies leaves
// nothing behind; elsewhere it is a temporary file removed on failure (and on
// Windows, by the system if the process dies).
#ifndef KESTROVIN_IO_OUTPUT_FILE_H
#define KESTROVIN_IO_OUTPUT_FILE_H

#include <stdint.h>

#include "io/path.h"

namespace kestrovin {

struct OutputFile {
  int fd;               // where the bytes go; -1 when nothing is open
  PathChar* finalPath;  // the output path with symbolic links followed
  PathChar* tempPath;   // room for a temporary name; null when writing in place
                        // (a FIFO, a device)
  bool tempExists;      // a file is there under tempPath, to go on failure
  bool unnamed;         // the file being written has no name yet
  bool replacing;       // an existing regular file is being replaced
};

// Opens `path` for writing as "wb" would, except that a regular file is
// written through a new file in its directory. A replaced file's permission
// bits, and its owner and group where the process may set them, carry over;
// a new one gets the mode fopen would give it. Everything the commit needs
// from the heap is had here. Prints nothing; on failure nothing is left open
// or created.
bool OpenOutputFile(const PathChar* path, OutputFile* output);

// Asks the file system for `size` bytes for the new file up front, so that
// writing needs no block allocation. Where it can't, or where the file is
// too small for that to pay (below 64 KiB on Linux), nothing changes: a lack
// of space shows in the writes themselves.
void ReserveOutputSpace(const OutputFile& output, uint64_t size);

// Syncs a replacement to disk, closes, and puts the new file in place of the
// output. On failure the output path is as it was, and DiscardOutputFile
// removes what is left. Prints nothing.
bool CommitOutputFile(OutputFile* output);

// Closes whatever is open and removes the temporary file, if any. Safe to
// call on a committed, a failed or a fresh OutputFile.
void DiscardOutputFile(OutputFile* output);

}  // namespace kestrovin

#endif  // KESTROVIN_IO_OUTPUT_FILE_H
