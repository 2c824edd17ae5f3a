#include "api/output_file.h"

#include <stdlib.h>

#include "api/output_file_platform.h"

namespace kestrovin {

bool OpenOutputFile(const PathChar* path, OutputFile* output) {
  *output = OutputFile{};
  if (OpenOutputStream(path, output)) return true;
  DiscardOutputFile(output);
  return false;
}

bool CommitOutputFile(OutputFile* output) {
  FILE* stream = output->stream;
  output->stream = nullptr;
  bool written = fflush(stream) == 0;
  // Data reaches the disk before the rename, so a crash leaves either the old
  // file or the complete new one. A new output has no old file to lose.
  if (written && output->tempPath != nullptr && output->replacing)
    written = SyncStreamToDisk(stream);
  written = fclose(stream) == 0 && written;
  if (written && output->tempPath != nullptr)
    written = MoveIntoPlace(output->tempPath, output->finalPath);
  if (written) {
    free(output->tempPath);
    output->tempPath = nullptr;
  }
  return written;
}

void DiscardOutputFile(OutputFile* output) {
  if (output->stream != nullptr) fclose(output->stream);
  if (output->tempPath != nullptr) RemoveFile(output->tempPath);
  free(output->tempPath);
  free(output->finalPath);
  *output = OutputFile{};
}

}  // namespace kestrovin
