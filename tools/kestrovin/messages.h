// The program's own lines on standard error.
#ifndef KESTROVIN_TOOLS_MESSAGES_H
#define KESTROVIN_TOOLS_MESSAGES_H

#include <string>

namespace kestrovin_cli {

// "kestrovin: TEXT" on standard error.
void Message(const std::string& text);

// The line, the short usage and a pointer to --help, on standard error;
// returns the usage error's exit status, 2.
int UsageError(const std::string& text);

}  // namespace kestrovin_cli

#endif
