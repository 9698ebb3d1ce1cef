// The monitor wizard on the simulated instrument, for monitor-vs-colprof.sh:
//   monitor_accuracy measure DIR short|extended [SEED]   runs the colorimeter path of the wizard
//       on a display of sRGB-like primaries, D65, 120 cd/m², gammas 2.1 / 2.2 / 2.3 with offsets,
//       black 0.3 cd/m² and 0.3 % noise drawn from SEED (default 11); leaves DIR/SET.it8 (the sheet),
//       DIR/SET.icc (our profile) and DIR/SET.ti3 (the same sheet for colprof); prints the time of one
//       measurement and of one composed picture of the full-screen calibration screen
//   monitor_accuracy check DIR SET PROFILE        prints the profile's dE2000 (mean, max) against
//       the display (white-relative, D50) on a 9^3 grid and on the measured patches
#include <lcms2.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "devices/kexcolorimeter.h"
#include "measurements/kexit8.h"
#include "platform/dlg/kexuser.h"
#include "platform/kexmodule.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "profiling/kexwzmon.h"
#include "profiling/kexwzmonscr.h"

namespace fs = std::filesystem;
using namespace kexplat;

namespace {

using Vec3 = std::array<double, 3>;

// The display, as the instrument's settings below describe it.
constexpr double kXY[4][2] = { { 0.64, 0.33 }, { 0.30, 0.60 }, { 0.15, 0.06 }, { 0.3127, 0.3290 } };
// These values repeat the text of InstrumentSettings. Change both together: the instrument
// measures by the text while Emit computes the reference from the constants, so a difference would
// show up as an error of the profile.
constexpr double kLuminance = 120, kBlack = 0.3;
constexpr Vec3 kGamma { 2.1, 2.2, 2.3 }, kGain { 0.98, 1.0, 0.97 }, kOffset { 0.02, 0.0, 0.03 };

// The noise level stands only here, as Emit models the display without noise.
std::string InstrumentSettings(int seed)
{
    return "[instrument]\nname=Bench Meter\n[display]\nred=0.64,0.33\ngreen=0.30,0.60\nblue=0.15,0.06\n"
           "white=0.3127,0.3290\nluminance=120\nblack=0.3\ngain=0.98,1.0,0.97\noffset=0.02,0.0,0.03\n"
           "gamma=2.1,2.2,2.3\nnoise=0.003\nseed="
        + std::to_string(seed) + "\n";
}

// Chromaticity and luminance to XYZ; y must not be 0. The white 0.3127, 0.3290 with Y = 1 gives
// about 0.9505, 1, 1.0891.
Vec3 XYZOf(double x, double y, double Y)
{
    return { x / y * Y, Y, (1 - x - y) / y * Y };
}

using Mat3 = std::array<Vec3, 3>;

// Inverse by cofactors over the determinant. The matrix must not be singular, which holds for
// primaries that do not lie on one line in the chromaticity diagram.
Mat3 Inverse(const Mat3& m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
        - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
        + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Rows are picked from j and columns from i, which transposes the cofactors as the
            // inverse needs. Taking the indices cyclically also yields the right signs, so no
            // alternating factor appears.
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    return r;
}

// Absolute XYZ of device values 0-255 (the instrument's display model, noise-free).
Vec3 Emit(const Vec3& rgb)
{
    // Each column holds the XYZ of one primary at Y = 1.
    Mat3 p;
    for (int c = 0; c < 3; ++c) {
        Vec3 v = XYZOf(kXY[c][0], kXY[c][1], 1);
        for (int r = 0; r < 3; ++r)
            p[r][c] = v[r];
    }
    const Vec3 w = XYZOf(kXY[3][0], kXY[3][1], 1);
    const Mat3 inv = Inverse(p);
    Vec3 k;
    // k weighs the primaries so that their sum is the white point at Y = 1. Without it, equal
    // channel values would not give a neutral of that white.
    for (int r = 0; r < 3; ++r)
        k[r] = inv[r][0] * w[0] + inv[r][1] * w[1] + inv[r][2] * w[2];
    Vec3 lin;
    for (int c = 0; c < 3; ++c) {
        // Gain and offset act before the power. Red at 255 gives 0.98 + 0.02 = 1, thus full light;
        // red at 0 keeps 0.02, a faint glow on top of the black level. The test for v <= 0 keeps a
        // negative base away from pow.
        double v = kGain[c] * rgb[c] / 255.0 + kOffset[c];
        lin[c] = v <= 0 ? 0 : std::pow(v, kGamma[c]);
    }
    Vec3 out;
    const Vec3 black = XYZOf(kXY[3][0], kXY[3][1], kBlack);
    for (int r = 0; r < 3; ++r) {
        double s = 0;
        for (int c = 0; c < 3; ++c)
            s += p[r][c] * k[c] * lin[c];
        // The black level is added to the light and taken out of its range, so white reaches 0.3 +
        // 119.7 = 120 and not 120.3.
        out[r] = black[r] + (kLuminance - kBlack) * s;
    }
    return out;
}

// White-relative, adapted to D50, as Lab.
cmsCIELab TrueLab(const Vec3& rgb)
{
    Vec3 white = Emit({ 255, 255, 255 });
    Vec3 xyz = Emit(rgb);
    // Both the white and the colour are divided by the white's Y, since the D50 white of lcms is
    // also scaled to Y = 1. The black level is not subtracted, so black stays slightly above L* =
    // 0.
    cmsCIEXYZ srcWhite { white[0] / white[1], 1.0, white[2] / white[1] };
    cmsCIEXYZ in { xyz[0] / white[1], xyz[1] / white[1], xyz[2] / white[1] }, out;
    cmsAdaptToIlluminant(&out, &srcWhite, cmsD50_XYZ(), &in);
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &out);
    return lab;
}

double Seconds(std::chrono::steady_clock::time_point a)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Runs the wizard from a script, copies out its profile, rewrites its sheet for colprof, and last
// times the instrument and the screen apart from the wizard. Returns 1 when the wizard or the
// loading of the sheet fails.
int Measure(const fs::path& dir, bool extended, int seed)
{
    const std::string set = extended ? "extended" : "short";
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "color");
    // The final 1 replaces values inherited from the environment, so the run uses the folders
    // under dir.
    setenv("KEX_CONFIG_DIR", (dir / "config").c_str(), 1);
    setenv("KEX_COLOR_DIR", (dir / "color").c_str(), 1);
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the settings before their path is published.
        std::ofstream(dir / "colorimeter.ini") << InstrumentSettings(seed);
    }
    setenv("KEX_COLORIMETER_CONFIG", (dir / "colorimeter.ini").c_str(), 1);
    const fs::path sheet = dir / (set + ".it8");
    // A sheet left by an earlier run must not be taken for the result of this one.
    fs::remove(sheet);

    HINSTANCE module = RegisterModule("KEXSYS.DLL");
    AddMonitorWizardResources(module);
    KEXINIPropBank bank((dir / "config" / ("KEX32-" + set + ".INI")).string());
    std::unique_ptr<KEXProp> schema = BuildSystemSchema();
    bank.Attach(*schema);
    bank.SetString("/sys/cms/Profilers/Monitor/Measurement", sheet.string());
    SetLocalDateTimeOverride(LocalDateTime { 2026, 12, 21, 12, 0, 0 });

    ScriptedUser user(ScriptedUser::Mode::Strict);
    int failures = 0;
    user.SetFailureHandler([&](const std::string& r) {
        ++failures;
        std::fprintf(stderr, "%s\n", r.c_str());
    });
    // The whole script is queued before MonitorWizard is called, because that call returns only
    // with the wizard's outcome. The state of control 1050 carries the choice between the short
    // and the extended set.
    user.ExpectWizard().Next().Click(1106).Check(1050, extended).Click(5030).Next().Finish();
    user.ExpectDialog("KEXSCPRF").Click(kScreenOk);
    user.ExpectDialog("KEXSCPRF").Click(kScreenOk);
    auto t0 = std::chrono::steady_clock::now();
    int finished = MonitorWizard(module, 0, bank);
    double wizardSeconds = Seconds(t0);
    // A finished wizard is not enough: the failure handler must have stayed silent and the script
    // must verify as well.
    if (!finished || failures || !user.Verify()) {
        std::fprintf(stderr, "the wizard did not finish\n");
        return 1;
    }
    const std::string profile = bank.GetString("/sys/dev/monitor/./Profile");
    // The copy comes first, as the wizard's own file is deleted right after it.
    fs::copy_file(profile, dir / (set + ".icc"), fs::copy_options::overwrite_existing);
    fs::remove(profile);

    // The same sheet for colprof: device values in percent, XYZ normalised to the white's Y = 100.
    std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadFile(sheet.string());
    if (!it8)
        return 1;
    const int n = it8->PatchCount();
    double whiteY = 0;
    std::vector<std::array<double, 6>> rows;
    for (int r = 0; r < n; ++r) {
        std::array<double, 6> v;
        // Columns 1 to 6 hold R, G, B, X, Y, Z; column 0 is skipped.
        for (int c = 0; c < 6; ++c)
            v[size_t(c)] = std::stod(it8->Value(c + 1, r));
        // Whole numbers are exact in a double, so plain equality finds the white. The sheet must
        // contain this patch, because every XYZ value is divided by its Y below; with several, the
        // last one counts.
        if (v[0] == 255 && v[1] == 255 && v[2] == 255)
            whiteY = v[4];
        rows.push_back(v);
    }
    std::ofstream ti3(dir / (set + ".ti3"));
    ti3 << "CTI3\n\nDESCRIPTOR \"Argyll Calibration Target chart information 3\"\nORIGINATOR \"KEX bench\"\n"
        << "DEVICE_CLASS \"DISPLAY\"\nCOLOR_REP \"RGB_XYZ\"\nNORMALIZED_TO_Y_100 \"YES\"\n\nNUMBER_OF_FIELDS "
           "7\n"
        << "BEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y "
           "XYZ_Z\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS "
        << n << "\nBEGIN_DATA\n";
    char line[256];
    for (int r = 0; r < n; ++r) {
        const auto& v = rows[size_t(r)];
        // Dividing by 2.55 turns 0-255 into percent: 51 becomes 20. With a white of Y = 120, a
        // patch of Y = 60 is written as 50.
        std::snprintf(line, sizeof line, "%d %.4f %.4f %.4f %.6f %.6f %.6f\n", r + 1, v[0] / 2.55,
            v[1] / 2.55, v[2] / 2.55, v[3] / whiteY * 100, v[4] / whiteY * 100, v[5] / whiteY * 100);
        ti3 << line;
    }
    ti3 << "END_DATA\n";

    // One measurement (the patch shown, then read) against one composed picture of the screen.
    double perMeasure = 0, perPicture = 0;
    {
        setenv("KEX_COLORIMETER_CONFIG", (dir / "colorimeter.ini").c_str(), 1);
        DetectInstrument();
        HWND screen = CreateCalibrationScreen(module, 0);
        // The screen receives the address of this local object. That works because SendMessage
        // returns only after the message is handled, while the object still exists.
        KEXScreenCallback timing = [&](HWND s) {
            const int count = 200;
            auto a = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                // The patch changes on each pass, in blue, green, red order; i = 100 gives 100,
                // 155 and 700 modulo 256 = 188.
                uint8_t bgr[3] = { uint8_t(i), uint8_t(255 - i), uint8_t(i * 7) };
                SendMessage(s, SCM_PATCH, 0, reinterpret_cast<LPARAM>(bgr));
                double X, Y, Z;
                MeasureXYZ(&X, &Y, &Z);
            }
            perMeasure = Seconds(a) / count;
            auto b = std::chrono::steady_clock::now();
            for (int i = 0; i < 20; ++i) {
                Picture p = GetWindowPicture(s, false);
                // An empty picture ends the timing early and leaves perPicture at 0.
                if (p.pixels.empty())
                    return 0;
            }
            perPicture = Seconds(b) / 20;
            return 1;
        };
        // The answer to the dialog must be queued before the message below starts the screen's
        // mode.
        user.ExpectDialog("KEXSCPRF").Click(kScreenOk);
        SendMessage(screen, SCM_SHOWMODE, 5, reinterpret_cast<LPARAM>(&timing));
        DestroyWindow(screen);
        ReleaseInstrument();
    }
    std::printf("%s %d %.3f %.6f %.6f\n", set.c_str(), n, wizardSeconds, perMeasure, perPicture);
    return 0;
}

// A negative mean marks a profile that could not be used; CheckProfile tests for it.
struct Figures {
    double mean = 0, max = 0;
};

// Sends the colours through the profile to Lab and compares each with TrueLab. Relative
// colorimetric intent matches the white-relative reference; an absolute one would add the
// difference of the whites to the error.
Figures Check(const std::string& profilePath, const std::vector<Vec3>& rgb)
{
    cmsHPROFILE p = cmsOpenProfileFromFile(profilePath.c_str(), "r");
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    Figures f;
    if (!p || !lab)
        return { -1, -1 };
    cmsHTRANSFORM t = cmsCreateTransform(p, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    if (!t)
        return { -1, -1 };
    for (const Vec3& v : rgb) {
        // lcms takes RGB doubles in the range 0 to 1, whereas TrueLab takes 0 to 255.
        double in[3] = { v[0] / 255, v[1] / 255, v[2] / 255 };
        cmsCIELab got;
        cmsDoTransform(t, in, &got, 1);
        cmsCIELab want = TrueLab(v);
        double d = cmsCIE2000DeltaE(&got, &want, 1, 1, 1);
        // Each difference is divided by the count as it is added, so the sum is already the mean
        // and an empty list leaves 0 without a division.
        f.mean += d / double(rgb.size());
        f.max = std::max(f.max, d);
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(lab);
    cmsCloseProfile(p);
    return f;
}

int CheckProfile(const fs::path& dir, const std::string& set, const std::string& profile)
{
    std::vector<Vec3> grid;
    // Nine levels in steps of 31.875 include both 0 and 255; they are not rounded, so most grid
    // colours fall between whole device values.
    for (int r = 0; r < 9; ++r)
        for (int g = 0; g < 9; ++g)
            for (int b = 0; b < 9; ++b)
                grid.push_back({ r * 255 / 8.0, g * 255 / 8.0, b * 255 / 8.0 });
    std::vector<Vec3> patches;
    std::unique_ptr<KEXIT8Data> it8 = KEXIT8Data::LoadFile((dir / (set + ".it8")).string());
    if (!it8)
        return 1;
    for (int r = 0; r < it8->PatchCount(); ++r)
        patches.push_back(
            { std::stod(it8->Value(1, r)), std::stod(it8->Value(2, r)), std::stod(it8->Value(3, r)) });
    Figures g = Check(profile, grid), m = Check(profile, patches);
    if (g.mean < 0)
        return 1;
    std::printf("%.3f %.3f %.3f %.3f\n", g.mean, g.max, m.mean, m.max);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> a(argv + 1, argv + argc);
    // Any third word other than "extended" selects the short set.
    if ((a.size() == 3 || a.size() == 4) && a[0] == "measure")
        return Measure(a[1], a[2] == "extended", a.size() == 4 ? std::atoi(a[3].c_str()) : 11);
    if (a.size() == 4 && a[0] == "check")
        return CheckProfile(a[1], a[2], a[3]);
    std::fprintf(
        stderr, "usage: monitor_accuracy measure DIR short|extended [SEED] | check DIR SET PROFILE\n");
    return 2;
}
