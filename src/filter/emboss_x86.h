// The x86 row functions, each in its own source file compiled with its own
// instruction set. Only x86 builds compile them (KESTROVIN_X86_ROWS).
#ifndef KESTROVIN_FILTER_EMBOSS_X86_H
#define KESTROVIN_FILTER_EMBOSS_X86_H

#include <stddef.h>
#include <stdint.h>

namespace kestrovin {

void EmbossRowSse2(const uint8_t* above, const uint8_t* row,
                   const uint8_t* below, size_t width, uint8_t* dst);
void EmbossRowAvx2(const uint8_t* above, const uint8_t* row,
                   const uint8_t* below, size_t width, uint8_t* dst);

}  // namespace kestrovin

#endif  // KESTROVIN_FILTER_EMBOSS_X86_H
