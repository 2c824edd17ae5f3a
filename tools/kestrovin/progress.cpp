// The batch's progress bar.
#include "kestrovin/progress.h"

#include <stdio.h>

#include "kestrovin/platform.h"

namespace kestrovin_cli {

// Keeps one status line on standard error up to date. DrawProgress builds the text from the
// counters in Progress, fits a bar into the columns left over and rewrites the line in place;
// ClearProgress wipes it before other output. The caller updates the counters and sets the start
// time.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whole minutes aren't split into hours: 725.4 gives "12:05" and 3725 gives "62:05".
std::string FormatSeconds(double seconds) {
  char text[32];
  if (seconds < 60)
    snprintf(text, sizeof text, "%.1f s", seconds);
  else
    snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds) / 60,
             static_cast<int>(seconds) % 60);
  return text;
}

void ClearProgress(Progress* progress) {
  if (!progress->shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  // Only shown is reset; drawn and lastDraw stay, so the time limit on redrawing still holds.
  progress->shown = false;
}

void DrawProgress(Progress* progress, bool force) {
  if (!progress->enabled) return;
  const Clock::time_point now = Clock::now();
  if (!force && progress->drawn &&
      std::chrono::duration<double>(now - progress->lastDraw).count() < 0.1)
    return;
  progress->lastDraw = now;
  progress->drawn = true;
  const double elapsed = std::chrono::duration<double>(now - progress->start).count();
  const double mib = 1024.0 * 1024.0;
  char counts[160];
  const int length =
      snprintf(counts, sizeof counts, "  %zu/%zu files  %.0f/%.0f MiB  %s elapsed", progress->done,
               progress->files, progress->doneBytes / mib, progress->totalBytes / mib,
               FormatSeconds(elapsed).c_str());
  std::string text(counts, static_cast<size_t>(length > 0 ? length : 0));
  if (progress->doneBytes > 0 && progress->done < progress->files) {
    // Assumes the remaining bytes go at the average rate so far: 309 of 750 MiB in 1.2 s leaves
    // 1.2 * 441 / 309, about 1.7 s.
    const double left =
        elapsed * (progress->totalBytes - progress->doneBytes) / progress->doneBytes;
    text += ", " + FormatSeconds(left) + " left";
  }
  // The 3 covers two brackets and a free last column, so the line doesn't wrap. With 80 columns
  // and 56 of text, the bar gets 21.
  const int width = TerminalWidth() - static_cast<int>(text.size()) - 3;
  std::string bar;
  if (width >= 10) {
    // Without a byte total the file counts decide, and an empty batch counts as complete, avoiding
    // 0/0.
    const double fraction = progress->totalBytes > 0 ? progress->doneBytes / progress->totalBytes
                            : progress->files == 0   ? 1.0
                                                     : static_cast<double>(progress->done) /
                                                         static_cast<double>(progress->files);
    const int filled = static_cast<int>(fraction * width);
    bar = "[" + std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(width - filled), '.') + "]";
  }
  // The erase after the text removes the tail of a longer earlier line.
  fprintf(stderr, "\r%s%s\033[K", bar.c_str(), text.c_str());
  fflush(stderr);
  progress->shown = true;
}

}  // namespace kestrovin_cli
