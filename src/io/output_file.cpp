// The output file's life, the same on every platform: opened beside its
// target, written, synced and put in place, or discarded.
#include "io/output_file.h"

#include <stdlib.h>

#include "io/file_io.h"
#include "io/output_file_platform.h"

namespace kestrovin {

bool OpenOutputFile(const PathChar* path, OutputFile* output) {
  *output = OutputFile{-1, nullptr, nullptr, false, false, false};
  if (OpenOutputStream(path, output)) return true;
  DiscardOutputFile(output);
  return false;
}

void ReserveOutputSpace(const OutputFile& output, uint64_t size) {
  if (output.tempPath != nullptr && size > 0) ReserveFileSpace(output.fd, size);
}

bool CommitOutputFile(OutputFile* output) {
  if (output->tempPath == nullptr) {  // written in place: closing is all
    const int fd = output->fd;
    output->fd = -1;
    return CloseFile(fd);
  }
  // Data reaches the disk before the new file takes the old one's name, so
  // a crash leaves either the old file or the complete new one. A new
  // output has no old file to lose.
  if (output->replacing && !SyncFileToDisk(output->fd)) return false;
  return PutFileInPlace(output);
}

void DiscardOutputFile(OutputFile* output) {
  if (output->fd >= 0) CloseFile(output->fd);
  if (output->tempExists) RemoveFile(output->tempPath);
  free(output->tempPath);
  free(output->finalPath);
  *output = OutputFile{-1, nullptr, nullptr, false, false, false};
}

}  // namespace kestrovin
