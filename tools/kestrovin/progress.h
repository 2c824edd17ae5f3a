// The batch's progress bar on standard error, drawn only when that is a
// terminal:
//   "[#######.............]  412/1000 files  309/750 MiB  1.2 s elapsed, 1.7 s left"
#ifndef KESTROVIN_TOOLS_PROGRESS_H
#define KESTROVIN_TOOLS_PROGRESS_H

#include <stddef.h>

#include <chrono>
#include <string>

namespace kestrovin_cli {

using Clock = std::chrono::steady_clock;

struct Progress {
  bool enabled = false;  // standard error is a terminal
  size_t files = 0;
  size_t done = 0;
  double totalBytes = 0;
  double doneBytes = 0;
  Clock::time_point start;
  Clock::time_point lastDraw;
  bool drawn = false;  // drawn once at least
  bool shown = false;  // on the terminal now
};

// Seconds since start.
double SecondsSince(Clock::time_point start);

// "4.2 s" under a minute, "12:05" from one.
std::string FormatSeconds(double seconds);

// Draws the bar, at most ten times a second unless forced.
void DrawProgress(Progress* progress, bool force);

// Clears the bar from the terminal, so a line can be printed.
void ClearProgress(Progress* progress);

}  // namespace kestrovin_cli

#endif
