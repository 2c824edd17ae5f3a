// Running a batch in worker processes, up to `jobs` at a time. Each worker's
// standard output is its own pipe, so the lines of one file are read whole
// and never mixed with another's.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestrovin.h"
#include "kestrovin/capture.h"
#include "kestrovin/messages.h"
#include "kestrovin/workers.h"

namespace kestrovin_cli {

namespace {

struct Worker {
  size_t job;
  pid_t pid;
  int fd;  // the read end of the pipe that is the worker's standard output
  std::string lines;
};

}  // namespace

bool WorkersShowProgress() { return true; }

void RunJobs(Batch* batch, size_t jobs) {
  std::vector<Worker> running;
  size_t next = 0;
  while (next < batch->jobs.size() || !running.empty()) {
    while (running.size() < jobs && next < batch->jobs.size()) {
      const size_t index = next++;
      const Job& job = batch->jobs[index];
      if (!job.refusal.empty()) {
        FinishJob(batch, job, false, "", job.refusal);
        continue;
      }
      // Out of descriptors or processes with workers still running: this
      // file waits until one of them has finished.
      int fds[2];
      if (pipe(fds) != 0) {
        if (!running.empty()) {
          --next;
          break;
        }
        FinishJob(batch, job, false, "",
                  job.input + ": cannot start a worker: " + strerror(errno));
        continue;
      }
      fflush(stdout);
      fflush(stderr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        for (const Worker& other : running) close(other.fd);
        dup2(fds[1], 1);
        close(fds[1]);
        const int status = CallLibrary(job.input, job.output);
        fflush(stdout);
        _exit(status == KESTROVIN_OK ? 0 : 1);
      }
      close(fds[1]);
      if (pid < 0) {
        const int error = errno;
        close(fds[0]);
        if (!running.empty()) {
          --next;
          break;
        }
        FinishJob(batch, job, false, "", job.input + ": cannot start a worker: " + strerror(error));
        continue;
      }
      running.push_back(Worker{index, pid, fds[0], std::string()});
    }
    if (running.empty()) continue;

    std::vector<struct pollfd> polls(running.size());
    for (size_t i = 0; i < running.size(); ++i) polls[i] = {running[i].fd, POLLIN, 0};
    const int ready = poll(polls.data(), polls.size(), batch->progress.enabled ? 200 : -1);
    if (ready < 0 && errno != EINTR) {
      Message(std::string("poll: ") + strerror(errno));
      exit(1);
    }
    for (size_t i = running.size(); i-- > 0;) {
      if (ready <= 0 || polls[i].revents == 0) continue;
      Worker& worker = running[i];
      char buffer[4096];
      const ssize_t n = read(worker.fd, buffer, sizeof buffer);
      if (n > 0) {
        worker.lines.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The end of the worker's output: it has finished.
      close(worker.fd);
      int status = 0;
      while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
      const Job& job = batch->jobs[worker.job];
      std::string extra;
      if (WIFSIGNALED(status))
        extra = job.input + ": the worker was killed by signal " +
                std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      const std::string lines = worker.lines;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      FinishJob(batch, job, ok, lines, extra);
    }
    if (ready == 0) DrawProgress(&batch->progress, false);
  }
}

}  // namespace kestrovin_cli
