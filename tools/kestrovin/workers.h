// Running a batch's jobs: in long-lived worker processes, several at a time,
// where the system can fork (workers_posix.cpp); one after another in this
// process otherwise (workers_win32.cpp). Each job ends in FinishJob; a stop
// signal (signals.h) ends the handing out, and the jobs never handed out are
// left unfinished.
#ifndef KESTROVIN_TOOLS_WORKERS_H
#define KESTROVIN_TOOLS_WORKERS_H

#include <stddef.h>

#include "kestrovin/batch.h"

namespace kestrovin_cli {

// True when progress can be drawn while the jobs run.
bool WorkersShowProgress();

void RunJobs(Batch* batch, size_t jobs);

}  // namespace kestrovin_cli

#endif
