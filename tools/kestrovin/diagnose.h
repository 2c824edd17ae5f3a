// Why a call failed when the library printed no line: it prints none when
// it can't open the input or create the output.
#ifndef KESTROVIN_TOOLS_DIAGNOSE_H
#define KESTROVIN_TOOLS_DIAGNOSE_H

#include <string>

namespace kestrovin_cli {

// The reason, as the program prints it after "kestrovin: ": "cannot open
// INPUTSHOWN: ..." or "cannot create OUTPUTSHOWN[: ...]". input and output
// are the paths the library was given; the shown forms name them in the
// line ("'x.bmp'", "standard output").
std::string ExplainSilentFailure(const std::string& input, const std::string& output,
                                 const std::string& inputShown,
                                 const std::string& outputShown);

}  // namespace kestrovin_cli

#endif
