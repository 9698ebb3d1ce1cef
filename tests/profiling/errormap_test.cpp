// The error map of a profile check: patches where the chart puts them (or on a grid), both
// colours, the frame by CIEDE2000, missing patches hatched, and clean failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <lcms2.h>

#include "platform/win/kexgdi.h"
#include "profiling/kexdemap.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using kexplat::Picture;

// A report as the checker writes it: A1 close, A2 made wrong, X9 on no chart.
const char* kReport = R"(LCMS_ERROR_REPORT
NUMBER_OF_FIELDS 15
BEGIN_DATA_FORMAT
SAMPLE_ID LAB_DE LAB_DE_94 LAB_DE_CMC LAB_DE_2000 RGB_R RGB_G RGB_B LAB_L LAB_A LAB_B REF_LAB_L REF_LAB_A REF_LAB_B CHI_SQD_PAR
END_DATA_FORMAT
NUMBER_OF_SETS 3
BEGIN_DATA
A1 0.5 0.5 0.5 0.4 128 128 128 50.5 0 0 50 0 0 0
A2 60 40 40 35 10 10 10 20 0 0 80 0 0 0
X9 1.5 1 1 1.5 200 20 20 45 60 40 45 61 40 0
END_DATA
)";

// Three patches side by side across the chart's lower half: A3 is not in the report.
const char* kTemplate = R"(TEMPLATE
NUMBER_OF_FIELDS 5
BEGIN_DATA_FORMAT
SAMPLE_ID POS_X POS_Y SIZE_X SIZE_Y
END_DATA_FORMAT
NUMBER_OF_SETS 3
BEGIN_DATA
A1 0 0 21845 32767
A2 21845 0 21845 32767
A3 43690 0 21845 32767
END_DATA
)";

uint32_t ToSrgb(double l, double a, double b)
{
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t
        = cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    double in[3] = { l, a, b };
    uint8_t out[3];
    cmsDoTransform(t, in, out, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return uint32_t(out[0]) << 16 | uint32_t(out[1]) << 8 | out[2];
}

bool Near(uint32_t a, uint32_t b, int tol = 2)
{
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tol)
            return false;
    return true;
}

TEST(ErrorMap, FrameColourThresholds)
{
    struct {
        double de;
        unsigned colour;
    } cases[] = { { 0, 0x20B020u }, { 0.99, 0x20B020u }, { 1.0, 0xF0E020u }, { 1.99, 0xF0E020u },
        { 2.0, 0xF09020u }, { 3.99, 0xF09020u }, { 4.0, 0xE02020u }, { 50, 0xE02020u }, { NAN, 0xE02020u } };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorMapFrameColour(c.de), c.colour) << c.de;
}

TEST(ErrorMap, PatchesOnTheChart)
{
    fs::path d = kextest::FreshDir("errormap");
    kextest::WriteFile(d / "r.it8", kReport);
    kextest::WriteFile(d / "t.itx", kTemplate);
    KEXErrorMapSummary s;
    std::string why;
    ASSERT_TRUE(
        DrawErrorMap((d / "r.it8").string(), (d / "t.itx").string(), (d / "m.png").string(), &s, &why))
        << why;
    EXPECT_EQ(s.patches, 3);
    EXPECT_EQ(s.missing, 1);
    EXPECT_NEAR(s.meanDE, (0.5 + 60 + 1.5) / 3, 1e-9);
    EXPECT_DOUBLE_EQ(s.maxDE2000, 35);

    Picture p;
    ASSERT_TRUE(kexplat::ReadPicturePng((d / "m.png").string(), &p));
    EXPECT_EQ(p.width, s.width);
    // Three equal patches across the 1200-pixel chart, in its lower half: cells of 400 pixels.
    const int chartH = s.height - 16 - 76, top = 8 + chartH / 2 + 1, bottom = 8 + chartH;
    auto cell = [&](int i) { return 8 + i * 400; };
    const int inset = 60;
    // A1: reference grey upper left, the profile's grey lower right, a green frame.
    EXPECT_TRUE(Near(p.At(cell(0) + inset, top + inset), ToSrgb(50, 0, 0)));
    EXPECT_TRUE(Near(p.At(cell(0) + 400 - inset, bottom - inset), ToSrgb(50.5, 0, 0)));
    EXPECT_EQ(p.At(cell(0) + 200, top + 1), 0x20B020u);
    // A2, made wrong: light reference, dark profile colour, a red frame.
    EXPECT_TRUE(Near(p.At(cell(1) + inset, top + inset), ToSrgb(80, 0, 0)));
    EXPECT_TRUE(Near(p.At(cell(1) + 400 - inset, bottom - inset), ToSrgb(20, 0, 0)));
    EXPECT_EQ(p.At(cell(1) + 200, bottom - 2), 0xE02020u);
    // A3 is hatched: grey lines on white.
    int grey = 0, white = 0;
    for (int x = cell(2) + 10; x < cell(2) + 60; ++x) {
        uint32_t v = p.At(x, top + 100);
        grey += v == 0x808080u;
        white += v == 0xFFFFFFu;
    }
    EXPECT_GT(grey, 5);
    EXPECT_GT(white, 20);
    // The chart's upper half holds no patch.
    EXPECT_EQ(p.At(600, 8 + chartH / 4), 0xFFFFFFu);
}

TEST(ErrorMap, GridInReportOrderWithoutAChart)
{
    fs::path d = kextest::FreshDir("errormap-grid");
    kextest::WriteFile(d / "r.it8", kReport);
    KEXErrorMapSummary s;
    std::string why;
    ASSERT_TRUE(DrawErrorMap((d / "r.it8").string(), "", (d / "m.png").string(), &s, &why)) << why;
    EXPECT_EQ(s.missing, 0);
    Picture p;
    ASSERT_TRUE(kexplat::ReadPicturePng((d / "m.png").string(), &p));
    // Three patches on a grid of three columns: the first cell starts at (9, 9), the second is red.
    EXPECT_EQ(p.At(10, 10), 0x20B020u);
    const int cellSize = 96;
    EXPECT_EQ(p.At(8 + cellSize + 2, 10), 0xE02020u);
    EXPECT_EQ(p.At(8 + 2 * cellSize + 2, 10), 0xF0E020u);
}

TEST(ErrorMap, FailuresLeaveNoPicture)
{
    fs::path d = kextest::FreshDir("errormap-bad");
    kextest::WriteFile(d / "r.it8", kReport);
    kextest::WriteFile(d / "notreport.it8",
        "CGATS.17\nNUMBER_OF_FIELDS 2\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R\n"
        "END_DATA_FORMAT\nNUMBER_OF_SETS 1\nBEGIN_DATA\nA1 3\nEND_DATA\n");
    kextest::WriteFile(d / "notchart.itx", kReport);
    struct {
        std::string report, chart, png, message;
    } cases[] = {
        { "missing.it8", "", "a.png", "The report cannot be read" },
        { "notreport.it8", "", "b.png", "Not a profile check report" },
        { "r.it8", "missing.itx", "c.png", "The chart template cannot be read" },
        { "r.it8", "notchart.itx", "d.png", "Not a chart template" },
        { "r.it8", "", "nodir/e.png", "The picture cannot be written" },
    };
    for (const auto& c : cases) {
        std::string why;
        std::string chart = c.chart.empty() ? "" : (d / c.chart).string();
        EXPECT_FALSE(DrawErrorMap((d / c.report).string(), chart, (d / c.png).string(), nullptr, &why))
            << c.png;
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(d / c.png)) << c.png;
    }
}

} // namespace
