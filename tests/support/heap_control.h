// The test heap (heap_counter.cpp): what this process holds and has asked
// for, and a switch that makes one chosen allocation fail, so a test can walk
// a call through every allocation it makes.
#ifndef KESTROVIN_TESTS_HEAP_CONTROL_H
#define KESTROVIN_TESTS_HEAP_CONTROL_H

#include <stddef.h>

namespace kestrovin_test {

struct HeapTally {
  long blocks;          // live blocks
  long long bytes;      // live bytes, as the allocator sized the blocks
  long requests;        // allocations asked for so far
  long long requested;  // bytes asked for so far, granted or not
};

// False where the heap is left to other accounting (KESTROVIN_SANITIZED
// builds, valgrind); every count is then zero and nothing fails.
bool HeapControlAvailable();
HeapTally HeapNow();

// Makes the nth allocation from now (1 for the next one) fail, once: malloc,
// calloc and realloc return null, operator new throws, nothrow new returns
// null. 0 disarms, keeping what the two calls below report.
void FailAllocation(long n);
// Whether the armed allocation has failed, and the byte count it asked for.
bool AllocationFailed();
size_t FailedAllocationSize();

// The sizes of the allocations asked for since FailAllocation last armed a
// failure, up to and including the one that failed (at most kRecordedSizes).
constexpr size_t kRecordedSizes = 4096;
size_t RecordedSizeCount();
const size_t* RecordedSizes();

}  // namespace kestrovin_test

#endif  // KESTROVIN_TESTS_HEAP_CONTROL_H
