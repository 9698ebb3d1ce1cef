// kex convert as a photographer uses it: what each kind of input becomes in each kind of output
// (codec, bits, profile, texts, resolution, pixels), and what is refused and how.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <functional>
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
    TIFFSetField(t, TIFFTAG_HOSTCOMPUTER, "darkroom");
    TIFFSetField(t, TIFFTAG_COPYRIGHT, "(c) 2026 A. Photographer");
    static const char xmp[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                              "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";
    TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(sizeof xmp - 1), xmp);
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

// The page converted by the library's transform at once: what a streamed conversion must give.
kexfix::Bytes Reference(const std::string& path, const std::string& out_profile, KEXPixelType type)
{
    auto in = OpenImageFile(nullptr, path);
    in->SelectPage(1);
    KEXColorTransform t;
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
             { TIFFTAG_IMAGEDESCRIPTION, "a test card" } })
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
    // A file that states no resolution gets none in PNG.
    kexfix::WriteBytes(Path("plain.png"), kexfix::PngBytes({}));
    ASSERT_EQ(Kex({ "convert", Path("plain.png"), Path("plain2.png") }).status, 0);
    EXPECT_FALSE(kexcli::ReadFacts(Path("plain2.png"), 1).has_resolution);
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
    for (const char* name : { "x.tif", "x.png", "x.jpg" })
        EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
}

// The upright picture of the orientation table: 5 x 3, every pixel its own.
struct Grid {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    uint8_t* At(int x, int y) { return rgb.data() + size_t((y * w + x) * 3); }
};

Grid Upright()
{
    Grid g { 5, 3, std::vector<uint8_t>(45) };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            g.At(x, y)[0] = uint8_t(x * 40);
            g.At(x, y)[1] = uint8_t(y * 80);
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

// The orientation table: a camera stores the picture turned; the tag says how. Every one of the
// eight is read, described, kept as it is and, with --auto-orient, turned the right way up.
TEST_F(KexConvert, OrientationTable)
{
    const Grid up = Upright();
    const Grid stored[9] = { {}, up, Mirror(up), Mirror(Flip(up)), Flip(up), Transpose(up),
        RotateCounterClockwise(up), Mirror(Flip(Transpose(up))), RotateClockwise(up) };
    for (uint16_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        kexfix::TiffPage page;
        page.width = uint32_t(stored[o].w);
        page.height = uint32_t(stored[o].h);
        page.orientation = o;
        page.xres = 300;
        page.yres = o >= 5 ? 150 : 300;
        page.data = stored[o].rgb;
        const std::string in = Path("o" + std::to_string(o) + ".tif");
        ASSERT_TRUE(kexfix::WriteTiffFile(in, { page }));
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

} // namespace
