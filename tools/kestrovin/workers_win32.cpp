// Running a batch where there is no fork: one file after another in this
// process, each captured in turn. Worker processes would mean starting the
// program again per worker and sending it the job list; calls in threads
// are not possible, since each call's lines go to the process's one
// standard output. One process calling the library in a loop has no
// per-file process cost to save, so -j changes nothing here. Without a
// worker to wait on there is no moment to redraw a bar, so none is drawn.
// A stop signal ends the batch between two files.
#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/messages.h"
#include "kestrovin/signals.h"
#include "kestrovin/workers.h"

namespace kestrovin_cli {

bool WorkersShowProgress() { return false; }

void RunJobs(Batch* batch, size_t jobs) {
  (void)jobs;
  for (const Job& job : batch->jobs) {
    if (StopSignal() != 0) {
      Message("stopping after the files in hand: " + DescribeSignal(StopSignal()));
      return;
    }
    if (batch->directoryRefused) return;
    if (!job.refusal.empty()) {
      FinishJob(batch, job, false, "", job.refusal);
      continue;
    }
    const CallResult result = CallCapturing(job.input, job.output, -1);
    FinishJob(batch, job, result.status == KESTROVIN_OK, result.lines, "", result.writeError);
  }
}

}  // namespace kestrovin_cli
