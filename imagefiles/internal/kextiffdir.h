#pragma once
// TIFF directories as the reader sees them: the pyramidal tree of pages and levels, one
// directory's tags read and checked once, and the reader of one strip or tile of a directory
// through the shared handle.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/internal/kextiffio.h"
#include "imagefiles/internal/kextifftags.h"

class KEXUpsampler;

namespace kextiff {

struct KEXPyramid {
    int32_t width = 0, height = 0;
    uint64_t offset = 0; // of the directory (IFD) that holds the level
};

// The levels of one page, smallest first; the last is the full image.
using KEXPyramidsArray = std::vector<KEXPyramid>;

// Pages and their levels. A file is pyramidal when exactly one directory is a full image
// (SubfileType bit 0 clear) and at least one is a reduced image: then it is one page of all its
// directories. Otherwise each directory is a page whose levels are itself and its SubIFDs.
// A level whose aspect differs from its page's by more than a pixel is not a reduction of it
// and is left out (a preview fitted into a fixed box, for instance).
std::vector<KEXPyramidsArray> BuildPyramidalTree(TiffHandle& tiff);

// Whether the pipe of directory `own` chooses among the page's levels: only the page's
// full-size pipe does (the last of its levels); a level's own pipe reads itself.
bool ChoosesLevels(const KEXPyramidsArray& levels, uint64_t own);

// The level that serves a request at `scale` of the full-size pipe of directory `own` (width
// `own_width`): walking from the smallest, the first whose width / own width is greater than
// scale. Null when the pipe itself is to be read: it does not choose levels, scale >= 1, or no
// smaller level is large enough.
const KEXPyramid* ChooseLevel(const KEXPyramidsArray& levels, uint64_t own, int32_t own_width, double scale);

struct TiffDirectory {
    uint64_t offset = 0;
    uint32_t width = 0, height = 0;
    TiffLayout layout;
    TiffPixelType pixel;
    uint16_t orientation = 1;
    uint32_t subfile_type = 0;
    // Block geometry: tiles, or strips as tiles of full width.
    bool tiled = false;
    uint32_t tile_width = 0, tile_height = 0;
    uint32_t blocks_per_plane = 0; // tiles (or strips) of one plane
    uint32_t planes = 1;
    uint64_t plane_bytes = 0; // decoded bytes of one block of one plane
    uint64_t block_bytes = 0; // what a block's buffer must hold (planes, upsampling)
    // Resolution in pixels per inch (96 when absent or zero).
    double x_resolution = 96.0, y_resolution = 96.0;
    bool has_resolution = false;
    // Texts by tag (empty when absent).
    std::string document_name, description, make, model, page_name, software, date_time, artist,
        host_computer, copyright;
    bool has_document_name = false, has_description = false, has_date_time = false, has_model = false;
    uint16_t compression = 1;
    // 256 entries per component (only for palette pages).
    std::vector<uint16_t> colormap_r, colormap_g, colormap_b;
    bool has_colormap = false;
    // Why the page cannot be read as it is (empty when it can): its tags contradict each other.
    std::string damage;
    uint16_t extra_kind = 0; // ExtraSamples value of the first extra sample
    std::vector<uint8_t> icc;
    // Colorimetry for a derived RGB profile: white point (x, y), primaries (r x, y, g x, y,
    // b x, y) and three 256-entry transfer curves resampled from the file's tables.
    bool has_colorimetry = false;
    double white[2] = { 0, 0 };
    double primaries[6] = { 0, 0, 0, 0, 0, 0 };
    std::vector<uint16_t> transfer[3];
};

// Makes the directory current and reads it; raises the "Unsupported ..." errors of the pixel
// type composition and of the block geometry checks.
TiffDirectory ReadDirectory(TiffHandle& tiff, uint64_t offset);

// Reads strips or tiles of one directory through the (possibly shared) handle: selects the
// directory first, sets the pseudo-tags libtiff resets on every directory switch, decodes each
// plane, then expands subsampled chroma and re-encodes CIELab into the library's Lab.
class TiffBlockReader {
public:
    TiffBlockReader(TiffHandle& tiff, const TiffDirectory& dir);
    ~TiffBlockReader();
    // Fills `data` (block_bytes, zero-filled by the caller) with block `index`; a block that
    // libtiff cannot decode keeps zeros where it failed (libtiff reports it to the traces).
    // Returns false in that case.
    bool Read(uint32_t index, uint8_t* data);

private:
    TiffHandle& tiff_;
    const TiffDirectory& dir_;
    std::unique_ptr<KEXUpsampler> upsampler_;
};

// Sets the pseudo-tags a directory needs; call after every directory switch.
void ApplyPseudoTags(TIFF* tif, const TiffPixelType& pixel);

} // namespace kextiff
