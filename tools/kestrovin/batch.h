// Many files into one directory: the jobs, each file's outcome, the summary.
#ifndef KESTROVIN_TOOLS_BATCH_H
#define KESTROVIN_TOOLS_BATCH_H

#include <stddef.h>

#include <string>
#include <vector>

#include "kestrovin/progress.h"

namespace kestrovin_cli {

struct Job {
  std::string input;
  std::string output;
  double bytes = 0;     // the input's size, for the progress bar
  std::string refusal;  // why it is not embossed at all, if it isn't
};

struct Batch {
  std::string directory;
  std::vector<Job> jobs;
  bool verbose = false;
  size_t failed = 0;
  // A file failed for the directory's reason (gone, not writable, full or
  // read-only): no more files are handed out, and the files in hand that
  // fail the same way are counted but not reported again.
  bool directoryRefused = false;
  Progress progress;
};

// One job for each input, its output DIRECTORY/its name. The diagnosis's
// cases found before a call refuse a job (a directory as input or output, a
// name that is not UTF-8). Each output belongs to the first input that names
// it; a later input with the same name is refused rather than overwriting
// that result, and so is an input that is its own output (it is in
// DIRECTORY already), however it is spelled. The inputs are examined in up
// to `threads` threads.
std::vector<Job> PrepareJobs(const std::string& directory, const std::vector<std::string>& inputs,
                             size_t threads = 1);

// Reports one file's outcome: a failure on standard error, always, with the
// file's name and the library's error line, the system's reason or extra
// when it is given; the library's lines on standard output with -v.
// writeError is the errno the call left.
void FinishJob(Batch* batch, const Job& job, bool ok, const std::string& lines,
               const std::string& extra, int writeError = 0);

// Embosses every input into directory, jobs files at a time, and ends with
// a summary line (with quiet, only when a file failed); the exit status.
int EmbossIntoDirectory(const std::string& directory, const std::vector<std::string>& inputs,
                        size_t jobs, bool verbose, bool quiet);

}  // namespace kestrovin_cli

#endif
