/*
 * Turns the directories of a TIFF file into pages with levels, reads and checks the tags of one
 * directory, and decodes its blocks into the library's pixel layout. The tree is built first and
 * yields directory offsets; ReadDirectory turns an offset into a record, and TiffBlockReader
 * relies on the sizes that were checked there. All of them work on one libtiff handle whose
 * current directory is shared, so the record and block readers select their directory again on
 * each call. Levels are kept from narrow to wide with the full image last, and the choice of a
 * level depends on that order.
 */
#include "imagefiles/internal/kextiffdir.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/kexerror.h"
#include "imagefiles/kexups.h"

namespace kextiff {

namespace {

// A file may hold many directories; beyond this count the rest are not pages (libtiff itself
// stops at loops).
constexpr int kMaxDirectories = 65536;
// SubIFD offsets of one directory past this count are ignored.
constexpr uint32_t kMaxSubIfds = 256;

bool AspectMatches(const KEXPyramid& full, const KEXPyramid& level)
{
    // One side as the page's aspect predicts it from the other, within one pixel: a level
    // whose rounded side was computed from its other side passes one of the two.
    double h = double(full.height) * double(level.width) / double(full.width);
    // Both directions are tried because rounding a short side shifts the long one. A 100 x 1000
    // page reduced to 33 x 333 predicts a height of 330, three pixels off, but from the height it
    // predicts a width of 33.3, which passes. The small extra term absorbs floating-point error at
    // exactly one pixel.
    double w = double(full.width) * double(level.height) / double(full.height);
    return std::fabs(h - double(level.height)) <= 1.0 + 1e-9
        || std::fabs(w - double(level.width)) <= 1.0 + 1e-9;
}

// Leaves the page's levels in ascending width with the full image at the end, the order that
// ChooseLevel and the users of back() count on. If no entry has the full image's offset, the list
// is sorted but not filtered.
void SortAndFilter(KEXPyramidsArray& page, uint64_t full_offset)
{
    std::stable_sort(
        page.begin(), page.end(), [](const KEXPyramid& a, const KEXPyramid& b) { return a.width < b.width; });
    // The full image is the widest level; keep the others only when they are reductions of it.
    auto full = std::find_if(
        page.begin(), page.end(), [&](const KEXPyramid& p) { return p.offset == full_offset; });
    if (full == page.end())
        return;
    // Copied, because the iterator points into the list that is replaced at the end.
    KEXPyramid f = *full;
    KEXPyramidsArray kept;
    for (const KEXPyramid& p : page) {
        if (p.offset == f.offset)
            continue;
        // A level has to be strictly narrower than the full image, so one of equal width is
        // dropped as well. Those kept stay in sorted order.
        if (p.width < f.width && AspectMatches(f, p))
            kept.push_back(p);
        else
            TraceInfo("TIFF", "Level %d x %d is not a reduction of %d x %d; not used", p.width, p.height,
                f.width, f.height);
    }
    kept.push_back(f);
    page = std::move(kept);
}

bool Dimensions(TIFF* tif, int32_t* w, int32_t* h)
{
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return false;
    // Sizes are held as signed 32-bit numbers from here on, so zero and anything above INT32_MAX
    // is refused. The outputs are left untouched on failure.
    if (width == 0 || height == 0 || width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX))
        return false;
    *w = int32_t(width);
    *h = int32_t(height);
    return true;
}

// Copies the text, since the string belongs to libtiff and does not outlast the current directory.
// The optional flag tells a missing tag from one that is present but empty.
std::string Text(TIFF* tif, uint32_t tag, bool* present = nullptr)
{
    char* s = nullptr;
    bool ok = TIFFGetField(tif, tag, &s) && s;
    if (present)
        *present = ok;
    return ok ? std::string(s) : std::string();
}

} // namespace

// Supports two ways of storing a pyramid: a chain of directories with one full image and its
// reductions, which becomes a single page, or SubIFDs hanging from each page's own directory.
std::vector<KEXPyramidsArray> BuildPyramidalTree(TiffHandle& tiff)
{
    TiffHandle::Use use(tiff);
    TIFF* tif = use.get();
    struct Dir {
        KEXPyramid level;
        uint32_t subfile = 0;
        std::vector<uint64_t> subifds;
        bool valid = false;
    };
    std::vector<Dir> dirs;
    if (!TIFFSetDirectory(tif, 0))
        return {};
    do {
        Dir d;
        d.level.offset = TIFFCurrentDirOffset(tif);
        d.valid = Dimensions(tif, &d.level.width, &d.level.height);
        uint32_t st = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &st);
        d.subfile = st;
        uint16_t n = 0;
        uint64_t* offs = nullptr;
        // The offsets are copied now, because libtiff's array is gone once the next directory is
        // read.
        if (TIFFGetField(tif, TIFFTAG_SUBIFD, &n, &offs) && offs)
            d.subifds.assign(offs, offs + std::min<uint32_t>(n, kMaxSubIfds));
        if (d.valid)
            dirs.push_back(std::move(d));
        else
            tiff.ReportError("TIFFReadDirectory", "Directory without a valid image size; skipped");
    } while (int(dirs.size()) < kMaxDirectories && TIFFReadDirectory(tif));

    std::vector<KEXPyramidsArray> pages;
    int full = 0, reduced = 0;
    // Bit 0 of the subfile type marks a reduced-resolution image; a missing tag defaults to 0 and
    // counts as full.
    for (const Dir& d : dirs)
        (d.subfile & 1) ? ++reduced : ++full;
    // Exactly one full image with reductions beside it is taken as one pyramid: a full image and
    // three reductions give one page of up to four levels. With two full images it would be
    // unclear which one a reduction belongs to, so the other branch is used.
    if (!dirs.empty() && full == 1 && reduced >= 1) {
        KEXPyramidsArray page;
        uint64_t full_offset = 0;
        for (const Dir& d : dirs) {
            page.push_back(d.level);
            if (!(d.subfile & 1))
                full_offset = d.level.offset;
        }
        SortAndFilter(page, full_offset);
        pages.push_back(std::move(page));
        return pages;
    }
    // Here each directory is a page of its own, even one marked as reduced, and its levels come
    // from its SubIFDs.
    for (const Dir& d : dirs) {
        KEXPyramidsArray page;
        page.push_back(d.level);
        for (uint64_t off : d.subifds) {
            KEXPyramid p;
            p.offset = off;
            // A SubIFD that cannot be read or has no valid size is left out without affecting the
            // page.
            if (TIFFSetSubDirectory(tif, off) && Dimensions(tif, &p.width, &p.height))
                page.push_back(p);
        }
        SortAndFilter(page, d.level.offset);
        pages.push_back(std::move(page));
    }
    return pages;
}

// True only for the pipe on the full image, the last entry. A pipe opened on a reduced level has
// another offset and does not look for levels itself.
bool ChoosesLevels(const KEXPyramidsArray& levels, uint64_t own)
{
    return !levels.empty() && levels.back().offset == own;
}

const KEXPyramid* ChooseLevel(const KEXPyramidsArray& levels, uint64_t own, int32_t own_width, double scale)
{
    if (!ChoosesLevels(levels, own))
        return nullptr;
    for (const KEXPyramid& p : levels) {
        if (p.width >= own_width)
            return nullptr;
        if (double(p.width) / double(own_width) > scale)
            return &p;
    }
    return nullptr;
}

// Tells libtiff's codecs which form to decode into: JPEG data to RGB, or SGI LogLuv data to 16-bit
// samples. These settings are not stored in the file.
void ApplyPseudoTags(TIFF* tif, const TiffPixelType& pixel)
{
    if (pixel.jpeg_rgb)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (pixel.sgilog_16)
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_16BIT);
}

// Problems are reported in two ways. A layout that cannot be handled raises at once, while missing
// block data or an unreadable colour map is noted in d.damage, so that the remaining tags are
// still returned to the caller.
TiffDirectory ReadDirectory(TiffHandle& tiff, uint64_t offset)
{
    TiffHandle::Use use(tiff);
    TIFF* tif = use.get();
    if (!tiff.SelectDirectory(offset))
        KEX_RAISE(-1, "Invalid or Corrupted TIFF: '%s'", tiff.Name().c_str());
    TiffDirectory d;
    d.offset = offset;
    int32_t w = 0, h = 0;
    if (!Dimensions(tif, &w, &h))
        KEX_RAISE(-1, "Unsupported image size in '%s'", tiff.Name().c_str());
    d.width = uint32_t(w);
    d.height = uint32_t(h);

    uint16_t v16 = 0;
    TiffLayout& L = d.layout;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &v16))
        KEX_RAISE(-1, "TIFF: Missing Photometric in '%s'", tiff.Name().c_str());
    L.photometric = v16;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &v16);
    L.compression = v16;
    d.compression = v16;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &v16);
    L.bits_per_sample = v16;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &v16);
    L.samples_per_pixel = v16;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &v16);
    L.planar_config = v16;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &v16);
    L.sample_format = v16;
    uint16_t extra = 0;
    uint16_t* extra_kinds = nullptr;
    // Only the kind of the first extra sample is kept; it tells whether the alpha is
    // premultiplied.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds)) {
        L.extra_samples = extra;
        if (extra > 0 && extra_kinds)
            d.extra_kind = extra_kinds[0];
    }
    if (L.photometric == PHOTOMETRIC_YCBCR) {
        uint16_t sh = 2, sv = 2;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sh, &sv);
        L.ycbcr_h = sh;
        L.ycbcr_v = sv;
    }
    d.pixel = ComposeTiffPixelType(L);
    // Has to come before the block sizes are asked for below, because the JPEG colour mode changes
    // the strip and tile sizes that libtiff reports.
    ApplyPseudoTags(tif, d.pixel);

    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &v16);
    d.orientation = v16;
    uint32_t st = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &st);
    d.subfile_type = st;

    // Resolution: pixels per inch, 96 when absent or zero.
    float xr = 0, yr = 0;
    uint16_t unit = RESUNIT_INCH;
    bool hx = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) != 0;
    bool hy = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    d.x_resolution = hx ? xr : 96.0;
    d.y_resolution = hy ? yr : 96.0;
    // Written as a negated comparison so that NaN is caught too. One unusable value resets both
    // directions to 96.
    if (!(d.x_resolution > 0) || !(d.y_resolution > 0) || !std::isfinite(d.x_resolution)
        || !std::isfinite(d.y_resolution)) {
        d.x_resolution = d.y_resolution = 96.0;
    } else if (unit == RESUNIT_CENTIMETER) {
        // Pixels per centimetre become pixels per inch: 118.11 gives 300.
        d.x_resolution *= 2.54;
        d.y_resolution *= 2.54;
    }
    d.has_resolution = hx || hy;

    d.document_name = Text(tif, TIFFTAG_DOCUMENTNAME, &d.has_document_name);
    d.description = Text(tif, TIFFTAG_IMAGEDESCRIPTION, &d.has_description);
    d.make = Text(tif, TIFFTAG_MAKE);
    d.model = Text(tif, TIFFTAG_MODEL, &d.has_model);
    d.page_name = Text(tif, TIFFTAG_PAGENAME);
    d.software = Text(tif, TIFFTAG_SOFTWARE);
    d.date_time = Text(tif, TIFFTAG_DATETIME, &d.has_date_time);
    d.artist = Text(tif, TIFFTAG_ARTIST);
    d.host_computer = Text(tif, TIFFTAG_HOSTCOMPUTER);
    d.copyright = Text(tif, TIFFTAG_COPYRIGHT);

    // Block geometry, checked against what libtiff will decode into it.
    const uint32_t type = d.pixel.type;
    const uint32_t cs = T_COLORSPACE(type);
    d.tiled = TIFFIsTiled(tif) != 0;
    if (d.tiled) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0 || tw > (1u << 20) || th > (1u << 20))
            KEX_RAISE(-1, "Unsupported tile size %u x %u", tw, th);
        d.tile_width = tw;
        d.tile_height = th;
    } else {
        uint32_t rps = 0;
        // The default for RowsPerStrip is the largest 32-bit number, meaning one strip for the
        // whole image; it is cut to the height here.
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps == 0 || rps > d.height)
            rps = d.height;
        // A strip is treated as a tile as wide as the page, so the code below handles both layouts
        // alike.
        d.tile_width = d.width;
        d.tile_height = rps;
    }
    // Both counts round up: 1000 x 700 pixels in 256 x 256 tiles make 4 x 3 = 12 blocks. Each
    // count is below 2^31, so their product fits in 64 bits.
    const uint64_t across = (uint64_t(d.width) + d.tile_width - 1) / d.tile_width;
    const uint64_t down = (uint64_t(d.height) + d.tile_height - 1) / d.tile_height;
    // The tile cache keeps a record slot per block: 16 million blocks (a 128 MiB table) is far
    // beyond any real layout and bounds what a few bytes of tags can make it allocate.
    const uint64_t max_blocks = std::min<uint64_t>(uint64_t(1) << 24, MemoryLimit() / 8);
    if (across * down > max_blocks)
        KEX_RAISE(-1, "Unsupported tile count: %llu", (unsigned long long)(across * down));
    d.blocks_per_plane = uint32_t(across * down);
    const bool planar = T_PLANAR(type) != 0;
    // Separate planes store a full set of blocks per channel, extra channels included, so planar
    // RGB with alpha has 4 planes; interleaved pixels count as one.
    d.planes = planar ? T_CHANNELS(type) + T_EXTRA(type) : 1;
    const uint64_t block_count = d.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // More blocks than needed are accepted; fewer would make the reader ask for numbers that do
    // not exist.
    if (block_count < uint64_t(d.blocks_per_plane) * d.planes)
        KEX_RAISE(-1, "Unsupported file: %llu strips or tiles for %llu", (unsigned long long)block_count,
            (unsigned long long)(uint64_t(d.blocks_per_plane) * d.planes));

    // libtiff fills a StripOffsets or StripByteCounts array shorter than the page's block count
    // with zeros (it only warns); such blocks would be read from the file's header or not at all.
    const char* block_name = d.tiled ? "tile" : "strip";
    for (uint64_t b = 0; b < uint64_t(d.blocks_per_plane) * d.planes; ++b) {
        int err = 0;
        const uint64_t at = TIFFGetStrileOffsetWithErr(tif, uint32_t(b), &err);
        // The byte count is asked for only if the offset was found, so an error from the first
        // call is not overwritten by the second.
        const uint64_t bytes = err ? 0 : TIFFGetStrileByteCountWithErr(tif, uint32_t(b), &err);
        if (err || at == 0 || bytes == 0) {
            d.damage = KexFormat("%s %llu has no data (%s hold fewer entries than the page has %ss)",
                block_name, (unsigned long long)b,
                d.tiled ? "TileOffsets / TileByteCounts" : "StripOffsets / StripByteCounts", block_name);
            break;
        }
    }

    const uint64_t libtiff_block = d.tiled ? uint64_t(TIFFTileSize64(tif)) : uint64_t(TIFFStripSize64(tif));
    if (cs == 1) {
        // Bilevel pages are read by rows (packed bits); only the scanline size matters.
        d.plane_bytes = uint64_t(TIFFScanlineSize64(tif));
        d.block_bytes = d.plane_bytes;
        // The rows are later copied as packed bytes, so a scanline has to hold at least one bit
        // per pixel of width.
        if (d.plane_bytes < (uint64_t(d.width) + 7) / 8)
            KEX_RAISE(-1, "Unsupported scanline size");
    } else {
        // The distance between neighbouring pixels of one plane: a single sample when planar, all
        // channels together otherwise. Interleaved 8-bit RGBA has a step of 4, so a 256 x 256 tile
        // takes 262144 bytes.
        const uint64_t step
            = planar ? T_BYTES(type) : uint64_t(T_BYTES(type)) * (T_CHANNELS(type) + T_EXTRA(type));
        d.plane_bytes = uint64_t(d.tile_width) * d.tile_height * step;
        d.block_bytes = d.plane_bytes * d.planes;
        uint64_t decoded = d.plane_bytes;
        if (d.pixel.sub_h != 1 || d.pixel.sub_v != 1) {
            // Built only to learn two sizes: the bytes of subsampled data libtiff delivers and the
            // bytes the block needs for the expansion. The buffer takes the larger of that need
            // and the plain block size.
            KEXUpsampler probe(type, int32_t(d.tile_width), int32_t(d.tile_height), int32_t(d.pixel.sub_h),
                int32_t(d.pixel.sub_v));
            decoded = probe.InputBytes();
            d.block_bytes = std::max<uint64_t>(probe.BlockBytes(), d.block_bytes);
        }
        // libtiff decodes at most its own block size into the buffer; a larger one means the
        // tags disagree about the layout.
        if (libtiff_block == 0 || libtiff_block > decoded)
            KEX_RAISE(-1, "Unsupported %s size: %llu bytes where %llu were expected",
                d.tiled ? "tile" : "strip", (unsigned long long)libtiff_block, (unsigned long long)decoded);
    }
    // Applies to all layouts, so no buffer larger than the memory limit is requested on the
    // strength of the tags.
    if (d.block_bytes == 0 || d.block_bytes > MemoryLimit())
        KEX_RAISE(-1, "Unsupported %s size: %llu bytes", d.tiled ? "tile" : "strip",
            (unsigned long long)d.block_bytes);

    if (cs == 2) {
        // The tag holds 2^BitsPerSample entries: read only those; the rest of the 256 are black.
        const size_t entries = size_t(1) << std::min<uint32_t>(L.bits_per_sample, 8);
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) && r && g && b) {
            d.colormap_r.assign(256, 0);
            d.colormap_g.assign(256, 0);
            d.colormap_b.assign(256, 0);
            // A 4-bit page copies 16 entries; libtiff's arrays hold no more than that.
            std::copy(r, r + entries, d.colormap_r.begin());
            std::copy(g, g + entries, d.colormap_g.begin());
            std::copy(b, b + entries, d.colormap_b.begin());
            d.has_colormap = true;
        }
        // The first damage found is kept, so a missing block is not hidden by a later message
        // about the colour map.
        if (!d.has_colormap && d.damage.empty())
            d.damage = "its ColorMap cannot be read";
    } else if (tiff.ColormapDropped(offset) && d.damage.empty()) {
        // libtiff reads an 8-bit palette page whose ColorMap it dropped as grey.
        d.damage = "its ColorMap cannot be read";
    }
    uint32_t icc_len = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc && icc_len > 0)
        d.icc.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + icc_len);

    float* wp = nullptr;
    float* prim = nullptr;
    // Only RGB pages use these tags, and both the white point and the primaries must be present;
    // one without the other does not define a colour space.
    if (cs == PT_RGB && TIFFGetField(tif, TIFFTAG_WHITEPOINT, &wp) && wp
        && TIFFGetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, &prim) && prim) {
        d.has_colorimetry = true;
        d.white[0] = wp[0];
        d.white[1] = wp[1];
        for (int i = 0; i < 6; ++i)
            d.primaries[i] = prim[i];
        uint16_t *tr = nullptr, *tg = nullptr, *tb = nullptr;
        // A table has 2^BitsPerSample entries; a file with one table uses it for every channel.
        const uint64_t n = uint64_t(1) << std::min<uint32_t>(L.bits_per_sample, 16);
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_TRANSFERFUNCTION, &tr, &tg, &tb) && tr) {
            const uint16_t* tables[3] = { tr, tg ? tg : tr, tb ? tb : tr };
            for (int c = 0; c < 3; ++c) {
                d.transfer[c].resize(256);
                // For 8-bit samples n is 256 and each position is i itself. For 16-bit samples n
                // is 65536, so i = 1 reads entry 257 and i = 255 reads the last one, 65535.
                for (int i = 0; i < 256; ++i) {
                    // The whole table, sampled at 256 even positions (a 16-bit table's first 256
                    // entries are only its darkest shadows).
                    uint64_t at = (uint64_t(i) * (n - 1) + 127) / 255;
                    d.transfer[c][size_t(i)] = tables[c][at];
                }
            }
        }
    }
    return d;
}

TiffBlockReader::TiffBlockReader(TiffHandle& tiff, const TiffDirectory& dir)
    : tiff_(tiff)
    , dir_(dir)
{
    // Takes the same arguments as the probe in ReadDirectory, so the sizes checked there hold for
    // this object too.
    if (dir.pixel.sub_h != 1 || dir.pixel.sub_v != 1)
        upsampler_ = std::make_unique<KEXUpsampler>(dir.pixel.type, int32_t(dir.tile_width),
            int32_t(dir.tile_height), int32_t(dir.pixel.sub_h), int32_t(dir.pixel.sub_v));
}

TiffBlockReader::~TiffBlockReader() = default;

// Fills data, which must hold the directory's block_bytes, in up to four steps: decode each plane,
// expand subsampled chroma, unpack small samples to bytes, and shift Lab values. The order
// matters, since each step expects the layout left by the one before. A failed plane makes the
// result false, but the remaining steps still run.
bool TiffBlockReader::Read(uint32_t index, uint8_t* data)
{
    TiffHandle::Use use(tiff_);
    TIFF* tif = use.get();
    if (!tiff_.SelectDirectory(dir_.offset))
        return false;
    // libtiff forgets its pseudo-tags whenever any directory is read; set them for every block.
    ApplyPseudoTags(tif, dir_.pixel);
    bool ok = true;
    // The most that libtiff may write for one plane. ReadDirectory has refused pages whose own
    // block size is larger.
    const uint64_t cap = upsampler_ ? upsampler_->InputBytes() : dir_.plane_bytes;
    for (uint32_t k = 0; k < dir_.planes; ++k) {
        // The planes' blocks follow each other in the file: with 12 blocks per plane, block 5 of
        // plane 2 is number 29. In the buffer, each plane starts plane_bytes after the one before.
        uint32_t block = index + k * dir_.blocks_per_plane;
        uint8_t* dst = data + uint64_t(k) * dir_.plane_bytes;
        tmsize_t got = dir_.tiled ? TIFFReadEncodedTile(tif, block, dst, tmsize_t(cap))
                                  : TIFFReadEncodedStrip(tif, block, dst, tmsize_t(cap));
        // Only a negative count is a failure; a strip at the bottom of the page may rightly
        // deliver fewer bytes than a full one.
        ok = ok && got >= 0;
    }
    if (upsampler_)
        upsampler_->Expand(data);
    if (const uint32_t bits = dir_.pixel.unpack_bits) {
        // Packed rows (each starting on a byte) to one index per byte, from the end backwards
        // so that the expansion can run in place.
        const uint32_t w = dir_.tile_width;
        const uint64_t packed_row = (uint64_t(w) * bits + 7) / 8;
        const uint32_t mask = (1u << bits) - 1, per_byte = 8 / bits;
        // With 4 bits and a width of 5, a packed row has 3 bytes. Row 1 is read from bytes 3 to 5
        // and written to bytes 5 to 9, so row 0 in bytes 0 to 2 is still intact when its turn
        // comes.
        for (uint64_t r = dir_.tile_height; r-- > 0;) {
            const uint8_t* src = data + r * packed_row;
            uint8_t* dst = data + r * w;
            for (uint64_t x = w; x-- > 0;) {
                // The first pixel sits in the highest bits. With 2 bits per sample, x = 1 gives a
                // shift of 4, so the byte 0x1B yields 1.
                const uint32_t shift = 8 - bits * (uint32_t(x % per_byte) + 1);
                const uint32_t v = (src[x / per_byte] >> shift) & mask;
                // Scaling spreads a value over the full byte range: a 2-bit 1 becomes 85 and a
                // 4-bit 7 becomes 119. Without it the number is kept as it is, as a palette index
                // must be.
                dst[x] = uint8_t(dir_.pixel.unpack_scales ? v * 255u / mask : v);
            }
        }
    }
    if (dir_.pixel.cielab) {
        // CIELab keeps a* and b* as signed numbers; the library's Lab (ICC encoding) offsets
        // them by half the range, and its 16-bit L* reaches 100 at 0xFF00.
        const uint32_t type = dir_.pixel.type;
        const uint64_t pixels = uint64_t(dir_.tile_width) * dir_.tile_height;
        const bool planar = T_PLANAR(type) != 0;
        const uint32_t n = T_CHANNELS(type) + T_EXTRA(type);
        if (T_BYTES(type) == 1) {
            for (uint64_t i = 0; i < pixels; ++i) {
                // Only channels 1 and 2 hold a* and b*; L* and any extra channels are left alone.
                // Flipping the top bit adds 128 to a signed byte, so -128 becomes 0, 0 becomes 128
                // and 127 becomes 255.
                for (int c = 1; c <= 2; ++c) {
                    uint64_t at = planar ? uint64_t(c) * pixels + i : i * n + uint64_t(c);
                    data[at] ^= 0x80;
                }
            }
        } else {
            auto* s = reinterpret_cast<uint16_t*>(data);
            for (uint64_t i = 0; i < pixels; ++i) {
                uint64_t l = planar ? i : i * n;
                // Rescales with rounding, so 65535 becomes 65280 (0xFF00) and 0 stays 0. The
                // largest intermediate value, 65535 * 65280 + 32767, still fits in 32 unsigned
                // bits.
                s[l] = uint16_t((uint32_t(s[l]) * 65280u + 32767u) / 65535u);
                for (int c = 1; c <= 2; ++c) {
                    uint64_t at = planar ? uint64_t(c) * pixels + i : i * n + uint64_t(c);
                    s[at] ^= 0x8000;
                }
            }
        }
    }
    return ok;
}

} // namespace kextiff
