// The whole-transfer loops over the platform's single calls.
#include "io/file_io.h"

#include <errno.h>

#include "io/file_io_platform.h"

namespace kestrovin {
namespace {

// The most one system call is asked to move: Windows counts in unsigned int,
// and some systems fail transfers of 2 GiB or more.
constexpr size_t kMaxTransfer = size_t(1) << 30;

}  // namespace

size_t ReadFull(int fd, void* data, size_t size, bool* failed) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  *failed = false;
  while (done < size) {
    const size_t ask = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const long got = ReadSome(fd, bytes + done, ask);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *failed = true;
      break;
    }
  }
  return done;
}

bool WriteFull(int fd, const void* data, size_t size, size_t* written) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t ask = size - done < kMaxTransfer ? size - done : kMaxTransfer;
    const long put = WriteSome(fd, bytes + done, ask);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // an error, or a write that moved nothing and would again
    }
  }
  *written = done;
  return done == size;
}

}  // namespace kestrovin
