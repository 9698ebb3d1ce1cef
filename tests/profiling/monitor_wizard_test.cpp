// The monitor calibration wizard through "MONITORPROFILER" with the scripted user: the visual
// path with each adjustment on the calibration screen (pictures checked by pixels), the
// colorimeter path on the simulated instrument, and the faults of both.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "colour/kexcatalog.h"
#include "colour/kexlcms.h"
#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "host/fakehost.h"
#include "host/kexconfigdlg.h"
#include "host/kexhostapi.h"
#include "host/kexsystem.h"
#include "measurements/kexit8.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexuser.h"
#include "platform/kexmodule.h"
#include "platform/win/kexgdi.h"
#include "profiling/kexcheck.h"
#include "profiling/kexwzmon.h"
#include "profiling/kexwzmonscr.h"
#include "support/testenv.h"

extern "C" {
// The module's two entry points. SetUp calls the first with the fake host's table and requires 3
// back, then the second with the owner object, which must give 0. Only after both does it read the
// KEXSYS object that Run calls.
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQstart32(KexObject owner);
}

namespace {

namespace fs = std::filesystem;
using kextest::FakeHost;
using namespace kexplat;

// Prefix for the monitor settings in the property bank. Leaf names such as "Gamma/red" are
// appended to it as they stand, so the trailing slash has to stay.
constexpr const char* kMon = "/sys/dev/monitor/./";

// Starts the module on a fake host for each test and plays the user's part from a script. Much of
// what the wizard reads is process-wide: the screen size, monitor name, clock, wizard state and
// environment variables. SetUp fixes each of these and TearDown clears or resets what could reach
// the next test; a new process-wide setting needs a line in both.
class MonitorWizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Image zoom and position are computed from the screen size, so the expected pixel places
        // hold only for a known one.
        SetScreenSize(1920, 1080);
        ASSERT_EQ(__ZQinit32(host.Table()), 3);
        // Object 42 plays the calling window: Run passes the same number to MONITORPROFILER, and
        // the page test passes it to CONFIGUREDLG.
        host.properties[42]["_H"] = 0;
        EXPECT_EQ(__ZQstart32(42), 0);
        sys = host.globals["KEXSYS"];
        // Turns whatever the scripted user reports as a deviation from its script into a failure
        // of the running test.
        user.SetFailureHandler([](const std::string& r) { ADD_FAILURE() << r; });
        dir = kextest::FreshDir("monitor");
        // Sends the measurement sheet into the test's own directory, where the colorimeter tests
        // read it back as monitor.it8.
        Bank().SetString("/sys/cms/Profilers/Monitor/Measurement", (dir / "monitor.it8").string());
        SetMonitorNameOverride("Test Monitor 24");
        // Profile names are made from the date: with this one the first profile of the day is
        // M20261221.icm.
        SetLocalDateTimeOverride(LocalDateTime { 2026, 12, 21, 10, 0, 0 });
        // The wizard state outlives a run, and even a cancelled one leaves values in it, so each
        // test starts from a default-made state.
        MonitorWizardState() = KEXMonitorWizardState();
        NoInstrument();
    }
    // googletest runs this even when an ASSERT in SetUp has failed, so nothing here may rely on
    // SetUp having come to its end.
    void TearDown() override
    {
        user.Verify();
        SetMonitorNameOverride(std::nullopt);
        SetLocalDateTimeOverride(std::nullopt);
        unsetenv("KEX_COLORIMETER");
        unsetenv("KEX_COLORIMETER_CONFIG");
        SetSystemInstance(nullptr);
        DeleteTempFiles();
        kexhost::AttachHost(nullptr);
        SetScreenSize(1920, 1080);
    }
    // The live bank of the running system. It can be used from the start call in SetUp until
    // TearDown takes the system instance away.
    KEXPropBank& Bank() { return SystemInstance()->Bank(); }
    // Points the driver variable at a file that is never written in the fresh directory, which
    // leads the wizard to its visual path. It is the default of the fixture; Instrument overrides
    // it.
    void NoInstrument() { setenv("KEX_COLORIMETER", (dir / "none.so").c_str(), 1); }
    // The simulated instrument on an sRGB-like display, with extra settings.
    void Instrument(const std::string& extra = {})
    {
        setenv("KEX_COLORIMETER", KEX_COLORIMETER_PATH, 1);
        const fs::path ini = dir / "colorimeter.ini";
        // The text of extra follows the [log] section, so a further section has to bring its own
        // header, as "[faults]" does in the tests below. The three gammas and offsets differ
        // between the channels, so channels that were mixed up would show in the profile check.
        kextest::WriteFile(ini,
            "[instrument]\nname=Sim Meter\n[display]\nluminance=120\nblack=0.3\ngamma=2.1,2.2,2.3\n"
            "offset=0.01,0.0,0.02\nnoise=0.001\n[log]\ntruth="
                + (dir / "truth.it8").string() + "\n" + extra);
        setenv("KEX_COLORIMETER_CONFIG", ini.c_str(), 1);
    }
    // Runs the whole wizard before it returns, so every window has to be scripted beforehand. The
    // result is the first value pushed to the host: 1 after Finish, 0 after Cancel or a quit. If
    // nothing was pushed, at(0) throws and the test fails.
    int32_t Run()
    {
        host.pushed.clear();
        host.Call(sys, "MONITORPROFILER", { int32_t(42) });
        // The message calls front() on the list, which is fine because googletest evaluates the
        // streamed part only when the expectation fails, that is when the list has an entry.
        EXPECT_TRUE(host.script_errors.empty()) << host.script_errors.front();
        return std::get<int32_t>(host.pushed.at(0));
    }
    // The bank's file as raw text, to show that nothing at all was written, whichever key it might
    // be. A relative file name is taken from the configuration directory, and the cast throws if
    // the bank is not kept in an INI file.
    std::string Ini() const
    {
        fs::path p = dynamic_cast<KEXINIPropBank&>(SystemInstance()->Bank()).FileName();
        return kextest::ReadFile(p.is_absolute() ? p : fs::path(ConfigDirectoryPath()) / p);
    }

    FakeHost host;
    KexObject sys = 0;
    ScriptedUser user;
    fs::path dir;
};

// Updates the window tree before taking the picture, so that a trackbar moved just before by the
// script is already in the pixels.
Picture Client(uint32_t screen)
{
    UpdateWindowTree(screen);
    return GetWindowPicture(screen, true);
}

// Packs as 0xRRGGBB, the order in which Picture::At gives pixels: Rgb(255, 255, 0) is 0xFFFF00,
// yellow. A Win32 COLORREF has red and blue the other way round.
uint32_t Rgb(int r, int g, int b)
{
    return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

// The colour of mode 2's patch for a temperature on a monitor of the first preset's primaries,
// computed apart from the screen.
uint32_t WhitePatchColour(double temperature, const std::array<double, 3>& gamma)
{
    // Builds a matrix profile from the white, the primaries and the three gammas, then sends the
    // XYZ of the gray through it to 8-bit RGB. The tests compare the result with the screen's
    // pixel for equality, so a change of rounding or intent on either side shows.
    cmsCIExyY white, gray;
    cmsWhitePointFromTemp(&white, temperature);
    white.Y = 1;
    cmsCIExyYTRIPLE primaries { { 0.64, 0.33, 1 }, { 0.3, 0.6, 1 }, { 0.15, 0.06, 1 } }; // BT.709
    kexlcms::ToneCurvePtr curve[3];
    for (int c = 0; c < 3; ++c) {
        cmsUInt16Number table[256];
        for (int i = 0; i < 256; ++i)
            table[i] = cmsUInt16Number(std::lround(65535.0 * std::pow(i / 255.0, gamma[size_t(c)])));
        // lcms copies the table, so the local array may go at the end of each pass. Entry 128 at a
        // gamma of 2.2 is about 0.22 of full scale.
        curve[c].reset(cmsBuildTabulatedToneCurve16(nullptr, 256, table));
    }
    // Plain pointers for the lcms call only; the three smart pointers keep the ownership and must
    // outlive it.
    cmsToneCurve* curves[3] = { curve[0].get(), curve[1].get(), curve[2].get() };
    kexlcms::ProfilePtr model(cmsCreateRGBProfile(&white, &primaries, curves));
    kexlcms::ProfilePtr xyz(cmsCreateXYZProfile());
    kexlcms::TransformPtr t(
        cmsCreateTransform(xyz.get(), TYPE_XYZ_16, model.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    cmsWhitePointFromTemp(&gray, 7500);
    // The temperature gives the chromaticity; the luminance has to be set before the conversion,
    // since X and Z scale with it.
    gray.Y = 0.392;
    cmsCIEXYZ v;
    cmsxyY2XYZ(&v, &gray);
    // lcms encodes 16-bit XYZ with 1.0 as 32768, hence the factor 65536 halved. For Y = 0.392 this
    // gives 25690 / 2 = 12845.
    cmsUInt16Number in[3] = { cmsUInt16Number(std::lround(v.X * 65536) / 2),
        cmsUInt16Number(std::lround(v.Y * 65536) / 2), cmsUInt16Number(std::lround(v.Z * 65536) / 2) };
    uint8_t rgb[3] = { 0, 0, 0 };
    cmsDoTransform(t.get(), in, rgb, 1);
    return Rgb(rgb[0], rgb[1], rgb[2]);
}

// ---- the visual path -----------------------------------------------------------------------------

TEST_F(MonitorWizardTest, VisualPathStoresEveryAdjustment)
{
    // With 2.2 stored for the three channels the gamma screen has a known start: its thumb must
    // stand at 40.
    Bank().SetDouble(std::string(kMon) + "Gamma/red", 2.2);
    Bank().SetDouble(std::string(kMon) + "Gamma/green", 2.2);
    Bank().SetDouble(std::string(kMon) + "Gamma/blue", 2.2);
    // Filled in by the scripts and checked after Run. The -1 is no valid position, so a screen
    // that never opened cannot pass.
    int whiteThumb = -1, gammaThumb = -1;
    std::string geometryText, gammaText;
    // The wizard's script and the screens' scripts interleave: each click on 5030 opens a
    // calibration screen, which the next ExpectDialog below answers, and the wizard's script goes
    // on when that screen closes.
    user.ExpectWizard()
        .Next() // welcome
        .Click(5030) // brightness: the card
        .Next()
        .Click(5030) // geometry
        .Next()
        .Choose(5040, 4) // NTSC
        .Call([](uint32_t, uint32_t page) {
            // The preset has to fill the chromaticity fields: 5050 is the red x and 5080 the green
            // y, which is stored as Primaries/green/y at the end.
            EXPECT_EQ(GetDlgItemText(page, 5050), "0.67");
            EXPECT_EQ(GetDlgItemText(page, 5080), "0.71");
        })
        .Next()
        .Click(5030) // gray gamma
        .Next()
        .Click(5030) // white point
        .Call([](uint32_t, uint32_t page) {
            // The white point read back: the daylight of 9300 K.
            EXPECT_EQ(GetDlgItemText(page, 5150).substr(0, 6), "0.2831");
            EXPECT_EQ(GetDlgItemText(page, 5160).substr(0, 6), "0.2970");
        })
        .Next()
        .Finish();
    // The four screen scripts are used up in the order of the pages: brightness, geometry, gray
    // gamma, white point. Adding a click on 5030 above means adding a script at the same place
    // here.
    user.ExpectDialog("KEXSCPRF")
        .Call([](uint32_t screen, uint32_t) {
            EXPECT_EQ(CalibrationScreenInfo(screen).mode, 0);
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(screen, kScreenTrackbar)));
            // The brightness card's central patch is almost black, its frame white.
            Picture p = Client(screen);
            RECT r = CalibrationScreenInfo(screen).image;
            EXPECT_EQ(p.At((r.left + r.right) / 2, (r.top + r.bottom) / 2), Rgb(4, 4, 4));
            EXPECT_EQ(p.At(r.left + 1, r.top + 1), Rgb(255, 255, 255));
        })
        .Click(kScreenOk);
    user.ExpectDialog("KEXSCPRF")
        .Call([](uint32_t screen, uint32_t) {
            // The middle position stands for a correction of 1.0, the value with which a fresh
            // state starts.
            EXPECT_EQ(SendDlgItemMessage(screen, kScreenTrackbar, TBM_GETPOS, 0, 0), 50);
        })
        .Trackbar(kScreenTrackbar, 70)
        .Call([&](uint32_t screen, uint32_t) {
            geometryText = GetDlgItemText(screen, kScreenValue);
            // Yellow lines at x = k a and y = round(i a y); the space between them black.
            Picture p = Client(screen);
            // Spacing of the lines. In a client area 1920 pixels wide it is 1919 / 8 = 239, so the
            // vertical lines stand at 0, 239, 478 and so on.
            const int a = (p.width - 1) / 8;
            const uint32_t yellow = Rgb(255, 255, 0);
            for (int k : { 0, 1, 2, 5 })
                EXPECT_EQ(p.At(k * a, 20), yellow) << k;
            EXPECT_EQ(p.At(a + 3, 20), 0u);
            // At x = 20 there is no vertical line, so yellow here is a horizontal one. With a =
            // 239 and 102 % it lies at 244, and the uncorrected place, 239, must be black.
            EXPECT_EQ(p.At(20, int(std::floor(a * 1.02 + 0.5))), yellow);
            EXPECT_EQ(p.At(20, a), 0u);
        })
        .Trackbar(kScreenTrackbar, 50)
        .Click(kScreenOk);
    user.ExpectDialog("KEXSCPRF")
        .Call([&](uint32_t screen, uint32_t) {
            // Read before the script moves the thumb, so this is the position that the screen
            // derived from the stored gamma.
            gammaThumb = int(SendDlgItemMessage(screen, kScreenTrackbar, TBM_GETPOS, 0, 0));
        })
        .Trackbar(kScreenTrackbar, 41)
        .Call([&](uint32_t screen, uint32_t) {
            gammaText = GetDlgItemText(screen, kScreenValue);
            // Through the gamma of 2.202 the solid half tone shows as 255 (1/2)^(1/2.202); the
            // halftone keeps full and no drive.
            Picture p = Client(screen);
            RECT r = CalibrationScreenInfo(screen).image;
            uint32_t solid = p.At((r.left + r.right) / 2, (r.top + r.bottom) / 2);
            // Expected is 255 (128/255)^(1/2.202), about 186.5. The tolerance of one step leaves
            // room for the rounding of the tables.
            EXPECT_NEAR(double(solid & 255), 255 * std::pow(128 / 255.0, 1 / 2.202), 1.0);
            EXPECT_EQ(solid >> 16, solid & 255);
            // One element of the halftone covers zoom screen pixels, so these two points lie in
            // neighbouring elements, one full and one dark. The minimum and maximum make the check
            // independent of which comes first.
            uint32_t a = p.At(r.left, r.top), b = p.At(r.left + CalibrationScreenInfo(screen).zoom, r.top);
            EXPECT_LE(std::min(a, b) & 255, 1u);
            EXPECT_GE(std::max(a, b) & 255, 254u);
        })
        .Click(kScreenOk);
    user.ExpectDialog("KEXSCPRF")
        .Call([&](uint32_t screen, uint32_t) {
            whiteThumb = int(SendDlgItemMessage(screen, kScreenTrackbar, TBM_GETPOS, 0, 0));
        })
        .Click(kScreenOk);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(geometryText, "102 %");
    EXPECT_EQ(gammaThumb, 40); // a stored gamma of 2.2
    EXPECT_EQ(gammaText, "2.202 ");
    // The trackbar runs from 4000 K in steps of 100 K, so 53 is 4000 + 53 x 100 = 9300 K.
    EXPECT_EQ(whiteThumb, 53); // (0.2831, 0.29711) is nearest the daylight of about 9300 K
    EXPECT_EQ(Bank().GetInt(std::string(kMon) + "Calibrated"), 1);
    // 2 marks a calibration by eye. The colorimeter path, which ends in an ICC profile, stores 1.
    EXPECT_EQ(Bank().GetInt(std::string(kMon) + "ColorMethod"), 2);
    // The thumb went to 70 and back to 50 before OK, so the correction shown in between must not
    // be the one that is stored.
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "ycorrection"), 1.0);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "Gamma/green"), 2.202);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "Primaries/green/y"), 0.71);
    // The white point read back is the daylight of the thumb's temperature (9300 K).
    EXPECT_NEAR(Bank().GetDouble(std::string(kMon) + "WhitePnt/x"), 0.2831, 0.0001);
    EXPECT_NEAR(Bank().GetDouble(std::string(kMon) + "WhitePnt/y"), 0.2971, 0.0001);
    EXPECT_EQ(MonitorWizardState().model, "Test Monitor 24");
}

// Mode 4: the radio buttons choose the channel and its pattern; the trackbar sets that channel's
// gamma only. Mode 2: the gray patch leans to the opposite of the trackbar's white.
TEST_F(MonitorWizardTest, ChannelGammaAndWhitePointPictures)
{
    for (const char* leaf : { "Gamma/red", "Gamma/green", "Gamma/blue" })
        Bank().SetDouble(std::string(kMon) + leaf, 2.2);
    // The colour in the middle of the image, where both the gamma and the white point screens show
    // their solid patch.
    auto solid = [](uint32_t screen) {
        Picture p = Client(screen);
        RECT r = CalibrationScreenInfo(screen).image;
        return p.At((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    // Both come to about 186.4 of 255, so the pixels show that a gamma is applied in the right
    // channel, while the bank's values at the end tell 2.202 from 2.2.
    const double half22 = 255 * std::pow(128 / 255.0, 1 / 2.2),
                 half2202 = 255 * std::pow(128 / 255.0, 1 / 2.202);
    uint32_t red = 0, green = 0, warm = 0, cold = 0;
    // The pages passed with a plain Next keep their presets. The click on 5111 switches the gamma
    // page to one gamma per channel, which is why the next 5030 opens the screen in mode 4 and why
    // Gamma/type is stored as 1.
    user.ExpectWizard()
        .Next()
        .Next()
        .Next()
        .Next()
        .Click(5111)
        .Click(5030)
        .Next()
        .Click(5030)
        .Next()
        .Finish();
    user.ExpectDialog("KEXSCPRF")
        .Call([&](uint32_t screen, uint32_t) {
            EXPECT_EQ(CalibrationScreenInfo(screen).mode, 4);
            EXPECT_EQ(IsDlgButtonChecked(screen, kScreenRed), BST_CHECKED);
            EXPECT_TRUE(IsWindowVisible(GetDlgItem(screen, kScreenBlue)));
            red = solid(screen);
        })
        .Click(kScreenGreen)
        .Trackbar(kScreenTrackbar, 41)
        .Call([&](uint32_t screen, uint32_t) { green = solid(screen); })
        .Click(kScreenOk);
    user.ExpectDialog("KEXSCPRF")
        .Call([&](uint32_t screen, uint32_t) {
            EXPECT_EQ(CalibrationScreenInfo(screen).mode, 2);
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(screen, kScreenRed)));
        })
        .Trackbar(kScreenTrackbar, 0) // 4000 K
        .Call([&](uint32_t screen, uint32_t) {
            EXPECT_EQ(GetDlgItemText(screen, kScreenValue), "4000 \xC2\xBAK");
            warm = solid(screen);
        })
        .Trackbar(kScreenTrackbar, 100) // 14000 K
        .Call([&](uint32_t screen, uint32_t) { cold = solid(screen); })
        .Trackbar(kScreenTrackbar, 25) // 6500 K
        .Click(kScreenOk);
    EXPECT_EQ(Run(), 1);
    EXPECT_LE(red & 0xFFFF, 0x0202u); // no green, no blue (but for rounding)
    // The green trackbar has not been touched when this pixel is taken, so red shows the stored
    // 2.2.
    EXPECT_NEAR(double(red >> 16), half22, 1.5);
    EXPECT_LE(green & 0xFF00FF, 0x020002u);
    EXPECT_NEAR(double((green >> 8) & 255), half2202, 1.5);
    // On a warm white the 7500 K gray is bluish, on a cold one reddish.
    // The gray of 7500 K at Y 0.392 on a monitor of the trackbar's white (the primaries page's
    // first preset, the gammas just adjusted).
    EXPECT_EQ(warm, WhitePatchColour(4000, { 2.2, 2.202, 2.2 }));
    EXPECT_EQ(cold, WhitePatchColour(14000, { 2.2, 2.202, 2.2 }));
    EXPECT_NE(warm, cold);
    EXPECT_EQ(Bank().GetInt(std::string(kMon) + "Gamma/type"), 1);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "Gamma/red"), 2.2);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "Gamma/green"), 2.202);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "Gamma/blue"), 2.2);
    // Taken from lcms rather than from the nominal D65 figures: the daylight formula gives x =
    // 0.31278 for 6500 K, further from 0.3127 than the tolerance of 1e-6 allows.
    const cmsCIExyY d65 = [] {
        cmsCIExyY w;
        cmsWhitePointFromTemp(&w, 6500);
        return w;
    }();
    EXPECT_NEAR(Bank().GetDouble(std::string(kMon) + "WhitePnt/x"), d65.x, 1e-6);
    EXPECT_NEAR(Bank().GetDouble(std::string(kMon) + "WhitePnt/y"), d65.y, 1e-6);
}

// The percentage is 95 + position / 10, so the trackbar covers 95 to 105 %. Each run is cancelled
// and returns 0, but the accepted screen has already put its correction into the wizard's state,
// where it is read.
TEST_F(MonitorWizardTest, GeometryTrackbarEnds)
{
    struct Case {
        int position;
        const char* text;
        double y;
    } cases[] = { { 50, "100 %", 1.0 }, { 0, "95 %", 0.95 }, { 100, "105 %", 1.05 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        std::string text;
        user.ExpectWizard().Next().Next().Click(5030).Cancel();
        user.ExpectDialog("KEXSCPRF")
            .Trackbar(kScreenTrackbar, c.position)
            .Call([&](uint32_t screen, uint32_t) { text = GetDlgItemText(screen, kScreenValue); })
            .Click(kScreenOk);
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(text, c.text);
        EXPECT_NEAR(MonitorWizardState().ycorrection, c.y, 1e-12);
    }
}

// The screen is accepted with OK at position 90, which is 104 %, before the wizard is cancelled.
// An accepted adjustment may therefore change only the wizard's state; the bank is written on
// Finish.
TEST_F(MonitorWizardTest, CancelWritesNothing)
{
    Bank().SetInt(std::string(kMon) + "Calibrated", 0);
    // Taken after Calibrated has been set, so that this write of the test itself does not count as
    // a difference.
    const std::string before = Ini();
    user.ExpectWizard().Next().Next().Click(5030).Next().Next().Cancel();
    user.ExpectDialog("KEXSCPRF").Trackbar(kScreenTrackbar, 90).Click(kScreenOk);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Ini(), before);
    EXPECT_EQ(Bank().GetInt(std::string(kMon) + "Calibrated"), 0);
}

// Impossible or non-numeric chromaticities keep the page until they are mended.
TEST_F(MonitorWizardTest, ChromaticitiesAreCheckedBeforeThePageIsLeft)
{
    // One case for each way to be wrong: letters, zero, a number with a tail, a pair whose sum
    // passes 1 and an empty field. For the fourth, the blue x of the preset is 0.15, and 0.15 +
    // 0.9 = 1.05 would leave a negative z.
    struct Case {
        int control;
        const char* text;
    } bad[] = { { 5050, "abc" }, { 5060, "0" }, { 5090, "0.5x" }, { 5100, "0.9" }, { 5070, "" } };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.text);
        user.ExpectWizard()
            .Next()
            .Next()
            .Next()
            .SetText(c.control, c.text)
            .Next()
            .Call([](uint32_t sheet, uint32_t page) {
                // The refused Next must leave the same page window current. The combo 5040 below
                // shows that it is the primaries page and that it still lives.
                EXPECT_EQ(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0), LRESULT(page));
                EXPECT_TRUE(IsWindow(GetDlgItem(page, 5040)));
            })
            .Cancel();
        user.ExpectMessageBox("Monitor calibration").Answer(IDOK);
        EXPECT_EQ(Run(), 0);
    }
    // The white point page too.
    user.ExpectWizard()
        .Next()
        .Next()
        .Next()
        .Next()
        .Next()
        .SetText(5150, "0.6")
        .SetText(5160, "0.5")
        .Next()
        .SetText(5160, "0.35")
        .Next()
        .Finish();
    // One message box for two tries: 0.6 + 0.5 = 1.1 is refused, while 0.6 + 0.35 = 0.95 passes
    // and is stored as typed.
    user.ExpectMessageBox("Monitor calibration").Answer(IDOK);
    EXPECT_EQ(Run(), 1);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "WhitePnt/x"), 0.6);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(std::string(kMon) + "WhitePnt/y"), 0.35);
}

// Only OK runs the callback; a close and a quit end the screen's loop as a cancel.
TEST_F(MonitorWizardTest, CloseAndQuitEndTheScreen)
{
    user.ExpectWizard().Next().Click(5030).Cancel();
    // The message is posted, not sent, so the script's step returns first and the screen's own
    // loop meets the close.
    user.ExpectDialog("KEXSCPRF").Call([](uint32_t screen, uint32_t) {
        PostMessage(screen, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(Run(), 0);

    // This script has no Cancel: the quit must end the wizard as well as the screen on it.
    user.ExpectWizard().Next().Click(5030);
    user.ExpectDialog("KEXSCPRF").Call([](uint32_t, uint32_t) { PostQuitMessage(0); });
    EXPECT_EQ(Run(), 0);
    // The nested loops must leave the quit pending for the loops further out, not swallow it.
    EXPECT_TRUE(QuitPending());
    MSG m;
    // Drains the queue; a quit left in it would end the first modal loop of a later test.
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE))
        ;
}

// Creates the screen without the wizard and compares its zoom before and after the measuring mode
// is shown. At 1920 the measuring zoom of 6 makes an image of 1152 by 576, so left is (1920 -
// 1152) / 2 = 384 and top is (1024 - 576) x 3 / 8 = 168.
TEST_F(MonitorWizardTest, ZoomEntriesFollowTheScreenWidth)
{
    struct Case {
        int width;
        int entries, zoom, measureZoom;
    } cases[] = { { 1920, 3, 3, 6 }, { 1600, 2, 2, 5 }, { 1280, 2, 1, 5 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // Has to come before the screen is created, as the zoom list is checked right after
        // creation. TearDown restores the usual size.
        SetScreenSize(c.width, 1024);
        HWND screen = CreateCalibrationScreen(GetModuleHandle("KEXSYS.DLL"), 0);
        EXPECT_EQ(SendDlgItemMessage(screen, kScreenZoom, CB_GETCOUNT, 0, 0), c.entries);
        EXPECT_EQ(CalibrationScreenInfo(screen).zoom, c.zoom);
        user.ExpectDialog("KEXSCPRF")
            .Call([&](uint32_t s, uint32_t) {
                KEXScreenInfo info = CalibrationScreenInfo(s);
                EXPECT_EQ(info.zoom, c.measureZoom);
                EXPECT_EQ(info.image.Width(), 192 * c.measureZoom);
                RECT client;
                GetClientRect(s, &client);
                EXPECT_EQ(client.Width(), c.width);
                EXPECT_EQ(info.image.left, (c.width - 192 * c.measureZoom) / 2);
                EXPECT_EQ(info.image.top, (1024 - 96 * c.measureZoom) * 3 / 8);
            })
            .Click(kScreenOk);
        // Returns only when the screen has been closed with OK, so its script is queued above and
        // the window can be destroyed right after.
        SendMessage(screen, SCM_SHOWMODE, 5, 0);
        DestroyWindow(screen);
    }
}

// ---- the colorimeter path ------------------------------------------------------------------------------

struct Sheet {
    // An unreadable file leaves rows at 0, which the callers' comparison of counts then reports.
    // The names stay empty when they were not asked for.
    int rows = 0;
    std::vector<std::string> names;
    std::vector<std::array<int, 3>> rgb;
};

// Reads the RGB columns by field name, since the wizard's sheet and the instrument's log need not
// share a layout. The three fields must exist: a missing one gives an index past the last column.
// Values are rounded because they may be written with decimals.
Sheet ReadSheet(const fs::path& p, bool named)
{
    Sheet s;
    std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadFile(p.string());
    if (!it8)
        return s;
    s.rows = it8->PatchCount();
    const std::vector<std::string> fields = it8->DataFormat();
    auto column
        = [&](const char* f) { return int(std::find(fields.begin(), fields.end(), f) - fields.begin()); };
    for (int r = 0; r < s.rows; ++r) {
        if (named)
            s.names.push_back(it8->PatchName(r));
        s.rgb.push_back({ int(std::lround(std::stod(it8->Value(column("RGB_R"), r)))),
            int(std::lround(std::stod(it8->Value(column("RGB_G"), r)))),
            int(std::lround(std::stod(it8->Value(column("RGB_B"), r)))) });
    }
    return s;
}

// Both patch sets run on one fixture, the small one first. The second pass therefore finds a
// profile of the same day and has to take the name with -2.
TEST_F(MonitorWizardTest, ColorimeterPathBuildsAndStoresAProfile)
{
    for (bool extended : { false, true }) {
        SCOPED_TRACE(extended);
        Instrument();
        std::string pageText;
        // Starts as true so that the check after Run fails if the script's step never ran; Next
        // must be off until a measurement exists.
        bool nextBefore = true;
        user.ExpectWizard()
            .Next()
            .Call([&](uint32_t sheet, uint32_t page) {
                pageText = GetDlgItemText(page, 5020);
                nextBefore = IsWindowEnabled(GetDlgItem(sheet, ID_WIZNEXT));
            })
            .Click(1106)
            .Check(1050, extended)
            .Click(5030)
            .Call([](uint32_t, uint32_t page) {
                EXPECT_EQ(
                    GetDlgItemText(page, 5020), "Data has been acquired. Press 'Next' to begin profiling.");
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 5030)));
            })
            .Next()
            .Finish();
        // One click on the calibrate button opens two screens, first mode 6 and then mode 5, and
        // the measurement follows the second OK.
        user.ExpectDialog("KEXSCPRF")
            .Call([](uint32_t s, uint32_t) { EXPECT_EQ(CalibrationScreenInfo(s).mode, 6); })
            .Click(kScreenOk);
        user.ExpectDialog("KEXSCPRF")
            .Call([](uint32_t s, uint32_t) {
                EXPECT_EQ(CalibrationScreenInfo(s).mode, 5);
                RECT r = CalibrationScreenInfo(s).image;
                EXPECT_EQ(Client(s).At((r.left + r.right) / 2, (r.top + r.bottom) / 2), Rgb(255, 255, 255));
                // The patch is shown by a viewer window of its size at its place.
                HWND viewer
                    = ChildWindowFromPoint(s, POINT { (r.left + r.right) / 2, (r.top + r.bottom) / 2 });
                EXPECT_EQ(GetClassName(viewer), "KEXVIW");
                RECT vr;
                GetWindowRect(viewer, &vr);
                EXPECT_EQ(vr.Width(), r.Width());
                EXPECT_EQ(vr.Height(), r.Height());
            })
            .Click(kScreenOk);
        EXPECT_EQ(Run(), 1);
        EXPECT_FALSE(nextBefore);
        EXPECT_EQ(pageText,
            "Hardware calibration device detected:\n'Sim Meter'\n\nSelect screen type and press "
            "'calibrate'.");
        const std::string expected = CompleteProfilePath(extended ? "M20261221-2.icm" : "M20261221.icm");
        EXPECT_EQ(Bank().GetString(std::string(kMon) + "Profile"), expected);
        EXPECT_EQ(Bank().GetInt(std::string(kMon) + "Calibrated"), 1);
        EXPECT_EQ(Bank().GetInt(std::string(kMon) + "ColorMethod"), 1);
        EXPECT_TRUE(fs::exists(expected));
        EXPECT_TRUE(MonitorWizardState().flatPanel);
        {
            // The verbosity preset of the extended set embeds the measurement in the profile.
            kexlcms::ProfilePtr h(cmsOpenProfileFromFile(expected.c_str(), "r"));
            ASSERT_TRUE(h);
            EXPECT_EQ(cmsIsTag(h.get(), cmsSigCharTargetTag) != 0, extended);
            EXPECT_EQ(cmsGetDeviceClass(h.get()), cmsSigDisplayClass);
        }

        // The sheet as measured, and under the sensor the patch's RGB for every patch.
        Sheet sheet = ReadSheet(dir / "monitor.it8", true);
        // The log of the simulated instrument is read without patch names; its rows are matched
        // with the sheet by their order alone.
        Sheet truth = ReadSheet(dir / "truth.it8", false);
        const auto& patches = MonitorPatchSet(extended);
        ASSERT_EQ(sheet.rows, extended ? 255 : 27);
        ASSERT_EQ(truth.rows, sheet.rows);
        for (int r = 0; r < sheet.rows; ++r) {
            EXPECT_EQ(sheet.names[size_t(r)], patches[size_t(r)].name);
            // The sheet holds the colour that the wizard meant to show, the log the one that stood
            // under the sensor at the reading. They differ as soon as a patch is drawn late or a
            // reading slips by one.
            EXPECT_EQ(sheet.rgb[size_t(r)], truth.rgb[size_t(r)]) << sheet.names[size_t(r)];
        }
        EXPECT_EQ(sheet.names.front(), extended ? "A1" : "CBL");
        EXPECT_EQ(sheet.names.back(), "DMAX");
        // The white-relative truth log is a reference for relative colorimetry: by absolute
        // colorimetry every patch would also carry the difference of the display's white (D65)
        // from D50.
        const std::string truthLog = (dir / "truth.it8").string();
        KEXCheckSummary relative, absolute;
        // The log serves as measurement and reference at once, so what remains is the error of the
        // profile itself. The last argument chooses relative colorimetry; left out, the check is
        // absolute.
        ASSERT_EQ(CheckProfile(expected, truthLog, truthLog, (dir / "rel.it8").string(), &relative, true), 1);
        ASSERT_EQ(CheckProfile(expected, truthLog, truthLog, (dir / "abs.it8").string(), &absolute), 1);
        EXPECT_EQ(relative.patches, sheet.rows);
        EXPECT_LT(relative.meanDE2000, 0.5);
        EXPECT_LT(relative.maxDE2000, 1.5);
        EXPECT_GT(absolute.meanDE2000, relative.meanDE2000 + 2.0);
        if (extended) {
            EXPECT_EQ(sheet.rgb[0], (std::array<int, 3> { 50, 30, 32 }));
            // The extended set begins with rows of 19 patches, so index 19 + 3 = 22 is the fourth
            // patch of the second row.
            EXPECT_EQ(sheet.rgb[19 + 3], (std::array<int, 3> { 73, 14, 0 }));
        }
    }
}

// A failed reading: the page says so, Next stays off, the stale sheet is emptied and the monitor
// is not marked calibrated.
TEST_F(MonitorWizardTest, FailedMeasurementIsNoCalibration)
{
    // Set to 0 beforehand, so that the last check shows the wizard left the mark alone rather than
    // finding no value.
    Bank().SetInt(std::string(kMon) + "Calibrated", 0);
    kextest::WriteFile(dir / "monitor.it8", "a stale measurement");
    Instrument("[faults]\ntrigger_fails=5\n");
    user.ExpectWizard()
        .Next()
        .Click(5030)
        .Call([](uint32_t sheet, uint32_t page) {
            EXPECT_NE(GetDlgItemText(page, 5020).find("could not be measured"), std::string::npos);
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZNEXT)));
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, 5030)));
        })
        .Cancel();
    user.ExpectDialog("KEXSCPRF").Click(kScreenOk);
    // Both screens are accepted, so the failure comes from the readings and not from a cancel.
    user.ExpectDialog("KEXSCPRF").Click(kScreenOk);
    EXPECT_EQ(Run(), 0);
    // The sheet must be empty, not merely unchanged: the old contents could otherwise pass for the
    // result of this run.
    EXPECT_EQ(kextest::ReadFile(dir / "monitor.it8"), "");
    EXPECT_EQ(Bank().GetInt(std::string(kMon) + "Calibrated"), 0);
    EXPECT_TRUE(MonitorWizardState().profile.empty());
}

// An instrument whose options cannot be set is no instrument: the visual path is offered.
TEST_F(MonitorWizardTest, RefusedOptionOffersTheVisualPath)
{
    Instrument("[faults]\nrefuse_option=Colorimetric.WhiteBase\n");
    user.ExpectWizard()
        .Next()
        .Call([](uint32_t, uint32_t page) { EXPECT_TRUE(IsWindow(GetDlgItem(page, 5030))); })
        .Call([](uint32_t, uint32_t page) { EXPECT_EQ(GetDlgItemText(page, 5030), "Calibration card >>"); })
        .Cancel();
    EXPECT_EQ(Run(), 0);
}

// Month and day are padded to two digits. The first name carries no number; after that the suffix
// counts from -2 until a name is free, so with two files present the third gets -3.
TEST_F(MonitorWizardTest, ProfileNamesNeverOverwriteASameDayProfile)
{
    EXPECT_EQ(ProposedMonitorProfileName(2026, 1, 2), CompleteProfilePath("M20260102.icm"));
    kextest::WriteFile(CompleteProfilePath("M20260102.icm"), "x");
    kextest::WriteFile(CompleteProfilePath("M20260102-2.icm"), "x");
    EXPECT_EQ(ProposedMonitorProfileName(2026, 1, 2), CompleteProfilePath("M20260102-3.icm"));
}

// The small set is CBL and two more, DMIN at 3, GS1 to GS22 at 4 to 25 and DMAX at the end: 27.
// The extended one has twelve rows of 19, A1 to L19, which makes 228, and from index 228 another
// 27 that start with CBL: 255.
TEST_F(MonitorWizardTest, PatchSets)
{
    const auto& s = MonitorPatchSet(false);
    ASSERT_EQ(s.size(), 27u);
    EXPECT_EQ(s[0].name, "CBL");
    EXPECT_EQ(s[3].name, "DMIN");
    EXPECT_EQ(s[4].name, "GS1");
    EXPECT_EQ(s[4].r, 250);
    EXPECT_EQ(s[25].name, "GS22");
    EXPECT_EQ(s[25].g, 4);
    const auto& e = MonitorPatchSet(true);
    ASSERT_EQ(e.size(), 255u);
    EXPECT_EQ(e[18].name, "A19");
    EXPECT_EQ(e[227].name, "L19");
    EXPECT_EQ(e[12].name, "A13");
    EXPECT_EQ((std::array<int, 3> { e[12].r, e[12].g, e[12].b }), (std::array<int, 3> { 237, 252, 255 }));
    EXPECT_EQ((std::array<int, 3> { e[15].r, e[15].g, e[15].b }), (std::array<int, 3> { 244, 244, 244 }));
    EXPECT_EQ(e[228].name, "CBL");
}

// ---- the monitor's name, CommonControl, MONITORPROPS and the monitor page ------------------------

std::vector<uint8_t> Edid(const std::string& descriptorName, int slot)
{
    // Makes an EDID base block of 128 bytes with just the parts a name search needs. The four
    // descriptors of 18 bytes start at offset 54, so slot 2 begins at 90. Byte 3 of a descriptor
    // is its type and the 13 bytes from 5 on its text. Slot 0 would replace the serial number
    // written first.
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = { 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0 };
    std::copy(header, header + 8, e.begin());
    // A serial-number descriptor first, then the name in the given slot (0 to 3).
    e[54 + 3] = 0xFF;
    e[54 + 5] = '1';
    const size_t d = 54 + 18 * size_t(slot);
    // 0xFC marks the monitor's name and 0xFF a serial number, so the search has to go by the type
    // and not take the first text.
    e[d + 3] = 0xFC;
    // A name shorter than 13 characters ends in a line feed and is filled up with spaces; one of
    // exactly 13 has no terminator, so the reader must stop at the field's end.
    for (size_t i = 0; i < 13; ++i)
        e[d + 5 + i] = i < descriptorName.size() ? uint8_t(descriptorName[i])
                                                 : (i == descriptorName.size() ? 0x0A : 0x20);
    return e;
}

TEST(MonitorName, EdidDescriptors)
{
    EXPECT_EQ(MonitorNameFromEdid(Edid("DELL U2720Q", 1)), "DELL U2720Q");
    EXPECT_EQ(MonitorNameFromEdid(Edid("ABCDEFGHIJKLM", 3)), "ABCDEFGHIJKLM"); // all 13 characters
    EXPECT_EQ(MonitorNameFromEdid(Edid("Pad  ", 2)), "Pad");
    std::vector<uint8_t> bad = Edid("Monitor", 1);
    bad[0] = 1; // no EDID header
    EXPECT_EQ(MonitorNameFromEdid(bad), "");
    std::vector<uint8_t> none = Edid("Monitor", 1);
    none[54 + 18 + 3] = 0xFE; // an unspecified text, no name
    EXPECT_EQ(MonitorNameFromEdid(none), "");
    std::vector<uint8_t> cut = Edid("Short", 1);
    // The name in slot 1 ends at byte 89 and survives the cut whole, so the empty result comes
    // from the block's length and not from a lost name.
    cut.resize(100); // shorter than a base block
    EXPECT_EQ(MonitorNameFromEdid(cut), "");
    std::vector<uint8_t> control = Edid("A\x01"
                                        "B",
        1);
    EXPECT_EQ(MonitorNameFromEdid(control), "AB");
}

TEST(MonitorName, OverrideThenEnvironment)
{
    // Longer names are cut to 255 characters.
    SetMonitorNameOverride(std::string(300, 'm'));
    EXPECT_EQ(KEXGetMonitorName(), std::string(255, 'm'));
    SetMonitorNameOverride(std::nullopt);
    setenv("KEX_MONITOR_NAME", "Bench Panel", 1);
    EXPECT_EQ(KEXGetMonitorName(), "Bench Panel");
    unsetenv("KEX_MONITOR_NAME");
    // With neither an override nor the variable the name depends on the machine, so only its
    // presence can be checked.
    EXPECT_FALSE(KEXGetMonitorName().empty());
}

// Returns "(none)" for a missing tag, which tells it from a tag with an empty text. The text
// object belongs to the profile and must not be freed here.
std::string ProfileText(cmsHPROFILE h, cmsTagSignature tag)
{
    char text[512] = "";
    auto* mlu = static_cast<cmsMLU*>(cmsReadTag(h, tag));
    if (!mlu)
        return "(none)";
    cmsMLUgetASCII(mlu, "en", "US", text, sizeof text);
    return text;
}

TEST_F(MonitorWizardTest, CommonControlSavesTheUserCalibrationAsAProfile)
{
    // Three different gammas, so that swapped channels would show in the curves read back.
    Bank().SetDouble(std::string(kMon) + "Gamma/red", 1.8);
    Bank().SetDouble(std::string(kMon) + "Gamma/green", 2.0);
    Bank().SetDouble(std::string(kMon) + "Gamma/blue", 2.6);
    Bank().SetDouble(std::string(kMon) + "WhitePnt/x", 0.3127);
    Bank().SetDouble(std::string(kMon) + "WhitePnt/y", 0.3290);
    MonitorWizardState().model = "Desk Panel";
    const fs::path file = dir / "mine.icm";
    std::string shown;
    user.ExpectWizard()
        .Call([&](uint32_t, uint32_t page) {
            shown = GetDlgItemText(page, 5170) + "|" + GetDlgItemText(page, 5180) + "|"
                + GetDlgItemText(page, 5190) + "|" + GetDlgItemText(page, 5200);
        })
        .SetText(5170, "Maker")
        .SetText(5190, "my desk, evening")
        .SetText(5200, "mine")
        .Finish();
    user.ExpectSaveFile("Guardar ajustes como perfil de color").File(file.string());
    EXPECT_EQ(CommonControl(0, Bank()), 1);
    EXPECT_EQ(shown, "|Desk Panel|(no description)|");
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(file.c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(ProfileText(h.get(), cmsSigProfileDescriptionTag), "my desk, evening");
    EXPECT_EQ(ProfileText(h.get(), cmsSigCopyrightTag), "mine");
    EXPECT_EQ(ProfileText(h.get(), cmsSigDeviceMfgDescTag), "Maker");
    EXPECT_EQ(ProfileText(h.get(), cmsSigDeviceModelDescTag), "Desk Panel");
    // The gammas of the settings, one per channel.
    const cmsTagSignature trc[3] = { cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag };
    const double gamma[3] = { 1.8, 2.0, 2.6 };
    for (int c = 0; c < 3; ++c) {
        auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(h.get(), trc[c]));
        ASSERT_TRUE(curve);
        // At half input the three curves give about 0.287, 0.25 and 0.165, far further apart than
        // the tolerance.
        EXPECT_NEAR(cmsEvalToneCurveFloat(curve, 0.5f), std::pow(0.5, gamma[c]), 0.002) << c;
    }
    // The texts typed are kept for the next save.
    EXPECT_EQ(MonitorWizardState().manufacturer, "Maker");

    // Cancel on the page or in the file dialog saves nothing; a failing file dialog is an error.
    user.ExpectWizard().Cancel();
    EXPECT_EQ(CommonControl(0, Bank()), 0);
    user.ExpectWizard().Finish();
    user.ExpectSaveFile().Dismiss();
    EXPECT_EQ(CommonControl(0, Bank()), 0);
    user.ExpectWizard().Finish();
    user.ExpectSaveFile().Fail(0x3003);
    try {
        CommonControl(0, Bank());
        // Reached only when the call returns without throwing.
        ADD_FAILURE() << "no error";
    } catch (const KEXError& e) {
        // The dialog's error is shown in hexadecimal, 0x3003 as 3003, while the exception's own
        // code is -1.
        EXPECT_EQ(std::string(e.what()), "CommonControl: error 3003");
        EXPECT_EQ(e.Code(), -1);
    }
}

TEST_F(MonitorWizardTest, MonitorPageAndMonitorProps)
{
    Bank().SetInt(std::string(kMon) + "ColorMethod", 2);
    std::string info;
    // Each flag starts as the opposite of what is expected below, so a step of the script that
    // never ran fails its check.
    bool calibrateEnabled = false, afterEnabled = true;
    bool profileComboEnabled = true, recalibrateEnabled = false;
    // The click on the advanced button runs MONITORPROPS to its end, so the step after it already
    // sees the page as that dialog's choice left it.
    user.ExpectSheet("Imaging options")
        .Call([&](uint32_t, uint32_t page) {
            info = GetDlgItemText(page, KEXMonitorPage::kInfo);
            calibrateEnabled = IsWindowEnabled(GetDlgItem(page, KEXMonitorPage::kCalibrate));
        })
        .Click(KEXMonitorPage::kAdvanced)
        .Call([&](uint32_t, uint32_t page) {
            afterEnabled = IsWindowEnabled(GetDlgItem(page, KEXMonitorPage::kCalibrate));
        })
        .Ok();
    user.ExpectDialog("MONITORPROPS")
        .Call([&](uint32_t dialog, uint32_t) {
            EXPECT_EQ(IsDlgButtonChecked(dialog, 105), BST_CHECKED);
            profileComboEnabled = IsWindowEnabled(GetDlgItem(dialog, 106));
            recalibrateEnabled = IsWindowEnabled(GetDlgItem(dialog, 103));
        })
        .Click(104)
        .Call([](uint32_t dialog, uint32_t) {
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, 106)));
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, 101)));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 102)));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 103)));
        })
        .Ok();
    host.pushed.clear();
    host.Call(sys, "CONFIGUREDLG", { int32_t(42), int32_t(1) });
    EXPECT_TRUE(host.script_errors.empty());
    // rfind from position 0 can match only at the start, so this asks for a prefix. The rest is
    // searched in pieces because the numbers between depend on the display.
    EXPECT_EQ(info.rfind("\r\nTest Monitor 24\r\nScreen ", 0), 0u) << info;
    EXPECT_NE(info.find("\r\n1920 x 1080 / "), std::string::npos) << info;
    EXPECT_NE(info.find(" DPI)"), std::string::npos) << info;
    EXPECT_TRUE(calibrateEnabled);
    EXPECT_FALSE(profileComboEnabled);
    EXPECT_TRUE(recalibrateEnabled);
    // MONITORPROPS chose the ICC profile: the page's calibration button is off.
    EXPECT_FALSE(afterEnabled);
    EXPECT_EQ(Bank().GetInt(std::string(kMon) + "ColorMethod"), 1);
}

// An error of the save raised from MONITORPROPS is shown over the dialog, which stays open.
TEST_F(MonitorWizardTest, MonitorPropsShowsTheSaveError)
{
    // Button 102, which starts the save, is off while an ICC profile is chosen, so the dialog must
    // open with method 2.
    Bank().SetInt(std::string(kMon) + "ColorMethod", 2);
    user.ExpectDialog("MONITORPROPS").Click(102).Ok();
    user.ExpectWizard().Finish();
    user.ExpectSaveFile().Fail(0x3003);
    user.ExpectMessageBox("CommonControl: error 3003").Answer(IDOK); // the box's text
    // IDOK comes from the OK scripted after the failed save, so the dialog was still open and
    // working once the message box had been answered.
    EXPECT_EQ(MonitorPropertiesDialog(GetModuleHandle("KEXSYS.DLL"), 0, Bank()), IDOK);
}

} // namespace
