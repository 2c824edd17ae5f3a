// Stop signals on POSIX systems: a handler that records the signal and
// writes one byte to a pipe, so a loop waiting in poll wakes at once without
// the race between checking a flag and starting to wait.
#include "kestrovin/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace kestrovin_cli {

namespace {

volatile sig_atomic_t firstSignal = 0;
volatile sig_atomic_t signalCount = 0;
volatile sig_atomic_t recordRepeated = 0;
int wakeFds[2] = {-1, -1};

void OnStopSignal(int signal) {
  if (firstSignal != 0 && !recordRepeated) {
    // Asked twice: the default action, now.
    ::signal(signal, SIG_DFL);
    raise(signal);
    return;
  }
  if (firstSignal == 0) firstSignal = signal;
  if (signalCount < 2) signalCount = signalCount + 1;
  const int savedErrno = errno;
  if (wakeFds[1] >= 0) {
    const char byte = 1;
    (void)!write(wakeFds[1], &byte, 1);
  }
  errno = savedErrno;
}

bool SetCloseOnExecAndNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

bool CatchStopSignals() {
  if (wakeFds[0] < 0 && pipe(wakeFds) == 0) {
    if (!SetCloseOnExecAndNonBlocking(wakeFds[0]) || !SetCloseOnExecAndNonBlocking(wakeFds[1])) {
      close(wakeFds[0]);
      close(wakeFds[1]);
      wakeFds[0] = wakeFds[1] = -1;
    }
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The library's system calls go on where they were; poll still wakes,
  // through the pipe.
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ok = sigaction(signal, &action, nullptr) == 0 && ok;
  return ok;
}

void IgnoreStopSignalsInChild() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_IGN);
  for (int& fd : wakeFds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int StopSignal() { return firstSignal; }

void RecordRepeatedStopSignals() { recordRepeated = 1; }

int StopSignalCount() { return signalCount; }

int StopSignalFd() { return wakeFds[0]; }

int ExitStatusAfterSignals(int status) {
  return firstSignal != 0 ? 128 + firstSignal : status;
}

std::string DescribeSignal(int signal) {
  return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

}  // namespace kestrovin_cli
