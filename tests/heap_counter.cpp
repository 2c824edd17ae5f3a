// Counts the heap blocks this process holds, by interposing glibc's malloc
// family, so a test can tell that a call gave back everything it took.
// Left out of sanitizer builds, whose allocator must stay in charge.
#include <stddef.h>

#include <atomic>

#include "test_support.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {
std::atomic<long> liveBlocks{0};
}

extern "C" {

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  if (block != nullptr) ++liveBlocks;
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  if (block != nullptr) ++liveBlocks;
  return block;
}

void* realloc(void* block, size_t size) {
  void* moved = __libc_realloc(block, size);
  if (block == nullptr && moved != nullptr) ++liveBlocks;
  if (block != nullptr && size == 0 && moved == nullptr) --liveBlocks;
  return moved;
}

void free(void* block) {
  if (block != nullptr) --liveBlocks;
  __libc_free(block);
}

}  // extern "C"

namespace kestrovin_test {
long LiveHeapBlocks() { return liveBlocks.load(); }
}  // namespace kestrovin_test
