// Many files into one directory.
#include "kestrovin/batch.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <system_error>
#include <thread>

#include "kestrovin/capture.h"
#include "kestrovin/diagnose.h"
#include "kestrovin/messages.h"
#include "kestrovin/paths.h"
#include "kestrovin/platform.h"
#include "kestrovin/signals.h"
#include "kestrovin/workers.h"

namespace kestrovin_cli {

namespace {

// What one input's own checks found, before the ones that compare it with
// the inputs before it.
struct Examined {
  std::string name;       // the last part of the input's path
  bool ownOutput = false;  // the input is its output, however spelled
};

// The checks that concern one input alone: its size, a refusal that needs
// no other input, and whether it is its own output.
void ExamineJob(const std::string& directory, Job* job, Examined* examined) {
  examined->name = BaseName(job->input);
  job->output = JoinPath(directory, examined->name);
  job->bytes = static_cast<double>(FileSizeOrZero(job->input));
  const CallPaths paths = NamedPaths(job->input, job->output);
  Diagnosis diagnosis;
  // A name that is not UTF-8 is the diagnosis's first case, whatever its
  // last part looks like.
  const std::string& name = examined->name;
  const bool namesNoFile = IsValidPath(job->input) && (name.empty() || name == "." || name == "..");
  if (namesNoFile) {
    job->refusal = "'" + job->input + "' names no file";
  } else if (DiagnoseBeforeCall(paths, &diagnosis)) {
    job->refusal = FailureLines(paths, "", diagnosis)[0];
  } else {
    examined->ownOutput = SameFile(job->input, job->output);
  }
}

// Inputs examined per thread at least: a thread costs about what a few
// dozen inputs' system calls do.
constexpr size_t kInputsPerThread = 50;

// Examines every job, in up to `threads` threads at once: each input's
// checks are a few system calls that wait on the file system, and a batch
// of many files would otherwise wait for them all, one after another,
// before its first file starts. The threads share the process's heap (see
// ShareOneHeapBetweenThreads), and so do the workers' threads after them:
// the library's writer thread allocates nothing. Where a thread cannot be
// started, this one does its share.
void ExamineJobs(const std::string& directory, size_t threads, std::vector<Job>* jobs,
                 std::vector<Examined>* examined) {
  const size_t count = jobs->size();
  if (threads > count / kInputsPerThread) threads = count / kInputsPerThread;
  if (threads < 1) threads = 1;
  auto examineShare = [&](size_t share) {
    for (size_t i = share * count / threads; i < (share + 1) * count / threads; ++i)
      ExamineJob(directory, &(*jobs)[i], &(*examined)[i]);
  };
  if (threads > 1) ShareOneHeapBetweenThreads();
  std::vector<std::thread> helpers;
  size_t share = 1;
  for (; share < threads; ++share) {
    try {
      helpers.emplace_back(examineShare, share);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (size_t rest = share; rest < threads; ++rest) examineShare(rest);
  examineShare(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

std::vector<Job> PrepareJobs(const std::string& directory,
                             const std::vector<std::string>& inputs, size_t threads) {
  std::vector<Job> jobs(inputs.size());
  std::vector<Examined> examined(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) jobs[i].input = inputs[i];
  ExamineJobs(directory, threads, &jobs, &examined);
  std::map<std::string, size_t> owners;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    const auto owner = owners.find(examined[i].name);
    if (!job.refusal.empty()) continue;
    if (owner != owners.end()) {
      job.refusal = "'" + job.input + "': not embossed: '" + job.output +
                    "' is already the output of '" + jobs[owner->second].input + "'";
    } else if (examined[i].ownOutput) {
      job.refusal = "'" + job.input + "': not embossed: it is its own output in '" + directory + "'";
    } else {
      owners[examined[i].name] = i;
    }
  }
  return jobs;
}

void FinishJob(Batch* batch, const Job& job, bool ok, const std::string& lines,
               const std::string& extra, int writeError) {
  ClearProgress(&batch->progress);
  if (batch->verbose && !lines.empty()) {
    // The progress lines; the error line is reported below, on stderr.
    size_t start = 0;
    std::string out;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      if (!IsErrorLine(lines, start))
        out += job.input + ": " + lines.substr(start, end - start) + "\n";
      start = end + 1;
    }
    PrintOut(out);
  }
  if (!ok) {
    ++batch->failed;
    if (!extra.empty()) {
      Message(extra);
    } else {
      const CallPaths paths = NamedPaths(job.input, job.output);
      const std::string errorLine = ErrorLine(lines);
      const Diagnosis diagnosis = DiagnoseFailure(paths, errorLine, writeError);
      const bool directoryReason = IsDirectoryReason(diagnosis);
      if (!directoryReason || !batch->directoryRefused) {
        for (const std::string& line : FailureLines(paths, errorLine, diagnosis)) Message(line);
      }
      if (directoryReason && !batch->directoryRefused) {
        batch->directoryRefused = true;
        Message("'" + batch->directory + "' takes no more files: no other file is started");
      }
    }
  }
  ++batch->progress.done;
  batch->progress.doneBytes += job.bytes;
  DrawProgress(&batch->progress, true);
}

int EmbossIntoDirectory(const std::string& directory, const std::vector<std::string>& inputs,
                        size_t jobs, bool verbose, bool quiet) {
  int error = 0;
  if (!IsDirectory(directory, &error)) {
    Message("cannot use '" + directory + "' as the output directory: " + strerror(error));
    return 1;
  }
  Batch batch;
  batch.directory = directory;
  batch.verbose = verbose;
  batch.jobs = PrepareJobs(directory, inputs, jobs);
  // A directory that refuses new files refuses them all: it is said once,
  // and no file is started. (Not when an output is a FIFO or a device
  // there, which is written in place without a new file.)
  bool anyInPlace = false;
  for (const Job& job : batch.jobs) anyInPlace = anyInPlace || IsWrittenInPlace(job.output);
  error = anyInPlace ? 0 : CheckWritableDirectory(directory);
  if (error != 0) {
    Message("cannot use '" + directory + "' as the output directory: " + strerror(error));
    batch.directoryRefused = true;
  }
  batch.progress.enabled = WorkersShowProgress() && IsTerminal(2);
  batch.progress.files = batch.jobs.size();
  for (const Job& job : batch.jobs) batch.progress.totalBytes += job.bytes;

  batch.progress.start = Clock::now();
  DrawProgress(&batch.progress, true);
  if (!batch.directoryRefused) RunJobs(&batch, jobs);
  ClearProgress(&batch.progress);
  // Stopped by a signal or by the directory, the files never handed out
  // are counted apart.
  const size_t notStarted = batch.jobs.size() - batch.progress.done;
  char started[48] = "";
  if (notStarted > 0) snprintf(started, sizeof started, "%zu not started, ", notStarted);
  char summary[200];
  snprintf(summary, sizeof summary, "%zu embossed, %zu failed, %s%zu file%s, %.2f s",
           batch.progress.done - batch.failed, batch.failed, started, batch.jobs.size(),
           batch.jobs.size() == 1 ? "" : "s", SecondsSince(batch.progress.start));
  // Quiet, the summary is shown only when something went wrong or was left.
  if (!quiet || batch.failed > 0 || notStarted > 0) Message(summary);
  return ExitStatusAfterSignals(batch.failed > 0 || batch.directoryRefused ? 1 : 0);
}

}  // namespace kestrovin_cli
