// The libFuzzer target: any bytes become an input file, which is embossed
// into a separate output, from a pipe, and onto itself. Each call must return 1
// or 999, print at most one "Error: " line, and leave no heap block, file
// descriptor or temporary file behind; a failed call must leave the output
// path as it was, and the three calls must agree. A violation aborts, which is
// what libFuzzer (or the replay program) reports.
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "heap_control.h"
#include "kestrovin.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Scratch {
  std::string directory, input, output;
  std::wstring wideInput, wideOutput;
  int capture;  // stdout goes here during a call
  int stdoutCopy;
};

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

void RemoveScratch();

// A directory of its own on a memory file system where there is one, so the
// sync of a replaced file costs nothing.
const Scratch& TheScratch() {
  static Scratch scratch = [] {
    Scratch s{};
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kestrovin-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    s.directory = pattern;
    s.input = s.directory + "/in.bmp";
    s.output = s.directory + "/out.bmp";
    s.wideInput = Widen(s.input);
    s.wideOutput = Widen(s.output);
    const std::string capture = s.directory + "/stdout";
    s.capture = open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unlink(capture.c_str());  // held open, never listed
    s.stdoutCopy = dup(STDOUT_FILENO);
    // stdio would allocate stdout's buffer at the library's first line, a
    // block that outlives the call; give it one that isn't on the heap.
    static char stdoutBuffer[BUFSIZ];
    setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    if (s.capture < 0 || s.stdoutCopy < 0) abort();
    return s;
  }();
  static const bool registered = atexit(RemoveScratch) == 0;
  (void)registered;
  return scratch;
}

void RemoveScratch() {
  const Scratch& s = TheScratch();
  unlink(s.input.c_str());
  unlink(s.output.c_str());
  rmdir(s.directory.c_str());
}

[[noreturn]] void Fail(const char* what, const std::string& printed) {
  fprintf(stderr, "kestrovin_fuzz: %s\n--- the call printed:\n%s---\n", what, printed.c_str());
  abort();
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) abort();
    done += size_t(put);
  }
  close(fd);
}

bool ReadBytes(const std::string& path, Bytes* bytes) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + got);
  close(fd);
  return true;
}

int DescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) abort();
  while (dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// One call with stdout captured, checked for what every call must satisfy.
int CheckedCall(const std::wstring& input, const std::wstring& output, std::string* printed) {
  const Scratch& s = TheScratch();
  fflush(stdout);
  if (ftruncate(s.capture, 0) != 0 || lseek(s.capture, 0, SEEK_SET) != 0) abort();
  const int descriptors = DescriptorCount();
  dup2(s.capture, STDOUT_FILENO);
  const kestrovin_test::HeapTally before = kestrovin_test::HeapNow();
  const int status = Kestrovin(input.c_str(), output.c_str());
  const kestrovin_test::HeapTally after = kestrovin_test::HeapNow();
  fflush(stdout);
  dup2(s.stdoutCopy, STDOUT_FILENO);

  printed->clear();
  char buffer[4096];
  ssize_t got;
  for (off_t at = 0; (got = pread(s.capture, buffer, sizeof buffer, at)) > 0; at += got)
    printed->append(buffer, size_t(got));

  if (status != KESTROVIN_OK && status != KESTROVIN_FAILED)
    Fail("status neither 1 nor 999", *printed);
  int errors = 0;
  for (size_t at = 0; at < printed->size(); at = printed->find('\n', at) + 1) {
    if (printed->compare(at, 7, "Error: ") == 0) ++errors;
    if (printed->find('\n', at) == std::string::npos)
      Fail("a line without its line feed", *printed);
  }
  if (errors > 1) Fail("more than one error line", *printed);
  if (status == KESTROVIN_OK && errors != 0) Fail("an error line on success", *printed);
  if (status == KESTROVIN_OK && printed->find("Applying emboss filter...\n") == std::string::npos)
    Fail("success without the progress lines", *printed);
  if (after.blocks != before.blocks || after.bytes != before.bytes)
    Fail("heap blocks left allocated", *printed);
  if (DescriptorCount() != descriptors) Fail("a file descriptor left open", *printed);
  for (const std::string& name : Names(s.directory))
    if (name != "in.bmp" && name != "out.bmp") Fail("a temporary file left behind", *printed);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = TheScratch();
  std::string printed;
  unlink(s.output.c_str());
  WriteBytes(s.input, data, size);

  const int separate = CheckedCall(s.wideInput, s.wideOutput, &printed);
  Bytes embossed;
  const bool written = ReadBytes(s.output, &embossed);
  if (separate == KESTROVIN_FAILED && written) Fail("a failed call left an output", printed);
  if (separate == KESTROVIN_OK) {
    if (!written) Fail("999 without an output", printed);
    if (embossed.size() < 54 || memcmp(embossed.data(), data, 54) != 0)
      Fail("the output does not keep the headers", printed);
  }

  // The same bytes through a pipe, which can't tell its size in advance:
  // the same lines and the same output.
  const std::string separatePrinted = printed;
  int ends[2];
  if (pipe(ends) != 0) abort();
  if (size > 0 && write(ends[1], data, size) != ssize_t(size)) abort();  // max_len fits the pipe
  close(ends[1]);
  unlink(s.output.c_str());
  const int piped =
      CheckedCall(Widen("/proc/self/fd/" + std::to_string(ends[0])), s.wideOutput, &printed);
  close(ends[0]);
  Bytes fromPipe;
  ReadBytes(s.output, &fromPipe);
  if (piped != separate || printed != separatePrinted) Fail("a pipe and a file disagree", printed);
  if (piped == KESTROVIN_OK && fromPipe != embossed)
    Fail("a pipe and a file give other outputs", printed);
  unlink(s.output.c_str());

  const int inPlace = CheckedCall(s.wideInput, s.wideInput, &printed);
  Bytes after;
  if (!ReadBytes(s.input, &after)) Fail("the input is gone", printed);
  if (inPlace != separate) Fail("in place and separate calls disagree", printed);
  if (inPlace == KESTROVIN_FAILED && after != Bytes(data, data + size))
    Fail("a failed call changed the input it was to replace", printed);
  if (inPlace == KESTROVIN_OK && after != embossed)
    Fail("in place and separate outputs differ", printed);
  unlink(s.output.c_str());
  return 0;
}
