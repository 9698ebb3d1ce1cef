// WriteTiff: compression by level and by choice, every layout read back, appending, the
// preview level, the embedded profile, and failures that leave the target as it was.
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>

#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kexmemp.h"
#include "support/testenv.h"

using kexfix::Bytes;

namespace {

// The directory is made on the first call and shared by every test in the process. File names must
// therefore differ between tests: WriteTiff on a path that already holds a TIFF adds a page to it
// instead of starting afresh.
std::string Scratch(const std::string& name)
{
    static std::filesystem::path dir = kextest::FreshDir("tiffwrite");
    return (dir / name).string();
}

// A memory pipe of the type filled with the fixture pattern (top row = visual top).
std::unique_ptr<KEXMemoryPipe> PatternPipe(uint32_t type, int32_t w, int32_t h)
{
    // Samples are built line by line in the pipe's own layout, so the same pattern serves 8-bit,
    // 16-bit, interleaved and planar types.
    auto p = std::make_unique<KEXMemoryPipe>(type, w, h);
    p->Allocate();
    KEXScanLine line(type, w);
    const uint32_t n = PixelSamples(type), b = PixelBytes(type);
    for (int32_t k = 0; k < h; ++k) {
        for (int32_t x = 0; x < w; ++x)
            for (uint32_t s = 0; s < n; ++s) {
                uint16_t v = kexfix::Sample(x, k, int(s), int(b * 8));
                // An index in samples, not bytes; the 16-bit branch doubles it. With w = 29 and
                // three samples, sample 1 of pixel 2 lands at 1 * 29 + 2 = 31 when planar and at 2
                // * 3 + 1 = 7 when interleaved.
                size_t at = PixelPlanar(type) ? size_t(s) * size_t(w) + size_t(x) : size_t(x) * n + s;
                if (b == 2)
                    std::memcpy(line.Data() + at * 2, &v, 2);
                else
                    line.Data()[at] = uint8_t(v);
            }
        p->Write(line, 0, h - 1 - k);
    }
    return p;
}

// Reads a tag with libtiff directly, so the check does not lean on the library's own reader. dir
// counts from 0 along the main directory chain.
uint32_t Tag16(const std::string& path, uint32_t tag, int dir = 0)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    for (int i = 0; i < dir; ++i)
        TIFFReadDirectory(t);
    uint32_t v = 0;
    // This tag is a 32-bit field and libtiff stores through the pointer it gets by varargs, so it
    // needs a uint32_t; the other tags asked for here are 16-bit and need a uint16_t.
    if (tag == TIFFTAG_SUBFILETYPE) {
        TIFFGetFieldDefaulted(t, tag, &v);
    } else {
        // TIFFGetField leaves the variable alone when the tag is absent. Presetting PREDICTOR_NONE
        // lets an uncompressed file, whose codec knows no predictor, compare equal to a case that
        // wants none.
        uint16_t v16 = tag == TIFFTAG_PREDICTOR ? PREDICTOR_NONE : 0;
        TIFFGetField(t, tag, &v16);
        v = v16;
    }
    TIFFClose(t);
    return v;
}

// One row of the table: a pixel type and options to write with, then the tags the file must carry.
// Adding a row is enough to cover another layout.
struct WriteCase {
    const char* name;
    uint32_t type;
    int level;
    uint32_t compression; // explicit choice, 0 for the table
    uint16_t want_compression;
    uint16_t want_photometric;
    // True for the Deflate rows and false for the LZW and uncompressed ones.
    bool want_predictor;
};
// ctest lists a case by its name.
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

// Level 0 stores raw, level 1 picks LZW and level 2 Deflate, with two departures to keep in mind:
// 16-bit Lab stays uncompressed at level 1, and plain 8-bit RGB at level 2 would become JPEG,
// which is why rgb8_deflate names its compression explicitly. Lossy output has its own test, since
// these rows are compared bit for bit.
const WriteCase kWrites[] = {
    { "rgb8_level0", 0x40019, 0, 0, COMPRESSION_NONE, PHOTOMETRIC_RGB, false },
    { "rgb8_level1", 0x40019, 1, 0, COMPRESSION_LZW, PHOTOMETRIC_RGB, false },
    { "rgb8_deflate", 0x40019, 2, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB,
        true },
    // 16-bit RGB at the default level cannot be JPEG: Deflate with the predictor.
    { "rgb16_level2", 0x4001A, 2, 0, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, true },
    { "rgba8_level2", 0x40099, 2, 0, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, true },
    { "rgb8_planar_level1", 0x41019, 1, 0, COMPRESSION_LZW, PHOTOMETRIC_RGB, false },
    { "grey8_level2", 0x30009, 2, 0, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK, true },
    { "grey16_minwhite_level1", 0x3200A, 1, 0, COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE, false },
    { "cmyk8_level2", 0x60021, 2, 0, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_SEPARATED, true },
    { "ycbcr8_level1", 0x70019, 1, 0, COMPRESSION_LZW, PHOTOMETRIC_YCBCR, false },
    { "cmy8_level2", 0x50019, 2, 0, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_SEPARATED, true },
    { "lab16_level1", 0xA001A, 1, 0, COMPRESSION_NONE, PHOTOMETRIC_ICCLAB, false },
    { "lab8_level2", 0xA0019, 2, 0, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_CIELAB, true },
};

class TiffWrites : public ::testing::TestWithParam<WriteCase> { };

// Checks each file from two sides: the tags through libtiff, the pixels and texts through the
// library's reader. Because the pixel type must come back too, a planar page has to stay planar
// and a min-is-white grey page min-is-white.
TEST_P(TiffWrites, ReadBackBitExactly)
{
    const WriteCase& c = GetParam();
    auto pipe = PatternPipe(c.type, 29, 17);
    pipe->SetImageDescription("written");
    KEXTiffWriteOptions o;
    o.compression_level = c.level;
    o.compression = c.compression;
    const std::string path = Scratch(std::string(c.name) + ".tif");
    ASSERT_EQ(WriteTiff(path, *pipe, o), 1);
    EXPECT_EQ(Tag16(path, TIFFTAG_COMPRESSION), c.want_compression);
    EXPECT_EQ(Tag16(path, TIFFTAG_PHOTOMETRIC), c.want_photometric);
    EXPECT_EQ(Tag16(path, TIFFTAG_PREDICTOR), c.want_predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
    auto f = OpenImageFile(nullptr, path);
    ASSERT_TRUE(f);
    f->SelectPage(1);
    // None of the table's types has the 0x800 bit set, so for these rows the mask changes nothing
    // and the type must return as written.
    EXPECT_EQ(f->GetPipe()->GetPixelType(), c.type & ~0x800u);
    EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), kexfix::TopDownSamples(*pipe));
    EXPECT_EQ(f->GetInfo(KEX_INFO_SOFTWARE), "KEXLIB 6.0");
    EXPECT_EQ(f->GetInfo(KEX_INFO_DESCRIPTION), "written");
}

// The name becomes part of the gtest test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TiffWrites, ::testing::ValuesIn(kWrites), [](const auto& i) { return std::string(i.param.name); });

TEST(TiffWrite, RgbAtTheDefaultLevelIsJpegWithinABound)
{
    auto pipe = std::make_unique<KEXMemoryPipe>(0x40019, 64, 32);
    pipe->Allocate();
    KEXScanLine line(0x40019, 64);
    for (int y = 0; y < 32; ++y) {
        // The ramp passes 255 and wraps: x = 63, y = 31, s = 2 gives 189 + 62 + 60 = 311, stored
        // as 55. The picture thus has hard edges as well as smooth slopes.
        for (int x = 0; x < 64; ++x)
            for (int s = 0; s < 3; ++s)
                line.Data()[x * 3 + s] = uint8_t(x * 3 + y * 2 + s * 30);
        pipe->Write(line, 0, y);
    }
    const std::string path = Scratch("jpeg.tif");
    WriteTiff(path, *pipe, KEXTiffWriteOptions {});
    EXPECT_EQ(Tag16(path, TIFFTAG_COMPRESSION), COMPRESSION_JPEG);
    auto f = OpenImageFile(nullptr, path);
    f->SelectPage(1);
    Bytes a = kexfix::TopDownSamples(*f->GetPipe()), b = kexfix::TopDownSamples(*pipe);
    // libtiff's default quality (75) on RGB samples.
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    // JPEG is lossy, so the mean absolute difference per sample is bounded instead of asking for
    // equality.
    EXPECT_LT(sum / double(a.size()), 4.0);
}

// Pipes of either polarity end up as the same kind of page: the file says min-is-white and the
// reader returns 0x12000, with samples equal to those of the pipe written.
TEST(TiffWrite, BilevelPagesAreMinIsWhiteAtEveryLevel)
{
    for (bool min_is_white : { false, true }) {
        auto pipe = CreatePipe(min_is_white ? 0x12000 : 0x10000, 19, 11);
        auto& bp = static_cast<BitmappedPipe&>(*pipe);
        // Bits are packed with the leftmost pixel in the high bit: x = 9 sets 0x40 in byte 1. A
        // width of 19 leaves the third byte partly used, so row padding is exercised too.
        for (int i = 0; i < 11; ++i)
            for (int x = 0; x < 19; ++x)
                if ((x + i) % 3 == 0)
                    bp.StorageRow(i)[x / 8] |= uint8_t(0x80 >> (x % 8));
        Bytes want = kexfix::TopDownSamples(*pipe);
        for (int level : { 0, 1, 2 }) {
            KEXTiffWriteOptions o;
            o.compression_level = level;
            const std::string path = Scratch(KexFormat("bilevel%d%d.tif", int(min_is_white), level));
            WriteTiff(path, *pipe, o);
            EXPECT_EQ(Tag16(path, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISWHITE);
            // Indexed by level, so the order must follow the loop's 0, 1, 2.
            const uint16_t comp[] = { COMPRESSION_NONE, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX4 };
            EXPECT_EQ(Tag16(path, TIFFTAG_COMPRESSION), comp[level]);
            auto f = OpenImageFile(nullptr, path);
            f->SelectPage(1);
            EXPECT_EQ(f->GetPipe()->GetPixelType(), 0x12000u);
            EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), want) << level;
        }
    }
}

TEST(TiffWrite, PalettePagesKeepTheirColormap)
{
    auto pipe = PatternPipe(0x20009, 16, 8);
    auto pal = std::make_unique<KEXPalette>(KEX_PT_BGR_8);
    // The three channels follow different ramps, so a swapped channel or a shifted entry shows up
    // in the check of entry 200.
    for (int i = 0; i < 256; ++i) {
        pal->entries.Data()[i * 3] = uint8_t(i);
        pal->entries.Data()[i * 3 + 1] = uint8_t(255 - i);
        pal->entries.Data()[i * 3 + 2] = uint8_t(i / 2);
    }
    pipe->SetPalette(std::move(pal));
    const std::string path = Scratch("palette.tif");
    WriteTiff(path, *pipe, KEXTiffWriteOptions {});
    auto f = OpenImageFile(nullptr, path);
    f->SelectPage(1);
    ASSERT_TRUE(f->GetPipe()->GetPalette());
    const KEXScanLine& e = f->GetPipe()->GetPalette()->entries;
    ASSERT_EQ(e.PixelType(), 0x4041Au); // widened to 16 bits (v × 257)
    uint16_t bgr[3];
    // A 16-bit entry takes 6 bytes, hence the offset 200 * 6. Entry 200 was written as 200, 55 and
    // 100; multiplying by 257 spreads 0..255 over 0..65535 exactly.
    std::memcpy(bgr, e.Data() + 200 * 6, 6);
    EXPECT_EQ(bgr[0], 200 * 257);
    EXPECT_EQ(bgr[1], 55 * 257);
    EXPECT_EQ(bgr[2], 100 * 257);
    EXPECT_EQ(kexfix::TopDownSamples(*f->GetPipe()), kexfix::TopDownSamples(*pipe));
}

TEST(TiffWrite, AppendsPagesEachWithAPreviewAtThePageAspect)
{
    const std::string path = Scratch("pages.tif");
    auto wide = PatternPipe(0x40019, 600, 200);
    auto tall = PatternPipe(0x30009, 100, 400);
    KEXTiffWriteOptions o;
    o.compression_level = 1;
    WriteTiff(path, *wide, o);
    WriteTiff(path, *tall, o);
    auto f = OpenImageFile(nullptr, path);
    ASSERT_EQ(f->GetPageCount(), 2);
    f->SelectPage(1);
    auto levels = f->GetLevels();
    ASSERT_EQ(levels.size(), 2u);
    // The preview fits a box of 130 by 170, rounded to nearest. The wide page is held by its
    // width: 200 * 130 / 600 = 43.3, so 43. The tall one is held by its height: 100 * 170 / 400 =
    // 42.5, so 43. The smaller level comes first in the list.
    EXPECT_EQ(levels[0].width, 130);
    EXPECT_EQ(levels[0].height, 43);
    f->SelectPage(2);
    levels = f->GetLevels();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].height, 170);
    EXPECT_EQ(levels[0].width, 43);
    // Directory 1 of the main chain is the second page, so the first page's preview does not sit
    // between the two.
    EXPECT_EQ(Tag16(path, TIFFTAG_SUBFILETYPE, 1), FILETYPE_PAGE);

    // A request below 130 / width is served by the preview.
    f->SelectPage(1);
    auto small = CreatePipe(0x40019, 60, 20);
    EXPECT_EQ(f->GetPipe()->ConvertTo(*small, nullptr, CreateFilter("box"), CreateFilter("box")), 1);
}

TEST(TiffWrite, KeepsTheEmbeddedProfile)
{
    // The profile travels from a TIFF built in memory, through the reader into the options, then
    // through the writer and back, and must arrive byte for byte.
    kexfix::TiffPage src;
    src.icc = kexfix::SampleIccProfile("Scanner profile");
    auto in = OpenImageFile(nullptr, MemorySource(kexfix::TiffBytes({ src }), "in.tif"));
    in->SelectPage(1);
    KEXTiffWriteOptions o;
    ASSERT_TRUE(in->GetEmbeddedProfile(&o.icc_profile));
    const std::string path = Scratch("profile.tif");
    WriteTiff(path, *in->GetPipe(), o);
    auto out = OpenImageFile(nullptr, path);
    out->SelectPage(1);
    std::vector<uint8_t> icc;
    ASSERT_TRUE(out->GetEmbeddedProfile(&icc));
    EXPECT_EQ(icc, src.icc);
}

TEST(TiffWrite, RefusalsLeaveTheTargetAsItWas)
{
    const std::string path = Scratch("keep.tif");
    auto good = PatternPipe(0x40019, 20, 10);
    KEXTiffWriteOptions lossless;
    lossless.compression_level = 1;
    WriteTiff(path, *good, lossless);
    Bytes before = kexfix::ReadBytes(path);

    // JPEG is refused for 16-bit samples, and below Group 4 for an RGB page, as it codes bilevel
    // images only.
    auto deep = PatternPipe(0x4001A, 20, 10);
    KEXTiffWriteOptions jpeg;
    jpeg.compression = COMPRESSION_JPEG;
    EXPECT_THROW(WriteTiff(path, *deep, jpeg), KEXError);
    KEXTiffWriteOptions g4;
    g4.compression = COMPRESSION_CCITTFAX4;
    EXPECT_THROW(WriteTiff(path, *good, g4), KEXError);
    try {
        // The pipe is never allocated here, so the refusal has to come from its type. The message
        // is compared as well, which is why this is a try block and not EXPECT_THROW.
        WriteTiff(path, *std::make_unique<KEXMemoryPipe>(0xC0019, 4, 4), lossless);
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "TIFF: Unsupported color space (colorspace 12)");
    }
    EXPECT_EQ(kexfix::ReadBytes(path), before);
    EXPECT_THROW(WriteTiff(Scratch("no/such/dir/x.tif"), *good, lossless), KEXError);
    // No temporary file is left beside the target.
    int files = 0;
    // Looks through the whole scratch directory, so a leftover from another test in the same
    // process would be counted too.
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files += e.path().filename().string().find(".~") != std::string::npos;
    EXPECT_EQ(files, 0);
}

// A disk that fills up during the save: libtiff's failed writes stop it, and the good file
// that was there stays whole.
TEST(TiffWrite, AFullDiskNeverReplacesAGoodFile)
{
    const std::string path = Scratch("full.tif");
    auto good = PatternPipe(0x40019, 20, 10);
    KEXTiffWriteOptions none;
    none.compression_level = 0;
    WriteTiff(path, *good, none);
    Bytes before = kexfix::ReadBytes(path);

    auto big = PatternPipe(0x40019, 512, 512); // 768 KiB uncompressed
    struct sigaction ign {
    }, old {};
    // Must come before the limit is lowered: SIGXFSZ kills the process by default, whereas with
    // the signal ignored the oversized write just fails with an error.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    rlimit lim {}, saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit drops, to 65536 bytes; keeping the hard limit lets an unprivileged
    // process raise it again afterwards. The big page needs 786432 bytes, so it cannot fit.
    lim.rlim_cur = 64 * 1024;
    lim.rlim_max = saved.rlim_max;
    setrlimit(RLIMIT_FSIZE, &lim);
    bool raised = false;
    try {
        WriteTiff(path + ".new", *big, none); // a new file
    } catch (const KEXError&) {
        raised = true;
    }
    bool raised_append = false;
    try {
        WriteTiff(path, *big, none); // appending to the good file
    } catch (const KEXError&) {
        raised_append = true;
    }
    // Limit and signal handler are restored before any check runs, because the limit holds for
    // every file the process writes, a redirected test log included. That is why the outcomes are
    // kept in flags.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_TRUE(raised);
    EXPECT_TRUE(raised_append);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    EXPECT_EQ(kexfix::ReadBytes(path), before);
}

} // namespace

#include "config/kexprop.h"
#include "config/kexschema.h"

namespace {

// The writer's level comes from the configuration when it is given one.
TEST(TiffWrite, CompressionLevelFromTheConfiguration)
{
    // Before anything is set, the attached schema yields level 2, the same as with no bank at all.
    // Level 1 is then set because its result differs visibly: LZW, where 8-bit RGB at level 2
    // would give JPEG.
    KEXINIPropBank bank(Scratch("KEX32.INI"));
    auto tree = BuildSystemSchema();
    bank.Attach(*tree);
    EXPECT_EQ(TiffWriteOptionsFrom(&bank).compression_level, 2);
    EXPECT_EQ(TiffWriteOptionsFrom(nullptr).compression_level, 2);
    bank.SetInt("/sys/desktop/compressionLevel", 1);
    auto pipe = PatternPipe(0x40019, 8, 8);
    const std::string path = Scratch("bylevel.tif");
    WriteTiff(path, *pipe, &bank);
    EXPECT_EQ(Tag16(path, TIFFTAG_COMPRESSION), COMPRESSION_LZW);
}

} // namespace
