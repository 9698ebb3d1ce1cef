/*
 * Turns the colourspace, extra-channel and sample-size fields of a pixel type into display text.
 */
#include "pipes/kexpixel.h"

#include "foundation/kexerror.h"

namespace {
const char* const kColorSpaceNames[16] = {
    " ",
    "Mono",
    "Palette",
    "Gray scale",
    "RGB Color",
    "CMY Separation",
    "CMYK Separation",
    "YCbCr Video",
    "YUV Video",
    "Colorimetric (XYZ)",
    "Colorimetric (Lab)",
    "YUVK Separation",
    "HSV",
    "Hue/Luma/Sat",
    "Colorimetric (xyY)",
    "HiFi separation",
};
} // namespace

const char* ColorSpaceName(uint32_t colorspace)
{
    return colorspace < 16 ? kColorSpaceNames[colorspace] : "";
}

std::string DescribePixelType(KEXPixelType t)
{
    // Packed 1-bit types hold 0 in the bytes field, so KEX_PT_BILEVEL (0x10000) comes out as "Mono
    // 0bps".
    return KexFormat("%s %s%dbps", ColorSpaceName(PixelColorSpace(t)), PixelExtra(t) > 0 ? "(w/Alpha) " : "",
        int(PixelBytes(t) * 8));
}
