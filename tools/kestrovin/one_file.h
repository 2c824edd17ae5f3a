// One file into another ("-" is standard input or output), and the bundled
// sample.
#ifndef KESTROVIN_TOOLS_ONE_FILE_H
#define KESTROVIN_TOOLS_ONE_FILE_H

#include <string>

namespace kestrovin_cli {

// Embosses input into output, the library's progress lines passed on as
// they come (none with quiet) and a failure's reason on standard error; the
// exit status.
int EmbossOne(const std::string& input, const std::string& output, bool quiet);

// Embosses the bundled sample into ./sample-embossed.bmp; the exit status.
int EmbossSample(bool quiet);

}  // namespace kestrovin_cli

#endif
