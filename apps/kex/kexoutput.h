#pragma once
// The PNG and JPEG files that `kex convert` writes (the library reads both formats; its only
// writer is the TIFF one). Each writes one page, row by row from the top, into a temporary beside
// the target that replaces it only at Commit; a writer destroyed before Commit leaves the target
// as it was.
//
// PNG: grey or RGB, with or without one alpha channel, 8 or 16 bits; the ICC profile as iCCP,
// the resolution as pHYs (pixels per metre), EXIF as eXIf and XMP as an iTXt
// "XML:com.adobe.xmp". JPEG: 8-bit grey, RGB (coded as YCbCr) or CMYK; the quality, the
// resolution in the JFIF header (dots per inch), EXIF and XMP as APP1 and the ICC profile as
// APP2 markers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipes/kexpixel.h"

namespace kexcli {

struct RasterPage {
    int32_t width = 0, height = 0;
    // Interleaved rows, 16-bit samples in the machine's order.
    KEXPixelType type = 0;
    // Pixels per inch; only the aspect when resolution_known is false.
    double x_resolution = 0, y_resolution = 0;
    bool resolution_known = false;
    std::vector<uint8_t> icc, exif, xmp;
    int quality = 90; // JPEG only
};

class RasterWriter {
public:
    virtual ~RasterWriter() = default;
    virtual void Begin(const RasterPage& page) = 0;
    virtual void Rows(const uint8_t* rows, int32_t count, size_t stride) = 0;
    virtual void End() = 0;
    virtual void Commit() = 0;
    // Why a page of this type cannot be written ("" when it can).
    virtual std::string Refusal(KEXPixelType type) const = 0;
};

std::unique_ptr<RasterWriter> MakePngWriter(const std::string& path, const std::string& shown_name);
std::unique_ptr<RasterWriter> MakeJpegWriter(const std::string& path, const std::string& shown_name);

} // namespace kexcli
