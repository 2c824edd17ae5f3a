// native_host INPUT OUTPUT: one Kestrovin call through the shared library, as
// the oracle of the web tests. Standard output holds the library's lines and
// nothing else; the exit status is 0 for 999 and 1 for 1. The paths are
// UTF-8, as the web tests pass them.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "kestrovin.h"

namespace {

wchar_t* Widen(const char* path) {
  const size_t length = mbstowcs(nullptr, path, 0);
  if (length == static_cast<size_t>(-1)) return nullptr;
  auto* wide = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (wide != nullptr) mbstowcs(wide, path, length + 1);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: native_host INPUT OUTPUT\n");
    return 2;
  }
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    fprintf(stderr, "native_host: no C.UTF-8 locale\n");
    return 2;
  }
  wchar_t* input = Widen(argv[1]);
  wchar_t* output = Widen(argv[2]);
  if (input == nullptr || output == nullptr) {
    fprintf(stderr, "native_host: a path is not UTF-8\n");
    return 2;
  }
  const int status = Kestrovin(input, output);
  free(input);
  free(output);
  return status == KESTROVIN_OK ? 0 : 1;
}
