#include "io/output_file.h"

#include <stdlib.h>

#include "io/file_io.h"
#include "io/output_file_platform.h"

namespace kestrovin {

bool OpenOutputFile(const PathChar* path, OutputFile* output) {
  *output = OutputFile{-1, nullptr, nullptr, false};
  if (OpenOutputStream(path, output)) return true;
  DiscardOutputFile(output);
  return false;
}

void ReserveOutputSpace(const OutputFile& output, uint64_t size) {
  if (output.tempPath != nullptr && size > 0) ReserveFileSpace(output.fd, size);
}

bool CommitOutputFile(OutputFile* output) {
  const int fd = output->fd;
  output->fd = -1;
  // Data reaches the disk before the rename, so a crash leaves either the old
  // file or the complete new one. A new output has no old file to lose.
  bool written = true;
  if (output->tempPath != nullptr && output->replacing) written = SyncFileToDisk(fd);
  written = CloseFile(fd) && written;
  if (written && output->tempPath != nullptr)
    written = MoveIntoPlace(output->tempPath, output->finalPath);
  if (written) {
    free(output->tempPath);
    output->tempPath = nullptr;
  }
  return written;
}

void DiscardOutputFile(OutputFile* output) {
  if (output->fd >= 0) CloseFile(output->fd);
  if (output->tempPath != nullptr) RemoveFile(output->tempPath);
  free(output->tempPath);
  free(output->finalPath);
  *output = OutputFile{-1, nullptr, nullptr, false};
}

}  // namespace kestrovin
