// sweep_floor_job WAY OUTDIR INPUT...: the floors of the size sweep, one
// process doing the least the job can on every input in turn, each output a
// file of the same name in OUTDIR. The file goes through memory 1 MiB at a
// time (a file of up to 1 MiB in one read and one write), in buffers
// allocated once and kept, so that no file pays for fresh pages, at
// addresses congruent to their file offsets modulo 64. WAY:
//   copy    read the file, write it to a new file (open O_CREAT|O_TRUNC),
//           close: the least a copy through memory can do;
//   atomic  the same into an unnamed file (O_TMPFILE) with its size
//           reserved (fallocate), linked into place (linkat): the least an
//           output that appears whole or not at all can do;
//   emboss  atomic, with the filter between the reads and the writes (the
//           rows of each read embossed once the row after them is in), and
//           the three lines a call prints: the cheapest atomic emboss.
// Handles what the benchmark feeds it: 24-bit files with no gap and nothing
// after the pixels. Exits 1 at the first file that fails.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filter/emboss.h"

namespace {

enum class Way { kCopy, kAtomic, kEmboss };

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool ReadWhole(int fd, uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t got = read(fd, data + done, size - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteWhole(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

constexpr size_t kBuffer = size_t(1) << 20;
constexpr size_t kPlay = 64;

struct Buffers {
  uint8_t* in;   // two rows kept, then a read's bytes
  uint8_t* out;  // the headers, then a read's rows embossed
  size_t stride;  // the widest row they were sized for
};

bool Fit(Buffers* buffers, size_t stride) {
  if (buffers->in != nullptr && stride <= buffers->stride) return true;
  free(buffers->in);
  free(buffers->out);
  buffers->in = static_cast<uint8_t*>(malloc(kBuffer + 3 * stride + kPlay));
  buffers->out = static_cast<uint8_t*>(malloc(54 + kBuffer + stride + kPlay));
  buffers->stride = stride;
  return buffers->in != nullptr && buffers->out != nullptr;
}

// `block` advanced to the first address congruent to `offset` modulo 64:
// the kernel copies between the page cache and such an address fastest,
// as the library's own reads and chunks do.
uint8_t* At(uint8_t* block, uint64_t offset) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  return block + (static_cast<uintptr_t>(offset) - address) % kPlay;
}

// Copies `size` bytes from `source` to `output` 1 MiB at a time.
bool Copy(int source, int output, size_t size, Buffers* buffers) {
  if (!Fit(buffers, 0)) return false;
  uint8_t* const at = At(buffers->in, 0);
  for (size_t done = 0; done < size;) {
    const size_t part = size - done < kBuffer ? size - done : kBuffer;
    if (!ReadWhole(source, at, part) || !WriteWhole(output, at, part)) return false;
    done += part;
  }
  return true;
}

// Embosses the file from `source` into `output`, as many rows as fit in
// 1 MiB at a time; each read's rows are written once the row after them is
// in (all of them at the end), the headers with the first.
bool Emboss(int source, int output, size_t size, Buffers* buffers) {
  uint8_t headers[54];
  if (!ReadWhole(source, headers, sizeof headers)) return false;
  const int32_t width = static_cast<int32_t>(Load32(headers + 18));
  const int32_t biHeight = static_cast<int32_t>(Load32(headers + 22));
  const size_t height = static_cast<size_t>(biHeight < 0 ? -biHeight : biHeight);
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  if (Load32(headers + 10) != 54 || 54 + height * stride != size || !Fit(buffers, stride))
    return false;
  printf("Input image: %dx%zu pixels\n", width, height);
  static const kestrovin::EmbossRowFunction row =
      kestrovin::SelectEmbossRow(kestrovin::EmbossPath::kBest);
  const kestrovin::StoredRows rows{static_cast<size_t>(width), stride, height, biHeight > 0};
  const size_t batch = kBuffer / stride > 0 ? kBuffer / stride : 1;
  const uint8_t* kept = nullptr;  // the last rows read, for the next batch's first row
  size_t keptRows = 0;
  size_t embossed = 0;
  for (size_t next = 0; next < height;) {
    const size_t count = batch < height - next ? batch : height - next;
    uint8_t* const at = At(buffers->in + 2 * stride, 54 + next * stride);
    if (keptRows > 0) memmove(at - keptRows * stride, kept, keptRows * stride);
    if (!ReadWhole(source, at, count * stride)) return false;
    if (next + count == height)
      printf("Input image loaded successfully\nApplying emboss filter...\n");
    const size_t ready = next + count == height ? height : next + count - 1;
    const size_t prefix = embossed == 0 ? sizeof headers : 0;
    uint8_t* const dst = At(buffers->out, embossed == 0 ? 0 : 54 + embossed * stride);
    memcpy(dst, headers, prefix);
    kestrovin::EmbossStoredRows(row, rows, at - (next - embossed) * stride, embossed,
                                ready - embossed, dst + prefix);
    if (!WriteWhole(output, dst, prefix + (ready - embossed) * stride)) return false;
    embossed = ready;
    next += count;
    keptRows = next < 2 ? next : 2;
    kept = at + count * stride - keptRows * stride;
  }
  fflush(stdout);
  return true;
}

bool OneFile(Way way, const std::string& folder, const char* input, Buffers* buffers) {
  const int source = open(input, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (source < 0 || fstat(source, &info) != 0) return false;
  const size_t size = static_cast<size_t>(info.st_size);
  const std::string output = folder + "/" + BaseName(input);
  if (way == Way::kCopy) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool done = fd >= 0 && Copy(source, fd, size, buffers);
    close(source);
    return done && close(fd) == 0;
  }
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  const bool written =
      way == Way::kEmboss ? Emboss(source, fd, size, buffers) : Copy(source, fd, size, buffers);
  close(source);
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const bool done =
      written && linkat(AT_FDCWD, proc, AT_FDCWD, output.c_str(), AT_SYMLINK_FOLLOW) == 0;
  return close(fd) == 0 && done;
}

}  // namespace

int main(int argc, char** argv) {
  Way way = Way::kCopy;
  if (argc >= 2 && strcmp(argv[1], "atomic") == 0) way = Way::kAtomic;
  if (argc >= 2 && strcmp(argv[1], "emboss") == 0) way = Way::kEmboss;
  if (argc < 4 || (way == Way::kCopy && strcmp(argv[1], "copy") != 0)) {
    fprintf(stderr, "usage: sweep_floor_job copy|atomic|emboss OUTDIR INPUT...\n");
    return 2;
  }
  Buffers buffers{nullptr, nullptr, 0};
  for (int i = 3; i < argc; ++i) {
    if (!OneFile(way, argv[2], argv[i], &buffers)) {
      fprintf(stderr, "sweep_floor_job: %s failed\n", argv[i]);
      return 1;
    }
  }
  free(buffers.in);
  free(buffers.out);
  return 0;
}
