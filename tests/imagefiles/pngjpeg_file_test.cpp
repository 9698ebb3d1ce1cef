// The PNG and JPEG image files, and opening files by their first bytes.
#include <gtest/gtest.h>

#include <ostream>
#include <png.h>

#include "foundation/kexerror.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kexjpeg.h"
#include "imagefiles/readhelp.h"
#include "pipes/kexpipe.h"
#include "support/testenv.h"

using kexfix::Bytes;

namespace {

// Reads one scan line through the BeginRead, Read, EndRead bracket, then checks that the whole
// page can be read twice with equal bytes.
TEST(PngFile, OnePageDecodedOnceBottomRowFirst)
{
    kexfix::PngImage im;
    im.bit_depth = 16;
    auto f = OpenImageFile(nullptr, MemorySource(kexfix::PngBytes(im), "a.png"));
    ASSERT_TRUE(f);
    EXPECT_STREQ(f->FormatName(), "PNG");
    EXPECT_EQ(f->GetPageCount(), 1);
    ASSERT_EQ(f->SelectPage(1), 1);
    KEXPipe* pipe = f->GetPipe();
    EXPECT_EQ(pipe->GetPixelType(), 0x4001Au);
    // Row 0 is the bottom row of the picture: the file's last row.
    KEXScanLine line(pipe->GetPixelType(), pipe->Width());
    pipe->BeginRead();
    pipe->Read(line, 0, 0);
    pipe->EndRead();
    uint16_t v;
    // Samples are 2 bytes wide, so pixel 1 starts at byte 3 * 2 = 6 and its blue sample, the
    // third, at byte 10. The copy avoids reading a uint16_t through a byte pointer.
    std::memcpy(&v, line.Data() + 3 * 2 + 4, 2); // pixel 1, blue
    EXPECT_EQ(v, kexfix::Sample(1, int(im.height) - 1, 2, 16));
    Bytes first = kexfix::TopDownSamples(*pipe);
    EXPECT_EQ(kexfix::TopDownSamples(*pipe), first);
    // The source was named "a.png", yet no path is expected here; in the JPEG test below the name
    // does come back as the path.
    EXPECT_EQ(f->GetInfo(KEX_INFO_PATH), "");
    EXPECT_EQ(f->RequiresColorManagement(), 0);
}

TEST(PngFile, TruncatedDataRaisesWhereTheyRunOut)
{
    kexfix::PngImage im;
    im.width = 200;
    im.height = 100;
    Bytes b = kexfix::PngBytes(im);
    // The first two thirds keep the signature and header, so the page can still be opened and
    // selected.
    b.resize(b.size() * 2 / 3);
    auto f = OpenImageFile(nullptr, MemorySource(b, "t.png"));
    f->SelectPage(1);
    try {
        // Opening and selecting stand outside the try block: an exception from either fails the
        // test, so the error has to come from here.
        f->GetPipe()->BeginRead();
        FAIL();
    } catch (const KEXError& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(e.Message().rfind("PNG reported: ", 0), 0u);
    }
}

TEST(PngFile, ProfilesFromIccpAndSrgb)
{
    kexfix::PngImage im;
    im.icc = kexfix::SampleIccProfile("PNG profile");
    auto f = OpenImageFile(nullptr, MemorySource(kexfix::PngBytes(im)));
    f->SelectPage(1);
    auto p = f->GetProfile();
    ASSERT_TRUE(p);
    char desc[64] = {};
    cmsGetProfileInfoASCII(p.get(), cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "PNG profile");
    // This image carries no ICC data, only the sRGB flag. A profile is still expected, and it is
    // checked by colour space rather than by description.
    kexfix::PngImage s;
    s.srgb = true;
    auto g = OpenImageFile(nullptr, MemorySource(kexfix::PngBytes(s)));
    g->SelectPage(1);
    auto q = g->GetProfile();
    ASSERT_TRUE(q);
    EXPECT_EQ(cmsGetColorSpace(q.get()), cmsSigRgbData);
}

// One row of the table: the fixture's settings, then the pixel type and the
// RequiresColorManagement result expected from them.
struct JpegFileCase {
    const char* name;
    int components;
    bool fax;
    uint32_t type;
    int requires_cm;
};
// ctest lists a case by its name.
void PrintTo(const JpegFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class JpegFiles : public ::testing::TestWithParam<JpegFileCase> { };

TEST_P(JpegFiles, TypesAndColourManagement)
{
    const JpegFileCase& c = GetParam();
    kexfix::JpegImage im;
    im.components = c.components;
    im.fax = c.fax;
    auto f = OpenImageFile(nullptr, MemorySource(kexfix::JpegBytes(im), "/pics/x.jpg"));
    ASSERT_TRUE(f);
    EXPECT_STREQ(f->FormatName(), "JFIF/JPEG");
    f->SelectPage(1);
    EXPECT_EQ(f->GetPipe()->GetPixelType(), c.type) << std::hex << f->GetPipe()->GetPixelType();
    EXPECT_EQ(f->RequiresColorManagement(), c.requires_cm);
    EXPECT_EQ(f->GetInfo(KEX_INFO_PATH), "/pics/x.jpg");
    EXPECT_EQ(f->GetInfo(KEX_INFO_DOCUMENTNAME), "");
    EXPECT_EQ(f->Describe(KEX_DESCRIBE_NAME), "x.jpg");
    // Row 0 is the bottom row: compare with the fixture's last row within the codec's bound.
    KEXScanLine line(c.type, f->GetPipe()->Width());
    f->GetPipe()->BeginRead();
    f->GetPipe()->Read(line, 0, 0);
    f->GetPipe()->EndRead();
    // The default height is 16, so the value compared is Sample(0, 15, 0, 8). JPEG is lossy, hence
    // a tolerance of 12 instead of equality.
    EXPECT_NEAR(line.Data()[0], kexfix::Sample(0, int(im.height) - 1, 0, 8), 12);
}

// The "fax" row differs from "ycbcr" in its input only by the G3FAX marker, and that alone must
// change both the pixel type and the colour management result. The names become part of the gtest
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, JpegFiles,
    ::testing::Values(JpegFileCase { "ycbcr", 3, false, 0x40019, 0 },
        JpegFileCase { "grey", 1, false, 0x30009, 1 }, JpegFileCase { "adobe_cmyk", 4, false, 0x60021, 1 },
        JpegFileCase { "fax", 3, true, 0xA0019, 1 }),
    [](const auto& i) { return std::string(i.param.name); });

// A file cut short inside its entropy data is an error, not a picture padded with grey;
// one that only lacks its closing EOI marker still reads.
TEST(JpegFile, CutShortIsAnErrorButAMissingEndMarkerIsNot)
{
    kexfix::JpegImage im;
    im.width = 61;
    im.height = 97;
    Bytes whole = kexfix::JpegBytes(im);
    ASSERT_GT(whole.size(), 200u);
    Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
    // The start of the file is intact, so opening and selecting succeed; the loss must show in
    // BeginRead.
    auto f = OpenImageFile(nullptr, MemorySource(cut));
    ASSERT_TRUE(f);
    f->SelectPage(1);
    EXPECT_THROW(f->GetPipe()->BeginRead(), KEXError);

    // A whole file whose frame header claims ten times the rows it holds.
    Bytes tall = whole;
    // Looks for the baseline frame header (FF C0), starting after the two-byte SOI. The marker, a
    // two-byte length and one precision byte come first, so the height is at i + 5, high byte
    // first: 970 is written as 03 CA.
    for (size_t i = 2; i + 9 < tall.size(); ++i)
        if (tall[i] == 0xFF && tall[i + 1] == 0xC0) {
            tall[i + 5] = uint8_t(970 >> 8), tall[i + 6] = uint8_t(970 & 0xFF);
            break;
        }
    auto t = OpenImageFile(nullptr, MemorySource(tall));
    t->SelectPage(1);
    // Proves that the patch took effect; had no header been found, the height would still be 97.
    ASSERT_EQ(t->GetPipe()->Height(), 970);
    EXPECT_THROW(t->GetPipe()->BeginRead(), KEXError);

    // EOI is the last two bytes, so the entropy data stay complete.
    Bytes no_eoi(whole.begin(), whole.end() - 2);
    auto g = OpenImageFile(nullptr, MemorySource(no_eoi));
    g->SelectPage(1);
    EXPECT_EQ(g->GetPipe()->BeginRead(), 1);
    g->GetPipe()->EndRead();
}

TEST(JpegFile, JfifDensities)
{
    // Unit 2 is dots per centimetre: 118 * 2.54 = 299.72 per inch. Unit 1 is already per inch and
    // passes unchanged. Unit 0 gives only an aspect ratio, so the result is 0 with 1 and 1.
    // Without a JFIF header the result is also 0, and 96 is expected in place of the fixture's
    // 300.
    struct D {
        bool jfif;
        int unit, x, y;
        double want_x, want_y;
        int result;
    } cases[] = { { true, 2, 118, 118, 299.72, 299.72, 1 }, { true, 1, 300, 150, 300, 150, 1 },
        { true, 0, 1, 1, 1, 1, 0 }, { false, 1, 300, 300, 96, 96, 0 } };
    for (const D& d : cases) {
        kexfix::JpegImage im;
        im.jfif = d.jfif;
        im.density_unit = d.unit;
        im.x_density = d.x;
        im.y_density = d.y;
        auto f = OpenImageFile(nullptr, MemorySource(kexfix::JpegBytes(im)));
        f->SelectPage(1);
        // Starting from 0 shows that GetResolution fills in both values even when it returns 0.
        double x = 0, y = 0;
        EXPECT_EQ(f->GetPipe()->GetResolution(&x, &y), d.result);
        EXPECT_NEAR(x, d.want_x, 0.01);
        EXPECT_NEAR(y, d.want_y, 0.01);
    }
}

TEST(JpegFile, EmbeddedProfileFromMarkersInAnyOrder)
{
    kexfix::JpegImage im;
    im.icc = kexfix::SampleIccProfile("JPEG profile");
    im.icc_chunks = 3;
    // Chunk 2 comes first in the file, so the profile matches only if the chunks are joined by
    // their numbers and not by position.
    im.icc_order = { 2, 1, 3 };
    auto f = OpenImageFile(nullptr, MemorySource(kexfix::JpegBytes(im)));
    f->SelectPage(1);
    std::vector<uint8_t> icc;
    ASSERT_TRUE(f->GetEmbeddedProfile(&icc));
    EXPECT_EQ(icc, im.icc);
    ASSERT_TRUE(f->GetProfile());
    // With chunk 2 of 3 left out, the profile must be reported as absent, not returned with a gap.
    im.icc_skip = { 2 };
    auto g = OpenImageFile(nullptr, MemorySource(kexfix::JpegBytes(im)));
    g->SelectPage(1);
    EXPECT_FALSE(g->GetEmbeddedProfile(nullptr));
}

TEST(OpenImageFile, ByFirstBytes)
{
    // The length is passed separately because these signatures contain a zero byte.
    EXPECT_STREQ(SniffImageKind(reinterpret_cast<const uint8_t*>("MM\0*"), 4), "TIFF");
    EXPECT_STREQ(SniffImageKind(reinterpret_cast<const uint8_t*>("II*\0"), 4), "TIFF");
    const uint8_t jpeg[] = { 0xFF, 0xD8, 0xFF };
    EXPECT_STREQ(SniffImageKind(jpeg, 3), "JPEG");
    const uint8_t png[] = { 0x89, 'P', 'N', 'G' };
    EXPECT_STREQ(SniffImageKind(png, 4), "PNG");
    // Three bytes are enough for JPEG but not for PNG. An unknown kind is an empty string, not
    // null.
    EXPECT_STREQ(SniffImageKind(png, 3), "");
    EXPECT_STREQ(SniffImageKind(reinterpret_cast<const uint8_t*>("BM\x10\0"), 4), "");

    const auto dir = kextest::FreshDir("open");
    // A null format means that OpenImageFile must return null; "error" means that opening or
    // selecting the page must throw.
    struct F {
        const char* name;
        Bytes bytes;
        const char* format;
    } files[] = { { "a.tif", kexfix::TiffBytes({ kexfix::TiffPage {} }), "TIFF 6.0" },
        { "b.dat", kexfix::JpegBytes({}), "JFIF/JPEG" },
        { "c.tif", kexfix::PngBytes({}), "PNG" }, // the extension does not count
        { "d.bmp", { 'B', 'M', 0, 0, 0, 0, 0, 0 }, nullptr }, { "e.txt", { 'h', 'i' }, nullptr },
        { "f.jpg", { 0xFF, 0xD8, 0xFF }, "error" } };
    for (const F& f : files) {
        std::string path = (dir / f.name).string();
        kexfix::WriteBytes(path, f.bytes);
        if (f.format && std::string(f.format) == "error") {
            // These three bytes are a JPEG signature with nothing after it, so the file is taken
            // for a JPEG and fails, unlike the unknown kinds, which give null.
            EXPECT_THROW(OpenImageFile(nullptr, path)->SelectPage(1), KEXError);
            continue;
        }
        auto img = OpenImageFile(nullptr, path);
        if (!f.format) {
            EXPECT_EQ(img, nullptr) << f.name;
            continue;
        }
        ASSERT_TRUE(img) << f.name;
        EXPECT_STREQ(img->FormatName(), f.format);
        EXPECT_EQ(img->SelectPage(1), 1);
    }
    // A missing file and a directory both give null without an exception.
    EXPECT_EQ(OpenImageFile(nullptr, (dir / "missing.tif").string()), nullptr);
    EXPECT_EQ(OpenImageFile(nullptr, dir.string()), nullptr);
}

} // namespace
