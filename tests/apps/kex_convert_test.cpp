// kex convert as a photographer uses it: what each kind of input becomes in each kind of output
// (codec, bits, profile, texts, resolution, pixels), and what is refused and how.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "colour/kexcatalog.h"
#include "colour/kexcolor.h"
#include "imagefiles/fixtures.h"
#include "imagefiles/keximage.h"
#include "imagefiles/readhelp.h"
#include "kexcli.h"
#include "kexmeta.h"
#include "pipes/kexfactory.h"
#include "pipes/kexpipe.h"
#include "platform/win/kexgdi.h"
#include "support/testenv.h"

namespace {

struct Result {
    int status;
    std::string out, err;
};

Result Kex(std::vector<std::string> args)
{
    args.insert(args.begin(), "kex");
    std::vector<const char*> argv;
    for (auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int status = kexcli::Run(int(argv.size()), argv.data(), out, err, false);
    return { status, out.str(), err.str() };
}

// A TIFF page with the text tags and metadata the fixtures do not write.
void AddTags(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "r+");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_MAKE, "Camera maker");
    TIFFSetField(t, TIFFTAG_ARTIST, "A. Photographer");
    TIFFSetField(t, TIFFTAG_TARGETPRINTER, "Press 4");
    TIFFSetField(t, TIFFTAG_HOSTCOMPUTER, "darkroom");
    TIFFSetField(t, TIFFTAG_COPYRIGHT, "(c) 2026 A. Photographer");
    static const char xmp[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                              "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";
    TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(sizeof xmp - 1), xmp);
    ASSERT_TRUE(TIFFRewriteDirectory(t));
    TIFFClose(t);
}

// WhitePoint and PrimaryChromaticities, as ImageMagick writes them (wide primaries, D65).
void AddChromaticities(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "r+");
    ASSERT_TRUE(t);
    float white[2] = { 0.3127f, 0.329f };
    float primaries[6] = { 0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f };
    ASSERT_TRUE(TIFFSetField(t, TIFFTAG_WHITEPOINT, white));
    ASSERT_TRUE(TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, primaries));
    ASSERT_TRUE(TIFFRewriteDirectory(t));
    TIFFClose(t);
}

std::string Tag(const std::string& path, uint32_t tag)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return "<no file>";
    char* s = nullptr;
    std::string v = TIFFGetField(t, tag, &s) && s ? s : "";
    TIFFClose(t);
    return v;
}

float TagFloat(const std::string& path, uint32_t tag)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return 0;
    float v = 0;
    TIFFGetField(t, tag, &v);
    TIFFClose(t);
    return v;
}

// The page converted by the library's transform at once, made as kex convert makes it
// (precalculated at every size, as tificc): what a streamed conversion must give.
kexfix::Bytes Reference(const std::string& path, const std::string& out_profile, KEXPixelType type)
{
    auto in = OpenImageFile(nullptr, path);
    in->SelectPage(1);
    KEXColorTransform t;
    t.SetAlwaysPrecalculate(true);
    t.SetInputProfile(kexlcms::Share(in->GetProfile()));
    t.SetOutputProfile(kexlcms::Share(OpenProfileByName(out_profile)));
    auto whole = CreatePipe(type, in->GetPipe()->Width(), in->GetPipe()->Height());
    in->GetPipe()->ConvertTo(*whole, &t, nullptr, nullptr);
    return kexfix::TopDownSamples(*whole);
}

kexfix::Bytes Pixels(const std::string& path)
{
    auto f = OpenImageFile(nullptr, path);
    if (!f)
        return {};
    f->SelectPage(1);
    return kexfix::TopDownSamples(*f->GetPipe());
}

double MeanDifference(const kexfix::Bytes& a, const kexfix::Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

class KexConvert : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kextest::FreshDir("kexconv");
        kexfix::TiffPage rgb;
        rgb.width = 64;
        rgb.height = 40;
        rgb.xres = rgb.yres = 300;
        rgb.description = "a test card";
        rgb.model = "Model 1";
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("rgb.tif"), { rgb }));
        AddTags(Path("rgb.tif"));
        kexfix::TiffPage cmyk = rgb;
        cmyk.spp = 4;
        cmyk.photometric = PHOTOMETRIC_SEPARATED;
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("cmyk.tif"), { cmyk }));
        kexfix::TiffPage grey = rgb;
        grey.spp = 1;
        grey.photometric = PHOTOMETRIC_MINISBLACK;
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("grey.tif"), { grey }));
        kexfix::TiffPage lab = rgb;
        lab.photometric = PHOTOMETRIC_CIELAB;
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("lab8.tif"), { lab }));
        kexfix::TiffPage deep = rgb;
        deep.bps = 16;
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("deep.tif"), { deep }));
        kexfix::TiffPage alpha = rgb;
        alpha.spp = 4;
        alpha.extra = 1;
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("rgba.tif"), { alpha }));
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("two.tif"), { rgb, rgb }));
        // Smooth pictures, as lossy codecs are made for.
        kexfix::TiffPage smooth = rgb;
        smooth.data.resize(size_t(64) * 40 * 3);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 64; ++x)
                for (int c = 0; c < 3; ++c)
                    smooth.data[size_t((y * 64 + x) * 3 + c)] = uint8_t(40 + x * 2 + y * (c + 1));
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("smooth.tif"), { smooth }));
        smooth.spp = 1;
        smooth.photometric = PHOTOMETRIC_MINISBLACK;
        smooth.data.resize(size_t(64) * 40);
        ASSERT_TRUE(kexfix::WriteTiffFile(Path("smoothgrey.tif"), { smooth }));
        kexfix::PngImage png16;
        png16.bit_depth = 16;
        kexfix::WriteBytes(Path("deep.png"), kexfix::PngBytes(png16));
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

// One table: input × output × options → what was written.
TEST_F(KexConvert, ConversionTable)
{
    struct Case {
        const char* name;
        std::vector<std::string> args; // after IN OUT
        const char* in;
        const char* out;
        const char* kind; // what the written file is
        const char* compression; // as the reader names it ("" not checked)
        KEXPixelType type;
        bool profile; // a profile is embedded
        // Pixels: exactly the input's (lossless), exactly the reference transform's, or within
        // a mean difference of `near` of the reference (lossy); -1 not checked.
        const char* reference_profile; // "" for the input's own pixels
        double near;
    } cases[] = {
        { "cmyk to RGB TIFF is lossless", { "--output-profile", "sRGB" }, "cmyk.tif", "o.tif", "TIFF",
            "Deflate", 0x40019, true, "sRGB", 0 },
        { "grey to RGB TIFF is lossless", { "--output-profile", "sRGB" }, "grey.tif", "o.tif", "TIFF",
            "Deflate", 0x40019, true, "sRGB", 0 },
        { "8-bit CIELab without a profile", { "--output-profile", "sRGB" }, "lab8.tif", "o.tif", "TIFF",
            "Deflate", 0x40019, true, "", -1 },
        { "cmyk to RGB PNG", { "--output-profile", "sRGB" }, "cmyk.tif", "o.png", "PNG", "Deflate", 0x40019,
            true, "sRGB", 0 },
        { "RGB TIFF to PNG keeps the pixels", {}, "rgb.tif", "o.png", "PNG", "", 0x40019, false, "", 0 },
        { "grey TIFF to PNG", {}, "grey.tif", "o.png", "PNG", "", 0x30009, false, "", 0 },
        { "16-bit PNG to PNG", {}, "deep.png", "o.png", "PNG", "", 0x4001A, false, "", 0 },
        { "alpha to PNG", {}, "rgba.tif", "o.png", "PNG", "", 0x40099, false, "", 0 },
        { "--format png whatever the name", { "--format", "png" }, "rgb.tif", "o.dat", "PNG", "", 0x40019,
            false, "", 0 },
        { "--format tiff whatever the name", { "--format", "tiff" }, "rgb.tif", "o.bmp", "TIFF", "Deflate",
            0x40019, false, "", 0 },
        { "JPEG only when asked, at its quality", { "--quality", "92" }, "smooth.tif", "o.jpg", "JPEG",
            "JPEG", 0x40019, false, "", 4 },
        { "grey JPEG", {}, "smoothgrey.tif", "o.jpeg", "JPEG", "JPEG", 0x30009, false, "", 4 },
        { "JPEG in TIFF as YCbCr", { "--compression", "jpeg" }, "smooth.tif", "o.tif", "TIFF", "JPEG",
            0x40019, false, "", 4 },
        { "16-bit resampled stays 16-bit", { "--scale", "0.5" }, "deep.tif", "o.tif", "TIFF", "Deflate",
            0x4001A, false, "", -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args { "convert", Path(c.in), Path(c.out) };
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Kex(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const kexfix::Bytes head = kexfix::ReadBytes(Path(c.out));
        EXPECT_STREQ(SniffImageKind(head.data(), head.size()), c.kind);
        auto f = OpenImageFile(nullptr, Path(c.out));
        ASSERT_TRUE(f);
        f->SelectPage(1);
        EXPECT_EQ(f->GetPipe()->GetPixelType(), c.type) << std::hex << f->GetPipe()->GetPixelType();
        if (*c.compression) {
            EXPECT_EQ(f->GetCompressionName(), c.compression);
        }
        EXPECT_EQ(f->GetEmbeddedProfile(nullptr), c.profile);
        // The summary line says what was written.
        EXPECT_NE(r.out.find(DescribePixelType(c.type & ~(1u << 11))), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string(c.kind)), std::string::npos) << r.out;
        if (c.near < 0)
            continue;
        const kexfix::Bytes got = kexfix::TopDownSamples(*f->GetPipe());
        const kexfix::Bytes want = *c.reference_profile
            ? Reference(Path(c.in), c.reference_profile, f->GetPipe()->RowType())
            : Pixels(Path(c.in));
        if (c.near == 0) {
            EXPECT_EQ(got, want);
        } else {
            EXPECT_LT(MeanDifference(got, want), c.near);
        }
    }
}

// What the file says comes through: texts, XMP, the resolution (exact after resampling) and
// the quality of a JPEG.
TEST_F(KexConvert, KeepsWhatTheFileSays)
{
    ASSERT_EQ(Kex({ "convert", Path("rgb.tif"), Path("t.tif"), "--scale", "0.5" }).status, 0);
    for (auto [tag, want] : std::vector<std::pair<uint32_t, std::string>> { { TIFFTAG_MAKE, "Camera maker" },
             { TIFFTAG_ARTIST, "A. Photographer" }, { TIFFTAG_HOSTCOMPUTER, "darkroom" },
             { TIFFTAG_COPYRIGHT, "(c) 2026 A. Photographer" }, { TIFFTAG_MODEL, "Model 1" },
             { TIFFTAG_TARGETPRINTER, "Press 4" }, { TIFFTAG_IMAGEDESCRIPTION, "a test card" } })
        EXPECT_EQ(Tag(Path("t.tif"), tag), want) << tag;
    EXPECT_EQ(TagFloat(Path("t.tif"), TIFFTAG_XRESOLUTION), 150.0f);
    const kexcli::FileFacts facts = kexcli::ReadFacts(Path("t.tif"), 1);
    EXPECT_NE(std::string(facts.xmp.begin(), facts.xmp.end()).find("x:xmpmeta"), std::string::npos);

    // 300 ppi through PNG (pHYs) and JPEG (JFIF), halved exactly.
    ASSERT_EQ(Kex({ "convert", Path("rgb.tif"), Path("p.png") }).status, 0);
    kexcli::FileFacts png = kexcli::ReadFacts(Path("p.png"), 1);
    EXPECT_TRUE(png.resolution_known);
    EXPECT_EQ(png.x_resolution, 300.0);
    EXPECT_NE(std::string(png.xmp.begin(), png.xmp.end()).find("x:xmpmeta"), std::string::npos);
    ASSERT_EQ(Kex({ "convert", Path("p.png"), Path("p.tif"), "--scale", "0.5" }).status, 0);
    EXPECT_EQ(TagFloat(Path("p.tif"), TIFFTAG_XRESOLUTION), 150.0f);
    ASSERT_EQ(Kex({ "convert", Path("p.png"), Path("p.jpg"), "--quality", "77" }).status, 0);
    kexcli::FileFacts jpg = kexcli::ReadFacts(Path("p.jpg"), 1);
    EXPECT_EQ(jpg.x_resolution, 300.0);
    EXPECT_EQ(jpg.jpeg_quality, 77);
    // Tiles as asked, the pixels as they were.
    ASSERT_EQ(Kex({ "convert", Path("rgb.tif"), Path("tiles.tif"), "--tile", "32x16" }).status, 0);
    const kexcli::FileFacts tiles = kexcli::ReadFacts(Path("tiles.tif"), 1);
    EXPECT_EQ(tiles.tile_width, 32u);
    EXPECT_EQ(tiles.tile_height, 16u);
    EXPECT_EQ(Pixels(Path("tiles.tif")), Pixels(Path("rgb.tif")));
    EXPECT_EQ(Kex({ "convert", Path("rgb.tif"), Path("tiles.tif"), "--tile", "30" }).status, 2);
    // A separated page's ink names stay while its colours do.
    {
        TIFF* t = TIFFOpen(Path("cmyk.tif").c_str(), "r+");
        ASSERT_TRUE(t);
        static const char inks[] = "Cyan\0Magenta\0Yellow\0Black";
        ASSERT_TRUE(TIFFSetField(t, TIFFTAG_INKNAMES, uint16_t(sizeof inks), inks));
        ASSERT_TRUE(TIFFRewriteDirectory(t));
        TIFFClose(t);
    }
    ASSERT_EQ(Kex({ "convert", Path("cmyk.tif"), Path("inks.tif"), "--scale", "0.5" }).status, 0);
    EXPECT_EQ(kexcli::ReadFacts(Path("inks.tif"), 1).ink_names,
        (std::vector<std::string> { "Cyan", "Magenta", "Yellow", "Black" }));
    Result info = Kex({ "info", Path("inks.tif") });
    EXPECT_NE(info.out.find("InkNames:      Cyan, Magenta, Yellow, Black"), std::string::npos) << info.out;
    ASSERT_EQ(Kex({ "convert", Path("cmyk.tif"), Path("noinks.tif"), "--input-profile", "CMYK",
                      "--output-profile", "CMYK" })
                  .status,
        0);
    EXPECT_TRUE(kexcli::ReadFacts(Path("noinks.tif"), 1).ink_names.empty());
    // A file that states no resolution gets none in PNG or JPEG; a TIFF page always states one,
    // 96 ppi for such a file, and what is made from that TIFF has it.
    kexfix::WriteBytes(Path("plain.png"), kexfix::PngBytes({}));
    ASSERT_EQ(Kex({ "convert", Path("plain.png"), Path("plain2.png") }).status, 0);
    EXPECT_FALSE(kexcli::ReadFacts(Path("plain2.png"), 1).has_resolution);
    ASSERT_EQ(Kex({ "convert", Path("plain.png"), Path("plain.jpg") }).status, 0);
    EXPECT_FALSE(kexcli::ReadFacts(Path("plain.jpg"), 1).resolution_known);
    ASSERT_EQ(Kex({ "convert", Path("plain.png"), Path("plain.tif") }).status, 0);
    EXPECT_EQ(TagFloat(Path("plain.tif"), TIFFTAG_XRESOLUTION), 96.0f);
    ASSERT_EQ(Kex({ "convert", Path("plain.tif"), Path("plain3.png") }).status, 0);
    const kexcli::FileFacts plain3 = kexcli::ReadFacts(Path("plain3.png"), 1);
    EXPECT_TRUE(plain3.resolution_known);
    EXPECT_NEAR(plain3.x_resolution, 96.0, 0.05);
}

// Black-point compensation and soft proofing reach the transform.
TEST_F(KexConvert, BlackPointCompensationAndProofing)
{
    ASSERT_EQ(Kex({ "convert", Path("cmyk.tif"), Path("a.tif"), "--output-profile", "sRGB", "--intent", "1" })
                  .status,
        0);
    ASSERT_EQ(Kex({ "convert", Path("cmyk.tif"), Path("b.tif"), "--output-profile", "sRGB", "--intent", "1",
                      "--bpc" })
                  .status,
        0);
    Result proof = Kex({ "convert", Path("rgb.tif"), Path("c.tif"), "--output-profile", "sRGB", "--proof",
        "CMYK", "--gamut-check" });
    ASSERT_EQ(proof.status, 0) << proof.err;
    // The reference with the flag set, as tificc -b makes it.
    auto in = OpenImageFile(nullptr, Path("cmyk.tif"));
    in->SelectPage(1);
    KEXColorTransform t;
    t.SetAlwaysPrecalculate(true);
    t.SetIntent(1);
    t.SetFlags(0x2000);
    t.SetInputProfile(kexlcms::Share(in->GetProfile()));
    t.SetOutputProfile(kexlcms::Share(OpenProfileByName("sRGB")));
    auto whole = CreatePipe(0x40019, 64, 40);
    in->GetPipe()->ConvertTo(*whole, &t, nullptr, nullptr);
    EXPECT_EQ(Pixels(Path("b.tif")), kexfix::TopDownSamples(*whole));
    EXPECT_NE(Pixels(Path("c.tif")), Pixels(Path("rgb.tif")));
}

// One table of refusals: the exit status and the message, and no file left behind.
TEST_F(KexConvert, RefusalTable)
{
    kexfix::Bytes png = kexfix::PngBytes({});
    png.resize(png.size() / 2);
    kexfix::WriteBytes(Path("cut.png"), png);
    std::vector<uint8_t> icc = kexfix::SampleIccProfile("Cut profile");
    icc.resize(icc.size() / 2);
    kexfix::WriteBytes(Path("trunc.icc"), icc);
    kexfix::WriteBytes(Path("t.itx"), std::vector<uint8_t>(4, 'x'));
    setenv("KEX_PRINT_DIR", Path("PDF").c_str(), 1);
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("plain.tif"), { kexfix::TiffPage {} }));
    {
        cmsHPROFILE a = cmsCreateBCHSWabstractProfile(9, 10, 0, 0, 0, 6500, 6500);
        ASSERT_TRUE(a);
        ASSERT_TRUE(cmsSaveProfileToFile(a, Path("abstract.icc").c_str()));
        cmsCloseProfile(a);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err_has;
    } cases[] = {
        { { "convert", Path("cmyk.tif"), Path("x.tif"), "--input-profile", "sRGB" }, 1,
            { "input profile 'sRGB' is for RGB data, but ", "cmyk.tif page 1 is CMYK" } },
        { { "convert", Path("cmyk.tif"), Path("x.tif"), "--input-profile", "sRGB", "--output-profile",
              "sRGB" },
            1, { "input profile 'sRGB' is for RGB data" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--format", "gif" }, 2, { "--format" } },
        { { "convert", Path("rgb.tif"), Path("x.bmp") }, 2,
            { "x.bmp: '.bmp' names no format kex writes", "TIFF (.tif, .tiff), PNG (.png) and JPEG",
                "--format" } },
        { { "convert", Path("rgb.tif"), Path("x") }, 2, { "a name without an extension", "--format" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--output-profile", Path("abstract.icc") }, 1,
            { "abstract.icc' is an abstract profile, not one of a colour space" } },
        { { "convert", Path("cmyk.tif"), Path("x.png") }, 1, { "x.png", "PNG cannot hold CMYK" } },
        { { "convert", Path("rgba.tif"), Path("x.jpg") }, 1, { "JPEG cannot hold an alpha channel" } },
        { { "convert", Path("rgb.tif"), Path("x.png"), "--quality", "80" }, 2, { "--quality is for JPEG" } },
        { { "convert", Path("rgb.tif"), Path("x.png"), "--compression", "lzw" }, 2,
            { "--compression is for TIFF" } },
        { { "convert", Path("two.tif"), Path("x.png"), "--all" }, 2, { "PNG holds one page" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--filter", "nope" }, 2, { "nope", "lanczos" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--bpc" }, 2, { "--output-profile" } },
        { { "convert", Path("missing.tif"), Path("x.tif") }, 1,
            { "missing.tif: No such file or directory" } },
        { { "convert", Path("cut.png"), Path("x.tif") }, 1, { "cut.png" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--output-profile", Path("none.icc") }, 1,
            { "none.icc", "No such file or directory" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--output-profile", Path("trunc.icc") }, 1,
            { "trunc.icc", "truncated" } },
        { { "convert", Path("rgb.tif"), Path("x.tif"), "--output-profile", Path("rgb.tif") }, 1,
            { "rgb.tif", "not an ICC profile" } },
        { { "convert", Path("deep.tif"), Path("x.tif"), "--compression", "jpeg" }, 1,
            { "x.tif: ", "JPEG compression cannot hold" } },
        // Every command opens its files one way, and says why one cannot be opened.
        { { "print", Path("missing.tif"), "--printer", "KEX PDF" }, 1,
            { "missing.tif: No such file or directory" } },
        { { "view", Path("missing.tif"), "--snapshot", Path("x.png") }, 1,
            { "missing.tif: No such file or directory" } },
        { { "pick", Path("missing.tif"), "--template", Path("t.itx"), "-o", Path("x.it8") }, 1,
            { "missing.tif: No such file or directory" } },
        { { "print", Path("plain.tif"), "--printer", "KEX PDF", "--match", "1", "--profile", "CMYK" }, 1,
            { "printer profile 'CMYK' is a CMYK profile", "printed as RGB" } },
        { { "print", Path("plain.tif"), "--printer", "KEX PDF", "--match", "1", "--profile",
              Path("none.icc") },
            1, { "none.icc", "No such file or directory" } },
        { { "check", "--profile", Path("none.icc"), "--report", Path("x.it8") }, 1,
            { "none.icc: No such file or directory" } },
    };
    for (const Case& c : cases) {
        Result r = Kex(c.args);
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& s : c.err_has)
            EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        if (c.status == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("kex: ", 0), 0u) << r.err;
        }
    }
    unsetenv("KEX_PRINT_DIR");
    EXPECT_FALSE(std::filesystem::exists(Path("PDF")));
    for (const char* name : { "x.tif", "x.png", "x.jpg", "x.it8", "x.bmp", "x" })
        EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
}

// kex print says what it printed on one line, whatever the document's name holds; "KEX PDF"
// makes every missing level of its directory.
TEST_F(KexConvert, PrintSaysWhatItPrintedOnOneLine)
{
    setenv("KEX_PRINT_DIR", Path("a/b/PDF").c_str(), 1);
    Result r = Kex({ "print", Path("rgb.tif"), "--printer", "KEX PDF", "--match", "0", "--document",
        "two\nlines\x1b[2J" });
    unsetenv("KEX_PRINT_DIR");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "printed 1 page of \"two\\nlines\\x1b[2J\" to KEX PDF\n");
    int documents = 0;
    for (const auto& e : std::filesystem::directory_iterator(Path("a/b/PDF"))) {
        EXPECT_EQ(e.path().filename().string().find('\n'), std::string::npos);
        ++documents;
    }
    EXPECT_EQ(documents, 1);
}

// The upright picture of the orientation table: 5 x 3, every pixel its own.
struct Grid {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint8_t* At(int x, int y) { return rgb.data() + size_t((y * w + x) * 3); }
};

Grid Upright(int w = 5, int h = 3)
{
    Grid g { w, h, std::vector<uint8_t>(size_t(w * h * 3)) };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            g.At(x, y)[0] = uint8_t(x * 160 / (w - 1));
            g.At(x, y)[1] = uint8_t(y * 160 / (h - 1));
            g.At(x, y)[2] = 7;
        }
    return g;
}

// Picture operations, each plainly what its name says.
Grid Mirror(Grid g)
{
    Grid o = g;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            std::memcpy(o.At(g.w - 1 - x, y), g.At(x, y), 3);
    return o;
}
Grid Flip(Grid g)
{
    Grid o = g;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            std::memcpy(o.At(x, g.h - 1 - y), g.At(x, y), 3);
    return o;
}
Grid Transpose(Grid g)
{
    Grid o { g.h, g.w, g.rgb };
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            std::memcpy(o.At(y, x), g.At(x, y), 3);
    return o;
}
Grid RotateClockwise(Grid g)
{
    return Mirror(Transpose(g));
}
Grid RotateCounterClockwise(Grid g)
{
    return Flip(Transpose(g));
}

// The upright picture drawn, fitted, on a background: its extent has the picture's aspect and
// the middle of each of its pixels has that pixel's colour.
bool Near(uint32_t a, uint32_t b)
{
    for (int k = 0; k < 24; k += 8)
        if (std::abs(int((a >> k) & 0xFF) - int((b >> k) & 0xFF)) > 3)
            return false;
    return true;
}

void ExpectShown(const kexplat::Picture& pic, const Grid& up, uint32_t background)
{
    int l = pic.width, t = pic.height, r = -1, b = -1;
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x)
            if (!Near(pic.At(x, y), background)) {
                l = std::min(l, x), r = std::max(r, x);
                t = std::min(t, y), b = std::max(b, y);
            }
    ASSERT_GE(r, l);
    const double w = r - l + 1, h = b - t + 1;
    EXPECT_NEAR(w / h, double(up.w) / up.h, 0.05) << w << " x " << h;
    Grid g = up;
    for (int y = 0; y < up.h; ++y)
        for (int x = 0; x < up.w; ++x) {
            const uint32_t c = pic.At(l + int((x + 0.5) * w / up.w), t + int((y + 0.5) * h / up.h));
            const uint8_t* want = g.At(x, y);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(int((c >> (16 - 8 * k)) & 0xFF), int(want[k]), 8) << x << "," << y << " " << k;
        }
}

// The orientation table: a camera stores the picture turned; the tag says how. Every one of the
// eight is read, described, kept as it is and, with --auto-orient, turned the right way up; kex
// print and kex view show it the right way up.
TEST_F(KexConvert, OrientationTable)
{
    // The picture stored as orientation o says.
    auto stored = [](const Grid& up, uint16_t o) {
        const Grid turned[9] = { {}, up, Mirror(up), Mirror(Flip(up)), Flip(up), Transpose(up),
            RotateCounterClockwise(up), Mirror(Flip(Transpose(up))), RotateClockwise(up) };
        kexfix::TiffPage page;
        page.width = uint32_t(turned[o].w);
        page.height = uint32_t(turned[o].h);
        page.orientation = o;
        page.xres = 300;
        page.yres = o >= 5 ? 150 : 300;
        page.data = turned[o].rgb;
        return page;
    };
    const Grid up = Upright();
    // Printed and viewed: a picture large enough to be shown fitted, its sides whole multiples of
    // 4 pixels (a printed page is a DIB, whose rows are).
    const Grid wide = Upright(40, 24);
    kexplat::Picture upright_view;
    for (uint16_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const std::string in = Path("o" + std::to_string(o) + ".tif");
        ASSERT_TRUE(kexfix::WriteTiffFile(in, { stored(up, o) }));
        const std::string print = Path("p" + std::to_string(o) + ".tif");
        kexfix::TiffPage shown = stored(wide, o);
        shown.yres = 300;
        ASSERT_TRUE(kexfix::WriteTiffFile(print, { shown }));
        Result info = Kex({ "info", in });
        ASSERT_EQ(info.status, 0) << info.err;
        if (o != 1) {
            EXPECT_NE(info.out.find("Orientation:   " + std::to_string(o) + "\n"), std::string::npos)
                << info.out;
        }
        // Kept: the stored rows and the tag.
        Result kept = Kex({ "convert", in, Path("kept.tif") });
        ASSERT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(kexcli::ReadFacts(Path("kept.tif"), 1).orientation, o);
        // Turned: the upright picture, orientation 1, the resolution turned with it.
        Result r = Kex({ "convert", in, Path("up.tif"), "--auto-orient" });
        ASSERT_EQ(r.status, 0) << r.err;
        const kexcli::FileFacts f = kexcli::ReadFacts(Path("up.tif"), 1);
        EXPECT_EQ(f.orientation, 1);
        EXPECT_EQ(f.y_resolution, o >= 5 ? 300.0 : 300.0);
        EXPECT_EQ(f.x_resolution, o >= 5 ? 150.0 : 300.0);
        EXPECT_EQ(Pixels(Path("up.tif")), up.rgb);
        Result png = Kex({ "convert", in, Path("up.png"), "--auto-orient" });
        ASSERT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(Pixels(Path("up.png")), up.rgb);

        setenv("KEX_PRINT_DIR", Path("PDF").c_str(), 1);
        Result pr = Kex({ "print", print, "--printer", "KEX PDF", "--match", "0" });
        unsetenv("KEX_PRINT_DIR");
        ASSERT_EQ(pr.status, 0) << pr.err;
        const std::string pdf = Path("PDF/p" + std::to_string(o) + ".tif-1.pdf");
        ASSERT_TRUE(std::filesystem::exists(pdf)) << pr.out;
        const std::string render = Path("page" + std::to_string(o));
        ASSERT_EQ(std::system(("pdftoppm -png -singlefile -r 30 '" + pdf + "' '" + render + "'").c_str()), 0);
        kexplat::Picture printed;
        ASSERT_TRUE(kexplat::ReadPicturePng(render + ".png", &printed));
        ExpectShown(printed, wide, 0xFFFFFFu);

        setenv("KEX_HEADLESS", "1", 1);
        Result view = Kex({ "view", print, "--size", "200x200", "--snapshot", Path("view.png") });
        ASSERT_EQ(view.status, 0) << view.err;
        kexplat::Picture shot;
        ASSERT_TRUE(kexplat::ReadPicturePng(Path("view.png"), &shot));
        // The window shows what it shows of the upright file.
        if (o == 1)
            upright_view = shot;
        EXPECT_EQ(shot.width, upright_view.width);
        EXPECT_TRUE(shot.pixels == upright_view.pixels);
    }
}

// One table of kex info lines: what the file has is shown, nothing it lacks.
TEST_F(KexConvert, InfoLines)
{
    kexfix::TiffPage bilevel;
    bilevel.spp = 1;
    bilevel.bps = 1;
    bilevel.photometric = PHOTOMETRIC_MINISWHITE;
    bilevel.compression = COMPRESSION_CCITTFAX4;
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("bw.tif"), { bilevel }));
    kexfix::TiffPage tiled;
    tiled.width = 40;
    tiled.height = 40;
    tiled.tile_w = tiled.tile_h = 16;
    tiled.icc = kexfix::SampleIccProfile("Tiled profile");
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("tiled.tif"), { tiled }));
    kexfix::PngImage png;
    png.icc = kexfix::SampleIccProfile("PNG profile");
    kexfix::WriteBytes(Path("p.png"), kexfix::PngBytes(png));
    ASSERT_EQ(Kex({ "convert", Path("rgb.tif"), Path("r.png") }).status, 0);
    // An RGB page that states its colorimetry in tags (as ImageMagick writes them), and a CIELab
    // page that embeds an RGB profile.
    ASSERT_TRUE(std::filesystem::copy_file(Path("rgb.tif"), Path("chroma.tif")));
    AddChromaticities(Path("chroma.tif"));
    kexfix::TiffPage labrgb;
    labrgb.photometric = PHOTOMETRIC_CIELAB;
    labrgb.icc = kexfix::SampleIccProfile("Stray RGB profile");
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("labrgb.tif"), { labrgb }));
    struct Case {
        std::string file;
        std::vector<std::string> has, lacks;
    } cases[] = {
        { "rgb.tif",
            { "Resolution:    300 x 300 ppi", "Make:          Camera maker", "Artist:        A. Photographer",
                "Metadata:      XMP (", "Needs colour management: no", "Profile class: display" },
            { "PageName", "Pag 1/1", "Tiles" } },
        { "bw.tif",
            { "Pixel type:    Bilevel 1bps", "Resolution:    not stated", "Compression:   CCITT Group 4" },
            { "0bps", "aspect 96:96" } },
        { "tiled.tif",
            { "Tiles:         16 x 16", "Tiled profile (embedded)",
                "Profile version: ", "Profile PCS:   ", "Needs colour management: yes", "ICC (" },
            {} },
        { "lab8.tif", { "Pixel type:    Colorimetric (Lab) 8bps", "Profile:       CIELab" },
            { "Profile:       none" } },
        { "r.png", { "Resolution:    300 x 300 ppi" }, { "96 x 96" } },
        { "p.png", { "PNG profile (embedded)", "Profile class: " }, {} },
        { "chroma.tif",
            { "(from the file's chromaticity tags)",
                "Profile source: built from the file's WhitePoint, PrimaryChromaticities",
                "Profile space: RGB" },
            { "(assigned)", "the settings' default for untagged pages" } },
        { "labrgb.tif",
            { "Profile:       CIELab (needs none)",
                "Embedded profile: Stray RGB profile (RGB): not used, the page is CIELab and the profile "
                "does "
                "not fit it",
                "ICC (" },
            { "Profile space: RGB", "Stray RGB profile (embedded)" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Result r = Kex({ "info", Path(c.file) });
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& s : c.has)
            EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        for (const std::string& s : c.lacks)
            EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    Result json = Kex({ "info", "--json", Path("tiled.tif"), Path("bw.tif") });
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2) << json.out;
    EXPECT_NE(json.out.find("\"Tiles\": [16, 16]"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"Profile\": \"Tiled profile\""), std::string::npos) << json.out;
    // The embedded profile written out is the file's, byte for byte.
    ASSERT_EQ(Kex({ "info", Path("tiled.tif"), "--icc", Path("out.icc") }).status, 0);
    EXPECT_EQ(kexfix::ReadBytes(Path("out.icc")), tiled.icc);
    Result none = Kex({ "info", Path("bw.tif"), "--icc", Path("none.icc") });
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no embedded ICC profile"), std::string::npos) << none.err;
}

// The colours a page states go with it: an RGB page described by chromaticity tags is written
// with the profile built from them (converting the copy gives the pixels converting the page
// gives, within the rounding of an ICC file), and a CIELab page leaves out an embedded profile of another
// colour space, which would make the copy one that colour-managed readers refuse.
TEST_F(KexConvert, ProfileTheFileStates)
{
    ASSERT_TRUE(std::filesystem::copy_file(Path("smooth.tif"), Path("chroma.tif")));
    AddChromaticities(Path("chroma.tif"));
    Result r = Kex({ "convert", Path("chroma.tif"), Path("copy.tif") });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(from the file's chromaticity tags)"), std::string::npos) << r.out;
    EXPECT_EQ(Pixels(Path("copy.tif")), Pixels(Path("chroma.tif")));
    auto copy = OpenImageFile(nullptr, Path("copy.tif"));
    ASSERT_TRUE(copy);
    copy->SelectPage(1);
    EXPECT_TRUE(copy->GetEmbeddedProfile(nullptr));
    ASSERT_EQ(Kex({ "convert", Path("chroma.tif"), Path("a.tif"), "--output-profile", "sRGB" }).status, 0);
    ASSERT_EQ(Kex({ "convert", Path("copy.tif"), Path("b.tif"), "--output-profile", "sRGB" }).status, 0);
    ASSERT_EQ(Kex({ "convert", Path("smooth.tif"), Path("c.tif"), "--output-profile", "sRGB" }).status, 0);
    // The same, but for the ICC file's fixed-point numbers: a sample here and there one off.
    const kexfix::Bytes a = Pixels(Path("a.tif")), b = Pixels(Path("b.tif"));
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    EXPECT_LE(worst, 1);
    EXPECT_LT(MeanDifference(a, b), 0.01);
    EXPECT_GT(MeanDifference(Pixels(Path("a.tif")), Pixels(Path("c.tif"))), 1.0);

    kexfix::TiffPage lab;
    lab.photometric = PHOTOMETRIC_CIELAB;
    lab.icc = kexfix::SampleIccProfile("Stray RGB profile");
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("labrgb.tif"), { lab }));
    for (const char* out : { "lab.tif", "lab2.tif" }) {
        SCOPED_TRACE(out);
        std::vector<std::string> args { "convert", Path("labrgb.tif"), Path(out) };
        if (std::string(out) == "lab2.tif")
            args.insert(args.end(), { "--scale", "0.5" });
        Result l = Kex(args);
        ASSERT_EQ(l.status, 0) << l.err;
        EXPECT_NE(
            l.out.find("profile none (the embedded RGB profile 'Stray RGB profile' does not fit a CIELab "
                       "page and is left out)"),
            std::string::npos)
            << l.out;
        auto f = OpenImageFile(nullptr, Path(out));
        ASSERT_TRUE(f);
        f->SelectPage(1);
        EXPECT_FALSE(f->GetEmbeddedProfile(nullptr));
    }
    EXPECT_EQ(Pixels(Path("lab.tif")), Pixels(Path("labrgb.tif")));
}

// A command-line peer of the tests: present, or the test is skipped (failed under CI=true).
bool HaveTool(const char* name)
{
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}
#define REQUIRE_TOOL(name)                                                                                   \
    do {                                                                                                     \
        if (!HaveTool(name)) {                                                                               \
            const char* ci = std::getenv("CI");                                                              \
            if (ci && std::string(ci) == "true")                                                             \
                FAIL() << name << " is not installed";                                                       \
            GTEST_SKIP() << name << " is not installed";                                                     \
        }                                                                                                    \
    } while (0)

std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// --pyramid: the page and its levels as SubIFDs, which the library and vips both see; palette
// and bilevel pages become RGB and grey to be averaged; PNG and JPEG have no pyramids.
TEST_F(KexConvert, PyramidsSeenByTheLibraryAndVips)
{
    Result r = Kex({ "convert", Path("rgb.tif"), Path("pyr.tif"), "--pyramid", "--tile", "16" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pyramid of 16x16 tiles"), std::string::npos) << r.out;
    auto f = OpenImageFile(nullptr, Path("pyr.tif"));
    ASSERT_TRUE(f);
    f->SelectPage(1);
    const auto levels = f->GetLevels();
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].width, 16);
    EXPECT_EQ(levels[0].height, 10);
    EXPECT_EQ(levels[1].width, 32);
    EXPECT_EQ(levels[1].height, 20);
    EXPECT_EQ(Pixels(Path("pyr.tif")), Pixels(Path("rgb.tif")));
    EXPECT_EQ(Tag(Path("pyr.tif"), TIFFTAG_ARTIST), "A. Photographer");
    // Without --tile: tiles of 256, so a small page has no level and keeps its preview.
    ASSERT_EQ(Kex({ "convert", Path("rgb.tif"), Path("small.tif"), "--pyramid" }).status, 0);
    EXPECT_EQ(kexcli::ReadFacts(Path("small.tif"), 1).tile_width, 256u);
    // Every page of --all gets its own levels.
    ASSERT_EQ(
        Kex({ "convert", Path("two.tif"), Path("two-pyr.tif"), "--all", "--pyramid", "--tile", "32" }).status,
        0);
    auto two = OpenImageFile(nullptr, Path("two-pyr.tif"));
    ASSERT_EQ(two->GetPageCount(), 2);
    two->SelectPage(2);
    EXPECT_EQ(two->GetLevels().size(), 2u);
    // A bilevel page becomes grey.
    kexfix::TiffPage bilevel;
    bilevel.width = 100;
    bilevel.height = 70;
    bilevel.bps = 1;
    bilevel.spp = 1;
    bilevel.photometric = PHOTOMETRIC_MINISBLACK;
    bilevel.data.assign(size_t(13) * 70, 0x5A);
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("bilevel.tif"), { bilevel }));
    Result b = Kex({ "convert", Path("bilevel.tif"), Path("bilevel-pyr.tif"), "--pyramid", "--tile", "32" });
    ASSERT_EQ(b.status, 0) << b.err;
    auto bf = OpenImageFile(nullptr, Path("bilevel-pyr.tif"));
    bf->SelectPage(1);
    EXPECT_EQ(bf->GetPipe()->GetPixelType(), KEX_PT_GRAY_8);
    EXPECT_EQ(bf->GetLevels().size(), 3u);
    Result png = Kex({ "convert", Path("rgb.tif"), Path("pyr.png"), "--pyramid" });
    EXPECT_EQ(png.status, 2);
    EXPECT_NE(png.err.find("--pyramid is for TIFF output"), std::string::npos) << png.err;

    REQUIRE_TOOL("vipsheader");
    EXPECT_EQ(Output("vipsheader -f n-subifds '" + Path("pyr.tif") + "'"), "2");
    EXPECT_EQ(Output("vipsheader -f width '" + Path("pyr.tif") + "[subifd=0]'"), "32");
    EXPECT_EQ(Output("vipsheader -f height '" + Path("pyr.tif") + "[subifd=1]'"), "10");
}

// EXIF (the EXIF and GPS directories), XMP and IPTC of a JPEG reach a TIFF, and from it the
// next TIFF; its IFD0 texts become the TIFF's tags.
TEST_F(KexConvert, ExifReachesTiff)
{
    ASSERT_EQ(Kex({ "convert", Path("smooth.tif"), Path("cam.jpg") }).status, 0);
    {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Path("cam.jpg"));
        ASSERT_TRUE(image.get());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.Make"] = "Camera maker";
        exif["Exif.Image.Artist"] = "A. Photographer";
        exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 125);
        exif["Exif.Photo.FNumber"] = Exiv2::URational(8, 1);
        exif["Exif.Photo.UserComment"] = "charset=Ascii at the lake";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLatitude"] = "48/1 8/1 0/1";
        exif["Exif.Iop.InteroperabilityIndex"] = "R98";
        Exiv2::IptcData& iptc = image->iptcData();
        iptc["Iptc.Application2.Headline"] = "Lake at dawn";
        image->writeMetadata();
    }
    for (const char* out : { "cam.tif", "cam2.tif" }) {
        SCOPED_TRACE(out);
        const std::string from = std::string(out) == "cam.tif" ? Path("cam.jpg") : Path("cam.tif");
        const std::vector<std::string> tile = std::string(out) == "cam2.tif"
            ? std::vector<std::string> { "--pyramid", "--tile", "16" }
            : std::vector<std::string> {};
        std::vector<std::string> args { "convert", from, Path(out) };
        args.insert(args.end(), tile.begin(), tile.end());
        Result r = Kex(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Tag(Path(out), TIFFTAG_MAKE), "Camera maker");
        EXPECT_EQ(Tag(Path(out), TIFFTAG_ARTIST), "A. Photographer");
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Path(out));
        ASSERT_TRUE(image.get());
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        auto value = [&](const char* key) {
            auto i = exif.findKey(Exiv2::ExifKey(key));
            return i == exif.end() ? std::string("<none>") : i->toString();
        };
        EXPECT_EQ(value("Exif.Photo.ExposureTime"), "1/125");
        EXPECT_EQ(value("Exif.Photo.FNumber"), "8/1");
        EXPECT_EQ(value("Exif.Photo.UserComment"), "charset=Ascii at the lake");
        EXPECT_EQ(value("Exif.GPSInfo.GPSLatitudeRef"), "N");
        EXPECT_EQ(value("Exif.GPSInfo.GPSLatitude"), "48/1 8/1 0/1");
        EXPECT_EQ(value("Exif.Iop.InteroperabilityIndex"), "R98");
        const Exiv2::IptcData& iptc = image->iptcData();
        auto h = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Headline"));
        ASSERT_NE(h, iptc.end()) << kexcli::ReadFacts(from, 1).iptc.size();
        EXPECT_EQ(h->toString(), "Lake at dawn");
        // libtiff reads the directory too.
        TIFF* t = TIFFOpen(Path(out).c_str(), "r");
        ASSERT_TRUE(t);
        uint64_t at = 0;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &at));
        ASSERT_TRUE(TIFFReadEXIFDirectory(t, at));
        const TIFFField* field = TIFFFieldWithTag(t, EXIFTAG_EXPOSURETIME);
        ASSERT_TRUE(field);
        double exposure = 0;
        if (TIFFFieldSetGetSize(field) == 8) {
            EXPECT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
        } else {
            float v = 0;
            EXPECT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &v));
            exposure = v;
        }
        EXPECT_NEAR(exposure, 1.0 / 125, 1e-6);
        TIFFClose(t);
    }
}

// A CMYK page in JPEG keeps its inks: stored inverted under libjpeg's Adobe marker, as readers
// of such files take them, so that the library, libjpeg itself and vips all read the source's
// inks back (within what JPEG loses), and a round trip through JPEG is not a negative.
TEST_F(KexConvert, CmykJpegKeepsItsInks)
{
    kexfix::TiffPage cmyk;
    cmyk.width = 64;
    cmyk.height = 40;
    cmyk.spp = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.data.resize(size_t(64) * 40 * 4);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* px = cmyk.data.data() + (size_t(y) * 64 + size_t(x)) * 4;
            px[0] = uint8_t(10 + x * 3); // from little cyan to much
            px[1] = uint8_t(230 - y * 5);
            px[2] = uint8_t(20 + (x + y) * 2);
            px[3] = uint8_t(x < 32 ? 0 : 40 + y);
        }
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("inks.tif"), { cmyk }));
    Result r = Kex({ "convert", Path("inks.tif"), Path("c.jpg"), "--quality", "95" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CMYK"), std::string::npos) << r.out;
    const kexfix::Bytes source = Pixels(Path("inks.tif"));
    ASSERT_EQ(source, cmyk.data);
    EXPECT_LT(MeanDifference(Pixels(Path("c.jpg")), source), 2.0);
    // Through TIFF and back: the inks, not their complements.
    ASSERT_EQ(Kex({ "convert", Path("c.jpg"), Path("c2.tif") }).status, 0);
    EXPECT_LT(MeanDifference(Pixels(Path("c2.tif")), source), 2.0);

    // libjpeg's own view: an Adobe marker, and samples stored as 255 less the ink.
    const kexfix::Bytes file = kexfix::ReadBytes(Path("c.jpg"));
    jpeg_decompress_struct c {};
    jpeg_error_mgr err {};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
    ASSERT_EQ(jpeg_read_header(&c, TRUE), JPEG_HEADER_OK);
    EXPECT_TRUE(c.saw_Adobe_marker);
    EXPECT_EQ(c.jpeg_color_space, JCS_CMYK);
    c.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&c);
    kexfix::Bytes stored(size_t(64) * 40 * 4);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = stored.data() + size_t(c.output_scanline) * 64 * 4;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    kexfix::Bytes inverted = source;
    for (uint8_t& v : inverted)
        v = uint8_t(255 - v);
    EXPECT_LT(MeanDifference(stored, inverted), 2.0);

    REQUIRE_TOOL("vips");
    // vips names the inks of a few pixels as the source has them.
    for (auto [x, y] : std::vector<std::pair<int, int>> { { 3, 3 }, { 50, 10 }, { 20, 35 } }) {
        std::istringstream got(
            Output("vips getpoint '" + Path("c.jpg") + "' " + std::to_string(x) + " " + std::to_string(y)));
        for (int ch = 0; ch < 4; ++ch) {
            double v = -1;
            got >> v;
            EXPECT_NEAR(v, source[(size_t(y) * 64 + size_t(x)) * 4 + size_t(ch)], 8.0)
                << x << ", " << y << " channel " << ch;
        }
    }
}

// The chunk types of a PNG file, in order.
std::vector<std::string> PngChunks(const kexfix::Bytes& png)
{
    std::vector<std::string> names;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t n = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) | (size_t(png[at + 2]) << 8)
            | size_t(png[at + 3]);
        names.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        at += 12 + n;
    }
    return names;
}

// How many times each EXIF key is in the file; with `beyond_ifd0`, only those outside the first
// directory (which in a TIFF file also holds the file's own tags).
std::map<std::string, int> ExifKeys(const std::string& path, bool beyond_ifd0 = false)
{
    std::map<std::string, int> keys;
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    if (!image.get())
        return keys;
    image->readMetadata();
    for (const auto& d : image->exifData())
        if (!beyond_ifd0 || d.groupName() != "Image")
            ++keys[d.key()];
    return keys;
}

// EXIF goes into a PNG once (one eXIf chunk) and comes out of it once, into PNG, JPEG and
// TIFF; a PNG that holds its EXIF twice (as some writers leave it) gives each entry once.
TEST_F(KexConvert, PngExifOnce)
{
    ASSERT_EQ(Kex({ "convert", Path("smooth.tif"), Path("cam.jpg") }).status, 0);
    {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Path("cam.jpg"));
        ASSERT_TRUE(image.get());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        exif["Exif.Image.Make"] = "Camera maker";
        exif["Exif.Image.Orientation"] = uint16_t(1);
        exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 125);
        exif["Exif.Photo.FNumber"] = Exiv2::URational(8, 1);
        exif["Exif.Photo.DateTimeOriginal"] = "2026:06:01 05:30:00";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        image->writeMetadata();
    }
    ASSERT_EQ(Kex({ "convert", Path("cam.jpg"), Path("e.png") }).status, 0);
    const kexfix::Bytes png = kexfix::ReadBytes(Path("e.png"));
    const std::vector<std::string> chunks = PngChunks(png);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "eXIf"), 1);
    const auto all = ExifKeys(Path("e.png"));
    ASSERT_EQ(all.count("Exif.Image.Make"), 1u);
    ASSERT_EQ(all.count("Exif.Photo.ExposureTime"), 1u);
    ASSERT_EQ(all.count("Exif.GPSInfo.GPSLatitudeRef"), 1u);
    for (const auto& [key, n] : all)
        EXPECT_EQ(n, 1) << key;
    EXPECT_EQ(all, ExifKeys(Path("cam.jpg")));
    const auto want = ExifKeys(Path("e.png"), true);

    // The same file with its eXIf chunk twice.
    kexfix::Bytes twice = png;
    {
        size_t at = 8;
        while (at + 12 <= png.size()) {
            const size_t n = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16)
                | (size_t(png[at + 2]) << 8) | size_t(png[at + 3]);
            if (std::memcmp(png.data() + at + 4, "eXIf", 4) == 0) {
                const size_t end = png.size() - 12; // before IEND
                twice.insert(
                    twice.begin() + long(end), png.begin() + long(at), png.begin() + long(at + 12 + n));
                break;
            }
            at += 12 + n;
        }
        const std::vector<std::string> c2 = PngChunks(twice);
        ASSERT_EQ(std::count(c2.begin(), c2.end(), "eXIf"), 2);
        kexfix::WriteBytes(Path("twice.png"), twice);
    }
    const kexcli::FileFacts once = kexcli::ReadFacts(Path("e.png"), 1);
    EXPECT_EQ(kexcli::ReadFacts(Path("twice.png"), 1).exif_tags, once.exif_tags);
    for (const char* from : { "e.png", "twice.png" })
        for (const char* out : { "e2.png", "e2.jpg", "e2.tif" }) {
            SCOPED_TRACE(std::string(from) + " -> " + out);
            Result r = Kex({ "convert", Path(from), Path(out) });
            ASSERT_EQ(r.status, 0) << r.err;
            if (std::string(out) == "e2.png") {
                const std::vector<std::string> c = PngChunks(kexfix::ReadBytes(Path(out)));
                EXPECT_EQ(std::count(c.begin(), c.end(), "eXIf"), 1);
            }
            for (const auto& [key, n] : ExifKeys(Path(out)))
                EXPECT_EQ(n, 1) << key;
            EXPECT_EQ(ExifKeys(Path(out), true), want);
            if (std::string(out) != "e2.tif") {
                EXPECT_EQ(ExifKeys(Path(out)), all);
                EXPECT_EQ(kexcli::ReadFacts(Path(out), 1).exif_tags, once.exif_tags);
            }
        }
}

// A CMYK press profile of its own: inks whose colours are far from the plain complements of
// red, green and blue that an unmanaged preview takes them for (a cyan ink leaning to green, a
// warm yellow, a black that is not neutral).
bool WritePressProfile(const std::string& path)
{
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
            const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
            cmsCIELab lab;
            lab.L = 96 * (1 - 0.45 * c) * (1 - 0.5 * m) * (1 - 0.1 * y) * (1 - 0.8 * k);
            lab.a = -40 * c + 65 * m - 5 * y + 8 * k;
            lab.b = -20 * c - 10 * m + 85 * y + 10 * k;
            cmsFloat2LabEncoded(out, &lab);
            return 1;
        },
        nullptr, 0);
    // Curves around the table, as the AToB layout has them.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsMLU* desc = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(desc, "en", "US", "Test press");
    const bool ok = cmsWriteTag(p, cmsSigAToB0Tag, lut) && cmsWriteTag(p, cmsSigProfileDescriptionTag, desc)
        && cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ()) && cmsSaveProfileToFile(p, path.c_str());
    cmsMLUfree(desc);
    cmsPipelineFree(lut);
    cmsCloseProfile(p);
    return ok;
}

// The preview of a CMYK page is its colours in sRGB, as tificc converts them from the page's
// profile (each preview pixel the mean of the two by two page pixels it covers).
TEST_F(KexConvert, PreviewIsColourManaged)
{
    kexfix::TiffPage cmyk;
    cmyk.width = 260;
    cmyk.height = 340;
    cmyk.spp = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.data.resize(size_t(260) * 340 * 4);
    for (int y = 0; y < 340; ++y)
        for (int x = 0; x < 260; ++x) {
            uint8_t* p = cmyk.data.data() + (size_t(y) * 260 + size_t(x)) * 4;
            // Inside the inks' range, away from where the profile's table turns steeply.
            p[0] = uint8_t(20 + x * 200 / 259);
            p[1] = uint8_t(20 + y * 200 / 339);
            p[2] = uint8_t((x / 4 + y / 4) % 2 ? 200 : 40) / 2 + 60;
            p[3] = uint8_t(x < 130 ? 0 : 60);
        }
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("big-cmyk.tif"), { cmyk }));
    ASSERT_TRUE(WritePressProfile(Path("press.icc")));
    Result tag
        = Kex({ "convert", Path("big-cmyk.tif"), Path("tagged.tif"), "--input-profile", Path("press.icc") });
    ASSERT_EQ(tag.status, 0) << tag.err;
    const std::string srgb = Path("sRGB.icc");
    ASSERT_TRUE(cmsSaveProfileToFile(OpenProfileByName("sRGB").get(), srgb.c_str()));
    TIFF* t = TIFFOpen(Path("tagged.tif").c_str(), "r");
    ASSERT_TRUE(t);
    uint16_t n = 0;
    uint64_t* offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets));
    ASSERT_EQ(n, 1);
    ASSERT_TRUE(TIFFSetSubDirectory(t, offsets[0]));
    uint32_t pw = 0, ph = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &pw);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &ph);
    ASSERT_EQ(pw, 130u);
    ASSERT_EQ(ph, 170u);
    std::vector<uint8_t> preview(size_t(130) * 170 * 4);
    ASSERT_EQ(TIFFNumberOfStrips(t), 1u);
    ASSERT_EQ(TIFFReadEncodedStrip(t, 0, preview.data(), tmsize_t(preview.size())), tmsize_t(preview.size()));
    TIFFClose(t);

    REQUIRE_TOOL("tificc");
    // tificc is given the page uncompressed: from Deflate strips with a predictor it codes the
    // last pixels of its own last strip wrongly.
    ASSERT_EQ(Kex({ "convert", Path("tagged.tif"), Path("plain.tif"), "--compression", "none" }).status, 0);
    const std::string ref = Path("ref.tif");
    ASSERT_EQ(
        std::system(("tificc -o'" + srgb + "' -t0 '" + Path("plain.tif") + "' '" + ref + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    const kexfix::Bytes full = Pixels(ref);
    ASSERT_EQ(full.size(), size_t(260) * 340 * 3);
    double sum = 0;
    int worst = 0, wx = 0, wy = 0, wc = 0;
    for (int y = 0; y < 170; ++y)
        for (int x = 0; x < 130; ++x)
            for (int c = 0; c < 3; ++c) {
                int v = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        v += full[(size_t(2 * y + dy) * 260 + size_t(2 * x + dx)) * 3 + size_t(c)];
                const int d = std::abs((v + 2) / 4 - preview[(size_t(y) * 130 + size_t(x)) * 4 + size_t(c)]);
                sum += d;
                if (d > worst)
                    worst = d, wx = x, wy = y, wc = c;
            }
    EXPECT_LT(sum / (130.0 * 170 * 3), 1.0);
    EXPECT_LE(worst, 3) << "at " << wx << ", " << wy << ", channel " << wc;
}

} // namespace

namespace {

kexfix::Bytes SavedProfile(const std::string& name, const std::string& path)
{
    kexlcms::ProfilePtr p = OpenProfileByName(name);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p.get(), nullptr, &size);
    kexfix::Bytes bytes(size);
    cmsSaveProfileToMem(p.get(), bytes.data(), &size);
    kexfix::WriteBytes(path, bytes);
    return bytes;
}

// A page of the given kind whose samples run through the whole range along both axes and
// across the channels, with its profile embedded, uncompressed (as tificc reads it best).
kexfix::TiffPage SpreadPage(uint16_t spp, uint16_t bps, uint16_t photometric, kexfix::Bytes icc)
{
    kexfix::TiffPage p;
    p.width = 120;
    p.height = 90;
    p.spp = spp;
    p.bps = bps;
    p.photometric = photometric;
    p.rows_per_strip = 16;
    p.icc = std::move(icc);
    const size_t bytes = bps / 8;
    p.data.resize(size_t(p.width) * p.height * spp * bytes);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            for (uint32_t s = 0; s < spp; ++s) {
                const uint32_t v8 = s == 0 ? x * 255 / (p.width - 1)
                    : s == 1               ? y * 255 / (p.height - 1)
                    : s == 2               ? (x * 7 + y * 3) % 256
                                           : (x + 2 * y) % 160;
                const uint16_t v = bps == 16 ? uint16_t(v8 * 257 + (x * 31 + y) % 200) : uint16_t(v8);
                uint8_t* d = p.data.data() + ((size_t(y) * p.width + x) * spp + s) * bytes;
                if (bps == 16)
                    std::memcpy(d, &v, 2);
                else
                    *d = uint8_t(v);
            }
    return p;
}

} // namespace

// The colours kex convert computes are tificc's: every intent with and without black-point
// compensation, at every adaptation state (and both at their defaults), for 8-bit CMYK to RGB,
// RGB to CMYK and 16-bit CMYK to RGB, on a page small enough that the library's own transforms
// would not precalculate; also a soft proof and its gamut check.
TEST_F(KexConvert, ColoursAreTificcsForEveryIntent)
{
    REQUIRE_TOOL("tificc");
    const std::string srgb = Path("sRGB.icc"), cmyk = Path("CMYK.icc");
    const kexfix::Bytes srgb_bytes = SavedProfile("sRGB", srgb), cmyk_bytes = SavedProfile("CMYK", cmyk);
    ASSERT_TRUE(
        kexfix::WriteTiffFile(Path("c8.tif"), { SpreadPage(4, 8, PHOTOMETRIC_SEPARATED, cmyk_bytes) }));
    ASSERT_TRUE(kexfix::WriteTiffFile(Path("r8.tif"), { SpreadPage(3, 8, PHOTOMETRIC_RGB, srgb_bytes) }));
    ASSERT_TRUE(
        kexfix::WriteTiffFile(Path("c16.tif"), { SpreadPage(4, 16, PHOTOMETRIC_SEPARATED, cmyk_bytes) }));
    struct Page {
        const char* file;
        std::string in_profile, out_profile;
        const char* tificc_flags;
    } pages[] = {
        { "c8.tif", cmyk, srgb, "" },
        { "r8.tif", srgb, cmyk, "" },
        { "c16.tif", cmyk, srgb, "-w16" },
    };
    struct Extra {
        std::vector<std::string> kex;
        std::string tificc;
    };
    std::vector<Extra> extras;
    for (const char* d : { "", "0", "0.5", "1" })
        for (bool bpc : { false, true }) {
            Extra e;
            if (*d) {
                e.kex = { "--adaptation", d };
                e.tificc = std::string(" -d") + d;
            }
            if (bpc) {
                e.kex.push_back("--bpc");
                e.tificc += " -b";
            }
            extras.push_back(e);
        }
    // Soft proofs for the first page only; a gamut check costs half a second in each program.
    const size_t plain = extras.size();
    extras.push_back({ { "--proof", cmyk, "--proof-intent", "3" }, " -p'" + cmyk + "' -m3" });
    extras.push_back({ { "--proof", cmyk, "--gamut-check" }, " -p'" + cmyk + "' -g" });
    int cases = 0;
    for (const Page& p : pages)
        for (int intent = 0; intent <= 3; ++intent)
            for (size_t k = 0; k < extras.size(); ++k) {
                const Extra& e = extras[k];
                if (k >= plain && (&p != pages || (k == plain + 1 && intent % 3 != 0)))
                    continue;
                std::vector<std::string> args { "convert", Path(p.file), Path("k.tif"), "--output-profile",
                    p.out_profile, "--intent", std::to_string(intent), "--compression", "none" };
                args.insert(args.end(), e.kex.begin(), e.kex.end());
                const std::string tificc = "tificc -i'" + p.in_profile + "' -o'" + p.out_profile + "' -t"
                    + std::to_string(intent) + e.tificc + " " + p.tificc_flags + " '" + Path(p.file) + "' '"
                    + Path("t.tif") + "' >/dev/null 2>&1";
                SCOPED_TRACE(tificc);
                Result r = Kex(args);
                ASSERT_EQ(r.status, 0) << r.err;
                std::remove(Path("t.tif").c_str());
                ASSERT_EQ(std::system(tificc.c_str()), 0);
                const kexfix::Bytes got = Pixels(Path("k.tif")), want = Pixels(Path("t.tif"));
                ASSERT_FALSE(want.empty());
                EXPECT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want) << "largest difference " << [&] {
                    int worst = 0;
                    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
                        worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
                    return worst;
                }();
                ++cases;
            }
    EXPECT_EQ(cases, 3 * 4 * 8 + 4 + 2);

    // The adaptation state matters at intent 3 (so the table above tells the states apart) and
    // at no other intent; without a conversion it is refused.
    auto at = [&](const char* intent, const char* d) {
        Result r = Kex({ "convert", Path("c8.tif"), Path("a.tif"), "--output-profile", srgb, "--intent",
            intent, "--adaptation", d });
        EXPECT_EQ(r.status, 0) << r.err;
        return Pixels(Path("a.tif"));
    };
    EXPECT_NE(at("3", "0"), at("3", "1"));
    EXPECT_EQ(at("1", "0"), at("1", "1"));
    Result alone = Kex({ "convert", Path("c8.tif"), Path("a.tif"), "--adaptation", "0" });
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--output-profile"), std::string::npos) << alone.err;
    EXPECT_EQ(
        Kex({ "convert", Path("c8.tif"), Path("a.tif"), "--output-profile", srgb, "--adaptation", "1.5" })
            .status,
        2);
}
