// The PNG and JPEG boundaries on their own: pixel types chosen from the headers, rows decoded
// into caller memory, libpng and libjpeg errors turned into KEXError, marker reassembly.
#include <gtest/gtest.h>

#include <ostream>
#include <png.h>

#include <cstring>

#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/internal/kexjpegshim.h"
#include "imagefiles/internal/kexpngshim.h"
#include "imagefiles/kexbytes.h"

using kexfix::Bytes;

namespace {

// One file layout and what the reader must make of it. The samples field counts what a decoded
// pixel holds, not what the file stores: a palette file stores one index per pixel but decodes to
// 3 samples, or 4 with transparency.
struct PngCase {
    const char* name;
    int color_type, depth;
    bool trns;
    uint32_t type;
    int samples;
};
// ctest lists a case by its name.
void PrintTo(const PngCase& c, std::ostream* os)
{
    *os << c.name;
}

// The expected types follow the lcms2 layout: bytes per sample in the low three bits, colour
// channels from bit 3, extra channels from bit 7 and the colour space from bit 16. So 0x40099 is
// one byte, three channels and one extra, and 0x4009A is the same with two bytes.
const PngCase kPngCases[] = {
    { "rgb8", PNG_COLOR_TYPE_RGB, 8, false, 0x40019, 3 },
    // 16-bit samples are swapped to native order, so the type carries no endian16 bit.
    { "rgb16", PNG_COLOR_TYPE_RGB, 16, false, 0x4001A, 3 },
    { "rgb8 trns", PNG_COLOR_TYPE_RGB, 8, true, 0x40099, 4 },
    { "rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 0x40099, 4 },
    { "rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, 0x4009A, 4 },
    { "palette4", PNG_COLOR_TYPE_PALETTE, 4, false, 0x40019, 3 },
    { "palette4 trns", PNG_COLOR_TYPE_PALETTE, 4, true, 0x40099, 4 },
    { "palette8", PNG_COLOR_TYPE_PALETTE, 8, false, 0x40019, 3 },
    { "grey2", PNG_COLOR_TYPE_GRAY, 2, false, 0x30009, 1 },
    { "grey8", PNG_COLOR_TYPE_GRAY, 8, false, 0x30009, 1 },
    { "grey16", PNG_COLOR_TYPE_GRAY, 16, false, 0x3000A, 1 },
    { "grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 0x30089, 2 },
};

class PngTypes : public ::testing::TestWithParam<PngCase> { };

TEST_P(PngTypes, DecodeToTheirPixelType)
{
    const PngCase& c = GetParam();
    // Each case is decoded twice, because an interlaced file arrives in several passes yet must
    // end in the same rows.
    for (bool interlace : { false, true }) {
        kexfix::PngImage im;
        im.color_type = c.color_type;
        im.bit_depth = c.depth;
        im.trns = c.trns;
        im.interlace = interlace;
        Bytes file = kexfix::PngBytes(im);
        auto src = MemoryViewSource(file.data(), file.size());
        kexpng::PngReader r(*src);
        const kexpng::PngHeader& h = r.ReadHeader();
        EXPECT_EQ(h.pixel_type, c.type) << std::hex << h.pixel_type;
        // Depths below 8 are expanded, so they take a whole byte per sample like depth 8. Only
        // 16-bit files need two.
        const int bytes = c.depth == 16 ? 2 : 1;
        std::vector<Bytes> rows(im.height, Bytes(size_t(im.width) * c.samples * bytes));
        std::vector<uint8_t*> ptrs;
        for (auto& row : rows)
            ptrs.push_back(row.data());
        r.ReadImage(ptrs.data());
        r.ReadEnd();
        int bad = 0;
        for (uint32_t y = 0; y < im.height; ++y)
            for (uint32_t x = 0; x < im.width; ++x)
                for (int s = 0; s < c.samples; ++s) {
                    int got;
                    // The two bytes are read as a native integer, which only matches if the reader
                    // has swapped the file's big-endian samples.
                    if (bytes == 2) {
                        uint16_t v;
                        std::memcpy(&v, rows[y].data() + (size_t(x) * c.samples + s) * 2, 2);
                        got = v;
                    } else {
                        got = rows[y][size_t(x) * c.samples + s];
                    }
                    int want;
                    // A transparent colour in an RGB file becomes a fourth sample. The fixture
                    // names (1, 2, 3) as transparent, and the pattern never produces it because
                    // neighbouring channels lie 59 apart modulo 256, so alpha is 255 everywhere.
                    if (c.trns && c.color_type == PNG_COLOR_TYPE_RGB && s == 3)
                        want = 255;
                    else
                        want = kexfix::PngSample(im, int(x), int(y), s);
                    // Mismatches are counted and checked once per image, so that a broken decode
                    // gives one failure instead of thousands.
                    bad += got != want;
                }
        EXPECT_EQ(bad, 0) << (interlace ? "interlaced" : "progressive");
    }
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "rgb8 trns" is
// registered as rgb8_trns.
INSTANTIATE_TEST_SUITE_P(Table, PngTypes, ::testing::ValuesIn(kPngCases), [](const auto& i) {
    std::string n = i.param.name;
    for (char& ch : n)
        if (ch == ' ')
            ch = '_';
    return n;
});

TEST(PngBoundary, RefusesWhatIsNotPngAndReportsTruncation)
{
    // The signature is already checked in the constructor, so the error comes before any header is
    // asked for. It quotes the name that was given to the source.
    Bytes junk = { 'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8 };
    auto src = MemoryViewSource(junk.data(), junk.size(), "junk.bmp");
    try {
        kexpng::PngReader r(*src);
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "File 'junk.bmp' is not a PNG file");
    }
    kexfix::PngImage im;
    im.width = 64;
    im.height = 64;
    Bytes file = kexfix::PngBytes(im);
    // Half of the file still contains the signature and header, so ReadHeader succeeds and the
    // missing data is noticed only while the rows are decoded.
    file.resize(file.size() / 2);
    auto half = MemoryViewSource(file.data(), file.size());
    kexpng::PngReader r(*half);
    r.ReadHeader();
    std::vector<Bytes> rows(64, Bytes(64 * 3));
    std::vector<uint8_t*> ptrs;
    for (auto& row : rows)
        ptrs.push_back(row.data());
    try {
        r.ReadImage(ptrs.data());
        FAIL();
    } catch (const KEXError& e) {
        // A result of 0 from rfind with start position 0 means that the message begins with this
        // prefix.
        EXPECT_EQ(e.Message().rfind("PNG reported: ", 0), 0u) << e.Message();
    }
}

TEST(PngBoundary, KeepsTheIccProfile)
{
    kexfix::PngImage im;
    im.icc = kexfix::SampleIccProfile();
    Bytes file = kexfix::PngBytes(im);
    auto src = MemoryViewSource(file.data(), file.size());
    kexpng::PngReader r(*src);
    r.ReadHeader();
    std::vector<uint8_t> icc;
    // The profile must come back byte for byte, and a file with only an embedded profile must not
    // be reported as sRGB.
    ASSERT_TRUE(r.HasIccProfile(&icc));
    EXPECT_EQ(icc, im.icc);
    EXPECT_FALSE(r.HasSrgb());
}

struct JpegCase {
    const char* name;
    int components;
    bool fax;
    uint32_t type;
};
// ctest lists a case by its name.
void PrintTo(const JpegCase& c, std::ostream* os)
{
    *os << c.name;
}

// The ycbcr and fax types agree in their low 16 bits and differ only in the colour space above.
// Both files hold three 8-bit components, so the fax marker alone decides between them.
const JpegCase kJpegCases[] = {
    { "ycbcr", 3, false, 0x40019 },
    { "grey", 1, false, 0x30009 },
    { "cmyk", 4, false, 0x60021 },
    { "fax", 3, true, 0xA0019 },
};

class JpegTypes : public ::testing::TestWithParam<JpegCase> { };

TEST_P(JpegTypes, DecodeToTheirPixelTypeWithinABound)
{
    const JpegCase& c = GetParam();
    kexfix::JpegImage im;
    im.components = c.components;
    im.fax = c.fax;
    im.quality = 100;
    Bytes file = kexfix::JpegBytes(im);
    auto src = MemoryViewSource(file.data(), file.size());
    kexjpeg::JpegReader r(*src);
    const kexjpeg::JpegHeader& h = r.ReadHeader();
    EXPECT_EQ(h.pixel_type, c.type) << std::hex << h.pixel_type;
    EXPECT_EQ(h.fax, c.fax);
    std::vector<Bytes> rows(im.height, Bytes(size_t(im.width) * c.components));
    std::vector<uint8_t*> ptrs;
    for (auto& row : rows)
        ptrs.push_back(row.data());
    r.ReadImage(ptrs.data());
    double err = 0;
    int worst = 0;
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x)
            for (int s = 0; s < c.components; ++s) {
                // JPEG is lossy, so the deviation from the pattern is summed instead of demanding
                // equality. The CMYK fixture stores its samples inverted, so this comparison also
                // requires the reader to turn them back.
                int d = std::abs(
                    int(rows[y][size_t(x) * c.components + s]) - kexfix::Sample(int(x), int(y), s, 8));
                err += d;
                worst = std::max(worst, d);
            }
    // Quality 100 with 4:2:0 chroma keeps the mean error small; the peak is where chroma
    // changes fastest in the pattern.
    EXPECT_LT(err / (im.width * im.height * c.components), 12.0);
}

INSTANTIATE_TEST_SUITE_P(Table, JpegTypes, ::testing::ValuesIn(kJpegCases),
    [](const auto& i) { return std::string(i.param.name); });

TEST(JpegBoundary, ReportsDamageAsKEXError)
{
    // The stream begins properly with a start marker and a short APP0 segment. The frame header
    // that follows has length 2, which covers just the length field itself, so libjpeg must give
    // up while reading the header.
    Bytes file = { 0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 2 };
    auto src = MemoryViewSource(file.data(), file.size());
    kexjpeg::JpegReader r(*src);
    try {
        r.ReadHeader();
        FAIL();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message().rfind("JPEG: ", 0), 0u);
        EXPECT_EQ(e.Message().back(), '\'');
    }
}

TEST(JpegBoundary, ReassemblesIccMarkersInSequenceOrder)
{
    Bytes icc = kexfix::SampleIccProfile();
    kexfix::JpegImage im;
    im.icc = icc;
    im.icc_chunks = 3;
    // The second part of the profile is written first. The sequence numbers inside the markers,
    // not their place in the file, must decide how the parts are joined.
    im.icc_order = { 2, 1, 3 };
    Bytes file = kexfix::JpegBytes(im);
    auto src = MemoryViewSource(file.data(), file.size());
    kexjpeg::JpegReader r(*src);
    std::vector<uint8_t> got;
    ASSERT_TRUE(kexjpeg::JpegReader::AssembleIccProfile(r.ReadHeader().markers, &got));
    EXPECT_EQ(got, icc);

    // The two markers that remain still announce three parts, so the profile is incomplete and
    // assembly must return false. No output vector is needed to ask that.
    im.icc_skip = { 2 };
    Bytes missing = kexfix::JpegBytes(im);
    auto src2 = MemoryViewSource(missing.data(), missing.size());
    kexjpeg::JpegReader r2(*src2);
    EXPECT_FALSE(kexjpeg::JpegReader::AssembleIccProfile(r2.ReadHeader().markers, nullptr));
}

TEST(JpegBoundary, JfifDensities)
{
    kexfix::JpegImage im;
    // Unit 2 in a JFIF header means dots per centimetre, so 118 corresponds to about 300 dots per
    // inch.
    im.density_unit = 2;
    im.x_density = 118;
    im.y_density = 118;
    Bytes file = kexfix::JpegBytes(im);
    auto src = MemoryViewSource(file.data(), file.size());
    kexjpeg::JpegReader r(*src);
    const auto& h = r.ReadHeader();
    EXPECT_TRUE(h.saw_jfif);
    EXPECT_EQ(h.density_unit, 2);
    EXPECT_EQ(h.x_density, 118);
}

} // namespace
