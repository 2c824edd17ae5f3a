// The test heap: interposes the malloc family and operator new/delete to count
// the blocks and bytes this process holds, so a test can tell that a call gave
// back everything it took, and to fail one chosen allocation on request.
// It forwards to the sanitizer's allocator where one is linked in (its
// interceptors are reachable under their __interceptor_ names), and to glibc's
// otherwise. Under valgrind it is bypassed, and valgrind counts instead.
#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "heap_control.h"
#include "test_support.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
// Present only when a sanitizer's runtime is linked in. This file is built
// without instrumentation, so it asks at run time rather than at compile time.
__attribute__((weak)) void* __interceptor_malloc(size_t size);
__attribute__((weak)) void* __interceptor_calloc(size_t count, size_t size);
__attribute__((weak)) void* __interceptor_realloc(void* block, size_t size);
__attribute__((weak)) void __interceptor_free(void* block);
__attribute__((weak)) int __sanitizer_get_ownership(const volatile void* block);
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void* block);
}

namespace {

std::atomic<long> liveBlocks{0};
std::atomic<long long> liveBytes{0};
std::atomic<long> requests{0};
std::atomic<long long> requestedBytes{0};
std::atomic<long> failAt{0};  // request number that fails; 0 for none
std::atomic<bool> failed{false};
std::atomic<size_t> failedSize{0};
size_t recordedSizes[kestrovin_test::kRecordedSizes];
std::atomic<size_t> recordedCount{0};

// Counts one request and says whether it is the one to fail.
bool Request(size_t size) {
  const long number = ++requests;
  requestedBytes += static_cast<long long>(size);
  const size_t slot = recordedCount.load();
  if (!failed.load() && slot < kestrovin_test::kRecordedSizes) {
    recordedSizes[slot] = size;
    recordedCount = slot + 1;
  }
  if (number != failAt.load()) return false;
  errno = ENOMEM;  // as a real allocator says it; the C library relies on it
  failAt = 0;
  failedSize = size;
  failed = true;
  return true;
}

// A block's size as its allocator sized it. The sanitizer hands out blocks of
// its own start-up pool before it can size them; those count as empty.
size_t BlockSize(void* block) {
  if (__sanitizer_get_ownership == nullptr) return malloc_usable_size(block);
  return __sanitizer_get_ownership(block) ? __sanitizer_get_allocated_size(block) : 0;
}

bool Sanitized() { return __interceptor_malloc != nullptr; }

void* RealMalloc(size_t size) {
  return Sanitized() ? __interceptor_malloc(size) : __libc_malloc(size);
}
void* RealCalloc(size_t count, size_t size) {
  return Sanitized() ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}
void* RealRealloc(void* block, size_t size) {
  return Sanitized() ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}
void RealFree(void* block) { Sanitized() ? __interceptor_free(block) : __libc_free(block); }

void Gained(void* block) {
  ++liveBlocks;
  liveBytes += static_cast<long long>(BlockSize(block));
}

void Lost(void* block) {
  --liveBlocks;
  liveBytes -= static_cast<long long>(BlockSize(block));
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  if (Request(size)) return nullptr;
  void* block = RealMalloc(size);
  if (block != nullptr) Gained(block);
  return block;
}

void* calloc(size_t count, size_t size) {
  // The product as calloc would refuse it, for the record only.
  const size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  if (Request(total)) return nullptr;
  void* block = RealCalloc(count, size);
  if (block != nullptr) Gained(block);
  return block;
}

void* realloc(void* block, size_t size) {
  if (block != nullptr && size == 0) {  // glibc frees the block
    Lost(block);
    return RealRealloc(block, size);
  }
  if (Request(size)) return nullptr;
  const long long oldBytes = block != nullptr ? static_cast<long long>(BlockSize(block)) : 0;
  void* moved = RealRealloc(block, size);
  if (moved == nullptr) return nullptr;  // the old block, if any, is still held
  if (block == nullptr) ++liveBlocks;
  liveBytes += static_cast<long long>(BlockSize(moved)) - oldBytes;
  return moved;
}

void free(void* block) {
  if (block == nullptr) return;
  Lost(block);
  RealFree(block);
}

}  // extern "C"

void* operator new(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }

namespace kestrovin_test {

long LiveHeapBlocks() { return liveBlocks.load(); }

// valgrind puts its own allocator in the place of any malloc in the program,
// this one's included; then nothing here sees a block, and it says so.
bool HeapControlAvailable() {
  const long before = requests.load();
  void* volatile probe = malloc(1);
  free(probe);
  return requests.load() != before;
}

HeapTally HeapNow() {
  return {liveBlocks.load(), liveBytes.load(), requests.load(), requestedBytes.load()};
}

void FailAllocation(long n) {
  if (n == 0) {  // disarming keeps the record of what happened
    failAt = 0;
    return;
  }
  failed = false;
  failedSize = 0;
  recordedCount = 0;
  failAt = requests.load() + n;
}

bool AllocationFailed() { return failed.load(); }
size_t FailedAllocationSize() { return failedSize.load(); }
size_t RecordedSizeCount() { return recordedCount.load(); }
const size_t* RecordedSizes() { return recordedSizes; }

}  // namespace kestrovin_test
