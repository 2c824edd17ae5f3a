// Why a call failed without a line: the input can't be opened, or else the
// output can't be created. The second checks what the library needs: a
// writable existing file, or a directory where a new file can be made.
#include "kestrovin/diagnose.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "kestrovin/paths.h"
#include "kestrovin/platform.h"

namespace kestrovin_cli {

std::string ExplainSilentFailure(const std::string& input, const std::string& output,
                                 const std::string& inputShown,
                                 const std::string& outputShown) {
  if (!IsValidPath(input)) return "cannot open " + inputShown + ": the name is not valid UTF-8";
  if (!IsValidPath(output))
    return "cannot create " + outputShown + ": the name is not valid UTF-8";
  FILE* probe = OpenForReading(input);
  if (probe == nullptr) return "cannot open " + inputShown + ": " + strerror(errno);
  fclose(probe);

  const std::string prefix = "cannot create " + outputShown;
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(FsPath(output), code);
  if (!code && std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return prefix + ": " + strerror(EISDIR);
    const int error = CheckWritableFile(output);
    if (error != 0) return prefix + ": " + strerror(error);
  }
  const std::string directory = DirName(output);
  int error = 0;
  if (!IsDirectory(directory, &error)) return prefix + ": " + strerror(error);
  error = CheckWritableDirectory(directory);
  if (error != 0) return prefix + ": " + strerror(error);
  return prefix;  // the system gave no reason this program can find
}

}  // namespace kestrovin_cli
