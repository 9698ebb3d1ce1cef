// The TIFF sink: pages written from memory blocks, bitmaps and files, read back with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>

#include "devices/twtiff.h"
#include "foundation/kexerror.h"
#include "platform/kexmodule.h"
#include "platform/mem/kexmem.h"
#include "platform/twain/dsm/kexvsource.h"
#include "support/testenv.h"
#include "twsupport.h"

namespace fs = std::filesystem;
using namespace twain;
using twtest::VirtualDsm;

namespace {

// One directory of a TIFF as libtiff reports it. TIFFGetField leaves its argument alone when a tag
// is absent, so these defaults are what a missing tag reads as: predictor 1 is TIFF's "no
// prediction" and compares equal to a case that expects 1.
struct Page {
    uint32_t width = 0, height = 0;
    uint16_t bps = 0, spp = 0, photometric = 0, compression = 0, predictor = 1, inkset = 0;
    uint32_t t4 = 0;
    uint16_t sub_h = 0, sub_v = 0;
    std::string software, date, host;
    std::vector<uint8_t> pixels; // packed rows, top first
};

// Collects the tags and pixels of each directory in file order. A file that can't be opened gives
// an empty vector, not an error, so callers assert the page count before they index.
std::vector<Page> ReadPages(const std::string& path)
{
    std::vector<Page> pages;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return pages;
    // TIFFOpen has already read the first directory, so the condition comes at the end:
    // TIFFReadDirectory moves to the next one and returns 0 after the last.
    do {
        Page p;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bps);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &p.predictor);
        TIFFGetField(tif, TIFFTAG_INKSET, &p.inkset);
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &p.t4);
        if (p.photometric == PHOTOMETRIC_YCBCR)
            TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &p.sub_h, &p.sub_v);
        // libtiff owns the string it hands out; the assignment to std::string makes the copy that
        // outlives the directory and TIFFClose.
        char* text = nullptr;
        if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &text))
            p.software = text;
        if (TIFFGetField(tif, TIFFTAG_DATETIME, &text))
            p.date = text;
        if (TIFFGetField(tif, TIFFTAG_HOSTCOMPUTER, &text))
            p.host = text;
        if (p.photometric != PHOTOMETRIC_YCBCR) {
            // The size of a decoded row in whole bytes: 50 one-bit pixels give 7. Rows are stored
            // without padding, so they compare directly with packed test data.
            tmsize_t row = TIFFScanlineSize(tif);
            p.pixels.resize(size_t(row) * p.height);
            for (uint32_t y = 0; y < p.height; ++y)
                TIFFReadScanline(tif, p.pixels.data() + size_t(y) * size_t(row), y, 0);
        }
        pages.push_back(p);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Feeds a sink an image described by `info` in blocks of `rows` rows of `stride` bytes.
void Feed(TWTiffSink& sink, const TW_IMAGEINFO& info, const std::vector<uint8_t>& packed, uint32_t packed_row,
    uint32_t stride, std::vector<uint32_t> rows_per_block)
{
    TW_IDENTITY none {};
    TWSource nobody(0, none);
    // The order the sink is driven in: BeginImage, ImageInfo, the blocks from top to bottom,
    // EndImage.
    sink.BeginImage();
    sink.ImageInfo(info, nobody);
    std::vector<uint8_t> buffer;
    uint32_t y = 0;
    size_t b = 0;
    while (y < uint32_t(info.ImageLength)) {
        // The block heights are used in turn and the last one is cut to what is left. With 7 rows
        // and { 1, 3, 2 } the blocks hold 1, 3, 2 and 1 rows at offsets 0, 1, 4 and 6. The list
        // must not be empty, since its size is the divisor.
        uint32_t rows
            = std::min<uint32_t>(rows_per_block[b++ % rows_per_block.size()], uint32_t(info.ImageLength) - y);
        // Bytes past packed_row stay 0xEE, so padding that leaked into the page would spoil the
        // pixel comparison. stride must be at least packed_row, or the copies would run into the
        // next row and past the block.
        buffer.assign(size_t(rows) * stride, 0xEE);
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(
                buffer.data() + size_t(r) * stride, packed.data() + size_t(y + r) * packed_row, packed_row);
        TW_IMAGEMEMXFER block {};
        block.Compression = TWCP_NONE;
        block.BytesPerRow = stride;
        block.Columns = uint32_t(info.ImageWidth);
        block.Rows = rows;
        block.XOffset = 0;
        block.YOffset = y;
        block.BytesWritten = rows * stride;
        // The block points into buffer, which the next turn refills, so its bytes hold only for
        // the duration of PutMemStrip.
        block.Memory = { TWMF_APPOWNS | TWMF_POINTER, uint32_t(buffer.size()), buffer.data() };
        sink.PutMemStrip(block);
        y += rows;
    }
    sink.EndImage();
}

// The samples all have the same depth: 4 of 16 bits give 64 bits per pixel. BitsPerSample is
// TWAIN's array of 8, which bounds spp.
TW_IMAGEINFO Info(int pixel_type, int width, int height, int spp, int bps)
{
    TW_IMAGEINFO info {};
    info.XResolution = { 300, 0 };
    info.YResolution = { 300, 0 };
    info.ImageWidth = width;
    info.ImageLength = height;
    info.SamplesPerPixel = int16_t(spp);
    for (int i = 0; i < spp; ++i)
        info.BitsPerSample[i] = int16_t(bps);
    info.BitsPerPixel = int16_t(spp * bps);
    info.PixelType = int16_t(pixel_type);
    info.Compression = TWCP_NONE;
    return info;
}

// Repeatable bytes: 37 is odd, so 256 steps pass through 256 different values, and i >> 8 shifts
// the next stretch by one. v[7] is 259 mod 256 = 3, and v[256] is 1 where v[0] is 0.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 37 + (i >> 8));
    return v;
}

} // namespace

// Pixel type x depth x level: the tags the table gives, and the pixels as they were sent.
struct SinkCase {
    const char* what;
    int pixel_type, spp, bps, level;
    // Raw TIFF tag values. Photometric is 0 min-is-white, 1 min-is-black, 2 RGB, 5 separated;
    // compression is 1 none, 2 CCITT RLE, 4 Group 4, 5 LZW, 8 Deflate; predictor 2 is horizontal
    // differencing.
    uint16_t photometric, compression, predictor;
    bool inverted;
};

class SinkPages : public ::testing::TestWithParam<SinkCase> { };

TEST_P(SinkPages, TagsAndPixels)
{
    const SinkCase& c = GetParam();
    fs::path dir = kextest::FreshDir("sink");
    std::string target = (dir / "out.tif").string();
    // HostComputer is compared below, so the name must not depend on the machine. The override is
    // lifted before the first ASSERT, which could leave the test early.
    kexplat::SetComputerNameOverride("scanhost");
    const int w = 3, h = 7; // 3 columns: rows of 4-byte aligned blocks differ from packed ones
    // Rounds bits up to bytes, then the stride to a multiple of 4 plus 4 more, so each row has at
    // least 4 padding bytes. RGB at 8 bits: 72 bits, 9 packed, stride 16. One bit: 3 bits, 1
    // packed, stride 8.
    uint32_t packed = uint32_t((w * c.spp * c.bps + 7) / 8);
    uint32_t stride = (packed + 3) / 4 * 4 + 4;
    std::vector<uint8_t> pixels = Pattern(size_t(packed) * h);
    if (c.bps == 1)
        for (uint32_t y = 0; y < uint32_t(h); ++y)
            pixels[y * packed] &= 0xE0; // the pad bits of a 3-pixel row stay 0
    {
        TWTiffSink sink(target, true, 2, c.level, "", "KEX", "Model 1");
        sink.Open();
        Feed(sink, Info(c.pixel_type, w, h, c.spp, c.bps), pixels, packed, stride, { 1, 3, 2 });
        sink.Close(true);
        EXPECT_TRUE(sink.Committed());
    }
    kexplat::SetComputerNameOverride(std::nullopt);
    std::vector<Page> pages = ReadPages(target);
    ASSERT_EQ(pages.size(), 1u);
    const Page& p = pages[0];
    EXPECT_EQ(p.width, uint32_t(w));
    EXPECT_EQ(p.photometric, c.photometric);
    EXPECT_EQ(p.compression, c.compression);
    EXPECT_EQ(p.predictor, c.predictor);
    EXPECT_EQ(p.software, "KEXLIB 6.0");
    EXPECT_EQ(p.host, "scanhost");
    std::vector<uint8_t> expected = pixels;
    if (c.inverted)
        for (uint8_t& b : expected)
            b = uint8_t(~b);
    std::vector<uint8_t> got = p.pixels;
    if (c.bps == 1) {
        // Inverting the expected data turned its zero pad bits into ones, so both sides are cut to
        // the three real pixels: a sent 0x00 becomes 0xFF and then 0xE0.
        for (uint32_t y = 0; y < uint32_t(h); ++y) {
            expected[y * packed] &= 0xE0;
            got[y * packed] &= 0xE0;
        }
    }
    EXPECT_EQ(got, expected);
    if (c.pixel_type == TWPT_CMYK && c.bps == 16) {
        EXPECT_EQ(p.inkset, INKSET_CMYK);
    }
}

// The level picks the codec: 0 stores plain data, 1 gives LZW or, for one bit, CCITT RLE, and 2
// gives Deflate with the predictor or, for one bit, Group 4. CMY shares the separated photometric
// with CMYK. The what strings become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(TWTiffSink, SinkPages,
    ::testing::Values(SinkCase { "rgb8_level0", TWPT_RGB, 3, 8, 0, 2, 1, 1, false },
        SinkCase { "rgb8_level1", TWPT_RGB, 3, 8, 1, 2, 5, 1, false },
        SinkCase { "rgb8_level2", TWPT_RGB, 3, 8, 2, 2, 8, 2, false },
        SinkCase { "rgb16_level2", TWPT_RGB, 3, 16, 2, 2, 8, 2, false },
        SinkCase { "gray8_level1", TWPT_GRAY, 1, 8, 1, 1, 5, 1, false },
        SinkCase { "gray16_level0", TWPT_GRAY, 1, 16, 0, 1, 1, 1, false },
        SinkCase { "bw_level0", TWPT_BW, 1, 1, 0, 1, 1, 1, false },
        // Fax codecs are min-is-white: chocolate data (0 black) are inverted.
        SinkCase { "bw_level1", TWPT_BW, 1, 1, 1, 0, 2, 1, true },
        SinkCase { "bw_level2", TWPT_BW, 1, 1, 2, 0, 4, 1, true },
        SinkCase { "cmyk16_level0", TWPT_CMYK, 4, 16, 0, 5, 1, 1, false },
        SinkCase { "cmy8_level2", TWPT_CMY, 3, 8, 2, 5, 8, 2, false }),
    [](const auto& info) { return std::string(info.param.what); });

TEST(TWTiffSink, RealignerRepacksRows)
{
    // Two source rows of 12 bytes carry 9 bytes of pixels and 3 of padding each. Row 0 ends at
    // dst[8], and dst[9] must be src[12], the start of row 1, with bytes 9 to 11 dropped.
    Realigner r(0x40019, 3, 2, 4, 1);
    EXPECT_EQ(r.PackedRowBytes(), 9u);
    uint8_t src[24], dst[18];
    for (int i = 0; i < 24; ++i)
        src[i] = uint8_t(i);
    r.Realign(src, dst, 2, 12);
    EXPECT_EQ(dst[8], 8);
    EXPECT_EQ(dst[9], 12);
    EXPECT_EQ(Realigner::PackedBytes(0x10000, 9), 2u);
    EXPECT_EQ(Realigner::PackedBytes(0x60022, 2), 16u);
}

// One sink takes two images of different kinds, and PixelCode follows the latest ImageInfo. The
// CMYK image gets no rows, and Close(false) must drop the YUV page fed before it as well. A second
// sink then writes the same path for the tags.
TEST(TWTiffSink, PixelCodesAndYCbCr)
{
    fs::path dir = kextest::FreshDir("codes");
    std::string target = (dir / "yuv.tif").string();
    TWTiffSink sink(target, false, 2, 0, "", "", "");
    sink.Open();
    std::vector<uint8_t> px = Pattern(4 * 2 * 3);
    Feed(sink, Info(TWPT_YUV, 4, 2, 3, 8), px, 12, 12, { 2 });
    EXPECT_EQ(sink.PixelCode(), 0x70019u);
    TW_IDENTITY none {};
    TWSource nobody(0, none);
    sink.BeginImage();
    sink.ImageInfo(Info(TWPT_CMYK, 4, 2, 4, 16), nobody);
    EXPECT_EQ(sink.PixelCode(), 0x60022u);
    sink.Close(false);
    EXPECT_FALSE(fs::exists(target)) << "an incomplete acquisition leaves nothing";
    TWTiffSink again(target, false, 2, 0, "", "", "");
    again.Open();
    Feed(again, Info(TWPT_YUV, 4, 2, 3, 8), px, 12, 12, { 2 });
    again.Close(true);
    auto pages = ReadPages(target);
    ASSERT_EQ(pages.size(), 1u);
    // 1 by 1 means no chroma subsampling: each pixel keeps its own colour samples.
    EXPECT_EQ(pages[0].sub_h, 1);
    EXPECT_EQ(pages[0].sub_v, 1);
}

TEST(TWTiffSink, TwoScansAppendAndAFailureLeavesTheTargetAsItWas)
{
    fs::path dir = kextest::FreshDir("append");
    std::string target = (dir / "scan.tif").string();
    std::vector<uint8_t> px = Pattern(8 * 4 * 3);
    // Each round opens a new sink on the same path; the second must add its page to the file of
    // the first.
    for (int round = 0; round < 2; ++round) {
        TWTiffSink sink(target, true, 2, 2, "", "", "");
        sink.Open();
        Feed(sink, Info(TWPT_RGB, 8, 4, 3, 8), px, 24, 24, { 4 });
        sink.Close(true);
    }
    EXPECT_EQ(ReadPages(target).size(), 2u);
    std::string before = kextest::ReadFile(target);
    {
        // A block that says more rows than it holds: the scan fails, the target stays.
        TWTiffSink sink(target, true, 2, 2, "", "", "");
        // Close is not called here: the sink is destroyed at the end of the block, before the
        // target is compared and the directory entries are counted.
        sink.Open();
        TW_IDENTITY none {};
        TWSource nobody(0, none);
        sink.BeginImage();
        sink.ImageInfo(Info(TWPT_RGB, 8, 4, 3, 8), nobody);
        std::vector<uint8_t> buffer(48);
        struct Bad {
            const char* what;
            uint32_t bytes_per_row, rows, y, written, length;
        };
        // A full row is 8 RGB pixels, 24 bytes, and the image has 4 rows. In turn: 4 rows need 96
        // bytes but 48 are written; 48 are written into a block of 40; 2 rows from offset 3 end at
        // 5, past 4; 20 bytes can't hold a row.
        for (Bad b : { Bad { "rows past the bytes", 24, 4, 0, 48, 48 },
                 Bad { "written past the buffer", 24, 2, 0, 48, 40 },
                 Bad { "rows past the image", 24, 2, 3, 48, 48 }, Bad { "short rows", 20, 2, 0, 40, 48 } }) {
            SCOPED_TRACE(b.what);
            TW_IMAGEMEMXFER block {};
            block.BytesPerRow = b.bytes_per_row;
            block.Columns = 8;
            block.Rows = b.rows;
            block.YOffset = b.y;
            block.BytesWritten = b.written;
            block.Memory = { 9, b.length, buffer.data() };
            EXPECT_THROW(sink.PutMemStrip(block), KEXError);
        }
        EXPECT_THROW(sink.EndImage(), KEXError) << "no rows arrived";
    }
    EXPECT_EQ(kextest::ReadFile(target), before);
    auto leftovers = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(leftovers, 1) << "no temporary file is left beside the target";
}

TEST(TWTiffSink, DateTimeInTiffsForm)
{
    VirtualDsm dsm("[Dated]\nProductName=Dated\nBase=KEX Virtual Scanner\nWidth=16\nHeight=8\n");
    // A fixed clock with one-digit month, day, hour and minute shows the zero padding.
    kexplat::SetLocalDateTimeOverride(kexplat::LocalDateTime { 2025, 6, 7, 8, 9, 10 });
    auto m = dsm.Manager();
    auto source = m->CreateSource(0);
    source->Open();
    std::string target = (dsm.Dir() / "dated.tif").string();
    TWTiffSink sink(target, true, 2, 0, "", "KEX", "Dated");
    EXPECT_EQ(source->Acquire(&sink, false), 1);
    kexplat::SetLocalDateTimeOverride(std::nullopt);
    auto pages = ReadPages(target);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].date, "2025:06:07 08:09:10");
}

// The same chart through the three transfer mechanisms, and compressed by the source: every
// page holds the pixels the source rendered.
TEST(TWTiffSink, MemoryNativeAndFilePagesAreEqual)
{
    struct Mode {
        const char* what;
        int mode;
        std::string keys;
    };
    // Filled on the first pass and kept for the others, so each mode is held against the same
    // rendered chart. 61 pixels make rows of 183 bytes, not a multiple of 4, so leftover row
    // padding would shift the picture.
    std::vector<uint8_t> reference;
    for (const Mode& m : { Mode { "memory", 2, "" }, Mode { "native", 0, "" }, Mode { "file", 1, "" },
             Mode { "memory LZW", 2, "Cap.ICAP_COMPRESSION=enum uint16 7 current=0\n" },
             Mode { "padded", 2, "PaddedRows=8\n" } }) {
        SCOPED_TRACE(m.what);
        VirtualDsm dsm(
            "[Chart]\nProductName=Chart\nBase=KEX Virtual Scanner\nWidth=61\nHeight=45\n" + m.keys);
        auto manager = dsm.Manager();
        auto source = manager->CreateSource(0);
        source->Open();
        std::string target = (dsm.Dir() / "chart.tif").string();
        TWTiffSink sink(target, true, m.mode, 0, "", "KEX", "Chart");
        // Taken after the source and the sink exist, so the difference covers only Acquire.
        size_t blocks = kexplat::GlobalBlockCount();
        ASSERT_EQ(source->Acquire(&sink, false), 1);
        EXPECT_EQ(kexplat::GlobalBlockCount(), blocks) << "the native bitmap is freed";
        auto pages = ReadPages(target);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, 61u);
        EXPECT_EQ(pages[0].photometric, PHOTOMETRIC_RGB);
        if (reference.empty()) {
            // The rows as the source renders them.
            kexdsm::PictureSpec picture { 61, 45, 0, 0, 1 };
            std::vector<uint16_t> rgb(61 * 3);
            for (int y = 0; y < 45; ++y) {
                kexdsm::RenderRow(picture, y, rgb.data());
                // The renderer gives 16-bit samples and the page holds 8: the high byte is kept
                // without rounding, so 0x12FF becomes 0x12.
                for (uint16_t v : rgb)
                    reference.push_back(uint8_t(v >> 8));
            }
        }
        EXPECT_EQ(pages[0].pixels, reference);
    }
}

TEST(TWTiffSink, BilevelThroughTheSourcesCodecs)
{
    // Group 3 two-dimensional data say so in T4Options; every codec gives the same picture.
    std::vector<uint8_t> reference;
    // TWAIN's numbers: 0 none, 2 and 4 Group 3 in one and two dimensions, 5 Group 4. The
    // uncompressed page comes first and becomes the reference for the rest.
    for (int codec : { 0, 2, 4, 5 }) {
        SCOPED_TRACE(codec);
        VirtualDsm dsm("[BW]\nProductName=BW\nBase=KEX Virtual Scanner\nWidth=50\nHeight=40\n"
                       "Cap.ICAP_PIXELTYPE=enum uint16 0 current=0\n"
                       "Cap.ICAP_COMPRESSION=enum uint16 "
            + std::to_string(codec) + " current=0\n");
        auto manager = dsm.Manager();
        auto source = manager->CreateSource(0);
        source->Open();
        std::string target = (dsm.Dir() / "bw.tif").string();
        TWTiffSink sink(target, true, 2, 0, "", "", "");
        ASSERT_EQ(source->Acquire(&sink, false), 1);
        auto pages = ReadPages(target);
        ASSERT_EQ(pages.size(), 1u);
        if (codec == 4) {
            EXPECT_EQ(pages[0].t4 & 1, 1u);
        }
        // Read as "0 is black" whatever the photometric.
        std::vector<uint8_t> px = pages[0].pixels;
        if (pages[0].photometric == PHOTOMETRIC_MINISWHITE)
            for (uint8_t& b : px)
                b = uint8_t(~b);
        // 50 pixels fill 6 bytes and 2 bits of the seventh, so 0xC0 keeps those 2 and clears the
        // pad bits, which the inversion may have set.
        for (size_t y = 0; y < 40; ++y)
            px[y * 7 + 6] &= 0xC0;
        if (reference.empty())
            reference = px;
        EXPECT_EQ(px, reference);
    }
}
