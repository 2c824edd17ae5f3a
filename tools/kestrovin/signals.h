// The signals that ask the program to stop: SIGINT (Ctrl-C), SIGTERM and
// SIGHUP. The first is only recorded: the work in progress is finished, no
// new work is started, and the program exits 128 + the signal's number, as
// shells and GNU tools report it. A second one ends the program at once, by
// the signal's own default action, for a call that can't finish (a read
// from a terminal that never ends). The handlers only record; everything
// else happens in the program's own loop.
#ifndef KESTROVIN_TOOLS_SIGNALS_H
#define KESTROVIN_TOOLS_SIGNALS_H

#include <string>

namespace kestrovin_cli {

// Installs the handlers; false when the system refused them.
bool CatchStopSignals();

// The first stop signal received, 0 while none has been.
int StopSignal();

// After this, a second stop signal is recorded too, for a loop that ends
// its own workers when asked twice, instead of ending the program.
void RecordRepeatedStopSignals();

// After this, the first stop signal ends the program at once, exiting
// 128 + its number: for a call that leaves nothing behind when it is cut
// short (its output a FIFO or a device, written in place, or standard
// output), and that may wait for ever (a FIFO with no reader).
void EndAtOnceOnStopSignal();

// How many stop signals have been recorded: 0, 1 or 2 (at most).
int StopSignalCount();

// A descriptor that becomes readable when a stop signal arrives, for a
// loop that waits in poll; -1 where there is none.
int StopSignalFd();

// In a process forked to do the work of the one that catches them: the stop
// signals ignored (the parent decides when the work stops) and the pipe
// closed. The fork is made with the stop signals blocked, so none reaches
// the child's copy of the handler.
void IgnoreStopSignalsInChild();

// Records a stop signal, from its handler: true when it was recorded,
// false when it was a second one not to be recorded, whose default action
// has then been raised.
bool RecordStopSignal(int signal);

// 128 + the signal's number once one has been received, else status.
int ExitStatusAfterSignals(int status);

// "signal 2 (Interrupt)".
std::string DescribeSignal(int signal);

}  // namespace kestrovin_cli

#endif
