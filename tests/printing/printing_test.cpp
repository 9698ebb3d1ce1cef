// The banded DIB print, PrnDib and the print loop on test devices, "KEX PDF" and the test
// provider (no CUPS: CUPS_SERVER names a missing socket).
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "colour/kexrender.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "platform/ini/kexini.h"
#include "platform/print/kexprint.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "printing/kexprn.h"
#include "printing/kexprnkit.h"
#include "printtest.h"
#include "support/testenv.h"

using namespace kexplat;
using namespace printtest;
namespace fs = std::filesystem;

namespace {

// A 24- or 32-bit bottom-up DIB of one colour (0x00RRGGBB) with a mark of another colour in its
// top-left pixel block, so that placement and orientation show in the page.
struct Dib {
    BITMAPINFO info {};
    std::vector<uint8_t> bits;
    Dib(int w, int h, uint32_t colour, int bpp = 24)
    {
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biBitCount = uint16_t(bpp);
        uint64_t stride = DibStride(w, bpp);
        bits.assign(size_t(stride * uint64_t(h)), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = bits.data() + stride * uint64_t(y) + size_t(x) * size_t(bpp / 8);
                p[0] = uint8_t(colour);
                p[1] = uint8_t(colour >> 8);
                p[2] = uint8_t(colour >> 16);
            }
    }
};

DeviceCaps Device(int printable_w, int printable_h, int physical_w = 0, int physical_h = 0, int off_x = 0,
    int off_y = 0, bool bitmap64 = true)
{
    DeviceCaps c;
    c.technology = DT_RASPRINTER;
    c.widthPixels = printable_w;
    c.heightPixels = printable_h;
    c.physicalWidth = physical_w;
    c.physicalHeight = physical_h;
    c.physicalOffsetX = off_x;
    c.physicalOffsetY = off_y;
    c.pixelsPerInchX = c.pixelsPerInchY = 100;
    c.rasterCaps = RC_BITBLT | RC_DIBTODEV | RC_STRETCHBLT | RC_STRETCHDIB | (bitmap64 ? RC_BITMAP64 : 0);
    return c;
}

struct DeviceDC {
    HDC hdc;
    explicit DeviceDC(const DeviceCaps& caps)
        : hdc(CreateDeviceDC(caps))
    {
    }
    ~DeviceDC() { DeleteDC(hdc); }
};

constexpr uint32_t kWhite = 0xFFFFFF, kInk = 0x2080C0;

// ---- geometry ------------------------------------------------------------------------------------

struct GeometryCase {
    const char* name;
    DeviceCaps caps;
    KEXPageGeometry want; // only the fields compared below
};

class Geometry : public ::testing::TestWithParam<GeometryCase> { };

TEST_P(Geometry, ComesFromTheCapsInOneStep)
{
    const GeometryCase& c = GetParam();
    KEXPageGeometry g;
    ASSERT_TRUE(PageGeometryFromCaps(c.caps, &g));
    EXPECT_EQ(g.printable_width, c.want.printable_width);
    EXPECT_EQ(g.printable_height, c.want.printable_height);
    EXPECT_EQ(g.physical_width, c.want.physical_width);
    EXPECT_EQ(g.physical_height, c.want.physical_height);
    EXPECT_EQ(g.margin, c.want.margin);
    EXPECT_EQ(g.usable_width, c.want.usable_width);
    EXPECT_EQ(g.usable_height, c.want.usable_height);
    EXPECT_EQ(g.origin_x, c.want.origin_x);
    EXPECT_EQ(g.origin_y, c.want.origin_y);
}

KEXPageGeometry Want(int pw, int ph, int fw, int fh, int m, int uw, int uh, int ox, int oy)
{
    KEXPageGeometry g;
    g.printable_width = pw;
    g.printable_height = ph;
    g.physical_width = fw;
    g.physical_height = fh;
    g.margin = m;
    g.usable_width = uw;
    g.usable_height = uh;
    g.origin_x = ox;
    g.origin_y = oy;
    return g;
}

INSTANTIATE_TEST_SUITE_P(Printing, Geometry,
    ::testing::Values(
        // Right margin 70, bottom 80: m = 80 on all sides.
        GeometryCase {
            "margins", Device(600, 400, 700, 500, 30, 20), Want(600, 400, 700, 500, 80, 540, 340, 50, 60) },
        GeometryCase { "no_physical_size", Device(600, 400), Want(600, 400, 600, 400, 0, 600, 400, 0, 0) },
        GeometryCase { "printable_32000", Device(40000, 500, 40100, 500),
            Want(32000, 500, 32100, 500, 100, 31900, 300, 100, 100) },
        // A device reporting 2^31 - 1 pixels is reduced at once (it used to take 2^31 steps).
        GeometryCase { "printable_2_31", Device(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX),
            Want(32000, 32000, 32000, 32000, 0, 32000, 32000, 0, 0) }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the banded print ----------------------------------------------------------------------------

struct BandCase {
    const char* name;
    DeviceCaps caps;
    int image_w, image_h;
    bool margins;
    RECT placed; // device coordinates of the printed image
    int bands; // transfers expected
};

class BandedPrint : public ::testing::TestWithParam<BandCase> { };

TEST_P(BandedPrint, FitsCentresAndBands)
{
    const BandCase& c = GetParam();
    DeviceDC dc(c.caps);
    ASSERT_NE(dc.hdc, 0u);
    Dib dib(c.image_w, c.image_h, kInk);
    TransferHooks hooks;
    hooks.log = true;
    SetTransferHooks(hooks);
    EXPECT_EQ(PrintDIBBanded(dc.hdc, &dib.info, dib.bits.data(), true, c.margins), KEX_PRN_PRINTED);
    std::vector<TransferRecord> log = TakeTransferLog();
    SetTransferHooks({});
    EXPECT_EQ(int(log.size()), c.bands);
    for (const auto& r : log)
        EXPECT_EQ(r.call, "StretchDIBits");
    Picture pic = GetDCPicture(dc.hdc);
    const RECT& p = c.placed;
    EXPECT_EQ(pic.At(p.left, p.top), kInk);
    EXPECT_EQ(pic.At(p.right - 1, p.bottom - 1), kInk);
    if (p.left > 0) {
        EXPECT_EQ(pic.At(p.left - 1, (p.top + p.bottom) / 2), kWhite);
    }
    if (p.right < pic.width) {
        EXPECT_EQ(pic.At(p.right, (p.top + p.bottom) / 2), kWhite);
    }
    if (p.top > 0) {
        EXPECT_EQ(pic.At((p.left + p.right) / 2, p.top - 1), kWhite);
    }
    if (p.bottom < pic.height) {
        EXPECT_EQ(pic.At((p.left + p.right) / 2, p.bottom), kWhite);
    }
}

INSTANTIATE_TEST_SUITE_P(Printing, BandedPrint,
    ::testing::Values(
        // A portrait page on a landscape area: full height, centred, starting at x = 1000. The
        // display's 1080 rows make two bands.
        BandCase {
            "portrait_on_landscape", Device(3000, 2000), 1000, 2000, true, { 1000, 0, 2000, 2000 }, 2 },
        // Usable area 540 x 340 at (50, 60): 510 x 340 centred at x = 50 + 15.
        BandCase {
            "margins_on", Device(600, 400, 700, 500, 30, 20), 300, 200, true, { 65, 60, 575, 400 }, 1 },
        // Margins off: the printable area at (0, 0).
        BandCase {
            "margins_off", Device(600, 400, 700, 500, 30, 20), 300, 200, false, { 0, 0, 600, 400 }, 1 },
        // Without the 64K capability a band holds at most 65503 bytes: 4500-byte rows, 14 a band.
        BandCase {
            "small_bands", Device(1500, 200, 0, 0, 0, 0, false), 1500, 200, false, { 0, 0, 1500, 200 }, 15 }),
    [](const auto& info) { return std::string(info.param.name); });

// A row wider than a small band (65503 bytes) prints one row a band instead of hanging.
TEST(BandedPrintWide, ARowOverTheBandLimitMakesOneRowBands)
{
    // The widest display: 16384 pixels, so that a 32-bit band row holds 65536 bytes.
    DeviceCaps screen = GetScreenCaps();
    DeviceCaps wide = screen;
    wide.widthPixels = 16384;
    wide.heightPixels = 20;
    SetScreenCaps(wide);
    KEXPageGeometry g;
    ASSERT_TRUE(PageGeometryFromCaps(Device(16384, 20, 0, 0, 0, 0, false), &g));
    KEXPrintPlacement p;
    ASSERT_TRUE(PlaceOnPage(g, 16384, 20, 32, true, false, false, &p));
    EXPECT_EQ(p.band_width, 16384);
    EXPECT_EQ(p.band_height, 1); // it used to be 0, and the band loop never ended
    {
        DeviceDC dc(Device(16384, 20, 0, 0, 0, 0, false));
        Dib dib(16384, 20, kInk, 32);
        TransferHooks hooks;
        hooks.log = true;
        SetTransferHooks(hooks);
        EXPECT_EQ(PrintDIBBanded(dc.hdc, &dib.info, dib.bits.data(), true, false), KEX_PRN_PRINTED);
        EXPECT_EQ(TakeTransferLog().size(), 20u);
        SetTransferHooks({});
        EXPECT_EQ(GetDCPicture(dc.hdc).At(16383, 19), kInk);
    }
    SetScreenCaps(screen);
}

TEST(BandedPrintFallback, AShortStretchSwitchesThisAndLaterBandsToBitBlt)
{
    DeviceDC dc(Device(1000, 3000));
    Dib dib(1000, 3000, kInk); // bands of 1080, 1080 and 840 rows
    TransferHooks hooks;
    hooks.log = true;
    hooks.shortStretchFrom = 1;
    SetTransferHooks(hooks);
    EXPECT_EQ(PrintDIBBanded(dc.hdc, &dib.info, dib.bits.data(), true, false), KEX_PRN_PRINTED);
    std::vector<TransferRecord> log = TakeTransferLog();
    SetTransferHooks({});
    std::vector<std::string> calls;
    for (const auto& r : log)
        calls.push_back(r.call);
    EXPECT_EQ(calls, (std::vector<std::string> { "StretchDIBits", "StretchDIBits", "BitBlt", "BitBlt" }));
    EXPECT_EQ(log[2].dest.top, 1080); // the short band itself went again through BitBlt
    Picture pic = GetDCPicture(dc.hdc);
    EXPECT_EQ(pic.At(500, 1500), kInk);
    EXPECT_EQ(pic.At(999, 2999), kInk);
}

TEST(BandedPrintFallback, BothPathsFailingStopsTheJob)
{
    DeviceDC dc(Device(1000, 3000));
    Dib dib(1000, 3000, kInk);
    TransferHooks hooks;
    hooks.shortStretchFrom = 1;
    hooks.failBitBltFrom = 0;
    SetTransferHooks(hooks);
    EXPECT_EQ(PrintDIBBanded(dc.hdc, &dib.info, dib.bits.data(), true, false), KEX_PRN_STOPPED);
    SetTransferHooks({});
    Picture pic = GetDCPicture(dc.hdc);
    EXPECT_EQ(pic.At(500, 100), kInk); // the band before the failure was printed
    EXPECT_EQ(pic.At(500, 2500), kWhite); // the bands after it were not
}

TEST(BandedPrintArguments, BadHeadersBitsAndDevicesAreRefused)
{
    DeviceDC dc(Device(100, 100));
    Dib dib(10, 10, kInk);
    EXPECT_EQ(PrintDIBBanded(dc.hdc, &dib.info, nullptr, true, true), KEX_PRN_BADPARAM);
    EXPECT_EQ(PrintDIBBanded(dc.hdc, nullptr, dib.bits.data(), true, true), KEX_PRN_BADPARAM);
    BITMAPINFO rle = dib.info;
    rle.bmiHeader.biCompression = BI_RLE8;
    rle.bmiHeader.biBitCount = 8;
    EXPECT_EQ(PrintDIBBanded(dc.hdc, &rle, dib.bits.data(), true, true), KEX_PRN_BADHEADER);
}

// ---- printing through the providers ----------------------------------------------------------

// The image kinds of the colour table.
enum class Kind { Grey, Cmyk, Rgb };

const std::vector<std::vector<std::vector<uint8_t>>> kRgbPatches = {
    { { 255, 255, 255 }, { 192, 192, 192 }, { 128, 128, 128 }, { 64, 64, 64 }, { 0, 0, 0 } },
    { { 0, 255, 0 }, { 0, 0, 255 }, { 255, 0, 0 }, { 0, 255, 255 }, { 255, 0, 255 } },
    { { 255, 255, 0 }, { 200, 120, 60 }, { 60, 120, 200 }, { 120, 200, 60 }, { 230, 180, 200 } },
};
const std::vector<std::vector<std::vector<uint8_t>>> kGreyPatches = {
    { { 255 }, { 200 }, { 150 }, { 100 }, { 50 } },
    { { 0 }, { 30 }, { 90 }, { 170 }, { 230 } },
    { { 10 }, { 60 }, { 120 }, { 180 }, { 240 } },
};
const std::vector<std::vector<std::vector<uint8_t>>> kCmykPatches = {
    { { 0, 0, 0, 0 }, { 255, 0, 0, 0 }, { 0, 255, 0, 0 }, { 0, 0, 255, 0 }, { 0, 0, 0, 255 } },
    { { 128, 0, 0, 0 }, { 0, 128, 0, 0 }, { 0, 0, 128, 0 }, { 0, 0, 0, 128 }, { 60, 60, 60, 0 } },
    { { 20, 80, 140, 10 }, { 200, 100, 0, 0 }, { 0, 100, 200, 0 }, { 100, 0, 200, 50 }, { 30, 30, 30, 30 } },
};

class PrintingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        provider = std::make_shared<TestPrintProvider>();
        provider->directory = (dir / "out").string();
        saved = GetPrintProviders();
        SetPrintProviders({ provider });
        swap_profile = dir / "swap.icc";
        WriteSwapProfile(swap_profile);
    }
    void TearDown() override
    {
        SetPrintProviders(saved);
        SetTransferHooks({});
    }
    // A test printer of 5 x 3 inches at 100 dpi without margins: a 500 x 300 chart prints 1:1.
    PrinterEntry& AddPrinter(
        const std::string& name, std::optional<uint32_t> method, const std::string& profile = "")
    {
        PrinterEntry e;
        e.info.pPrinterName = name;
        e.info.pPortName = provider->directory;
        e.media.widthPt = 360;
        e.media.heightPt = 216;
        e.media.dpi = 100;
        if (method) {
            DEVMODE dm;
            dm.dmFields = DM_COPIES | DM_ICMMETHOD;
            dm.dmICMMethod = *method;
            e.info.pDevMode = dm;
        }
        e.profile = profile;
        provider->printers.push_back(e);
        return provider->printers.back();
    }
    fs::path WriteChart(Kind kind, const std::string& name)
    {
        fs::path p = dir / name;
        if (kind == Kind::Grey)
            WriteTiff(p, 500, 300, 1, Chart(kGreyPatches, 100, 1));
        else if (kind == Kind::Cmyk)
            WriteTiff(p, 500, 300, 4, Chart(kCmykPatches, 100, 4));
        else
            WriteTiff(p, 500, 300, 3, Chart(kRgbPatches, 100, 3));
        return p;
    }
    fs::path dir, swap_profile;
    std::shared_ptr<TestPrintProvider> provider;
    std::vector<std::shared_ptr<PrintProvider>> saved;
};

// Patch centres of a 5 x 3 chart of 100-pixel patches as 0x00RRGGBB.
std::vector<uint32_t> PatchCentres(const Picture& pic, int ox = 0, int oy = 0, int size = 100)
{
    std::vector<uint32_t> out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c)
            out.push_back(pic.At(ox + c * size + size / 2, oy + r * size + size / 2));
    return out;
}

void ExpectClose(const std::vector<uint32_t>& got, const std::vector<uint8_t>& want, int channels)
{
    ASSERT_EQ(got.size() * size_t(channels), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        int wr, wg, wb;
        if (channels == 1) {
            wr = wg = wb = want[i];
        } else {
            wr = want[i * 3];
            wg = want[i * 3 + 1];
            wb = want[i * 3 + 2];
        }
        EXPECT_NEAR(R(got[i]), wr, 1) << "patch " << i;
        EXPECT_NEAR(G(got[i]), wg, 1) << "patch " << i;
        EXPECT_NEAR(B(got[i]), wb, 1) << "patch " << i;
    }
}

std::vector<uint8_t> PatchSamples(const std::vector<std::vector<std::vector<uint8_t>>>& patches)
{
    std::vector<uint8_t> s;
    for (const auto& row : patches)
        for (const auto& p : row)
            s.insert(s.end(), p.begin(), p.end());
    return s;
}

struct ColourCase {
    const char* name;
    Kind kind;
    int match;
    const char* profile; // "swap", "intent" or "sRGB"
    int intent;
    bool converted;
};

class PrintColour : public PrintingFixture, public ::testing::WithParamInterface<ColourCase> { };

TEST_P(PrintColour, PatchesAreConvertedOnlyWhenThePageNeedsIt)
{
    const ColourCase& c = GetParam();
    AddPrinter("Test colour", DMICMMETHOD_SYSTEM);
    fs::path intent_profile = dir / "intent.icc";
    WriteIntentProfile(intent_profile);
    std::string profile = std::string(c.profile) == "swap" ? swap_profile.string()
        : std::string(c.profile) == "intent"               ? intent_profile.string()
                                                           : std::string("sRGB.icm");
    fs::path chart = WriteChart(c.kind, "chart.tif");

    KEXRenderParams params;
    params.transform.SetOutputProfileName(profile);
    params.intent = c.intent;
    params.manage_untagged = c.match;
    HDC dc = CreatePrinterDC("Test colour");
    ASSERT_NE(dc, 0u);
    std::string why;
    ASSERT_EQ(PrintPages(dc, "colour", { { chart.string(), 1 } }, nullptr, params, &why), 1) << why;
    ASSERT_EQ(provider->submitted.size(), 1u);
    Picture pic;
    ASSERT_TRUE(RenderPdf(provider->submitted[0].path, 100, &pic));
    ASSERT_EQ(pic.width, 500);
    ASSERT_EQ(pic.height, 300);
    std::vector<uint32_t> got = PatchCentres(pic);

    std::vector<uint8_t> want;
    int channels = 3;
    if (c.kind == Kind::Grey) {
        want = PatchSamples(kGreyPatches);
        channels = 1;
    } else if (c.kind == Kind::Cmyk) {
        auto file = OpenImageFile(nullptr, chart.string());
        file->SelectPage(1);
        kexlcms::ProfilePtr in = file->GetProfile();
        ASSERT_TRUE(in);
        cmsUInt32Number n = 0;
        cmsSaveProfileToMem(in.get(), nullptr, &n);
        std::vector<uint8_t> bytes(n);
        cmsSaveProfileToMem(in.get(), bytes.data(), &n);
        want = ConvertFromProfileBytes(bytes, TYPE_CMYK_8, profile == "sRGB.icm" ? "" : profile,
            PatchSamples(kCmykPatches), c.intent < 0 ? 0 : c.intent);
    } else if (c.converted) {
        want = Convert("", TYPE_RGB_8, profile == "sRGB.icm" ? "" : profile, PatchSamples(kRgbPatches),
            c.intent < 0 ? 0 : c.intent);
    } else {
        want = PatchSamples(kRgbPatches);
    }
    ExpectClose(got, want, channels);
}

INSTANTIATE_TEST_SUITE_P(Printing, PrintColour,
    ::testing::Values(ColourCase { "grey_unconverted", Kind::Grey, 1, "swap", -1, false },
        ColourCase { "cmyk_converted_without_matching", Kind::Cmyk, 0, "sRGB", -1, true },
        ColourCase { "untagged_rgb_unconverted", Kind::Rgb, 0, "swap", -1, false },
        ColourCase { "untagged_rgb_converted_with_matching", Kind::Rgb, 1, "swap", -1, true },
        ColourCase { "pages_own_intent", Kind::Rgb, 1, "intent", -1, true },
        ColourCase { "relative_intent", Kind::Rgb, 1, "intent", 1, true }),
    [](const auto& info) { return std::string(info.param.name); });

// The intent profile's tables really differ, so the two intent cases above test something.
TEST_F(PrintingFixture, TheIntentProfileSwapsOnlyInItsRelativeTable)
{
    fs::path p = dir / "intent.icc";
    WriteIntentProfile(p);
    std::vector<uint8_t> red { 255, 0, 0 };
    std::vector<uint8_t> perceptual = Convert("", TYPE_RGB_8, p.string(), red, 0);
    std::vector<uint8_t> relative = Convert("", TYPE_RGB_8, p.string(), red, 1);
    EXPECT_GT(perceptual[0], 240);
    EXPECT_LT(perceptual[2], 15);
    EXPECT_GT(relative[2], 240);
    EXPECT_LT(relative[0], 15);
}

// With ICM on and method 2 the printer's profile converts direct DIB transfers; PrnDib switches
// it off for its page and back on afterwards. Method 1 never converts.
TEST_F(PrintingFixture, SystemColourMatchingConvertsDirectTransfersButNotPrnDibsPage)
{
    AddPrinter("Method 2", DMICMMETHOD_SYSTEM, swap_profile.string());
    AddPrinter("Method 1", DMICMMETHOD_NONE, swap_profile.string());
    fs::path chart = WriteChart(Kind::Rgb, "chart.tif");
    Dib red(1, 1, 0xFF0000);
    std::vector<uint8_t> swapped = Convert("", TYPE_RGB_8, swap_profile.string(), { 255, 0, 0 });
    ASSERT_GT(swapped[2], 200);
    for (const char* name : { "Method 2", "Method 1" }) {
        SCOPED_TRACE(name);
        bool method2 = std::string(name) == "Method 2";
        HDC dc = CreatePrinterDC(name);
        ASSERT_NE(dc, 0u);
        EXPECT_EQ(SetICMMode(dc, ICM_QUERY), ICM_OFF); // off when made
        EXPECT_EQ(SetICMMode(dc, ICM_ON), ICM_OFF);
        DOCINFO doc;
        doc.docName = name;
        ASSERT_GT(StartDoc(dc, &doc), 0);
        ASSERT_GT(StartPage(dc), 0);
        KEXRenderParams params;
        ASSERT_EQ(PrnDib(dc, chart.string(), 1, nullptr, params), 1);
        EXPECT_EQ(SetICMMode(dc, ICM_QUERY), ICM_ON);
        EXPECT_EQ(StretchDIBits(
                      dc, 0, 0, 100, 100, 0, 0, 1, 1, red.bits.data(), &red.info, DIB_RGB_COLORS, SRCCOPY),
            1);
        Picture pic = GetDCPicture(dc);
        EXPECT_EQ(pic.At(250, 150), 0xFF0000u); // the page's red patch, unconverted
        uint32_t direct = pic.At(50, 50);
        if (method2) {
            EXPECT_NEAR(R(direct), swapped[0], 1);
            EXPECT_NEAR(B(direct), swapped[2], 1);
        } else {
            EXPECT_EQ(direct, 0xFF0000u);
        }
        EXPECT_GT(EndPage(dc), 0);
        EXPECT_GT(EndDoc(dc), 0);
        DeleteDC(dc);
    }
}

TEST_F(PrintingFixture, PrnDibErrorsReleaseTheMemoryDCAndTheFile)
{
    AddPrinter("Test", DMICMMETHOD_SYSTEM);
    fs::path text = dir / "notes.txt";
    kextest::WriteFile(text, "not an image\n");
    fs::path chart = WriteChart(Kind::Rgb, "chart.tif");
    HDC dc = CreatePrinterDC("Test");
    ASSERT_NE(dc, 0u);
    size_t live = LiveGdiObjectCount();
    KEXRenderParams params;
    struct Case {
        fs::path file;
        int page;
        std::string message;
    };
    for (const Case& c : { Case { text, 1, "Print: '" + text.string() + "' is not an image file" },
             Case { chart, 0, "Print: couldn't go to image '0'" },
             Case { chart, 2, "Print: couldn't go to image '2'" },
             Case { dir / "missing.tif", 1,
                 "Print: '" + (dir / "missing.tif").string() + "' is not an image file" } }) {
        try {
            PrnDib(dc, c.file.string(), c.page, nullptr, params);
            ADD_FAILURE() << "no error for " << c.file << " page " << c.page;
        } catch (const KEXError& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(e.Code(), -1);
        }
        EXPECT_EQ(LiveGdiObjectCount(), live);
    }
    DeleteDC(dc);
}

// Any failing page aborts the job: no document, nothing left in the temporary directory, the DC
// deleted, PrintPages 0.
TEST_F(PrintingFixture, AFailingPageAbortsTheJobAndLeavesNoPdf)
{
    AddPrinter("Test", DMICMMETHOD_SYSTEM);
    fs::path chart = WriteChart(Kind::Rgb, "chart.tif");
    fs::path text = dir / "notes.txt";
    kextest::WriteFile(text, "not an image\n");
    size_t live = LiveGdiObjectCount();
    KEXRenderParams params;

    TransferHooks hooks;
    hooks.shortStretchFrom = 0;
    hooks.failBitBltFrom = 0;
    SetTransferHooks(hooks);
    HDC dc = CreatePrinterDC("Test");
    std::string why;
    EXPECT_EQ(
        PrintPages(dc, "failing", { { chart.string(), 1 }, { chart.string(), 1 } }, nullptr, params, &why),
        0);
    EXPECT_NE(why, "");
    SetTransferHooks({});
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 0); // the DC is gone

    dc = CreatePrinterDC("Test");
    EXPECT_THROW(
        PrintPages(dc, "non-image", { { chart.string(), 1 }, { text.string(), 1 } }, nullptr, params),
        KEXError);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 0);

    EXPECT_EQ(LiveGdiObjectCount(), live);
    EXPECT_TRUE(provider->submitted.empty());
    EXPECT_TRUE(PdfFiles(provider->directory).empty());
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
}

TEST_F(PrintingFixture, ARefusedJobReportsTheProvidersMessage)
{
    AddPrinter("Test", DMICMMETHOD_SYSTEM);
    provider->refusal = "The printer is not accepting jobs.";
    fs::path chart = WriteChart(Kind::Rgb, "chart.tif");
    KEXRenderParams params;
    std::string why;
    EXPECT_EQ(
        PrintPages(CreatePrinterDC("Test"), "refused", { { chart.string(), 1 } }, nullptr, params, &why), 0);
    EXPECT_EQ(why, "The printer is not accepting jobs.");
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
}

// ---- "KEX PDF" ------------------------------------------------------------------------------------

class KexPdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("KEX_PRINT_DIR", (dir / "PDF").c_str(), 1);
        saved = GetPrintProviders();
        SetPrintProviders({ KexPdfPrintProvider() });
        WritePrivateProfileString(kKexPdfPrinter, "paper", "", "WIN.INI");
        WritePrivateProfileString(kKexPdfPrinter, "dpi", "", "WIN.INI");
    }
    void TearDown() override
    {
        SetPrintProviders(saved);
        unsetenv("KEX_PRINT_DIR");
    }
    fs::path dir;
    std::vector<std::shared_ptr<PrintProvider>> saved;
};

TEST_F(KexPdf, IsA4At300DpiWithoutMarginsUnlessWinIniSaysOtherwise)
{
    HDC dc = CreatePrinterDC(kKexPdfPrinter);
    ASSERT_NE(dc, 0u);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 300);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 2480);
    EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 3508);
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), 0);
    EXPECT_TRUE(GetDeviceCaps(dc, RASTERCAPS) & RC_BITMAP64);
    DeleteDC(dc);
    ASSERT_TRUE(WritePrivateProfileString(kKexPdfPrinter, "paper", "Letter", "WIN.INI"));
    ASSERT_TRUE(WritePrivateProfileString(kKexPdfPrinter, "dpi", "150", "WIN.INI"));
    dc = CreatePrinterDC(kKexPdfPrinter);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 150);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1275);
    EXPECT_EQ(GetDeviceCaps(dc, VERTRES), 1650);
    DeleteDC(dc);
}

TEST_F(KexPdf, DocumentsGetSanitisedNumberedNamesInTheirMadeDirectory)
{
    fs::path chart = dir / "chart.tif";
    WriteTiff(chart, 50, 30, 3, Chart(kRgbPatches, 10, 3));
    KEXRenderParams params;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(
            PrintPages(CreatePrinterDC("kex pdf"), "../a/b:c", { { chart.string(), 1 } }, nullptr, params),
            1);
    EXPECT_EQ(PdfFiles(dir / "PDF"),
        (std::vector<fs::path> { dir / "PDF" / "_a_b_c-1.pdf", dir / "PDF" / "_a_b_c-2.pdf" }));
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
    std::string info = Capture("pdfinfo " + Quote((dir / "PDF" / "_a_b_c-1.pdf").string()));
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
}

TEST_F(KexPdf, EveryMissingLevelOfItsDirectoryIsMade)
{
    setenv("KEX_PRINT_DIR", (dir / "a" / "b" / "PDF").c_str(), 1);
    fs::path chart = dir / "chart.tif";
    WriteTiff(chart, 50, 30, 3, Chart(kRgbPatches, 10, 3));
    KEXRenderParams params;
    std::string why;
    EXPECT_EQ(
        PrintPages(CreatePrinterDC(kKexPdfPrinter), "doc", { { chart.string(), 1 } }, nullptr, params, &why),
        1)
        << why;
    EXPECT_EQ(
        PdfFiles(dir / "a" / "b" / "PDF"), (std::vector<fs::path> { dir / "a" / "b" / "PDF" / "doc-1.pdf" }));
}

TEST_F(KexPdf, AnUnwritableDirectoryLeavesNoFile)
{
    kextest::WriteFile(dir / "file", "x");
    setenv("KEX_PRINT_DIR", (dir / "file" / "PDF").c_str(), 1);
    fs::path chart = dir / "chart.tif";
    WriteTiff(chart, 50, 30, 3, Chart(kRgbPatches, 10, 3));
    KEXRenderParams params;
    std::string why;
    EXPECT_EQ(
        PrintPages(CreatePrinterDC(kKexPdfPrinter), "doc", { { chart.string(), 1 } }, nullptr, params, &why),
        0);
    EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
    EXPECT_TRUE(PdfFiles(kextest::ScratchDir() / "tmp").empty());
    EXPECT_FALSE(fs::exists(dir / "file" / "PDF"));
}

// ---- the registry without CUPS -------------------------------------------------------------------

TEST(Registry, TheBareMachineListsOnlyKexPdfAsDefault)
{
    std::vector<PRINTER_INFO_2> printers;
    ASSERT_EQ(EnumPrinters(&printers), 1);
    EXPECT_EQ(printers[0].pPrinterName, "KEX PDF");
    EXPECT_EQ(DefaultPrinterName(), "KEX PDF");
    EXPECT_EQ(ColorManagementText(printers[0].pDevMode, true), "On");
}

TEST(Registry, NoProviderMeansNoPrinterAndAFailingOneAnError)
{
    auto saved = GetPrintProviders();
    SetPrintProviders({});
    std::vector<PRINTER_INFO_2> printers;
    EXPECT_EQ(EnumPrinters(&printers), 0);
    auto failing = std::make_shared<TestPrintProvider>();
    failing->failList = true;
    SetPrintProviders({ KexPdfPrintProvider(), failing });
    EXPECT_EQ(EnumPrinters(&printers), -1);
    EXPECT_TRUE(printers.empty());
    SetPrintProviders(saved);
}

TEST(Registry, TheDefaultIsTheKexChoiceWhileItIsListed)
{
    auto saved = GetPrintProviders();
    auto test = std::make_shared<TestPrintProvider>();
    for (const char* name : { "Alpha", "Beta,Gamma" }) {
        PrinterEntry e;
        e.info.pPrinterName = name;
        e.providerDefault = std::string(name) == "Alpha";
        test->printers.push_back(e);
    }
    SetPrintProviders({ test, KexPdfPrintProvider() });
    struct Case {
        const char* stored;
        const char* dflt;
    };
    for (const Case& c :
        { Case { "", "Alpha" }, Case { "kex pdf", "KEX PDF" }, Case { "Beta,Gamma", "Beta,Gamma" },
            Case { "KEX PDF,winspool,Ne00:", "KEX PDF" }, Case { "Gone", "Alpha" } }) {
        ASSERT_TRUE(SetDefaultPrinterName(c.stored));
        EXPECT_EQ(DefaultPrinterName(), c.dflt) << c.stored;
    }
    SetDefaultPrinterName("Beta,Gamma");
    EXPECT_EQ(GetPrivateProfileString("windows", "device", "", "WIN.INI"), "Beta,Gamma"); // the name alone
    SetDefaultPrinterName("");
    SetPrintProviders(saved);
}

TEST(Registry, ColourManagementTexts)
{
    auto mode = [](std::optional<uint32_t> method) {
        DEVMODE dm;
        if (method) {
            dm.dmFields = DM_ICMMETHOD;
            dm.dmICMMethod = *method;
        }
        return std::optional<DEVMODE>(dm);
    };
    EXPECT_EQ(ColorManagementText(std::nullopt, true), "No hay impresora definida");
    EXPECT_EQ(ColorManagementText(mode(std::nullopt), true), "");
    EXPECT_EQ(ColorManagementText(mode(1), true), "On");
    EXPECT_EQ(ColorManagementText(mode(2), false), "Off");
    EXPECT_EQ(ColorManagementText(mode(3), true), "driver");
    EXPECT_EQ(ColorManagementText(mode(4), false), "printer");
    EXPECT_EQ(ColorManagementText(mode(7), true), "Unknown system (Off)");
    PRINTER_INFO_2 p;
    p.pPrinterName = "Office";
    p.pPortName = "ipp://host/printers/office";
    p.pDevMode = mode(4);
    EXPECT_EQ(PrinterInformationText(p, false),
        "\r\nPrinter : Office\r\nPort : ipp://host/printers/office\r\n\r\nColor management : printer\r\n");
}

TEST(Registry, CupsQueuesGetTheirColourMatchingMethod)
{
    struct Case {
        const char* model;
        bool colour;
        const char* override;
        uint32_t method;
    };
    for (const Case& c : {
             Case { "KEX test PDF printer", true, "", DMICMMETHOD_SYSTEM },
             Case { "KEX test PDF printer", false, "", DMICMMETHOD_NONE },
             Case { "Local Raw Printer", true, "", 0 },
             Case { "", true, "", 0 },
             Case { "Office Jet - IPP Everywhere", true, "", DMICMMETHOD_DEVICE },
             Case { "Laser, driverless, cups-filters 1.28", false, "", DMICMMETHOD_DEVICE },
             Case { "KEX test PDF printer", true, "DRIVER", DMICMMETHOD_DRIVER },
             Case { "Local Raw Printer", true, "none", DMICMMETHOD_NONE },
             Case { "KEX test PDF printer", true, "sometimes", DMICMMETHOD_SYSTEM },
         })
        EXPECT_EQ(CupsIcmMethod(c.model, c.colour, c.override), c.method) << c.model << " " << c.override;
}

TEST(Registry, UrisLoseTheirCredentialsAndDocumentNamesTheirPaths)
{
    EXPECT_EQ(StripUriCredentials("ipp://user:secret@host:631/printers/x"), "ipp://host:631/printers/x");
    EXPECT_EQ(StripUriCredentials("smb://DOM;me:p%40ss@srv/q"), "smb://srv/q");
    EXPECT_EQ(StripUriCredentials("socket://10.0.0.2:9100"), "socket://10.0.0.2:9100");
    EXPECT_EQ(StripUriCredentials("file:///tmp/x@y.pdf"), "file:///tmp/x@y.pdf");
    EXPECT_EQ(SanitiseDocumentName("../../etc/passwd"), "_.._etc_passwd");
    EXPECT_EQ(SanitiseDocumentName(".hidden"), "hidden");
    EXPECT_EQ(SanitiseDocumentName(""), "Document");
    EXPECT_EQ(SanitiseDocumentName(std::string(300, 'a')).size(), 200u);
}

} // namespace
