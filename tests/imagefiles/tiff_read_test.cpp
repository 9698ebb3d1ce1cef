// The TIFF reader over fixtures written by libtiff: every layout and compression read back
// exactly (or within a bound for JPEG), pages and pyramids, palettes, bilevel pages, Lab,
// subsampled YCbCr, resolution, orientation and texts.
#include <gtest/gtest.h>

#include <ostream>
#include <tiffio.h>

#include <cstring>

#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/internal/kextiffdir.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexpipe.h"
#include "support/testenv.h"

using kexfix::Bytes;
using kexfix::TiffPage;

namespace {

// Turns a null result into an exception, so a test body can use the pointer at once and an
// unrecognised file fails that test alone. The name is what error messages and KEX_INFO_PATH show:
// the tests that expect "fixture.tif" rely on the default.
std::unique_ptr<KEXImageFile> OpenBytes(const Bytes& b, const char* name = "fixture.tif")
{
    auto f = OpenImageFile(nullptr, MemorySource(b, name));
    if (!f)
        throw std::runtime_error("not an image");
    return f;
}

// One page layout and the pixel type its pipe must report. The photometric numbers are the TIFF
// tag's own: 2 RGB, 0 and 1 grey with zero as white or as black, 5 CMYK, 6 YCbCr, 9 ICC Lab.
struct LayoutCase {
    const char* name;
    uint16_t photometric, spp, bps, extra, planar, compression;
    uint32_t tile; // 0 strips, else square tiles
    // Compared with GetPixelType as a whole, so it pins layout as well as colour: planar 8-bit RGB
    // expects 0x41019 where the interleaved rows expect 0x40019.
    uint32_t type;
};
// ctest lists a case by its name.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

// For strips and tiles alike the compression leaves the expected type alone; sample size, extra
// channel, planar storage and photometric are what change it.
const LayoutCase kLayouts[] = {
    { "rgb8_none_strips", 2, 3, 8, 0, 1, COMPRESSION_NONE, 0, 0x40019 },
    { "rgb8_lzw_tiles", 2, 3, 8, 0, 1, COMPRESSION_LZW, 16, 0x40019 },
    { "rgb8_deflate_strips", 2, 3, 8, 0, 1, COMPRESSION_ADOBE_DEFLATE, 0, 0x40019 },
    { "rgb8_packbits_tiles", 2, 3, 8, 0, 1, COMPRESSION_PACKBITS, 16, 0x40019 },
    { "rgb16_lzw_strips", 2, 3, 16, 0, 1, COMPRESSION_LZW, 0, 0x4001A },
    { "rgb16_deflate_tiles", 2, 3, 16, 0, 1, COMPRESSION_ADOBE_DEFLATE, 32, 0x4001A },
    { "rgba8_deflate_strips", 2, 4, 8, 1, 1, COMPRESSION_ADOBE_DEFLATE, 0, 0x40099 },
    { "rgb8_planar_strips", 2, 3, 8, 0, 2, COMPRESSION_LZW, 0, 0x41019 },
    { "rgb16_planar_tiles", 2, 3, 16, 0, 2, COMPRESSION_NONE, 16, 0x4101A },
    { "grey8_none_strips", 1, 1, 8, 0, 1, COMPRESSION_NONE, 0, 0x30009 },
    { "grey16_minwhite_tiles", 0, 1, 16, 0, 1, COMPRESSION_LZW, 16, 0x3200A },
    { "cmyk8_lzw_strips", 5, 4, 8, 0, 1, COMPRESSION_LZW, 0, 0x60021 },
    { "cmyk16_planar_tiles", 5, 4, 16, 0, 2, COMPRESSION_ADOBE_DEFLATE, 16, 0x61022 },
    { "icclab16_strips", 9, 3, 16, 0, 1, COMPRESSION_NONE, 0, 0xA001A },
    { "ycbcr_1x1_strips", 6, 3, 8, 0, 1, COMPRESSION_NONE, 0, 0x70019 },
};

class TiffLayouts : public ::testing::TestWithParam<LayoutCase> { };

// Writes the page with libtiff in memory, reads it back through the pipe and compares every
// sample. ExpectedSamples works from the same TiffPage, so a field set here shapes both the file
// and the expectation.
TEST_P(TiffLayouts, ReadBackExactly)
{
    const LayoutCase& c = GetParam();
    TiffPage p;
    p.width = 37; // not a multiple of the tile size: edge tiles are partly outside
    p.height = 21;
    p.photometric = c.photometric;
    p.spp = c.spp;
    p.bps = c.bps;
    p.extra = c.extra;
    p.planar = c.planar;
    p.compression = c.compression;
    p.tile_w = p.tile_h = c.tile;
    // 21 rows in strips of 5 make four full strips and a last one of a single row. With tiles of
    // 16 the grid is 3 × 2, and its last column and last row hold 5 pixels of the page each.
    p.rows_per_strip = 5;
    // With 1 × 1 subsampling each pixel has its own chroma, so this row needs no replication;
    // TiffSubsampled covers the other ratios.
    if (c.photometric == 6) {
        p.ycbcr_h = p.ycbcr_v = 1;
    }
    auto file = OpenBytes(kexfix::TiffBytes({ p }));
    ASSERT_EQ(file->GetPageCount(), 1);
    ASSERT_EQ(file->SelectPage(1), 1);
    KEXPipe* pipe = file->GetPipe();
    EXPECT_EQ(pipe->GetPixelType(), c.type) << std::hex << pipe->GetPixelType();
    EXPECT_EQ(pipe->Width(), 37);
    EXPECT_EQ(pipe->Height(), 21);
    // TopDownSamples interleaves planar rows, so the planar layouts are compared in the same order
    // as the others.
    EXPECT_EQ(kexfix::TopDownSamples(*pipe), kexfix::ExpectedSamples(p));
}

// The case name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TiffLayouts, ::testing::ValuesIn(kLayouts),
    [](const auto& i) { return std::string(i.param.name); });

// Unlike the uncompressed YCbCr pages, which keep type 0x70019, a JPEG page comes out as RGB,
// 0x40019. The samples given to the fixture are therefore compared directly with those read,
// within a bound because the coding is lossy.
TEST(TiffRead, JpegCompressedYCbCrReadsAsRgbWithinABound)
{
    TiffPage p;
    p.width = 40;
    p.height = 24;
    p.photometric = PHOTOMETRIC_YCBCR;
    p.compression = COMPRESSION_JPEG;
    // libtiff wants JPEG strips to be a multiple of 8 rows high when chroma is not subsampled;
    // only the last strip may be shorter, here 24 - 16 = 8 rows.
    p.rows_per_strip = 16;
    p.ycbcr_h = p.ycbcr_v = 1;
    p.jpeg_quality = 100;
    // A smooth picture: JPEG is judged on what it is made for.
    p.data.resize(size_t(p.width) * p.height * 3);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            for (int s = 0; s < 3; ++s)
                p.data[(y * p.width + x) * 3 + size_t(s)] = uint8_t(x * 5 + y * 3 + s * 40);
    auto file = OpenBytes(kexfix::TiffBytes({ p }));
    file->SelectPage(1);
    EXPECT_EQ(file->GetPipe()->GetPixelType(), 0x40019u);
    Bytes got = kexfix::TopDownSamples(*file->GetPipe());
    // Must stop the test on a mismatch: the loop below indexes both buffers by the size of the
    // first.
    ASSERT_EQ(got.size(), p.data.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(int(got[i]) - int(p.data[i])));
    EXPECT_LE(worst, 6);
    EXPECT_EQ(file->GetCompressionName(), "JPEG");
}

// h and v are the pixels that share one chroma pair across and down, and rps is the rows per
// strip. A strip starts on a new chroma row, so rps is a multiple of v in every case.
struct SubsampledCase {
    const char* name;
    uint16_t h, v;
    uint32_t width, height, rps;
};
// ctest lists a case by its name.
void PrintTo(const SubsampledCase& c, std::ostream* os)
{
    *os << c.name;
}

class TiffSubsampled : public ::testing::TestWithParam<SubsampledCase> { };

// The pipe must deliver three full samples per pixel although the file stores chroma once per
// block. The type stays YCbCr, and the conversion to RGB is left to colour management, as
// RequiresColorManagement reports.
TEST_P(TiffSubsampled, ExpandsWithReplicatedChroma)
{
    const SubsampledCase& c = GetParam();
    TiffPage p;
    p.photometric = PHOTOMETRIC_YCBCR;
    p.width = c.width;
    p.height = c.height;
    p.rows_per_strip = c.rps;
    p.ycbcr_h = c.h;
    p.ycbcr_v = c.v;
    auto file = OpenBytes(kexfix::TiffBytes({ p }));
    file->SelectPage(1);
    EXPECT_EQ(file->GetPipe()->GetPixelType(), 0x70019u);
    EXPECT_EQ(file->RequiresColorManagement(), 1);
    EXPECT_EQ(kexfix::TopDownSamples(*file->GetPipe()), kexfix::ExpectedSamples(p));
}

// The odd sizes leave partial blocks at both edges. For h2v2_odd, 13 columns need 7 chroma
// columns, the last covering one pixel, and 9 rows in strips of 4 end in a one-row strip that
// still has a chroma row of its own.
INSTANTIATE_TEST_SUITE_P(Table, TiffSubsampled,
    ::testing::Values(SubsampledCase { "h2v1_odd", 2, 1, 13, 7, 3 },
        SubsampledCase { "h2v2_odd", 2, 2, 13, 9, 4 }, SubsampledCase { "h2v2_even", 2, 2, 16, 8, 8 },
        SubsampledCase { "h4v2_odd", 4, 2, 11, 5, 2 }),
    [](const auto& i) { return std::string(i.param.name); });

// Covers the 8-bit CIE Lab page. The ICC Lab side is the icclab16_strips row of kLayouts, whose
// samples must come back as they were written.
TEST(TiffRead, CieLabIsReencodedIccLabIsKept)
{
    TiffPage lab;
    lab.photometric = PHOTOMETRIC_CIELAB;
    auto file = OpenBytes(kexfix::TiffBytes({ lab }));
    file->SelectPage(1);
    EXPECT_EQ(file->GetPipe()->GetPixelType(), 0xA0019u);
    // The step of 3 relies on the default page having three samples. L* at i stays as it is;
    // flipping the top bit of the other two adds 128, so a stored 0 reads as 128 and a stored
    // 0xFF, which is -1, reads as 127.
    Bytes want = kexfix::ExpectedSamples(lab);
    for (size_t i = 0; i < want.size(); i += 3)
        want[i + 1] ^= 0x80, want[i + 2] ^= 0x80; // signed a*, b* → offset by 128
    EXPECT_EQ(kexfix::TopDownSamples(*file->GetPipe()), want);
    EXPECT_EQ(file->RequiresColorManagement(), 1);
}

struct BilevelCase {
    const char* name;
    uint16_t photometric, compression;
    // Follows the photometric value alone in the table below: 0x10000 for 1 and 0x12000 for 0,
    // whatever the compression.
    uint32_t type;
    uint8_t set_bit_reads; // the grey value a set bit reads as
};
// ctest lists a case by its name.
void PrintTo(const BilevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class TiffBilevel : public ::testing::TestWithParam<BilevelCase> { };

// A bilevel page keeps its bitmapped type and storage kind, yet its rows arrive as one grey byte
// per pixel, because TopDownSamples sizes them by RowType and not by GetPixelType. The 21 columns
// fill two bytes and five bits of a third, so padding bits read as pixels would show.
TEST_P(TiffBilevel, ReadAsBitmappedPipes)
{
    const BilevelCase& c = GetParam();
    TiffPage p;
    p.width = 21;
    p.height = 10;
    p.spp = 1;
    p.bps = 1;
    p.photometric = c.photometric;
    p.compression = c.compression;
    p.rows_per_strip = 10;
    auto file = OpenBytes(kexfix::TiffBytes({ p }));
    file->SelectPage(1);
    KEXPipe* pipe = file->GetPipe();
    EXPECT_EQ(pipe->GetPixelType(), c.type) << std::hex << pipe->GetPixelType();
    EXPECT_EQ(pipe->StorageKind(), KEX_STORAGE_BITMAPPED);
    Bytes grey = kexfix::TopDownSamples(*pipe);
    int bad = 0;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            // The pattern the fixture writes when a page has no data of its own; the two must
            // agree. At x = 1, y = 2 the sum is 3 and the bit is set, which a min-is-white page
            // reads as 0; at x = 1, y = 1 it is clear and reads as 255.
            bool set = (x + y) % 3 == 0;
            uint8_t want = set ? c.set_bit_reads : uint8_t(255 - c.set_bit_reads);
            bad += grey[y * p.width + x] != want;
        }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TiffBilevel,
    ::testing::Values(BilevelCase { "minblack_none", 1, COMPRESSION_NONE, 0x10000, 255 },
        BilevelCase { "minwhite_none", 0, COMPRESSION_NONE, 0x12000, 0 },
        BilevelCase { "minwhite_g4", 0, COMPRESSION_CCITTFAX4, 0x12000, 0 },
        BilevelCase { "minwhite_g3", 0, COMPRESSION_CCITTFAX3, 0x12000, 0 },
        // The Photometric tag says what a bit means for CCITT pages too.
        BilevelCase { "minblack_g4", 1, COMPRESSION_CCITTFAX4, 0x10000, 255 },
        BilevelCase { "minblack_g3", 1, COMPRESSION_CCITTFAX3, 0x10000, 255 },
        BilevelCase { "minwhite_lzw", 0, COMPRESSION_LZW, 0x12000, 0 }),
    [](const auto& i) { return std::string(i.param.name); });

// ColorMap values are 16 bits wide in the file, but some maps hold only 0 to 255. Such a map must
// give a palette of 8-bit entries, and one that uses the full range a palette of 16-bit entries.
TEST(TiffRead, PalettesOfEightAndSixteenBits)
{
    for (bool wide : { false, true }) {
        TiffPage p;
        p.photometric = PHOTOMETRIC_PALETTE;
        p.spp = 1;
        // The file's map is not interleaved: 256 reds, then 256 greens, then 256 blues.
        // Multiplying by 257 stretches 0..255 to exactly 0..65535.
        p.colormap.resize(3 * 256);
        for (int i = 0; i < 256; ++i) {
            int r = i, g = 255 - i, b = (i * 7) & 0xFF;
            p.colormap[size_t(i)] = uint16_t(wide ? r * 257 : r);
            p.colormap[256 + size_t(i)] = uint16_t(wide ? g * 257 : g);
            p.colormap[512 + size_t(i)] = uint16_t(wide ? b * 257 : b);
        }
        auto file = OpenBytes(kexfix::TiffBytes({ p }));
        file->SelectPage(1);
        KEXPipe* pipe = file->GetPipe();
        EXPECT_EQ(pipe->GetPixelType(), 0x20009u);
        ASSERT_NE(pipe->GetPalette(), nullptr);
        // Palette entries are interleaved as blue, green, red, the reverse of the file's order.
        // Entry 10 was made from r = 10, g = 245, b = 70 and is expected as 70, 245, 10.
        const KEXScanLine& e = pipe->GetPalette()->entries;
        EXPECT_EQ(e.PixelType(), wide ? 0x4041Au : 0x40419u);
        if (wide) {
            uint16_t bgr[3];
            // Entry 10 starts at byte 60: three channels of two bytes each. Copying avoids reading
            // 16-bit values through a byte pointer.
            std::memcpy(bgr, e.Data() + 10 * 6, 6);
            EXPECT_EQ(bgr[0], ((10 * 7) & 0xFF) * 257);
            EXPECT_EQ(bgr[1], 245 * 257);
            EXPECT_EQ(bgr[2], 10 * 257);
        } else {
            EXPECT_EQ(e.Data()[10 * 3 + 0], (10 * 7) & 0xFF);
            EXPECT_EQ(e.Data()[10 * 3 + 1], 245);
            EXPECT_EQ(e.Data()[10 * 3 + 2], 10);
        }
        // The rows carry the palette indexes themselves; no colour is looked up while reading.
        EXPECT_EQ(kexfix::TopDownSamples(*pipe), kexfix::ExpectedSamples(p));
    }
}

// Palette indexes of fewer than 8 bits are unpacked; the colormap has 2^bits entries and only
// those are read.
TEST(TiffRead, PackedPaletteIndexes)
{
    // A row of 13 pixels takes 2, 4 or 7 bytes at 1, 2 or 4 bits. With tiles, one 16 × 16 tile
    // holds the whole page and its right and bottom parts lie outside.
    for (uint16_t bits : { 1, 2, 4 }) {
        for (uint32_t tile : { 0u, 16u }) {
            TiffPage p;
            p.width = 13; // rows end inside a byte
            p.height = 6;
            p.spp = 1;
            p.bps = bits;
            p.photometric = PHOTOMETRIC_PALETTE;
            p.tile_w = p.tile_h = tile;
            const uint32_t entries = 1u << bits;
            p.colormap.assign(3 * entries, 0);
            // Greens start at 60000, so even the map of two entries holds a value above 255 and is
            // read as 16-bit. The largest index, 15, still fits: 60000, 15000 and 15000.
            for (uint32_t i = 0; i < entries; ++i) {
                p.colormap[i] = uint16_t(i * 4000);
                p.colormap[entries + i] = uint16_t(60000 - i * 3000);
                p.colormap[2 * entries + i] = uint16_t(i * 1000);
            }
            const size_t row = (size_t(p.width) * bits + 7) / 8;
            p.data.assign(row * p.height, 0);
            Bytes want(size_t(p.width) * p.height);
            for (uint32_t y = 0; y < p.height; ++y)
                for (uint32_t x = 0; x < p.width; ++x) {
                    uint8_t v = uint8_t((x + 3 * y) % entries);
                    want[y * p.width + x] = v;
                    // Indexes are packed from the high bit down. With 2 bits, x = 5 starts at bit
                    // 10: byte 1, shifted left by 8 - 2 - 2 = 4. The bytes must start at zero, as
                    // values are only OR-ed in.
                    p.data[y * row + x * bits / 8] |= uint8_t(v << (8 - bits - (x * bits) % 8));
                }
            auto f = OpenBytes(kexfix::TiffBytes({ p }));
            f->SelectPage(1);
            KEXPipe* pipe = f->GetPipe();
            EXPECT_EQ(pipe->GetPixelType(), 0x20009u);
            EXPECT_EQ(kexfix::TopDownSamples(*pipe), want) << bits << " bits, tile " << tile;
            const KEXScanLine& e = pipe->GetPalette()->entries;
            ASSERT_EQ(e.PixelType(), 0x4041Au);
            uint16_t bgr[3];
            std::memcpy(bgr, e.Data() + (entries - 1) * 6, 6);
            EXPECT_EQ(bgr[2], (entries - 1) * 4000);
            // The palette has 256 entries whatever the bit depth. The sum is taken as int, so it
            // is zero only when all three channels are.
            std::memcpy(bgr, e.Data() + 255 * 6, 6); // past the file's entries: black
            EXPECT_EQ(bgr[0] + bgr[1] + bgr[2], 0);
        }
    }
}

// Which directories count as pages: ordinary ones do, while reduced ones, whether they follow in
// the chain or hang below a page as SubIFDs, become levels of their page.
TEST(TiffPages, OrdinaryDirectoriesArePagesReducedOnesArePyramids)
{
    TiffPage full;
    full.width = 64;
    full.height = 48;
    TiffPage half = full, quarter = full;
    half.width = 32, half.height = 24, half.subfile_type = FILETYPE_REDUCEDIMAGE;
    quarter.width = 16, quarter.height = 12, quarter.subfile_type = FILETYPE_REDUCEDIMAGE;

    auto pyramid = OpenBytes(kexfix::TiffBytes({ full, half, quarter }));
    ASSERT_EQ(pyramid->GetPageCount(), 1);
    pyramid->SelectPage(1);
    // Levels come smallest first and include the full image as the last one, although the file
    // stores them largest first. Selecting the page still gives the full-size pipe.
    auto levels = pyramid->GetLevels();
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].width, 16);
    EXPECT_EQ(levels[2].width, 64);
    EXPECT_EQ(pyramid->GetPipe()->Width(), 64);

    auto pages = OpenBytes(kexfix::TiffBytes({ full, full, full }));
    EXPECT_EQ(pages->GetPageCount(), 3);
    // The page has no PageName tag, so a name is made from its number and the page count.
    // ResolutionOrientationAndTexts shows the tag being used when it is there.
    pages->SelectPage(2);
    EXPECT_EQ(pages->GetInfo(KEX_INFO_PAGENAME), "Pag 2/3");

    TiffPage with_subs = full;
    half.subfile_type = quarter.subfile_type = FILETYPE_REDUCEDIMAGE;
    // SubIFDs belong to the directory that lists them: each of the two pages must have its own
    // three levels, and none of the four reduced images may add to the page count.
    with_subs.subifds = { half, quarter };
    auto two = OpenBytes(kexfix::TiffBytes({ with_subs, with_subs }));
    ASSERT_EQ(two->GetPageCount(), 2);
    for (int pg = 1; pg <= 2; ++pg) {
        two->SelectPage(pg);
        EXPECT_EQ(two->GetLevels().size(), 3u);
    }
}

// A reduced image counts as a level only if it keeps the proportions of the page. The page is 4 :
// 1, as is the 100 × 25 image, but 130 × 170 is taller than it is wide.
TEST(TiffPages, ALevelOfAnotherAspectIsNoPyramidLevel)
{
    TiffPage full;
    full.width = 400;
    full.height = 100;
    TiffPage box; // a preview squeezed into a fixed box
    box.width = 130;
    box.height = 170;
    box.subfile_type = FILETYPE_REDUCEDIMAGE;
    TiffPage good = box;
    good.width = 100;
    good.height = 25;
    // The unsuitable image comes first, so skipping it must not end the search. What remains is
    // the 100-pixel level and the full image.
    full.subifds = { box, good };
    auto f = OpenBytes(kexfix::TiffBytes({ full }));
    f->SelectPage(1);
    auto levels = f->GetLevels();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].width, 100);
}

// ResizeTo on the full image's pipe may take its samples from a smaller level. The two images are
// filled with different constants, 10 and 200, which a box filter leaves unchanged, so one output
// sample tells which was read.
TEST(TiffPages, ReducedRequestsReadTheSmallestSufficientLevel)
{
    TiffPage full;
    full.width = 400;
    full.height = 300;
    full.spp = 1;
    full.photometric = PHOTOMETRIC_MINISBLACK;
    full.data.assign(400 * 300, 10);
    TiffPage level = full;
    level.width = 100;
    level.height = 75;
    level.subfile_type = FILETYPE_REDUCEDIMAGE;
    level.data.assign(100 * 75, 200);
    // Assigned after level was copied from full; the level therefore has no SubIFDs of its own.
    full.subifds = { level };
    auto f = OpenBytes(kexfix::TiffBytes({ full }));
    f->SelectPage(1);
    KEXPipe* pipe = f->GetPipe();

    // The scale is 60 / 400 = 0.15, and the level offers 100 / 400 = 0.25, which is larger and so
    // sufficient.
    auto small = CreatePipe(0x30009, 60, 45);
    ASSERT_EQ(pipe->ResizeTo(*small, CreateFilter("box"), CreateFilter("box")), 1);
    Bytes got = kexfix::TopDownSamples(*small);
    EXPECT_EQ(got[got.size() / 2], 200); // from the level

    auto big = CreatePipe(0x30009, 200, 150); // 0.5 > 100 / 400: the full image
    pipe->ResizeTo(*big, CreateFilter("box"), CreateFilter("box"));
    got = kexfix::TopDownSamples(*big);
    EXPECT_EQ(got[got.size() / 2], 10);
}

TEST(TiffRead, ResolutionOrientationAndTexts)
{
    TiffPage p;
    // Given per centimetre but reported per inch: 118.11 × 2.54 = 299.9994, hence the tolerance.
    p.xres = p.yres = 118.11;
    p.res_unit = RESUNIT_CENTIMETER;
    p.document_name = "doc";
    p.description = "a description";
    p.model = "Scanner 9";
    p.datetime = "2004:03:02 09:05:07";
    p.page_name = "front";
    p.software = "maker";
    auto f = OpenBytes(kexfix::TiffBytes({ p }));
    f->SelectPage(1);
    double x = 0, y = 0;
    f->GetPipe()->GetResolution(&x, &y);
    EXPECT_NEAR(x, 300.0, 0.01);
    EXPECT_NEAR(y, 300.0, 0.01);
    EXPECT_EQ(f->GetPipe()->DocumentName(), "doc");
    EXPECT_EQ(f->GetPipe()->PageName(), "front");
    EXPECT_EQ(f->GetPipe()->DateTime(), "2004:03:02 09:05:07");
    EXPECT_EQ(f->GetInfo(KEX_INFO_MODEL), "Scanner 9");
    EXPECT_EQ(f->GetInfo(KEX_INFO_SOFTWARE), "maker");
    EXPECT_EQ(f->GetInfo(KEX_INFO_PAGENAME), "front");
    EXPECT_EQ(f->GetInfo(KEX_INFO_PATH), "fixture.tif");
    // A text the file lacks is empty, while an unknown selector gives the word "Error", so a
    // caller can tell the two apart.
    EXPECT_EQ(f->GetInfo(KEX_INFO_ARTIST), "");
    EXPECT_EQ(f->GetInfo(999), "Error");
    // Each of the four flags adds one line, joined by CR LF with none at the end: path, colour
    // description, document name and date.
    EXPECT_EQ(f->Describe(1 | 2 | 4 | 32), "fixture.tif\r\nRGB Color 8bps\r\ndoc\r\n2004:03:02 09:05:07");
    EXPECT_EQ(f->GetPipe()->GetOrientation(), 0);

    // Opening stays outside the try block: the orientation is refused when the page is selected,
    // not when the file is opened. The message carries the tag's value.
    for (uint16_t o : { 2, 3, 5 }) {
        TiffPage bad;
        bad.orientation = o;
        auto g = OpenBytes(kexfix::TiffBytes({ bad }));
        try {
            g->SelectPage(1);
            FAIL() << o;
        } catch (const KEXError& e) {
            EXPECT_EQ(e.Message(), KexFormat("Unhandled orientation: %d", o));
        }
    }
    // The same orientation 3 that is refused for an RGB page is accepted for a bilevel one. The
    // pipe reports it as 2, so its numbering is not that of the TIFF tag; a page with the default
    // orientation reports 0.
    TiffPage bl;
    bl.spp = 1, bl.bps = 1, bl.photometric = 0, bl.orientation = 3;
    auto g = OpenBytes(kexfix::TiffBytes({ bl }));
    EXPECT_EQ(g->SelectPage(1), 1);
    EXPECT_EQ(g->GetPipe()->GetOrientation(), 2);
}

// The line has the pipe's own type and width, so a mismatch cannot be what raises the error. FAIL
// returns from the test rather than throwing, and the handler below does not hide it.
TEST(TiffRead, ThePipeIsReadOnly)
{
    auto f = OpenBytes(kexfix::TiffBytes({ TiffPage {} }));
    f->SelectPage(1);
    KEXScanLine line(0x40019, f->GetPipe()->Width());
    try {
        f->GetPipe()->Write(line, 0, 0);
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "KEXTiffPipe: the pipe of a TIFF file is read-only");
    }
}

// An embedded profile is returned byte for byte and is also the one GetProfile opens. A page
// without one gets a profile derived from its colour space.
TEST(TiffRead, EmbeddedAndDerivedProfiles)
{
    TiffPage p;
    p.icc = kexfix::SampleIccProfile("Embedded");
    auto f = OpenBytes(kexfix::TiffBytes({ p }));
    f->SelectPage(1);
    std::vector<uint8_t> icc;
    ASSERT_TRUE(f->GetEmbeddedProfile(&icc));
    EXPECT_EQ(icc, p.icc);
    auto prof = f->GetProfile();
    ASSERT_TRUE(prof);
    // Zeroed, so the comparison has a terminated string even if no description is written.
    char desc[64] = {};
    cmsGetProfileInfoASCII(prof.get(), cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "Embedded");

    TiffPage lab;
    lab.photometric = PHOTOMETRIC_ICCLAB;
    lab.bps = 16;
    auto g = OpenBytes(kexfix::TiffBytes({ lab }));
    g->SelectPage(1);
    auto lp = g->GetProfile();
    ASSERT_TRUE(lp);
    EXPECT_EQ(cmsGetColorSpace(lp.get()), cmsSigLabData);
}

// The transfer function of a 16-bit page has 65536 entries: the derived profile's curves
// sample the whole table, and one table serves every channel.
TEST(TiffRead, TransferFunctionOfSixteenBitsIsResampledWhole)
{
    const std::string path = (kextest::ScratchDir() / "transfer.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
    // libtiff takes the number and the length of the transfer tables from the samples per pixel
    // and bits per sample, so both must be set before TIFFTAG_TRANSFERFUNCTION.
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    float white[2] = { 0.3127f, 0.3290f };
    float prim[6] = { 0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f };
    TIFFSetField(tif, TIFFTAG_WHITEPOINT, white);
    TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, prim);
    std::vector<uint16_t> table(65536);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uint16_t(i); // linear
    // The three tables are identical, and libtiff then stores a single one; the reader has to
    // apply it to every channel.
    TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, table.data(), table.data(), table.data());
    std::vector<uint16_t> row(12, 1000);
    for (uint32_t y = 0; y < 2; ++y)
        TIFFWriteScanline(tif, row.data(), y, 0);
    // Closing writes the directory, so the file cannot be read before this.
    TIFFClose(tif);

    auto h = kextiff::TiffHandle::OpenRead(OpenFileSource(path));
    ASSERT_TRUE(h);
    auto d = kextiff::ReadDirectory(*h, TIFFCurrentDirOffset(h->get()));
    ASSERT_TRUE(d.has_colorimetry);
    EXPECT_EQ(d.transfer[0][0], 0);
    EXPECT_EQ(d.transfer[0][255], 65535);
    // Entry 128 of 256 stands for 128 × 257 = 32896 of the linear table. Reading just the first
    // 256 entries would give 128, and the tolerance of 200 is less than one step of 257.
    EXPECT_NEAR(d.transfer[1][128], 128 * 257, 200); // not the black first 256 entries
    auto f = OpenImageFile(nullptr, path);
    f->SelectPage(1);
    auto prof = f->GetProfile();
    ASSERT_TRUE(prof);
    EXPECT_EQ(cmsGetColorSpace(prof.get()), cmsSigRgbData);
}

// Several outcomes are accepted for a cut file: no file object, a page that still reads, or a
// KEXError with a message. Any other exception fails the test.
TEST(TiffRead, DamagedFilesGiveErrorsNotCrashes)
{
    Bytes good = kexfix::TiffBytes({ TiffPage {} });
    // Just the 8-byte header, a third of the file, and all but the last 20 bytes.
    for (size_t cut : { size_t(8), good.size() / 3, good.size() - 20 }) {
        Bytes bad(good.begin(), good.begin() + long(cut));
        try {
            auto f = OpenImageFile(nullptr, MemorySource(bad, "cut.tif"));
            if (f && f->SelectPage(1))
                kexfix::TopDownSamples(*f->GetPipe());
        } catch (const KEXError& e) {
            EXPECT_FALSE(e.Message().empty());
        }
    }
    // A valid little-endian signature whose first directory offset, 0x7FFFFFFF, lies far past the
    // 8 bytes given. The data is recognised as TIFF, so opening raises an error instead of
    // returning null.
    Bytes header = { 'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F };
    try {
        OpenImageFile(nullptr, MemorySource(header, "h.tif"));
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "Invalid or Corrupted TIFF: 'h.tif'");
    }
}

} // namespace

namespace {

// LogL and LogLuv pages are read through the SGI codec with its 16-bit data format (the
// pseudo-tag set before every read); 16-bit LogL values pass through the codec unchanged.
TEST(TiffRead, LogLuvPagesThroughTheirPseudoTag)
{
    for (bool luv : { false, true }) {
        const std::string path = (kextest::ScratchDir() / (luv ? "luv.tif" : "logl.tif")).string();
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        const int spp = luv ? 3 : 1;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, luv ? PHOTOMETRIC_LOGLUV : PHOTOMETRIC_LOGL);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        // This pseudo-tag belongs to the SGI codec and is known to libtiff only once the
        // compression has been set, so the order of these two calls matters.
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_16BIT);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<uint16_t> row(size_t(8 * spp));
        for (uint32_t y = 0; y < 4; ++y) {
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint16_t(20000 + y * 100 + i * 10);
            ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
        }
        TIFFClose(tif);
        auto f = OpenImageFile(nullptr, path);
        ASSERT_TRUE(f);
        f->SelectPage(1);
        EXPECT_EQ(f->GetPipe()->GetPixelType(), luv ? 0x8001Au : 0x3000Au);
        Bytes got = kexfix::TopDownSamples(*f->GetPipe());
        ASSERT_EQ(got.size(), size_t(8 * 4 * spp * 2));
        // Exact values are checked for LogL alone, since the codec packs the colour samples of
        // LogLuv into fewer bits. Row 2, pixel 3 starts at byte 38 and holds 20230.
        if (!luv) {
            uint16_t v;
            std::memcpy(&v, got.data() + (8 * 2 + 3) * 2, 2); // row 2, pixel 3
            EXPECT_EQ(v, 20000 + 200 + 30);
        }
        EXPECT_EQ(f->RequiresColorManagement(), luv ? 1 : 0);
    }
}

} // namespace

#include "support/capture.h"

namespace {

// libtiff's messages reach the traces through the handle's own handlers, named by libtiff's
// module, and nothing reaches libtiff's process-wide handlers (which would print to stderr).
TEST(TiffRead, LibtiffMessagesGoToTheTraces)
{
    Bytes good = kexfix::TiffBytes({ TiffPage {} });
    Bytes bad = good; // the directory stays, the end of the strips is cut
    bad.resize(bad.size() - 200);
    // Has to exist before the file is opened, or messages from the opening would be missed.
    kextest::DebugCapture capture;
    try {
        auto f = OpenImageFile(nullptr, MemorySource(bad, "short.tif"));
        if (f && f->SelectPage(1))
            kexfix::TopDownSamples(*f->GetPipe());
    } catch (const KEXError&) {
    }
    // Whether the read throws is left open above; what counts is that libtiff's error was traced.
    // The bracket in the pattern closes the part of the line before the message.
    EXPECT_NE(capture.Text().find("] - *** ERROR : "), std::string::npos) << capture.Text();
}

} // namespace
