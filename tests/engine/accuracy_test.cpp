// The engine's accuracy on devices of known truth: the measured black under colorimetric work,
// colours beyond the Lab encoding, sample names given twice, and the dark end of display profiles.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/kexengine.h"
#include "engine/synthetic.h"
#include "profiling/kexcheck.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using kexsynth::Layout;
using kexsynth::Sample;

struct Recorder {
    std::vector<std::string> texts;
    KEXProfilerProgress Callback()
    {
        return [this](const std::string& text, int low, int high, int) {
            if (!(text.empty() && low == 0 && high == 100) && text != "Trying regression")
                texts.push_back(text);
        };
    }
    bool Has(const std::string& part) const
    {
        return std::any_of(texts.begin(), texts.end(),
            [&](const std::string& t) { return t.find(part) != std::string::npos; });
    }
    std::string All() const
    {
        std::string s;
        for (const auto& t : texts)
            s += t + " | ";
        return s;
    }
};

// Lab through a profile, device values 0 ... 255 (or 0 ... 1 with `unit`).
cmsCIELab Lookup(const std::string& profile, const double rgb[3], int intent = INTENT_ABSOLUTE_COLORIMETRIC)
{
    kexlcms::ProfilePtr in(cmsOpenProfileFromFile(profile.c_str(), "r"));
    kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
    double o[3] = { -1, 0, 0 };
    if (!in || !lab)
        return { o[0], o[1], o[2] };
    kexlcms::TransformPtr t(
        cmsCreateTransform(in.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, intent, cmsFLAGS_NOOPTIMIZE));
    double v[3] = { rgb[0] / 255, rgb[1] / 255, rgb[2] / 255 };
    if (t)
        cmsDoTransform(t.get(), v, o, 1);
    return { o[0], o[1], o[2] };
}

double DE(const cmsCIELab& a, const std::array<double, 3>& b)
{
    cmsCIELab r { b[0], b[1], b[2] };
    return cmsDeltaE(&a, &r);
}

double DE2000(const cmsCIELab& a, const std::array<double, 3>& b)
{
    cmsCIELab r { b[0], b[1], b[2] };
    return cmsCIE2000DeltaE(&a, &r, 1, 1, 1);
}

class Accuracy : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    std::string P(const std::string& name) const { return (dir / name).string(); }
    void Write(const std::vector<Sample>& t)
    {
        kextest::WriteFile(dir / "meas.it8", kexsynth::MeasurementText(t));
        kextest::WriteFile(dir / "ref.it8", kexsynth::ReferenceText(t));
    }
    int Build(const std::string& presetBody, const std::string& out, Recorder* rec = nullptr)
    {
        std::string preset;
        if (!presetBody.empty()) {
            kextest::WriteFile(dir / "p.preset", "PRESET\n" + presetBody);
            preset = P("p.preset");
        }
        return BuildScannerProfile(P("meas.it8"), P("ref.it8"), preset, P(out), nullptr, nullptr,
            rec ? rec->Callback() : KEXProfilerProgress {});
    }
    // The target with the device's own white, black and primaries at full drive: the key patches
    // count exactly, so the measured path runs.
    std::vector<Sample> WithKeyPatches(const kexsynth::Device& d, std::vector<Sample> t)
    {
        const double keys[5][3]
            = { { 255, 255, 255 }, { 0, 0, 0 }, { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 } };
        for (int i = 0; i < 5; ++i)
            t.push_back(kexsynth::Measure(d, "K" + std::to_string(i + 1), keys[i], 100 + i));
        return t;
    }
    fs::path dir;
};

// On the measured path the black patch's colour was subtracted from every patch and the black
// point was 0 under any intent: a colorimetric profile put the device's black (L* 10.4 here) at
// L* 0. Colorimetric work now keeps it: 'bkpt', the table's origin and the black patch come back
// as measured; the perceptual intent still maps the black to L* 0.
TEST_F(Accuracy, ColorimetricIntentKeepsTheMeasuredBlack)
{
    kexsynth::Device device;
    std::vector<Sample> t = WithKeyPatches(device, kexsynth::MakeTarget(device, Layout::Large, 7));
    Write(t);
    const Sample& black = t[t.size() - 4];
    const double zero[3] = { 0, 0, 0 };
    const std::array<double, 3> trueBlack = device.TrueLab(zero);

    ASSERT_EQ(Build("INTENT \"RELATIVE\"\n", "rel.icc"), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("rel.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    auto* bp = static_cast<cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaBlackPointTag));
    ASSERT_TRUE(bp);
    EXPECT_NEAR(bp->Y, black.xyz[1] / 100.0, 0.001); // before: 0
    // Absolute colorimetric: the black patch and the origin give the device's black.
    EXPECT_LT(DE(Lookup(P("rel.icc"), black.rgb), { black.lab[0], black.lab[1], black.lab[2] }), 1.0);
    EXPECT_LT(DE(Lookup(P("rel.icc"), zero), trueBlack), 1.5); // before: L* 0, 10.6 dE76 off
    // The darkest patches of the target keep their measured colour.
    for (const Sample& s : t) {
        if (s.lab[0] < 25) {
            EXPECT_LT(DE(Lookup(P("rel.icc"), s.rgb), { s.lab[0], s.lab[1], s.lab[2] }), 2.0) << s.name;
        }
    }

    ASSERT_EQ(Build("", "perc.icc"), 1);
    EXPECT_NEAR(Lookup(P("perc.icc"), zero, INTENT_RELATIVE_COLORIMETRIC).L, 0.0, 0.5);
}

// A wide-gamut scanner whose green reaches a* -150: with PCS Lab the table clipped it at -128 and
// said nothing; the build now reports the clipping, and PCS "AUTO" takes XYZ for it.
TEST_F(Accuracy, ColoursBeyondTheLabEncodingAreReportedOrKept)
{
    kexsynth::Device device;
    const double wide[3][2] = { { 0.7347, 0.2653 }, { 0.1152, 0.8264 }, { 0.1566, 0.0177 } };
    device.SetPrimaries(wide);
    std::vector<Sample> t = kexsynth::MakeTarget(device, Layout::Large, 7);
    Write(t);
    const Sample* green = &t[0];
    for (const Sample& s : t)
        if (s.lab[1] < green->lab[1])
            green = &s;
    ASSERT_LT(green->lab[1], -140.0);

    Recorder lab;
    ASSERT_EQ(Build("INTENT \"RELATIVE\"\n", "lab.icc", &lab), 1);
    EXPECT_TRUE(lab.Has("PCS is Lab"));
    EXPECT_TRUE(lab.Has("*** WARNING: Lab clipping: ")) << lab.All();
    EXPECT_FALSE(lab.Has("Lab clipping: 0 patches"));
    EXPECT_FALSE(lab.Has(" (0 next to the target)"));
    EXPECT_GT(DE(Lookup(P("lab.icc"), green->rgb), { green->lab[0], green->lab[1], green->lab[2] }), 10.0);

    Recorder autoPcs;
    ASSERT_EQ(Build("INTENT \"RELATIVE\"\nPCS \"AUTO\"\n", "auto.icc", &autoPcs), 1);
    EXPECT_TRUE(autoPcs.Has("PCS is XYZ")) << autoPcs.All();
    EXPECT_TRUE(autoPcs.Has("beyond the Lab encoding"));
    EXPECT_FALSE(autoPcs.Has("Lab clipping"));
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("auto.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(cmsGetPCS(h.get()), cmsSigXYZData);
    EXPECT_LT(DE(Lookup(P("auto.icc"), green->rgb), { green->lab[0], green->lab[1], green->lab[2] }), 3.0);

    // The engine's usual device stays within the encoding next to its target: AUTO keeps Lab. Only
    // far corners that the extrapolation overshoots are clipped, and the report says so.
    kexsynth::Device usual;
    Write(kexsynth::MakeTarget(usual, Layout::Large, 7));
    Recorder quiet;
    ASSERT_EQ(Build("PCS \"AUTO\"\n", "usual.icc", &quiet), 1);
    EXPECT_TRUE(quiet.Has("PCS is Lab")) << quiet.All();
    EXPECT_FALSE(quiet.Has("beyond the Lab encoding"));
    EXPECT_TRUE(quiet.Has("Lab clipping: 0 patches and ")) << quiet.All();
    EXPECT_TRUE(quiet.Has(" (0 next to the target)"));
}

// A sheet giving one sample name twice (as some printed targets' sheets do) paired both patches
// with the first row: one patch was used twice and the other never. Sheets that list the same
// names in the same order now pair by position; others are refused with the name.
TEST_F(Accuracy, SampleNameGivenTwice)
{
    kexsynth::Device device;
    std::vector<Sample> t = kexsynth::MakeTarget(device, Layout::Small, 11);
    t[5].name = t[4].name;
    const std::string twice = t[4].name;
    kextest::WriteFile(dir / "meas.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(dir / "ref.it8", kexsynth::ReferenceText(t, true));

    Recorder rec;
    ASSERT_EQ(Build("PROFILEVERBOSITY 1\n", "same.icc", &rec), 1) << rec.All();
    EXPECT_TRUE(rec.Has("Sample name \"" + twice + "\" is given twice: the patches are paired by position"))
        << rec.All();
    KEXCheckSummary s;
    ASSERT_EQ(CheckProfile(P("same.icc"), P("meas.it8"), P("ref.it8"), P("report.it8"), &s), 1);
    EXPECT_EQ(s.patches, static_cast<int>(t.size()));
    ASSERT_FALSE(s.notes.empty());
    EXPECT_NE(s.notes[0].find(twice), std::string::npos);
    // Both patches of that name reach the report with their own device values.
    kexlcms::IT8Ptr report(cmsIT8LoadFromFile(nullptr, P("report.it8").c_str()));
    ASSERT_TRUE(report);
    EXPECT_DOUBLE_EQ(cmsIT8GetDataRowColDbl(report.get(), 4, 5), t[4].rgb[0]);
    EXPECT_DOUBLE_EQ(cmsIT8GetDataRowColDbl(report.get(), 5, 5), t[5].rgb[0]);

    // The measurement in another order: no pairing is sound.
    std::vector<Sample> shuffled = t;
    std::swap(shuffled[0], shuffled[9]);
    kextest::WriteFile(dir / "meas.it8", kexsynth::MeasurementText(shuffled));
    Recorder refused;
    EXPECT_EQ(Build("", "other.icc", &refused), 0);
    EXPECT_TRUE(refused.Has("Sample name \"" + twice + "\" is given twice, and the sheets do not list"))
        << refused.All();
    EXPECT_FALSE(fs::exists(dir / "other.icc"));
    KEXCheckSummary c;
    EXPECT_EQ(CheckProfile(P("same.icc"), P("meas.it8"), P("ref.it8"), P("report2.it8"), &c), 0);
    EXPECT_NE(c.failure.find(twice), std::string::npos) << c.failure;
}

// A display with a raised black (0.2 % of white) and unequal gammas (2.05, 2.2, 2.45), measured
// without noise. Its profile put the black at L* 0, the red and blue curves at 0 up to 5 % drive,
// and a 10 % grey at a* -11 instead of -5; the black is now kept as an offset of the tone curves
// and the curves are fitted in cube roots.
TEST_F(Accuracy, DisplayKeepsItsBlackAndTheHueOfDarkGreys)
{
    const double gamma[3] = { 2.05, 2.2, 2.45 };
    // sRGB primaries adapted to D50, white D50 at Y 1, black 0.2 % with the white's chromaticity
    // plus a slight blue flare.
    const double m[3][3]
        = { { 0.4361, 0.3851, 0.1431 }, { 0.2225, 0.7169, 0.0606 }, { 0.0139, 0.0971, 0.7141 } };
    const double black[3] = { 0.0019, 0.0020, 0.0022 };
    auto truth = [&](const double rgb[3]) {
        std::array<double, 3> xyz;
        for (int i = 0; i < 3; ++i) {
            double v = black[i];
            for (int k = 0; k < 3; ++k) {
                double full = m[i][k] * (1.0 - black[i] / (m[i][0] + m[i][1] + m[i][2]));
                v += full * std::pow(rgb[k] / 255.0, gamma[k]);
            }
            xyz[i] = v;
        }
        return xyz;
    };
    auto toLab = [](const std::array<double, 3>& x) {
        cmsCIEXYZ xyz { x[0], x[1], x[2] };
        cmsCIELab lab;
        cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
        return std::array<double, 3> { lab.L, lab.a, lab.b };
    };
    std::string body;
    int n = 0;
    auto add = [&](double r, double g, double b) {
        const double rgb[3] = { r, g, b };
        auto x = truth(rgb);
        body += "M" + std::to_string(++n) + " " + std::to_string(r) + " " + std::to_string(g) + " "
            + std::to_string(b) + " " + std::to_string(x[0] * 100) + " " + std::to_string(x[1] * 100) + " "
            + std::to_string(x[2] * 100) + "\n";
    };
    for (int r = 0; r <= 255; r += 51)
        for (int g = 0; g <= 255; g += 51)
            for (int b = 0; b <= 255; b += 51)
                add(r, g, b);
    for (int v = 8; v < 255; v += 16)
        add(v, v, v);
    kextest::WriteFile(dir / "mon.it8",
        "LCMS_MEASUREMENT\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y "
        "XYZ_Z\nEND_DATA_FORMAT\nNUMBER_OF_SETS "
            + std::to_string(n) + "\nBEGIN_DATA\n" + body + "END_DATA\n");
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, P("mon.icc"), nullptr, nullptr, {}), 1);

    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("mon.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    auto* bp = static_cast<cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaBlackPointTag));
    ASSERT_TRUE(bp);
    EXPECT_NEAR(bp->Y, black[1], 2e-4); // before: 0
    const double zero[3] = { 0, 0, 0 };
    EXPECT_LT(DE(Lookup(P("mon.icc"), zero), toLab(truth(zero))), 0.5); // before: L* 0 against 1.8
    // Dark and mid greys, and dark colours, keep their colour and hue.
    for (double v : { 5.0, 13.0, 25.5, 40.0, 64.0, 128.0 }) {
        const double grey[3] = { v, v, v };
        EXPECT_LT(DE2000(Lookup(P("mon.icc"), grey), toLab(truth(grey))), 0.6) << v;
        const double dark[3] = { v, v * 0.5, v * 0.2 };
        EXPECT_LT(DE2000(Lookup(P("mon.icc"), dark), toLab(truth(dark))), 0.8) << v;
    }
}

} // namespace

namespace {

// The smooth model on the engine's usual device (noise 0.25 dE per channel) and on a wide-gamut
// device with a tinted black: held-out patches against the true colour, the cube's corners (no
// hue flip: each primary's and secondary's corner keeps its hue), and the measured black.
// Baselines: held-out mean / max dE76 0.16 / 0.43 (Lab), 0.21 / 0.48 (XYZ), 0.23 / 0.55 (wide);
// corners at most 1.33 dE76 and 0.32 degrees of hue (the specified method: held-out 0.40 / 1.79).
TEST_F(Accuracy, SmoothModelFollowsTheTrueDeviceEverywhere)
{
    kexsynth::Device usual;
    kexsynth::Device wide;
    const double xy[3][2] = { { 0.7347, 0.2653 }, { 0.1152, 0.8264 }, { 0.1566, 0.0177 } };
    wide.SetPrimaries(xy);
    wide.black[0] = 0.035;
    wide.black[1] = 0.032;
    wide.black[2] = 0.025;
    wide.crosstalk = 0.12;
    struct Case {
        const char* name;
        const kexsynth::Device* device;
        const char* preset;
        double heldMean, heldMax, cornerDE, hue;
    } cases[] = {
        { "usual, Lab", &usual, "INTENT \"RELATIVE\"\nFITMODEL \"SMOOTH\"\n", 0.3, 0.8, 2.0, 1.0 },
        { "usual, XYZ", &usual, "INTENT \"RELATIVE\"\nFITMODEL \"SMOOTH\"\nPCS \"XYZ\"\n", 0.35, 1.0, 2.0,
            1.0 },
        { "wide, AUTO", &wide, "INTENT \"RELATIVE\"\nFITMODEL \"SMOOTH\"\nPCS \"AUTO\"\n", 0.35, 1.0, 2.0,
            1.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kexsynth::Device& d = *c.device;
        Write(kexsynth::MakeTarget(d, Layout::Large, 7));
        Recorder rec;
        ASSERT_EQ(Build(c.preset, "smooth.icc", &rec), 1) << rec.All();
        EXPECT_TRUE(rec.Has("Smooth model: ")) << rec.All();
        double sum = 0, max = 0;
        auto held = kexsynth::MakeTarget(d, Layout::HeldOut, 13);
        for (const Sample& s : held) {
            double e = DE(Lookup(P("smooth.icc"), s.rgb), d.TrueLab(s.rgb));
            sum += e;
            max = std::max(max, e);
        }
        EXPECT_LT(sum / held.size(), c.heldMean);
        EXPECT_LT(max, c.heldMax);
        const double corners[7][3] = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 0, 255, 255 },
            { 255, 0, 255 }, { 255, 255, 0 }, { 0, 0, 0 } };
        for (const auto& corner : corners) {
            cmsCIELab got = Lookup(P("smooth.icc"), corner);
            auto truth = d.TrueLab(corner);
            SCOPED_TRACE(std::to_string(corner[0]) + " " + std::to_string(corner[1]) + " "
                + std::to_string(corner[2]));
            EXPECT_LT(DE(got, truth), c.cornerDE);
            if (std::hypot(truth[1], truth[2]) > 20) {
                double h = std::atan2(got.b, got.a) - std::atan2(truth[2], truth[1]);
                h = std::remainder(h, 2 * M_PI) * 180 / M_PI;
                EXPECT_LT(std::fabs(h), c.hue);
            }
        }
        // Colorimetric work: 'bkpt' is the device's black.
        kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("smooth.icc").c_str(), "r"));
        ASSERT_TRUE(h);
        auto* bp = static_cast<cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaBlackPointTag));
        ASSERT_TRUE(bp);
        const double zero[3] = { 0, 0, 0 };
        EXPECT_NEAR(bp->Y, d.TrueXYZ(zero)[1], 0.003);
    }
}

// On noisy readings the smooth model follows the device, not the noise: its error on its own
// patches against their true colour is below the specified method's, and well below the noise.
TEST_F(Accuracy, SmoothModelDoesNotFitTheNoise)
{
    kexsynth::Device d;
    d.noise = 0.6;
    std::vector<Sample> t = kexsynth::MakeTarget(d, Layout::Large, 21);
    Write(t);
    auto againstTruth = [&](const std::string& profile) {
        double sum = 0;
        for (const Sample& s : t)
            sum += DE(Lookup(P(profile), s.rgb), d.TrueLab(s.rgb));
        return sum / t.size();
    };
    ASSERT_EQ(Build("INTENT \"RELATIVE\"\n", "regression.icc"), 1);
    ASSERT_EQ(Build("INTENT \"RELATIVE\"\nFITMODEL \"SMOOTH\"\n", "smooth.icc"), 1);
    const double regression = againstTruth("regression.icc"), smooth = againstTruth("smooth.icc");
    EXPECT_LT(smooth, regression);
    EXPECT_LT(smooth, 0.4); // the noise alone is about 0.96 dE76; baseline 0.24 against 0.56
    // An unknown model name is refused.
    Recorder rec;
    EXPECT_EQ(Build("FITMODEL \"SPLINES\"\n", "bad.icc", &rec), 0);
    EXPECT_TRUE(rec.Has("FITMODEL is not \"REGRESSION\" or \"SMOOTH\": SPLINES")) << rec.All();
}

} // namespace
