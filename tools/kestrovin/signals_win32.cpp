// Stop signals on Windows: the C runtime turns Ctrl-C and Ctrl-Break into
// SIGINT and SIGBREAK, calling the handler on a thread of its own. The
// batch runs its files one after another and looks at the flag between
// them, so there is no descriptor to wake.
#include "kestrovin/signals.h"

#include <signal.h>
#include <string.h>

namespace kestrovin_cli {

namespace {

void OnStopSignal(int signal) {
  if (!RecordStopSignal(signal)) return;
  ::signal(signal, OnStopSignal);  // the C runtime resets the handler before calling it
}

}  // namespace

bool CatchStopSignals() {
  bool ok = true;
  for (const int signal : {SIGINT, SIGTERM, SIGBREAK}) ok = ::signal(signal, OnStopSignal) != SIG_ERR && ok;
  return ok;
}

void IgnoreStopSignalsInChild() {}  // no fork: the batch runs in this process

int StopSignalFd() { return -1; }

std::string DescribeSignal(int signal) {
  const char* name = signal == SIGINT ? "Interrupt" : signal == SIGBREAK ? "Break" : "Terminated";
  return "signal " + std::to_string(signal) + " (" + name + ")";
}

}  // namespace kestrovin_cli
