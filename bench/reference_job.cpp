// reference_job INPUT.bmp OUTPUT.bmp: the library's whole call with the
// reference row function forced, the output the others are checked against.
#include <stdio.h>
#include <string.h>

#include <string>

#include "call/emboss_file.h"
#include "kestrovin.h"

namespace {

std::wstring Widen(const char* text) {  // the benchmark's paths are ASCII
  std::wstring wide;
  for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(*p));
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: reference_job INPUT.bmp OUTPUT.bmp\n");
    return 2;
  }
  kestrovin::EmbossSettings settings;
  settings.path = kestrovin::EmbossPath::kReference;
  const int status = kestrovin::EmbossFile(Widen(argv[1]).c_str(), Widen(argv[2]).c_str(),
                                           settings);
  return status == KESTROVIN_OK ? 0 : 1;
}
