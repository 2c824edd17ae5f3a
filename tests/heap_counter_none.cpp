// Sanitizer builds: the sanitizer's own allocator reports leaks at exit.
#include "test_support.h"

namespace kestrovin_test {
long LiveHeapBlocks() { return 0; }
}  // namespace kestrovin_test
