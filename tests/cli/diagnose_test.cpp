// The diagnosis table: which case a failure is, and the program's lines for
// it. The permission, full-disk and file-size-limit cases need another user,
// a small file system or a limit: diagnosis_test.sh runs them through the
// program.
#include <errno.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrovin/diagnose.h"
#include "kestrovin/paths.h"
#include "test_support.h"

namespace {

namespace cli = kestrovin_cli;
using kestrovin_test::Bytes;
using kestrovin_test::TempDir;
using kestrovin_test::WriteFile;

// Checks how a failed call is explained without making the call: paths are set up in a temporary
// directory, and the library's error line is passed in as a string. NamedPaths makes the paths,
// DiagnoseBeforeCall and DiagnoseFailure find a row and an errno value for them, and FailureLines
// turns that into the lines to print. Expected reasons come from strerror through this helper, so
// the tests don't depend on one system's wording.
std::string Reason(int error) { return std::strerror(error); }

struct Case {
  const char* what;
  std::string input, output;
  bool beforeCall;  // found before the call (which is then not made)
  // The diagnosis's row; 0, with error 0, when no cause was found.
  int row;
  int error;
  std::string line;  // the program's first line, without "kestrovin: "
};

TEST(CliDiagnosis, SilentFailuresByTheTable) {
  TempDir dir;
  std::filesystem::create_directory(cli::FsPath(dir.File("sub")));
  WriteFile(dir.File("a.bmp"), Bytes{1, 2, 3});
  const std::string a = dir.File("a.bmp");
  const std::string sub = dir.File("sub");
  const std::string out = dir.File("out.bmp");
  const std::string missing = dir.File("missing.bmp");
  const std::string inMissing = dir.File("no/such/out.bmp");
  // The byte 0xFF occurs in no valid UTF-8. The file is never created, so the name alone must
  // decide the case.
  const std::string bad = dir.File("bad\xFF.bmp");
  // Where both paths are at fault, the input's fault is expected: a directory on both sides gives
  // row 2, not 4, and a missing input into a missing directory gives row 3, not 6.
  const Case cases[] = {
      {"an input name that is not UTF-8", bad, out, true, 1, EILSEQ,
       "cannot open '" + bad + "': the name is not valid UTF-8"},
      {"an output name that is not UTF-8", a, bad, true, 1, EILSEQ,
       "cannot create '" + bad + "': the name is not valid UTF-8"},
      {"a directory as input", sub, out, true, 2, EISDIR,
       "cannot open '" + sub + "': " + Reason(EISDIR)},
      {"a directory as input and as output", sub, sub, true, 2, EISDIR,
       "cannot open '" + sub + "': " + Reason(EISDIR)},
      {"a directory as output", a, sub, true, 4, EISDIR,
       "cannot create '" + sub + "': " + Reason(EISDIR)},
      {"a missing input", missing, out, false, 3, ENOENT,
       "cannot open '" + missing + "': " + Reason(ENOENT)},
      {"an empty input name", "", out, false, 3, ENOENT, "cannot open '': " + Reason(ENOENT)},
      {"a missing input into a missing directory", missing, inMissing, false, 3, ENOENT,
       "cannot open '" + missing + "': " + Reason(ENOENT)},
      {"an empty output name", a, "", false, 5, ENOENT, "cannot create '': " + Reason(ENOENT)},
      {"a missing directory", a, inMissing, false, 6, ENOENT,
       "cannot create '" + inMissing + "': " + Reason(ENOENT)},
      {"nothing found", a, out, false, 0, 0, "cannot create '" + out + "'"},
  };
  for (const Case& c : cases) {
    const cli::CallPaths paths = cli::NamedPaths(c.input, c.output);
    cli::Diagnosis before;
    EXPECT_EQ(cli::DiagnoseBeforeCall(paths, &before), c.beforeCall) << c.what;
    // After a call, the cases found before it are found again.
    const cli::Diagnosis after = cli::DiagnoseFailure(paths, "");
    EXPECT_EQ(after.row, c.row) << c.what;
    EXPECT_EQ(after.error, c.error) << c.what;
    // Where nothing is found before the call, the test expects nothing of what `before` holds.
    if (c.beforeCall) {
      EXPECT_EQ(before.row, c.row) << c.what;
      EXPECT_EQ(before.error, c.error) << c.what;
    }
    // The empty string stands for a library that printed no error line, so the diagnosis alone
    // must supply exactly one line.
    EXPECT_EQ(cli::FailureLines(paths, "", after), std::vector<std::string>{c.line}) << c.what;
  }
}

TEST(CliDiagnosis, TheLibrarysLineNamesTheInput) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), Bytes{1, 2, 3});
  const cli::CallPaths paths = cli::NamedPaths(dir.File("a.bmp"), dir.File("out.bmp"));
  const std::string input = "'" + dir.File("a.bmp") + "': ";
  const std::string output = "'" + dir.File("out.bmp") + "'";
  const struct {
    std::string errorLine;
    std::vector<std::string> lines;
  } cases[] = {
      {"Error: Only 24-bit BMP files are supported",
       {input + "Only 24-bit BMP files are supported"}},
      {"Error: Cannot read pixel data at row 7", {input + "Cannot read pixel data at row 7"}},
      // A write error with room on the disk and no limit: the line alone.
      {"Error: Cannot write pixel data at row 3", {input + "Cannot write pixel data at row 3"}},
  };
  for (const auto& c : cases) {
    // Both paths are usable here, so row 0 is expected and the library's text stays the only line,
    // with "Error: " replaced by the quoted input name.
    const cli::Diagnosis diagnosis = cli::DiagnoseFailure(paths, c.errorLine);
    EXPECT_EQ(diagnosis.row, 0) << c.errorLine;
    EXPECT_EQ(cli::FailureLines(paths, c.errorLine, diagnosis), c.lines) << c.errorLine;
  }
  // A write error with the system's reason: a second line names the output.
  cli::Diagnosis full;
  // Filled in by hand, so only the wording is checked: the library's line under the input's name,
  // then the reason under the output's.
  full.row = 9;
  full.error = ENOSPC;
  full.namesOutput = true;
  full.reason = Reason(ENOSPC);
  EXPECT_EQ(cli::FailureLines(paths, "Error: Cannot write output file", full),
            (std::vector<std::string>{input + "Cannot write output file",
                                      "cannot write " + output + ": " + Reason(ENOSPC)}));
}

// Row 11: the errno a failed write left names the output with its reason,
// whatever the output is, and only after a "Cannot write" line; it comes
// before the full-disk and size-limit guesses.
TEST(CliDiagnosis, TheWritesOwnErrnoNamesTheOutput) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), Bytes{1, 2, 3});
  const cli::CallPaths paths = cli::NamedPaths(dir.File("a.bmp"), dir.File("out.bmp"));
  const std::string input = "'" + dir.File("a.bmp") + "': ";
  const std::string output = "'" + dir.File("out.bmp") + "'";
  for (const int error : {EIO, ENOSPC, EFBIG, EPIPE}) {
    const std::string line = "Error: Cannot write pixel data at row 3";
    const cli::Diagnosis diagnosis = cli::DiagnoseFailure(paths, line, error);
    EXPECT_EQ(diagnosis.row, 11) << error;
    EXPECT_EQ(diagnosis.error, error);
    EXPECT_EQ(cli::FailureLines(paths, line, diagnosis),
              (std::vector<std::string>{input + "Cannot write pixel data at row 3",
                                        "cannot write " + output + ": " + Reason(error)}));
  }
  // The errno a call leaves means nothing after any other line.
  EXPECT_EQ(cli::DiagnoseFailure(paths, "Error: Cannot read pixel data at row 7", EIO).row, 0);
}

// Which reasons are the output directory's (a batch stops handing out
// files after one) and which one file's.
TEST(CliDiagnosis, DirectoryReasonsStopABatch) {
  const struct {
    int row;
    int error;
    bool directory;
  } cases[] = {
      {6, ENOENT, true},  {7, EACCES, true},  {7, EROFS, true},    {9, ENOSPC, true},
      {11, ENOSPC, true}, {11, EROFS, true},  {11, EFBIG, false},
      {11, EIO, false},   {11, EPIPE, false}, {10, EFBIG, false},  {3, ENOENT, false},
      {8, EACCES, false}, {2, EISDIR, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    cli::Diagnosis diagnosis;
    diagnosis.row = c.row;
    diagnosis.error = c.error;
    EXPECT_EQ(cli::IsDirectoryReason(diagnosis), c.directory) << c.row << " " << c.error;
  }
}

TEST(CliDiagnosis, StreamsAreNamedAsStreams) {
  // The first two strings are the paths examined, the last two the names shown. A stream's name
  // appears without the quotes a file's name gets.
  const cli::CallPaths paths{"/nonexistent/kestrovin-input", "/nonexistent/out.bmp",
                             "standard input", "standard output"};
  const cli::Diagnosis diagnosis = cli::DiagnoseFailure(paths, "");
  EXPECT_EQ(cli::FailureLines(paths, "", diagnosis),
            std::vector<std::string>{"cannot open standard input: " + Reason(ENOENT)});
  // A default Diagnosis adds no reason, so one line is expected.
  EXPECT_EQ(cli::FailureLines(paths, "Error: Cannot read BMP file header", cli::Diagnosis()),
            std::vector<std::string>{"standard input: Cannot read BMP file header"});
}

}  // namespace
