// A call of the library with its lines captured through a pipe.
#include "kestrovin/capture.h"

#include <errno.h>
#include <stdio.h>

#include <thread>

#include "kestrovin.h"
#include "kestrovin/paths.h"
#include "kestrovin/platform.h"

namespace kestrovin_cli {

int CallLibrary(const std::string& input, const std::string& output, int* writeError) {
  std::wstring wideInput, wideOutput;
  *writeError = 0;
  if (!WidePath(input, &wideInput) || !WidePath(output, &wideOutput)) return KESTROVIN_FAILED;
  errno = 0;
  const int status = Kestrovin(wideInput.c_str(), wideOutput.c_str());
  *writeError = errno;
  return status;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const long n = WriteFd(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool IsErrorLine(const std::string& lines, size_t start) {
  return lines.compare(start, 7, "Error: ") == 0;
}

std::string ErrorLine(const std::string& lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    if (IsErrorLine(lines, start)) return lines.substr(start, end - start);
    start = end + 1;
  }
  return "";
}

CallResult CallCapturing(const std::string& input, const std::string& output, int forwardFd) {
  CallResult result{KESTROVIN_FAILED, std::string(), 0, 0};
  int fds[2];
  fflush(stdout);
  const int saved = DuplicateFd(1);
  if (saved < 0 || MakePipe(fds) != 0) {
    if (saved >= 0) CloseFd(saved);
    result.status = CallLibrary(input, output, &result.writeError);
    return result;
  }
  DuplicateFdOnto(fds[1], 1);
  CloseFd(fds[1]);
  std::thread relay([&] {
    // The call must not be killed half-way, leaving its temporary file, by
    // a reader that has gone away: this thread's writes fail instead, and
    // it goes on draining the pipe.
    IgnoreBrokenPipeOnThisThread();
    bool forwarding = forwardFd >= 0;
    size_t sent = 0;  // the lines before this offset are passed on or held back
    // Each whole line is passed on as it arrives, but for the "Error: " line,
    // which the caller reports on standard error with its file's name.
    auto pass = [&](size_t end) {
      if (forwarding && !IsErrorLine(result.lines, sent)) {
        errno = 0;
        forwarding = WriteAll(forwardFd, result.lines.data() + sent, end - sent);
        if (!forwarding && errno != EPIPE) result.forwardError = errno != 0 ? errno : EIO;
      }
      sent = end;
    };
    char buffer[4096];
    for (;;) {
      const long n = ReadFd(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.lines.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = result.lines.find('\n', sent)) != std::string::npos;) pass(end + 1);
    }
    if (sent < result.lines.size()) pass(result.lines.size());
  });
  result.status = CallLibrary(input, output, &result.writeError);
  fflush(stdout);
  DuplicateFdOnto(saved, 1);  // the pipe's last writer is gone: the relay sees its end
  relay.join();
  CloseFd(saved);
  CloseFd(fds[0]);
  return result;
}

}  // namespace kestrovin_cli
