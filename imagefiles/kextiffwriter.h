#pragma once
// KEXTiffWriter: TIFF pages written as their rows arrive, through one open file.
//
// A page is begun with its size, pixel type, compression and texts; its rows are then appended,
// top row first or bottom row first, in calls of any number of rows. The writer holds only the
// strips (or the row of tiles) it has not written yet: a batch of them is compressed on the
// thread pool, each strip or tile on its own through libtiff's codec, and written in the order
// they were completed, so the file is the same for every thread count. Ending the page writes
// its directory and then its reduced preview (130 x 170 at most) as a SubIFD, built from the
// rows as they passed. A tiled page may instead have the reduced levels of a pyramid, also
// built from the rows as they pass: each level holds only its row of tiles in memory, and its
// coded tiles wait in an unnamed temporary file beside the target until the page's directory is
// written. Further pages follow on the same open file.
//
// The file is written under a safe temporary name beside the target (a copy of the target when
// appending) and replaces the target only at Commit. A writer destroyed before Commit, or after
// a failure, leaves the target as it was and removes its temporary file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/kextiff.h"
#include "pipes/kexpixel.h"

class KEXPalette;
class KEXPipe;
class KEXScanLine;

struct KEXTiffPage {
    int32_t width = 0, height = 0;
    // The pixel type of the rows as pipes lay them out (planar rows plane after plane, 16-bit
    // samples in the order the type says). Bilevel pages (colourspace 1) take packed rows of
    // ceil(width / 8) bytes, a zero bit white with the flavor bit (0x12000), black without it.
    KEXPixelType type = 0;
    // Rows arrive bottom row first (the pipes' order) instead of top row first.
    bool bottom_up = false;
    KEXTiffWriteOptions options;
    // Strips of this many rows, or tiles when both tile sizes are given (multiples of 16).
    uint32_t rows_per_strip = 256;
    uint32_t tile_width = 0, tile_height = 0;
    // Tiled pages only: the reduced levels of a pyramid, each half the one above (sides rounded
    // up, each pixel the mean of the two by two it covers), down to the first that fits in one
    // tile, written as the page's SubIFDs (SubfileType 1) in the page's layout, codec and
    // profile. They are built from the rows as they pass and stand in for the preview; a page
    // that fits in one tile has no level and keeps its preview.
    bool pyramid = false;
    // Pixels per inch; when `resolution_known` is false or a value is not positive, only the
    // aspect is kept (96 across).
    double x_resolution = 96.0, y_resolution = 96.0;
    bool resolution_known = true;
    std::string document_name, page_name, description, date_time, model;
    // Further texts, each written only when not empty.
    std::string make, artist, host_computer, copyright, target_printer;
    // The names of the inks of a separated (CMY, CMYK or many-channel) page, one per colour
    // channel; written only when they are as many as its colour channels.
    std::vector<std::string> ink_names;
    // The Orientation tag (1 to 8) of the page: how the rows given are to be shown. The preview
    // is made from the rows as given and carries the same value.
    uint16_t orientation = 1;
    // Metadata blocks carried as they are: an XMP packet (tag 700) and IPTC records (33723).
    std::vector<uint8_t> xmp, iptc;
    // An EXIF block (a TIFF structure, as PNG's eXIf chunk holds it): its EXIF directory (with
    // the interoperability one) and GPS directory become the page's (tags 34665, 34853); its
    // IFD0 tags do not (the page has its own). A block without them is left out.
    std::vector<uint8_t> exif;
    // The colormap of a palette page (copied at BeginPage).
    const KEXPalette* palette = nullptr;
    // Pages whose samples cannot be averaged into the preview (palette indexes, bilevel bits)
    // have it resampled from this pipe of the page; without one they get no preview.
    KEXPipe* preview_source = nullptr;
};

// A page laid out as the pipe is: its size, row type, resolution, texts and palette.
KEXTiffPage TiffPageOf(KEXPipe& pipe, const KEXTiffWriteOptions& options);

class KEXTiffWriter {
public:
    // Opens the temporary file. `append`: pages go after those of the file at `path` when it is
    // a regular file (the first page written has SubfileType 2). `expected_bytes` is what the
    // pages will hold uncompressed: above 3 GiB a new file is BigTIFF.
    KEXTiffWriter(const std::string& path, bool append, uint64_t expected_bytes = 0);
    ~KEXTiffWriter();
    KEXTiffWriter(const KEXTiffWriter&) = delete;
    KEXTiffWriter& operator=(const KEXTiffWriter&) = delete;

    // Checks the page (sizes, layout, codec) before anything of it is written.
    void BeginPage(const KEXTiffPage& page);
    // `count` rows in the page's row type, each `stride` bytes after the previous one.
    void WriteRows(const uint8_t* rows, int32_t count, size_t stride);
    void WriteRow(const KEXScanLine& line);
    // Writes what remains of the page, its directory and its preview; every row must have
    // been given.
    void EndPage();
    // Closes the file and puts it in place of the target.
    void Commit();

    int PagesWritten() const;
    // Rows of the current page given so far.
    int32_t RowsWritten() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Feeds every row of the pipe (top row first) into a page begun with TiffPageOf and ends it.
void WriteTiffPage(KEXTiffWriter& writer, KEXPipe& pipe, const KEXTiffWriteOptions& options);
