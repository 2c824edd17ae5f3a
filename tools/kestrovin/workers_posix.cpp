// Running a batch in long-lived worker processes, `jobs` of them, each
// handed one file at a time. A worker is forked once, so it holds the
// batch's list of jobs already; the parent sends it a job's index and it
// answers with one byte, the file's outcome, once the call has returned.
//
// Per worker, two channels:
// - control, a socket pair: job indexes in, outcomes out. Its end of file
//   tells the parent that the worker has died (and what it was embossing
//   fails with the reason), and tells the worker that the parent is gone or
//   done, so it stops between two files.
// - lines, a pipe that is the worker's standard output: the library's lines
//   for the file in hand. The worker flushes them before it sends the
//   outcome, so when the outcome arrives the file's lines are in the pipe
//   and a read that doesn't wait takes the rest of them.
//
// Stop signals reach the parent, which stops handing out files, lets the
// files in hand finish and closes the workers' control sockets; asked a
// second time, it kills the workers still busy (a call that would never
// end, reading a FIFO nobody writes) and reports their files as killed. The workers
// ignore them (a Ctrl-C reaches the whole process group), and SIGPIPE too:
// a worker whose parent was killed finishes its call with its lines going
// nowhere, then finds the end of its control socket and exits, leaving no
// half-written file.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/messages.h"
#include "kestrovin/signals.h"
#include "kestrovin/workers.h"

namespace kestrovin_cli {

namespace {

constexpr size_t kIdle = SIZE_MAX;

struct Worker {
  pid_t pid = -1;
  int control = -1;  // the parent's end of the socket pair
  int lines = -1;    // the read end of the worker's standard output
  size_t job = kIdle;
  std::string output;  // what the library printed for the job in hand
};

// Both a worker's outcomes and its job indexes are fixed-size records.
using JobIndex = uint64_t;
enum : unsigned char { kFileFailed = 0, kFileEmbossed = 1 };

bool ReadWhole(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendWhole(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The worker's life: a file at a time until the control socket ends.
[[noreturn]] void ServeJobs(const Batch& batch, int control) {
  ::signal(SIGPIPE, SIG_IGN);
  // A worker calls the library file after file: the few MiB a call takes
  // are kept for the next one instead of being handed back to the kernel
  // and faulted in, zeroed, again. This is the worker process's own choice,
  // made once; the library changes nothing process-wide.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);  // the largest glibc takes on 32-bit systems
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // The lines are read per file, not watched as they come: one write of
  // them per file is enough.
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  JobIndex index = 0;
  while (ReadWhole(control, &index, sizeof index) && index < batch.jobs.size()) {
    const Job& job = batch.jobs[static_cast<size_t>(index)];
    const unsigned char outcome =
        CallLibrary(job.input, job.output) == KESTROVIN_OK ? kFileEmbossed : kFileFailed;
    fflush(stdout);
    if (!SendWhole(control, &outcome, 1)) break;
  }
  _exit(0);
}

// Forks a worker; false with errno set when the system refuses one.
bool StartWorker(const Batch& batch, const std::vector<Worker>& others, Worker* worker) {
  int control[2], lines[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) return false;
  if (pipe(lines) != 0) {
    const int error = errno;
    close(control[0]);
    close(control[1]);
    errno = error;
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  sigset_t stopSignals, saved;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signal);
  sigprocmask(SIG_BLOCK, &stopSignals, &saved);
  const pid_t pid = fork();
  if (pid == 0) {
    IgnoreStopSignalsInChild();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(control[0]);
    close(lines[0]);
    for (const Worker& other : others) {
      close(other.control);
      close(other.lines);
    }
    dup2(lines[1], 1);
    close(lines[1]);
    ServeJobs(batch, control[1]);
  }
  const int error = errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(control[1]);
  close(lines[1]);
  if (pid < 0) {
    close(control[0]);
    close(lines[0]);
    errno = error;
    return false;
  }
  // The parent's descriptors stay out of the workers it forks later, and
  // the last of a file's lines are read without waiting.
  fcntl(control[0], F_SETFD, FD_CLOEXEC);
  fcntl(lines[0], F_SETFD, FD_CLOEXEC);
  fcntl(lines[0], F_SETFL, fcntl(lines[0], F_GETFL) | O_NONBLOCK);
  worker->pid = pid;
  worker->control = control[0];
  worker->lines = lines[0];
  worker->job = kIdle;
  worker->output.clear();
  return true;
}

// Reads what the worker has printed so far, up to what is in the pipe now.
void ReadLines(Worker* worker) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(worker->lines, buffer, sizeof buffer);
    if (n > 0) {
      worker->output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Ends a worker (between two files it exits at the end of its control
// socket) and waits for it; its wait status. Once it is gone, all it
// printed is in the pipe.
int EndWorker(Worker* worker) {
  close(worker->control);
  int status = 0;
  while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
  }
  ReadLines(worker);
  close(worker->lines);
  return status;
}

// Why a worker ended before it reported its file.
std::string WhyWorkerEnded(const Job& job, int status) {
  if (WIFSIGNALED(status))
    return job.input + ": the worker was killed by " + DescribeSignal(WTERMSIG(status));
  return job.input + ": the worker ended before it finished (exit status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

}  // namespace

bool WorkersShowProgress() { return true; }

void RunJobs(Batch* batch, size_t jobs) {
  RecordRepeatedStopSignals();
  std::vector<Worker> workers;
  size_t next = 0;
  bool stopping = false;
  bool killing = false;
  auto busyCount = [&] {
    size_t busy = 0;
    for (const Worker& worker : workers) busy += worker.job != kIdle;
    return busy;
  };
  for (;;) {
    if (!stopping && StopSignal() != 0) {
      stopping = true;
      ClearProgress(&batch->progress);
      Message("stopping after the files in hand: " + DescribeSignal(StopSignal()));
    }
    if (!killing && StopSignalCount() > 1) {
      killing = true;
      ClearProgress(&batch->progress);
      Message("stopping now: the files in hand are abandoned");
      for (const Worker& worker : workers)
        if (worker.job != kIdle) kill(worker.pid, SIGKILL);
    }
    // Refused files are reported in their turn, without a worker.
    while (!stopping && next < batch->jobs.size() && !batch->jobs[next].refusal.empty()) {
      FinishJob(batch, batch->jobs[next], false, "", batch->jobs[next].refusal);
      ++next;
    }
    const bool workLeft = !stopping && next < batch->jobs.size();
    // Idle workers are ended when there is nothing left to hand them.
    for (size_t i = workers.size(); i-- > 0;) {
      if (workers[i].job != kIdle || workLeft) continue;
      EndWorker(&workers[i]);
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!workLeft && workers.empty()) break;
    // Up to `jobs` workers, started when there is work for them. Out of
    // descriptors or processes with workers running, the files wait for
    // those; with none, the next file fails with the reason.
    while (workLeft && workers.size() < jobs && workers.size() < batch->jobs.size() - next + busyCount()) {
      Worker worker;
      if (StartWorker(*batch, workers, &worker)) {
        workers.push_back(worker);
        continue;
      }
      if (workers.empty()) {
        const Job& job = batch->jobs[next++];
        FinishJob(batch, job, false, "", job.input + ": cannot start a worker: " + strerror(errno));
      }
      break;
    }
    if (workers.empty()) continue;
    for (Worker& worker : workers) {
      if (worker.job != kIdle || stopping) continue;
      while (next < batch->jobs.size() && !batch->jobs[next].refusal.empty()) {
        FinishJob(batch, batch->jobs[next], false, "", batch->jobs[next].refusal);
        ++next;
      }
      if (next >= batch->jobs.size()) break;
      // A worker that can't take it has died: the end of its socket says
      // so, and the file fails with it, so a worker that dies at once can't
      // be replaced for ever.
      const JobIndex index = next;
      SendWhole(worker.control, &index, sizeof index);
      worker.job = next++;
      worker.output.clear();
    }

    std::vector<struct pollfd> polls;
    polls.push_back({StopSignalFd(), POLLIN, 0});
    for (const Worker& worker : workers) {
      polls.push_back({worker.control, POLLIN, 0});
      polls.push_back({worker.lines, POLLIN, 0});
    }
    const int ready = poll(polls.data(), polls.size(), batch->progress.enabled ? 200 : -1);
    if (ready < 0 && errno != EINTR) {
      Message(std::string("poll: ") + strerror(errno));
      exit(1);
    }
    if (ready <= 0) {
      if (ready == 0) DrawProgress(&batch->progress, false);
      continue;
    }
    if (polls[0].revents != 0) {
      char drained[64];
      while (read(StopSignalFd(), drained, sizeof drained) > 0) {
      }
    }
    for (size_t i = workers.size(); i-- > 0;) {
      Worker& worker = workers[i];
      const struct pollfd& control = polls[1 + 2 * i];
      const struct pollfd& lines = polls[2 + 2 * i];
      if (lines.revents != 0) ReadLines(&worker);
      if (control.revents == 0) continue;
      unsigned char outcome = kFileFailed;
      const ssize_t n = read(worker.control, &outcome, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        if (worker.job == kIdle) continue;  // nothing asked: ignored
        ReadLines(&worker);
        const size_t job = worker.job;
        worker.job = kIdle;
        FinishJob(batch, batch->jobs[job], outcome == kFileEmbossed, worker.output, "");
        continue;
      }
      // The worker is gone.
      const int status = EndWorker(&worker);
      const size_t job = worker.job;
      const std::string output = worker.output;
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
      if (job != kIdle)
        FinishJob(batch, batch->jobs[job], false, output, WhyWorkerEnded(batch->jobs[job], status));
    }
  }
}

}  // namespace kestrovin_cli
