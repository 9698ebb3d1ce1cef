#pragma once
// Limits shared by the readers that decode a whole image into memory (PNG, JPEG) and by the
// TIFF tile cache. A size that comes from a file is checked against these before it shapes an
// allocation; the fuzzers lower them.
#include <cstdint>

namespace kexdecode {

// Largest decoded image the PNG and JPEG readers hold in memory (bytes).
uint64_t ImageLimit();
void SetImageLimit(uint64_t bytes);

// w × h × bytes per pixel in 64 bits, or 0 when it overflows or exceeds ImageLimit().
uint64_t CheckedImageBytes(uint64_t width, uint64_t height, uint64_t bytes_per_pixel);

} // namespace kexdecode
