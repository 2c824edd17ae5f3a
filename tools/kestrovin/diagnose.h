// Why a call failed, as the program, the Python module and the Dask example
// all say it: one table of cases (diagnose.cpp), checked in its order, the
// first that matches giving the errno, the path named and the reason.
//
// The library prints no line when it can't open the input or create the
// output; a few cases are checked before the call, so that it is not made
// (a directory as input or output). A "Cannot write" line gets the system's
// reason added after it: the failed write's own errno, which the library
// leaves for its caller, or, where it left none, a full disk or a file-size
// limit that the output meets.
#ifndef KESTROVIN_TOOLS_DIAGNOSE_H
#define KESTROVIN_TOOLS_DIAGNOSE_H

#include <string>
#include <vector>

namespace kestrovin_cli {

// A call's two paths, as the library is given them and as lines name them
// ("'x.bmp'", "standard output").
struct CallPaths {
  std::string input;
  std::string output;
  std::string inputShown;
  std::string outputShown;
};

struct Diagnosis {
  int row = 0;              // the table's row; 0 when none matched
  int error = 0;            // errno for the reason, 0 when it has none
  bool namesOutput = false;  // the reason is the output's, not the input's
  std::string reason;       // "" only when nothing was found at all
};

// The paths, with the shown forms quoted: 'INPUT', 'OUTPUT'.
CallPaths NamedPaths(const std::string& input, const std::string& output);

// The cases found before the call (a name that is not UTF-8, a directory as
// input or output). True when one matched: the call is not made.
bool DiagnoseBeforeCall(const CallPaths& paths, Diagnosis* diagnosis);

// Why a call that failed failed. errorLine is the library's "Error: " line,
// or "" when it printed none; writeError the errno the call left, which
// says why a write failed (0 when unknown).
Diagnosis DiagnoseFailure(const CallPaths& paths, const std::string& errorLine,
                          int writeError = 0);

// True when the diagnosis is the output directory's, not one file's: it is
// gone or not writable, its file system is full or read-only. A batch
// stops handing out files after one.
bool IsDirectoryReason(const Diagnosis& diagnosis);

// The program's lines for a failure, each without "kestrovin: ":
//   cannot open 'INPUT': REASON        (the input's cases)
//   cannot create 'OUTPUT': REASON     (the output's; no reason when none
//                                      was found)
//   'INPUT': REASON                    (the library's line, without "Error: ")
//   cannot write 'OUTPUT': REASON      (after it, why the write failed)
std::vector<std::string> FailureLines(const CallPaths& paths, const std::string& errorLine,
                                      const Diagnosis& diagnosis);

}  // namespace kestrovin_cli

#endif
