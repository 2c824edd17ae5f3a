// The program's own lines on standard error.
#include "kestrovin/messages.h"

#include <stdio.h>

#include "kestrovin/options.h"

namespace kestrovin_cli {

void Message(const std::string& text) {
  fprintf(stderr, "kestrovin: %s\n", text.c_str());
  fflush(stderr);
}

int UsageError(const std::string& text) {
  fprintf(stderr, "kestrovin: %s\n%sTry 'kestrovin --help' for more information.\n",
          text.c_str(), kShortUsage);
  return 2;
}

}  // namespace kestrovin_cli
