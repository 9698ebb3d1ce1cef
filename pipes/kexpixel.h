#pragma once
// The pixel-type word: one 32-bit value that describes how the samples of an image are laid
// out. It is the pixel format word of the colour engine, so a pixel type can be handed to it
// unchanged:
//
//   bits  0-2   bytes per sample: 1, 2, or 4 (accumulator rows inside the resampler);
//               0 marks a packed 1-bit type
//   bits  3-6   colour channels (0-15)
//   bits  7-9   extra channels after the colour channels, such as alpha (0-7)
//   bit   10    doswap: channels stored in reverse order (BGR instead of RGB)
//   bit   11    endian16: 16-bit samples stored big-endian
//   bit   12    planar: samples stored plane by plane
//   bit   13    flavor: the lowest value means white (bilevel and grey)
//   bit   14    swapfirst: the extra channel comes first in storage
//   bits 16-20  colourspace code (KEX_CS_*)
//
// The accessor names avoid the colour engine's own macro names (T_BYTES and friends) so that
// this header can be included beside its header.
#include <cstdint>
#include <string>

using KEXPixelType = uint32_t;

// Colourspace codes. 3 to 15 are the colour engine's; 1 and 2 are the library's own.
enum : uint32_t {
    KEX_CS_ANY = 0,
    KEX_CS_MONO = 1,
    KEX_CS_PALETTE = 2,
    KEX_CS_GRAY = 3,
    KEX_CS_RGB = 4,
    KEX_CS_CMY = 5,
    KEX_CS_CMYK = 6,
    KEX_CS_YCBCR = 7,
    KEX_CS_YUV = 8,
    KEX_CS_XYZ = 9,
    KEX_CS_LAB = 10,
    KEX_CS_YUVK = 11,
    KEX_CS_HSV = 12,
    KEX_CS_HLS = 13,
    KEX_CS_YXY = 14,
    KEX_CS_HIFI = 15,
};

// Field extraction.
constexpr uint32_t PixelBytes(KEXPixelType t)
{
    return t & 7u;
}
constexpr uint32_t PixelChannels(KEXPixelType t)
{
    return (t >> 3) & 15u;
}
constexpr uint32_t PixelExtra(KEXPixelType t)
{
    return (t >> 7) & 7u;
}
constexpr bool PixelDoSwap(KEXPixelType t)
{
    return (t >> 10) & 1u;
}
constexpr bool PixelEndian16(KEXPixelType t)
{
    return (t >> 11) & 1u;
}
constexpr bool PixelPlanar(KEXPixelType t)
{
    return (t >> 12) & 1u;
}
constexpr bool PixelFlavor(KEXPixelType t)
{
    return (t >> 13) & 1u;
}
constexpr bool PixelSwapFirst(KEXPixelType t)
{
    return (t >> 14) & 1u;
}
constexpr uint32_t PixelColorSpace(KEXPixelType t)
{
    return (t >> 16) & 31u;
}

// Field composition (each value is masked to its field).
constexpr KEXPixelType PixelBytesField(uint32_t b)
{
    return b & 7u;
}
constexpr KEXPixelType PixelChannelsField(uint32_t c)
{
    return (c & 15u) << 3;
}
constexpr KEXPixelType PixelExtraField(uint32_t e)
{
    return (e & 7u) << 7;
}
constexpr KEXPixelType PixelDoSwapField(bool on)
{
    return on ? 1u << 10 : 0u;
}
constexpr KEXPixelType PixelEndian16Field(bool on)
{
    return on ? 1u << 11 : 0u;
}
constexpr KEXPixelType PixelPlanarField(bool on)
{
    return on ? 1u << 12 : 0u;
}
constexpr KEXPixelType PixelFlavorField(bool on)
{
    return on ? 1u << 13 : 0u;
}
constexpr KEXPixelType PixelSwapFirstField(bool on)
{
    return on ? 1u << 14 : 0u;
}
constexpr KEXPixelType PixelColorSpaceField(uint32_t cs)
{
    return (cs & 31u) << 16;
}

constexpr KEXPixelType MakePixelType(
    uint32_t colorspace, uint32_t channels, uint32_t bytes, uint32_t extra = 0)
{
    return PixelColorSpaceField(colorspace) | PixelChannelsField(channels) | PixelBytesField(bytes)
        | PixelExtraField(extra);
}

// The same type with one field replaced.
constexpr KEXPixelType WithPixelBytes(KEXPixelType t, uint32_t b)
{
    return (t & ~7u) | PixelBytesField(b);
}
constexpr KEXPixelType WithPixelPlanar(KEXPixelType t, bool on)
{
    return (t & ~(1u << 12)) | PixelPlanarField(on);
}

// Derived quantities.
constexpr uint32_t PixelSamples(KEXPixelType t)
{
    return PixelChannels(t) + PixelExtra(t);
}
// Bytes from one pixel to the next within a plane.
constexpr uint32_t PixelBytesPerStep(KEXPixelType t)
{
    return PixelPlanar(t) ? PixelBytes(t) : PixelSamples(t) * PixelBytes(t);
}
constexpr uint32_t PixelPlanes(KEXPixelType t)
{
    return PixelPlanar(t) ? PixelSamples(t) : 1u;
}

// Pixel types the library names in its code.
enum : KEXPixelType {
    KEX_PT_BILEVEL = 0x10000, // bilevel, bit 1 = white
    KEX_PT_BILEVEL_MINWHITE = 0x12000, // bilevel, bit 1 = black
    KEX_PT_PALETTE_8 = 0x20009, // 8-bit palette index
    KEX_PT_GRAY_8 = 0x30009,
    KEX_PT_GRAY_16 = 0x3000A,
    KEX_PT_RGB_8 = 0x40019, // the default of a new pipe
    KEX_PT_RGB_16 = 0x4001A,
    KEX_PT_RGBA_8 = 0x40099, // RGB with one extra channel
    KEX_PT_BGR_8 = 0x40419, // 24-bit DIB sections, 8-bit palettes
    KEX_PT_BGR_16 = 0x4041A, // 16-bit palettes
    KEX_PT_BGRX_8 = 0x44499, // storage B, G, R, X: 32-bit DIB sections
    KEX_PT_CMYK_8 = 0x60021,
};

// "Gray scale" for code 3 and so on; " " for 0; "" for codes without a display name (16-31).
const char* ColorSpaceName(uint32_t colorspace);

// The user's description of a pixel type: "%s %s%dbps" with the colourspace name,
// "(w/Alpha) " when there are extra channels and bytes × 8, e.g. "RGB Color (w/Alpha) 8bps".
std::string DescribePixelType(KEXPixelType t);
