// A FIFO that a child process fills with given bytes, standing in for a pipe
// or device that can't tell its size before it is read.
#ifndef KESTROVIN_TESTS_FIFO_FEEDER_H
#define KESTROVIN_TESTS_FIFO_FEEDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace kestrovin_test {

struct FifoFeeder {
  std::string path;
  pid_t writer;
};

// Makes a FIFO at `path` and starts a child that writes `bytes` into it once
// a reader opens it. Nothing is allocated in this process.
inline FifoFeeder FeedFifo(const std::string& path, const Bytes& bytes) {
  if (mkfifo(path.c_str(), 0644) != 0) return {path, -1};
  const pid_t writer = fork();
  if (writer == 0) {
    alarm(30);  // never outlive a test that went wrong
    signal(SIGPIPE, SIG_DFL);
    const int fd = open(path.c_str(), O_WRONLY);
    for (size_t done = 0; fd >= 0 && done < bytes.size();) {
      const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += size_t(put);
    }
    _exit(0);
  }
  return {path, writer};
}

// The input of a call at `path`: `bytes` fed through a FIFO when `piped`,
// else written as a regular file (and a feeder with no writer returned).
inline FifoFeeder PutInput(const std::string& path, const Bytes& bytes, bool piped) {
  if (piped) return FeedFifo(path, bytes);
  WriteFile(path, bytes);
  return {path, 0};
}

// Ends the writer whether or not the FIFO was read. Once the call has
// returned, whatever it was going to read has been read.
inline void FinishFeeding(const FifoFeeder& feeder) {
  if (feeder.writer <= 0) return;
  kill(feeder.writer, SIGKILL);
  int status = 0;
  waitpid(feeder.writer, &status, 0);
  unlink(feeder.path.c_str());
}

}  // namespace kestrovin_test

#endif  // KESTROVIN_TESTS_FIFO_FEEDER_H
