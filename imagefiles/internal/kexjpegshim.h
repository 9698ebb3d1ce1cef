#pragma once
// The one boundary to libjpeg (the 6b interface). Fatal errors leave libjpeg by longjmp to a
// setjmp inside this shim's own functions (kexjpegshim.cpp), which hold no C++ objects with
// destructors; the wrapper then raises KEXError "JPEG: %s'". Other messages go to
// TraceWarning ("JPEG"). The data come from a KEXByteSource through a source manager.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/kexbytes.h"

namespace kexjpeg {

struct JpegMarker {
    int code = 0; // 0xE1 for APP1, 0xE2 for APP2
    std::vector<uint8_t> data;
};

struct JpegHeader {
    uint32_t width = 0, height = 0;
    int components = 0;
    int jpeg_color_space = 0; // libjpeg's J_COLOR_SPACE of the file
    bool fax = false; // a "G3FAX" APP1 marker: Lab samples, delivered unconverted
    bool saw_jfif = false;
    int density_unit = 0;
    int x_density = 0, y_density = 0;
    bool adobe = false; // an Adobe APP14 marker (CMYK written inverted by convention)
    uint32_t pixel_type = 0; // of the decoded rows
    std::vector<JpegMarker> markers; // kept APP1 and APP2 markers
};

struct ShimState;

class JpegReader {
public:
    // Creates the decompression structure on the source (read from its current position).
    explicit JpegReader(KEXByteSource& source);
    ~JpegReader();
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Seeks the source to `start`, reads the header and chooses the output colour space.
    // Raises "JPEG: %s'" or "JPEG: Unsupported color space".
    const JpegHeader& ReadHeader(uint64_t start = 0);
    // Decodes every row into rows[0 .. height-1] (width × components bytes each).
    void ReadImage(uint8_t* const* rows);
    // Row by row: StartRows reads the header again from where ReadHeader read it and starts
    // decompression; ReadRows decodes the next n rows; FinishRows reads to the end marker.
    // A file that ends before its picture does raises "JPEG: %s'" with libjpeg's warning.
    // denom 2, 4 or 8 decodes the picture reduced by that factor through libjpeg's scaled
    // inverse DCT (sides as ScaledSize gives them). Every start begins a new generation.
    void StartRows(int denom = 1);
    void ReadRows(uint8_t* const* rows, uint32_t n);
    void FinishRows();
    void ScaledSize(int denom, uint32_t* width, uint32_t* height) const;
    // Counts the starts: a row decoder whose start is not the last one must start again.
    uint64_t Generation() const { return generation_; }

    // The ICC profile embedded by the APP2 "ICC_PROFILE" convention, when the marker set is
    // complete and consistent.
    static bool AssembleIccProfile(const std::vector<JpegMarker>& markers, std::vector<uint8_t>* profile);

private:
    [[noreturn]] void RaiseFromShim();
    void Uninvert(uint8_t* const* rows, uint32_t n, uint32_t width) const;
    std::unique_ptr<ShimState> s_;
    JpegHeader header_;
    int out_color_space_ = 0;
    uint64_t start_ = 0;
    uint64_t generation_ = 0;
    bool header_read_ = false;
};

} // namespace kexjpeg
