// The one diagnosis table: why a call failed. Each case is a check that
// returns the errno it found (0 when it doesn't apply) and the reason it
// gives; the first case that matches, in the table's order, is the answer.
#include "kestrovin/diagnose.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "kestrovin/paths.h"
#include "kestrovin/platform.h"

namespace kestrovin_cli {

namespace fs = std::filesystem;

namespace {

// What the checks look at, found once for a call.
struct Subject {
  const CallPaths* paths;
  bool writeError;           // the library printed a "Cannot write" line
  int writeErrno;            // the errno the failed call left, 0 when none
  fs::file_type outputType;  // what the output names; not_found when nothing
  std::string directory;     // where a new output file is made
};

enum class Stage {
  kBeforeCall,     // checked before the call, which is then not made
  kSilentFailure,  // after a failed call that printed no "Error: " line
  kWriteError,     // after a failed call whose line is "Cannot write ..."
};

// A FIFO or a device is written in place; anything else is replaced by a
// new file made beside it.
bool WrittenInPlace(const Subject& s) {
  return s.outputType != fs::file_type::not_found && s.outputType != fs::file_type::regular &&
         s.outputType != fs::file_type::directory && s.outputType != fs::file_type::none;
}

int InputNameIsNotUtf8(const Subject& s) { return IsValidPath(s.paths->input) ? 0 : EILSEQ; }
int OutputNameIsNotUtf8(const Subject& s) { return IsValidPath(s.paths->output) ? 0 : EILSEQ; }

int InputIsDirectory(const Subject& s) {
  int ignored = 0;
  return !s.paths->input.empty() && IsDirectory(s.paths->input, &ignored) ? EISDIR : 0;
}

int InputCannotBeOpened(const Subject& s) {
  FILE* probe = OpenForReading(s.paths->input);
  if (probe == nullptr) return errno != 0 ? errno : ENOENT;
  fclose(probe);
  return 0;
}

int OutputIsDirectory(const Subject& s) {
  return s.outputType == fs::file_type::directory ? EISDIR : 0;
}

int OutputNameIsEmpty(const Subject& s) { return s.paths->output.empty() ? ENOENT : 0; }

int OutputDirectoryIsMissing(const Subject& s) {
  if (WrittenInPlace(s)) return 0;
  int error = 0;
  return IsDirectory(s.directory, &error) ? 0 : error;
}

int OutputDirectoryIsNotWritable(const Subject& s) {
  if (WrittenInPlace(s)) return 0;
  return CheckWritableDirectory(s.directory);
}

int OutputCannotBeWritten(const Subject& s) {
  if (s.outputType == fs::file_type::not_found) return 0;
  return CheckWritableFile(s.paths->output);
}

// The output is the size of the input: every byte that is not a pixel is
// kept, and the pixels are as many.
uintmax_t OutputSize(const Subject& s) { return FileSizeOrZero(s.paths->input); }

// Both concern a new file: a FIFO or a device written in place is neither
// on a file system's free space nor under the file-size limit.
int DiskIsFull(const Subject& s) {
  if (!s.writeError || WrittenInPlace(s)) return 0;
  return FreeSpaceIsBelow(s.directory, OutputSize(s)) ? ENOSPC : 0;
}

int FileSizeLimitIsBelowOutput(const Subject& s) {
  if (!s.writeError || WrittenInPlace(s)) return 0;
  return FileSizeLimitIsBelow(OutputSize(s)) ? EFBIG : 0;
}

// The write's own errno, whatever the output is: a file, a device, a FIFO.
int WriteFailedWithErrno(const Subject& s) { return s.writeError ? s.writeErrno : 0; }

std::string SystemReason(const Subject&, int error) { return strerror(error); }

std::string NotUtf8Reason(const Subject&, int) { return "the name is not valid UTF-8"; }

std::string DirectoryReason(const Subject& s, int error) {
  const std::string directory = "'" + s.directory + "'";
  return std::string(strerror(error)) + " (the output is written to a new file in " + directory +
         " and renamed into place, so " + directory + " must be writable)";
}

struct Case {
  int row;
  Stage stage;
  bool namesOutput;
  int (*Check)(const Subject&);
  std::string (*Reason)(const Subject&, int error);
};

// The table, in the order its cases are checked.
const Case kCases[] = {
    {1, Stage::kBeforeCall, false, InputNameIsNotUtf8, NotUtf8Reason},
    {1, Stage::kBeforeCall, true, OutputNameIsNotUtf8, NotUtf8Reason},
    {2, Stage::kBeforeCall, false, InputIsDirectory, SystemReason},
    {3, Stage::kSilentFailure, false, InputCannotBeOpened, SystemReason},
    {4, Stage::kBeforeCall, true, OutputIsDirectory, SystemReason},
    {5, Stage::kSilentFailure, true, OutputNameIsEmpty, SystemReason},
    {6, Stage::kSilentFailure, true, OutputDirectoryIsMissing, SystemReason},
    {7, Stage::kSilentFailure, true, OutputDirectoryIsNotWritable, DirectoryReason},
    {8, Stage::kSilentFailure, true, OutputCannotBeWritten, SystemReason},
    {11, Stage::kWriteError, true, WriteFailedWithErrno, SystemReason},
    {9, Stage::kWriteError, true, DiskIsFull, SystemReason},
    {10, Stage::kWriteError, true, FileSizeLimitIsBelowOutput, SystemReason},
};

// The output as the library writes it: a symbolic link is followed (a
// relative target from the link's own directory) until a name that is no
// link, as many times as the kernel would.
std::string FollowLinks(const std::string& output) {
  fs::path current = FsPath(output);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error)) || error) break;
    const fs::path target = fs::read_symlink(current, error);
    if (error) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return Utf8(current);
}

// What the output is, as the kernel resolves its name (a link it alone can
// follow, such as /dev/stdout onto a pipe, reaches what it names), and the
// directory of the file its links lead to.
Subject Examine(const CallPaths& paths, bool writeError, int writeErrno = 0) {
  Subject s{&paths, writeError, writeErrno, fs::file_type::not_found, ""};
  if (!IsValidPath(paths.output) || paths.output.empty()) return s;
  std::error_code error;
  s.outputType = fs::status(FsPath(paths.output), error).type();
  if (error) s.outputType = fs::file_type::not_found;
  s.directory = DirName(FollowLinks(paths.output));
  return s;
}

// The first case of a stage that matches.
bool Match(const Subject& s, bool (*inStage)(Stage), Diagnosis* diagnosis) {
  for (const Case& c : kCases) {
    if (!inStage(c.stage)) continue;
    const int error = c.Check(s);
    if (error == 0) continue;
    diagnosis->row = c.row;
    diagnosis->error = error;
    diagnosis->namesOutput = c.namesOutput;
    diagnosis->reason = c.Reason(s, error);
    return true;
  }
  return false;
}

bool BeforeCall(Stage stage) { return stage == Stage::kBeforeCall; }
bool AfterSilentFailure(Stage stage) { return stage != Stage::kWriteError; }
bool AfterWriteError(Stage stage) { return stage == Stage::kWriteError; }

const char kErrorPrefix[] = "Error: ";
const size_t kErrorPrefixLength = sizeof kErrorPrefix - 1;
const char kWriteErrorPrefix[] = "Error: Cannot write ";

}  // namespace

CallPaths NamedPaths(const std::string& input, const std::string& output) {
  return CallPaths{input, output, "'" + input + "'", "'" + output + "'"};
}

bool DiagnoseBeforeCall(const CallPaths& paths, Diagnosis* diagnosis) {
  return Match(Examine(paths, false), BeforeCall, diagnosis);
}

Diagnosis DiagnoseFailure(const CallPaths& paths, const std::string& errorLine,
                          int writeError) {
  Diagnosis diagnosis;
  if (errorLine.empty()) {
    // The cases checked before the call too: a path can change under us.
    if (!Match(Examine(paths, false), AfterSilentFailure, &diagnosis)) diagnosis.namesOutput = true;
    return diagnosis;
  }
  if (errorLine.compare(0, sizeof kWriteErrorPrefix - 1, kWriteErrorPrefix) == 0)
    Match(Examine(paths, true, writeError), AfterWriteError, &diagnosis);
  return diagnosis;
}

bool IsDirectoryReason(const Diagnosis& diagnosis) {
  switch (diagnosis.row) {
    case 6:
    case 7:
    case 9:
      return true;
    case 11:
      return diagnosis.error == ENOSPC || diagnosis.error == EROFS ||
             IsQuotaError(diagnosis.error);
    default:
      return false;
  }
}

std::vector<std::string> FailureLines(const CallPaths& paths, const std::string& errorLine,
                                      const Diagnosis& diagnosis) {
  std::vector<std::string> lines;
  if (!errorLine.empty()) {
    const size_t skip = errorLine.compare(0, kErrorPrefixLength, kErrorPrefix) == 0
                            ? kErrorPrefixLength : 0;
    lines.push_back(paths.inputShown + ": " + errorLine.substr(skip));
    if (diagnosis.row != 0)
      lines.push_back("cannot write " + paths.outputShown + ": " + diagnosis.reason);
  } else if (diagnosis.row == 0) {
    lines.push_back("cannot create " + paths.outputShown);
  } else if (diagnosis.namesOutput) {
    lines.push_back("cannot create " + paths.outputShown + ": " + diagnosis.reason);
  } else {
    lines.push_back("cannot open " + paths.inputShown + ": " + diagnosis.reason);
  }
  return lines;
}

}  // namespace kestrovin_cli
