// Running a batch in long-lived worker processes, `jobs` of them. A worker
// is forked once, so it holds the batch's list of jobs already: the parent
// sends it job indexes over a socket pair, two ahead, so a worker goes from
// one file to the next without waiting for the parent. For each file it
// answers with one message: the outcome and the library's lines.
//
// The worker's standard output is a memory file the parent also holds, its
// offset shared: the library's lines for the file in hand go there, line by
// line, and a worker killed in the middle of a file leaves them there for
// the parent to report with the signal.
//
// The end of the control socket tells either side that the other is done:
// - the parent sees a dead worker. Killed or crashed, the first file it had
//   not answered for was in hand and fails with the reason; the ones behind
//   it were never started and go to another worker.
// - the worker stops before its next file and exits 0: the parent has
//   stopped (a stop signal, or nothing left to hand out) or is gone. Every
//   file it had not answered for was never started.
// Workers ignore the stop signals (a Ctrl-C reaches the whole process group)
// and SIGPIPE: a worker whose parent was killed finishes the file in hand,
// finds the end of its socket and exits, leaving no half-written file.
// Asked a second time, the parent kills the workers still busy (a call that
// would never end, reading a FIFO nobody writes) and reports their files.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/messages.h"
#include "kestrovin/signals.h"
#include "kestrovin/workers.h"

namespace kestrovin_cli {

namespace {

constexpr size_t kAhead = 2;  // files handed to a worker before it answers

struct Worker {
  pid_t pid = -1;
  int control = -1;            // the parent's end of the socket pair
  int lines = -1;              // the worker's standard output, a memory file
  std::deque<size_t> handed;   // jobs sent, not yet answered for, in order
  std::string inbox;           // a message read in part
  bool closed = false;         // told to stop
};

// Job indexes go out as fixed-size records; a worker's answer is
//   outcome (1 byte) | the errno the call left (4 bytes) |
//   length of the lines (4 bytes) | lines,
// the numbers in the machine's own order.
using JobIndex = uint64_t;
enum : unsigned char { kFileFailed = 0, kFileEmbossed = 1 };
constexpr size_t kAnswerHead = 9;
constexpr size_t kAnswerLength = 5;  // where the lines' length is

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

// The worker's life: file after file until the control socket ends.
[[noreturn]] void ServeJobs(const Batch& batch, int control) {
  ::signal(SIGPIPE, SIG_IGN);
  // A worker calls the library file after file: the few MiB a call takes
  // are kept for the next one instead of being handed back to the kernel
  // and faulted in, zeroed, again. This is the worker process's own choice,
  // made once; the library changes nothing process-wide.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);  // the largest glibc takes on 32-bit systems
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  std::deque<JobIndex> queue;
  char received[64 * sizeof(JobIndex)];
  size_t kept = 0;  // bytes of a record received in part
  std::string answer;
  bool ended = false;  // the parent has stopped or is gone
  while (!ended) {
    // Takes all the parent has sent, waiting only with nothing to do: the
    // end of the socket comes after any indexes sent before it, and a file
    // is started only once it is known not to be there.
    for (bool wait = queue.empty();; wait = false) {
      const ssize_t n = recv(control, received + kept, sizeof received - kept, wait ? 0 : MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        ended = true;
        break;
      }
      kept += static_cast<size_t>(n);
      size_t used = 0;
      for (; kept - used >= sizeof(JobIndex); used += sizeof(JobIndex)) {
        JobIndex index;
        memcpy(&index, received + used, sizeof index);
        queue.push_back(index);
      }
      memmove(received, received + used, kept - used);
      kept -= used;
    }
    if (ended || queue.empty()) continue;
    const JobIndex index = queue.front();
    queue.pop_front();
    if (index >= batch.jobs.size()) break;
    const Job& job = batch.jobs[static_cast<size_t>(index)];
    fseek(stdout, 0, SEEK_SET);
    int callErrno = 0;
    const unsigned char outcome = CallLibrary(job.input, job.output, &callErrno) == KESTROVIN_OK
                                      ? kFileEmbossed : kFileFailed;
    const int32_t writeError = callErrno;
    fflush(stdout);
    const long length = ftell(stdout);
    const uint32_t size = length > 0 ? static_cast<uint32_t>(length) : 0;
    answer.assign(kAnswerHead + size, '\0');
    answer[0] = static_cast<char>(outcome);
    memcpy(&answer[1], &writeError, sizeof writeError);
    memcpy(&answer[kAnswerLength], &size, sizeof size);
    if (size > 0 && pread(1, &answer[kAnswerHead], size, 0) != static_cast<ssize_t>(size))
      answer.resize(kAnswerHead);  // the lines are lost, not the outcome
    if (answer.size() == kAnswerHead) memset(&answer[kAnswerLength], 0, sizeof size);
    if (!SendWhole(control, answer.data(), answer.size())) break;
  }
  _exit(0);
}

// A file only this process and its workers can reach, for a worker's lines.
int MakeLinesFile() {
  const int fd = memfd_create("kestrovin-lines", 0);
  if (fd >= 0 || errno != ENOSYS) return fd;
  FILE* file = tmpfile();  // older kernels: an unnamed file in the temporary directory
  if (file == nullptr) return -1;
  const int copy = dup(fileno(file));
  fclose(file);
  return copy;
}

// Forks a worker; false with errno set when the system refuses one.
bool StartWorker(const Batch& batch, const std::vector<Worker>& others, Worker* worker) {
  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) return false;
  const int lines = MakeLinesFile();
  if (lines < 0) {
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
    for (const Worker& other : others) {
      close(other.control);
      close(other.lines);
    }
    dup2(lines, 1);
    close(lines);
    // Line by line, so a worker killed in the middle of a file has left
    // the lines printed so far.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ServeJobs(batch, control[1]);
  }
  const int error = errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(control[1]);
  if (pid < 0) {
    close(control[0]);
    close(lines);
    errno = error;
    return false;
  }
  // The parent's descriptors stay out of the workers it forks later.
  fcntl(control[0], F_SETFD, FD_CLOEXEC);
  fcntl(lines, F_SETFD, FD_CLOEXEC);
  worker->pid = pid;
  worker->control = control[0];
  worker->lines = lines;
  return true;
}

// What a dead worker had printed for the file in hand: its standard output
// up to the offset it had reached.
std::string LinesLeft(const Worker& worker) {
  const off_t length = lseek(worker.lines, 0, SEEK_CUR);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  const ssize_t n = text.empty() ? 0 : pread(worker.lines, &text[0], text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Waits for a worker whose socket has ended; its wait status.
int Reap(Worker* worker) {
  int status = 0;
  while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Why a worker ended before it answered for its file.
std::string WhyWorkerEnded(const Job& job, int status) {
  if (WIFSIGNALED(status))
    return "'" + job.input + "': the worker was killed by " + DescribeSignal(WTERMSIG(status));
  return "'" + job.input + "': the worker ended before it finished (exit status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

}  // namespace

bool WorkersShowProgress() { return true; }

void RunJobs(Batch* batch, size_t jobs) {
  RecordRepeatedStopSignals();
  std::vector<Worker> workers;
  std::deque<size_t> returned;  // handed to a worker that ended before starting them
  size_t next = 0;
  bool stopping = false;
  bool killing = false;
  // The next job to hand out, refused ones reported in their turn; false
  // when there is none.
  auto reportRefused = [&] {
    while (next < batch->jobs.size() && !batch->jobs[next].refusal.empty()) {
      FinishJob(batch, batch->jobs[next], false, "", batch->jobs[next].refusal);
      ++next;
    }
  };
  auto takeJob = [&](size_t* job) {
    if (!returned.empty()) {
      *job = returned.front();
      returned.pop_front();
      return true;
    }
    reportRefused();
    if (next >= batch->jobs.size()) return false;
    *job = next++;
    return true;
  };
  // Sends a worker the next job; false when there is none.
  auto handOut = [&](Worker* worker) {
    size_t job;
    if (!takeJob(&job)) return false;
    const JobIndex index = job;
    SendWhole(worker->control, &index, sizeof index);
    worker->handed.push_back(job);
    return true;
  };
  auto workLeft = [&] {
    reportRefused();
    return !stopping && (!returned.empty() || next < batch->jobs.size());
  };
  for (;;) {
    if (!stopping && StopSignal() != 0) {
      stopping = true;
      ClearProgress(&batch->progress);
      Message("stopping after the files in hand: " + DescribeSignal(StopSignal()));
    }
    // The directory refuses new files: the files in hand end, no other starts.
    if (batch->directoryRefused) stopping = true;
    if (!killing && StopSignalCount() > 1) {
      killing = true;
      ClearProgress(&batch->progress);
      Message("stopping now: the files in hand are abandoned");
      for (const Worker& worker : workers)
        if (!worker.handed.empty()) kill(worker.pid, SIGKILL);
    }
    const bool more = workLeft();
    // With nothing more to hand out, an idle worker is told to stop; when
    // the batch is stopping, every worker is, and it ends after the file in
    // hand without starting the one ahead.
    for (Worker& worker : workers) {
      if (more || worker.closed || (!stopping && !worker.handed.empty())) continue;
      shutdown(worker.control, SHUT_WR);
      worker.closed = true;
    }
    if (!more && workers.empty()) break;
    // Up to `jobs` workers, started while there is work for them, each
    // given its file in hand at once, so that it starts on it while the
    // next one is forked. Out of descriptors or processes with workers
    // running, the files wait for those; with none, the next file fails
    // with the reason.
    size_t idle = 0;
    for (const Worker& worker : workers) idle += worker.handed.empty();
    while (more && workers.size() < jobs && idle < batch->jobs.size() - next + returned.size()) {
      Worker worker;
      if (StartWorker(*batch, workers, &worker)) {
        workers.push_back(worker);
        if (!handOut(&workers.back())) ++idle;
        continue;
      }
      const int error = errno;
      size_t job;
      if (workers.empty() && takeJob(&job))
        FinishJob(batch, batch->jobs[job], false, "",
                  "'" + batch->jobs[job].input + "': cannot start a worker: " + strerror(error));
      break;
    }
    if (workers.empty()) continue;
    // Each worker gets a file in hand before any gets one ahead. A worker
    // that can't take a file has died: the end of its socket says so and
    // the file is dealt with as one it was given, so a worker that dies at
    // once can't be replaced for ever.
    for (size_t depth = 1; depth <= kAhead && !stopping; ++depth) {
      for (Worker& worker : workers)
        if (!worker.closed && worker.handed.size() < depth) handOut(&worker);
    }

    std::vector<struct pollfd> polls;
    polls.push_back({StopSignalFd(), POLLIN, 0});
    for (const Worker& worker : workers) polls.push_back({worker.control, POLLIN, 0});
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
      if (polls[1 + i].revents == 0) continue;
      Worker& worker = workers[i];
      char buffer[16384];
      const ssize_t n = read(worker.control, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        worker.inbox.append(buffer, static_cast<size_t>(n));
        while (worker.inbox.size() >= kAnswerHead && !worker.handed.empty()) {
          uint32_t size;
          int32_t writeError;
          memcpy(&size, &worker.inbox[kAnswerLength], sizeof size);
          memcpy(&writeError, &worker.inbox[1], sizeof writeError);
          if (worker.inbox.size() < kAnswerHead + size) break;
          const bool ok = worker.inbox[0] == static_cast<char>(kFileEmbossed);
          const std::string lines = worker.inbox.substr(kAnswerHead, size);
          worker.inbox.erase(0, kAnswerHead + size);
          const size_t job = worker.handed.front();
          worker.handed.pop_front();
          FinishJob(batch, batch->jobs[job], ok, lines, "", writeError);
        }
        continue;
      }
      // The worker is gone.
      const int status = Reap(&worker);
      const std::string left = LinesLeft(worker);
      close(worker.control);
      close(worker.lines);
      std::deque<size_t> handed = worker.handed;
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
      const bool endedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!handed.empty() && !endedCleanly) {
        const size_t job = handed.front();
        handed.pop_front();
        FinishJob(batch, batch->jobs[job], false, left, WhyWorkerEnded(batch->jobs[job], status));
      }
      // Never started: handed out again, unless the batch is stopping.
      returned.insert(returned.begin(), handed.begin(), handed.end());
    }
  }
}

}  // namespace kestrovin_cli
