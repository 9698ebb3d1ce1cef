// The colorimeter binding over the simulated instrument: loading, the faults an instrument can
// have, a library that lacks an entry point, and readings of what the screen shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "devices/kexcolorimeter.h"
#include "foundation/kexerror.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace kexplat;

namespace {

class Colorimeter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetWindowSystem();
        dir_ = kextest::FreshDir("colorimeter");
        setenv("KEX_COLORIMETER", KEX_COLORIMETER_PATH, 1);
        Configure("");
    }
    void TearDown() override
    {
        ReleaseInstrument();
        unsetenv("KEX_COLORIMETER");
        unsetenv("KEX_COLORIMETER_CONFIG");
        ResetWindowSystem();
    }
    // The instrument's settings: an ideal display (no noise, no black) unless the text says else.
    void Configure(const std::string& extra)
    {
        const fs::path ini = dir_ / "colorimeter.ini";
        kextest::WriteFile(ini, "[display]\nnoise=0\nblack=0\nluminance=100\ngamma=2.0\n" + extra);
        setenv("KEX_COLORIMETER_CONFIG", ini.c_str(), 1);
    }
    // A visible top-level window filled with one colour.
    HWND Show(COLORREF colour, RECT r = { 0, 0, 1920, 1080 })
    {
        WNDCLASS wc;
        wc.lpszClassName = "SOLID" + std::to_string(colour);
        wc.hbrBackground = CreateSolidBrush(colour);
        wc.lpfnWndProc = DefWindowProc;
        RegisterClass(wc);
        HWND w = CreateWindowEx(0, wc.lpszClassName, "", WS_POPUP | WS_VISIBLE, r.left, r.top, r.Width(),
            r.Height(), 0, 0, 0, nullptr);
        UpdateWindowTree(w);
        return w;
    }
    fs::path dir_;
};

TEST_F(Colorimeter, WithoutTheLibraryEveryOperationGivesZero)
{
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        { "missing", (dir_ / "none.so").string() },
        { "relative", "kex/kexcolorimeter.so" },
        { "lacking I1_GetSpectrum", KEX_COLORIMETER_PARTIAL_PATH },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("KEX_COLORIMETER", c.path.c_str(), 1);
        EXPECT_EQ(DetectInstrument(), 0);
        EXPECT_EQ(SetScreenType(true), 0);
        EXPECT_EQ(CalibrateInstrument(), 0);
        double x = -1, y = -1, z = -1;
        EXPECT_EQ(MeasureXYZ(&x, &y, &z), 0);
        EXPECT_EQ(x, -1);
        EXPECT_EQ(InstrumentName(), "");
    }
}

TEST_F(Colorimeter, LibraryWritableByOthersIsRefused)
{
    const fs::path copy = dir_ / "kexcolorimeter.so";
    fs::copy_file(KEX_COLORIMETER_PATH, copy);
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::add);
    setenv("KEX_COLORIMETER", copy.c_str(), 1);
    EXPECT_EQ(DetectInstrument(), 0);
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::remove);
    EXPECT_EQ(DetectInstrument(), 1);
}

TEST_F(Colorimeter, DetectsAndNamesTheInstrument)
{
    Configure("[instrument]\nname=Bench Meter 2\n");
    EXPECT_EQ(DetectInstrument(), 1);
    EXPECT_EQ(InstrumentName(), "Bench Meter 2");
    EXPECT_EQ(SetScreenType(false), 1);
    EXPECT_EQ(CalibrateInstrument(), 1);
    ReleaseInstrument();
    EXPECT_EQ(InstrumentName(), "");
    EXPECT_EQ(CalibrateInstrument(), 0);
    // An instrument that names nothing (a null device-information text) has an empty name.
    Configure("[instrument]\nname=Bench Meter 2\n[faults]\nno_device_info=1\n");
    EXPECT_EQ(DetectInstrument(), 1);
    EXPECT_EQ(InstrumentName(), "");
}

TEST_F(Colorimeter, Faults)
{
    struct Case {
        const char* config;
        int detect;
        int screenType;
        int measure; // after calibration
    } cases[] = {
        { "[instrument]\nconnected=0\n", 0, 0, 0 },
        // One refused option fails detection, yet the instrument stays usable.
        { "[faults]\nrefuse_option=MeasurementMode\n", 0, 1, 1 },
        { "[faults]\nrefuse_option=ScreenType\n", 1, 0, 1 },
        { "[faults]\ntwo_samples=1\n", 1, 1, 0 },
        { "[faults]\ntrigger_fails=-1\n", 1, 1, 0 },
        { "[faults]\ntrigger_fails=1\n", 1, 1, 0 },
    };
    Show(RGB(255, 255, 255));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Configure(c.config);
        EXPECT_EQ(DetectInstrument(), c.detect);
        EXPECT_EQ(SetScreenType(true), c.screenType);
        CalibrateInstrument();
        double x = 0, y = 0, z = 0;
        EXPECT_EQ(MeasureXYZ(&x, &y, &z), c.measure);
    }
}

TEST_F(Colorimeter, MeasuringBeforeCalibrationFailsWhenTheInstrumentRequiresIt)
{
    Configure("[faults]\nrequire_calibration=1\n");
    Show(RGB(255, 255, 255));
    ASSERT_EQ(DetectInstrument(), 1);
    double x, y, z;
    EXPECT_EQ(MeasureXYZ(&x, &y, &z), 0);
    EXPECT_EQ(CalibrateInstrument(), 1);
    EXPECT_EQ(MeasureXYZ(&x, &y, &z), 1);
    // The second trigger fails when asked to, the others do not.
    Configure("[faults]\ntrigger_fails=2\n");
    ASSERT_EQ(DetectInstrument(), 1);
    EXPECT_EQ(MeasureXYZ(&x, &y, &z), 1);
    EXPECT_EQ(MeasureXYZ(&x, &y, &z), 0);
    EXPECT_EQ(MeasureXYZ(&x, &y, &z), 1);
}

// Readings of full primaries and white on an ideal display: the primaries' luminances add to
// the white's, the white has the white's chromaticity, and a gray follows the gamma.
TEST_F(Colorimeter, ReadsTheColourUnderTheSensorThroughTheDisplay)
{
    Configure("[display]\nwhite=0.3127,0.3290\n");
    struct Case {
        COLORREF colour;
        double Y;
    } cases[] = {
        { RGB(255, 255, 255), 100.0 },
        { RGB(255, 0, 0), 21.26 },
        { RGB(0, 255, 0), 71.52 },
        { RGB(0, 0, 255), 7.22 },
        { RGB(128, 128, 128), 100.0 * std::pow(128 / 255.0, 2.0) },
        { RGB(0, 0, 0), 0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        HWND w = Show(c.colour);
        ASSERT_EQ(DetectInstrument(), 1);
        double X = 0, Y = 0, Z = 0;
        ASSERT_EQ(MeasureXYZ(&X, &Y, &Z), 1);
        EXPECT_NEAR(Y, c.Y, 0.05);
        if (c.colour == RGB(255, 255, 255)) {
            EXPECT_NEAR(X / (X + Y + Z), 0.3127, 1e-4);
            EXPECT_NEAR(Y / (X + Y + Z), 0.3290, 1e-4);
        }
        DestroyWindow(w);
    }
}

// The sensor sees the topmost window; half its aperture over a white window and half over the
// black desktop reads (about) half the white.
TEST_F(Colorimeter, AveragesTheComposedScreenUnderTheAperture)
{
    Configure("[sensor]\nx=100\ny=100\naperture=10\n");
    Show(RGB(255, 255, 255), { 0, 0, 100, 300 });
    ASSERT_EQ(DetectInstrument(), 1);
    double X, Y, Z;
    ASSERT_EQ(MeasureXYZ(&X, &Y, &Z), 1);
    EXPECT_NEAR(Y, 50.0, 0.01);
    Show(RGB(0, 0, 0), { 90, 90, 130, 130 }); // on top
    ASSERT_EQ(MeasureXYZ(&X, &Y, &Z), 1);
    EXPECT_NEAR(Y, 0.0, 1e-6);
}

TEST_F(Colorimeter, NoiseIsSeededAndTheTruthLogHoldsTheNoiseFreeColour)
{
    const fs::path truth = dir_ / "truth.it8", absolute = dir_ / "absolute.it8";
    Configure("[display]\nnoise=0.01\nseed=7\nblack=0.5\nluminance=120\n[log]\ntruth=" + truth.string()
        + "\nabsolute=" + absolute.string() + "\n");
    Show(RGB(255, 255, 255));
    double first[3], again[3];
    ASSERT_EQ(DetectInstrument(), 1);
    ASSERT_EQ(MeasureXYZ(&first[0], &first[1], &first[2]), 1);
    EXPECT_NE(first[1], 120.0);
    EXPECT_NEAR(first[1], 120.0, 6.0);
    ASSERT_EQ(DetectInstrument(), 1);
    ASSERT_EQ(MeasureXYZ(&again[0], &again[1], &again[2]), 1);
    EXPECT_EQ(first[1], again[1]);
    const std::string log = kextest::ReadFile(truth);
    EXPECT_NE(log.find("NUMBER_OF_SETS 1\n"), std::string::npos) << log;
    // The display white, relative and adapted to D50: X 96.42, Y 100, Z 82.49.
    EXPECT_NE(log.find("1 255.0000 255.0000 255.0000 96.42"), std::string::npos) << log;
    // The absolute log: the white of 120 cd/m² (D65, 0.3127 / 0.3290 × 120), not adapted.
    const std::string abs = kextest::ReadFile(absolute);
    EXPECT_NE(abs.find("1 255.0000 255.0000 255.0000 114.0"), std::string::npos) << abs;
    EXPECT_NE(abs.find(" 120.000000 "), std::string::npos) << abs;
}

} // namespace
