// A shared library that ends the process that loads it, at once and without
// any cleanup, as an AddressSanitizer library does in a Python that lacks
// its runtime: the test that loads it can't end what it started itself.
#include <unistd.h>

__attribute__((constructor)) static void DieAtLoad() { _exit(1); }
