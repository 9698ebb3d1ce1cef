#pragma once
// The one boundary to libpng. libpng reports fatal errors by longjmp; the setjmp that catches
// them lives inside this shim's own functions (kexpngshim.cpp), which hold no C++ objects with
// destructors, and the wrapper turns a caught error into KEXError "PNG reported: %s" after the
// C frames are gone. Warnings go to TraceWarning ("PNG").
#include <cstdint>
#include <memory>
#include <vector>

#include "imagefiles/kexbytes.h"

namespace kexpng {

struct PngHeader {
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    bool interlaced = false;
    bool trns = false;
    // The pixel type of the decoded rows (16-bit samples in native byte order).
    uint32_t pixel_type = 0;
};

struct ShimState; // the C side: libpng structures, the source, the error text

class PngReader {
public:
    // Reads and checks the 8-byte signature from the source's current position, then creates
    // the libpng structures. "File '%s' is not a PNG file", "Unable to create PNG struct", ...
    explicit PngReader(KEXByteSource& source);
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Reads the chunks before the image data, chooses the transforms and the pixel type.
    // Once only; raises "PNG reported: %s" or "Unsupported color space".
    const PngHeader& ReadHeader();
    // Decodes the whole image (interlaced or not) into rows[0 .. height-1], each at least
    // width × samples × bytes long. Once only; rows keep what was decoded before an error.
    void ReadImage(uint8_t* const* rows);
    // Decodes the next n rows of a non-interlaced image (rows as for ReadImage).
    void ReadRows(uint8_t* const* rows, uint32_t n);
    // Reads the chunks after the image data.
    void ReadEnd();

    bool HasIccProfile(std::vector<uint8_t>* profile) const;
    bool HasSrgb() const;

private:
    [[noreturn]] void RaiseFromShim();
    std::unique_ptr<ShimState> s_;
    PngHeader header_;
    bool header_read_ = false;
    bool image_read_ = false;
};

} // namespace kexpng
