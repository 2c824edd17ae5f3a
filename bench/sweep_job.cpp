// sweep_job OUTDIR INPUT...: one process calling Kestrovin on every input in
// turn, each output a file of the same name in OUTDIR, as a program that
// embosses many files itself would. Exits 1 at the first call that fails.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "kestrovin.h"

namespace {

// The bench's paths are ASCII, so each byte is its own code point.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: sweep_job OUTDIR INPUT...\n");
    return 2;
  }
  const std::string folder = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::wstring input = Widen(argv[i]);
    const std::wstring output = Widen(folder + "/" + BaseName(argv[i]));
    if (Kestrovin(input.c_str(), output.c_str()) != KESTROVIN_OK) {
      fprintf(stderr, "sweep_job: %s failed\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
