// What the stop signals leave behind, the same on every system: the first
// signal, how many came, and whether a second one is recorded or ends the
// program. The handlers (signals_posix.cpp, signals_win32.cpp) call
// RecordStopSignal, which is safe in a signal handler.
#include "kestrovin/signals.h"

#include <signal.h>
#include <stdlib.h>

namespace kestrovin_cli {

namespace {

volatile sig_atomic_t firstSignal = 0;
volatile sig_atomic_t signalCount = 0;
volatile sig_atomic_t recordRepeated = 0;
volatile sig_atomic_t endAtOnce = 0;

}  // namespace

bool RecordStopSignal(int signal) {
  if (endAtOnce) _Exit(128 + signal);
  if (firstSignal != 0 && !recordRepeated) {
    // Asked twice: the default action, now.
    ::signal(signal, SIG_DFL);
    raise(signal);
    return false;
  }
  if (firstSignal == 0) firstSignal = signal;
  if (signalCount < 2) signalCount = signalCount + 1;
  return true;
}

int StopSignal() { return firstSignal; }

void RecordRepeatedStopSignals() { recordRepeated = 1; }

void EndAtOnceOnStopSignal() { endAtOnce = 1; }

int StopSignalCount() { return signalCount; }

int ExitStatusAfterSignals(int status) {
  return firstSignal != 0 ? 128 + firstSignal : status;
}

}  // namespace kestrovin_cli
