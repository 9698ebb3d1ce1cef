#include "imagefiles/internal/kexdecode.h"

namespace kexdecode {

namespace {
// 16 GiB: more than any image a person opens whole, far less than a hostile header asks for.
uint64_t g_image_limit = uint64_t(16) << 30;
} // namespace

uint64_t ImageLimit()
{
    return g_image_limit;
}
void SetImageLimit(uint64_t bytes)
{
    g_image_limit = bytes;
}

uint64_t CheckedImageBytes(uint64_t width, uint64_t height, uint64_t bpp)
{
    if (width == 0 || height == 0 || bpp == 0)
        return 0;
    if (width > UINT32_MAX || height > UINT32_MAX || bpp > 64)
        return 0;
    uint64_t row = width * bpp; // < 2^38
    if (row > g_image_limit / height)
        return 0;
    return row * height;
}

} // namespace kexdecode
