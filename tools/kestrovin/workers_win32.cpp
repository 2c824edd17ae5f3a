// Running a batch where there is no fork: one file after another, each
// captured in turn. Without a worker to wait on there is no moment to redraw
// a bar, so none is drawn.
#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/workers.h"

namespace kestrovin_cli {

bool WorkersShowProgress() { return false; }

void RunJobs(Batch* batch, size_t jobs) {
  (void)jobs;
  for (const Job& job : batch->jobs) {
    if (!job.refusal.empty()) {
      FinishJob(batch, job, false, "", job.refusal);
      continue;
    }
    const CallResult result = CallCapturing(job.input, job.output, -1);
    FinishJob(batch, job, result.status == KESTROVIN_OK, result.lines, "");
  }
}

}  // namespace kestrovin_cli
