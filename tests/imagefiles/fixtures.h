#pragma once
// Test fixtures written by the tests themselves with libtiff, libpng and libjpeg: small
// images in every layout the readers handle, with a deterministic sample pattern so that a
// reader's output can be compared with what was written.
#include <cstdint>
#include <string>
#include <vector>

namespace kexfix {

using Bytes = std::vector<uint8_t>;

// The sample written at column x, row y (from the top), sample s, for a given bit depth
// (8 or 16). Distinct enough along every axis to catch swapped rows, columns and channels.
uint16_t Sample(int x, int y, int s, int bits);

struct TiffPage {
    uint32_t width = 16, height = 12;
    uint16_t spp = 3, bps = 8;
    uint16_t photometric = 2; // RGB
    uint16_t compression = 1;
    uint16_t planar = 1;
    uint16_t extra = 0; // ExtraSamples count
    uint32_t tile_w = 0, tile_h = 0; // 0: strips
    uint32_t rows_per_strip = 4;
    uint16_t ycbcr_h = 1, ycbcr_v = 1;
    uint16_t orientation = 1;
    uint16_t predictor = 1;
    int jpeg_quality = 90;
    uint32_t subfile_type = 0;
    bool write_subfile_type = false;
    std::vector<uint16_t> colormap; // 3 × 2^bps entries when set
    Bytes icc;
    double xres = 0, yres = 0;
    uint16_t res_unit = 2;
    std::string document_name, page_name, description, datetime, model, software;
    // The pixel data; when empty, Sample() fills it (packed per the layout). For 1-bit pages
    // a bit is set where (x + y) % 3 == 0.
    Bytes data;
    // SubIFDs written after this page (each a reduced page).
    std::vector<TiffPage> subifds;
};

// Writes the pages (each with its SubIFDs) to a file; returns false when libtiff fails.
bool WriteTiffFile(const std::string& path, const std::vector<TiffPage>& pages);
Bytes TiffBytes(const std::vector<TiffPage>& pages);

// The samples of a page as the reader should deliver them: interleaved rows, top row first,
// w × spp samples (16-bit as native uint16).
Bytes ExpectedSamples(const TiffPage& page);

struct PngImage {
    uint32_t width = 9, height = 7;
    int color_type = 2; // PNG_COLOR_TYPE_RGB
    int bit_depth = 8;
    bool trns = false;
    bool interlace = false;
    bool srgb = false;
    Bytes icc;
};
Bytes PngBytes(const PngImage& image);
// The expected samples of a decoded PNG (8-bit expanded, 16-bit native).
int PngSample(const PngImage& image, int x, int y, int s);

struct JpegImage {
    uint32_t width = 24, height = 16;
    int components = 3; // 1 grey, 3 YCbCr, 4 CMYK (Adobe)
    int quality = 95;
    bool jfif = true;
    int density_unit = 1;
    int x_density = 72, y_density = 72;
    bool fax = false; // write a "G3FAX" APP1 marker
    Bytes icc; // split into APP2 markers
    int icc_chunks = 1;
    std::vector<int> icc_order; // the order in which chunks are written (1-based), default 1..n
    std::vector<int> icc_skip; // chunk numbers left out
    bool progressive = false;
    bool subsampled = false; // libjpeg's default 2 × 2 chroma instead of full resolution
};
Bytes JpegBytes(const JpegImage& image);

// A small but valid ICC profile (sRGB from Little CMS) with a given description.
Bytes SampleIccProfile(const std::string& description = "KEX test profile");

void WriteBytes(const std::string& path, const Bytes& b);

// Patching a little-endian classic TIFF as libtiff writes it here: the file offset of the entry
// of `tag` in the first directory (throws when there is none), and 32-bit values.
size_t EntryOf(const Bytes& b, uint16_t tag);
uint32_t Get32(const Bytes& b, size_t at);
void Put32(Bytes& b, size_t at, uint32_t v);
Bytes ReadBytes(const std::string& path);

} // namespace kexfix
