// Stop signals on Windows: the C runtime turns Ctrl-C and Ctrl-Break into
// SIGINT and SIGBREAK, calling the handler on a thread of its own. The
// batch runs its files one after another and looks at the flag between
// them, so there is no descriptor to wake.
#include "kestrovin/signals.h"

#include <signal.h>
#include <string.h>

namespace kestrovin_cli {

namespace {

volatile sig_atomic_t firstSignal = 0;
volatile sig_atomic_t signalCount = 0;
volatile sig_atomic_t recordRepeated = 0;

void OnStopSignal(int signal) {
  if (firstSignal != 0 && !recordRepeated) {
    ::signal(signal, SIG_DFL);
    raise(signal);
    return;
  }
  if (firstSignal == 0) firstSignal = signal;
  if (signalCount < 2) signalCount = signalCount + 1;
  ::signal(signal, OnStopSignal);  // the C runtime resets the handler before calling it
}

}  // namespace

bool CatchStopSignals() {
  bool ok = true;
  for (const int signal : {SIGINT, SIGTERM, SIGBREAK}) ok = ::signal(signal, OnStopSignal) != SIG_ERR && ok;
  return ok;
}

void IgnoreStopSignalsInChild() {}  // no fork: the batch runs in this process

int StopSignal() { return firstSignal; }

void RecordRepeatedStopSignals() { recordRepeated = 1; }

int StopSignalCount() { return signalCount; }

int StopSignalFd() { return -1; }

int ExitStatusAfterSignals(int status) {
  return firstSignal != 0 ? 128 + firstSignal : status;
}

std::string DescribeSignal(int signal) {
  const char* name = signal == SIGINT ? "Interrupt" : signal == SIGBREAK ? "Break" : "Terminated";
  return "signal " + std::to_string(signal) + " (" + name + ")";
}

}  // namespace kestrovin_cli
