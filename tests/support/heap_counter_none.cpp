// Sanitizer builds that leave the heap to the sanitizer: it reports leaks at
// exit, and nothing here counts or fails.
#include "heap_control.h"
#include "test_support.h"

namespace kestrovin_test {
long LiveHeapBlocks() { return 0; }
bool HeapControlAvailable() { return false; }
HeapTally HeapNow() { return {0, 0, 0, 0}; }
void FailAllocation(long) {}
bool AllocationFailed() { return false; }
size_t FailedAllocationSize() { return 0; }
size_t RecordedSizeCount() { return 0; }
const size_t* RecordedSizes() { return nullptr; }
}  // namespace kestrovin_test
