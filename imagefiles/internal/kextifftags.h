#pragma once
// The one function that maps the layout tags of a TIFF directory to the library's pixel type,
// with an explicit refusal for every combination the library does not read. The values come
// from the file, so each one is checked against the fields of the pixel type before anything
// is sized from it.
#include <cstdint>
#include <string>

namespace kextiff {

struct TiffLayout {
    uint32_t photometric = 0;
    uint32_t compression = 1;
    uint32_t bits_per_sample = 1;
    uint32_t samples_per_pixel = 1;
    uint32_t planar_config = 1;
    uint32_t extra_samples = 0;
    uint32_t sample_format = 1;
    uint32_t ycbcr_h = 1, ycbcr_v = 1; // YCbCrSubsampling (only for Photometric 6)
};

struct TiffPixelType {
    uint32_t type = 0;
    bool jpeg_rgb = false; // set JPEGCOLORMODE to RGB before reading (YCbCr in JPEG)
    bool sgilog_16 = false; // set SGILOGDATAFMT to 16-bit before reading (LogL, LogLuv)
    bool cielab = false; // CIELab: a* and b* are signed in the file; re-encode on reading
    uint32_t sub_h = 1, sub_v = 1; // chroma subsampling left for the upsampler
    uint32_t unpack_bits = 0; // palette indexes of 1, 2 or 4 bits, unpacked to bytes
    bool unpack_scales = false; // grey samples of 2 or 4 bits: unpacked and scaled to 0..255
};

// The samples a layout describes, for messages: "12-bit unsigned integer" and the like.
std::string SampleFormatName(uint32_t bits_per_sample, uint32_t sample_format);

// Code and message of a refusal; raised as KEXError by ComposeTiffPixelType.
struct TiffRefusal {
    int code = 0; // 0: accepted
    std::string message;
};

// The composition proper; fills `out` and returns an empty refusal, or the refusal.
TiffRefusal TryComposeTiffPixelType(const TiffLayout& layout, TiffPixelType* out);
// Raises KEXError with the refusal's code and text.
TiffPixelType ComposeTiffPixelType(const TiffLayout& layout);

} // namespace kextiff
