// The scanner and monitor builders on synthetic targets from a known device (see synthetic.h):
// presets, tags, reports, key patches, the regression search and the grid's special nodes.
// Tolerances come from a first baseline run of these data (noted beside each).
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/internal/charac.h"
#include "engine/kexengine.h"
#include "engine/kexpatches.h"
#include "engine/synthetic.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using kexsynth::Layout;

struct Recorder {
    std::vector<std::string> texts;
    std::vector<int> percents;
    KEXProfilerProgress Callback()
    {
        return [this](const std::string& text, int low, int high, int value) {
            if (text.empty() && low == 0 && high == 100)
                percents.push_back(value);
            else if (text != "Trying regression")
                texts.push_back(text);
        };
    }
    bool Has(const std::string& prefix) const
    {
        for (const auto& t : texts)
            if (t.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

class ScannerJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        UseTarget(kexsynth::MakeTarget(device, Layout::Large, 7));
    }
    // Makes `t` the target the builds read (meas.it8 and ref.it8).
    void UseTarget(std::vector<kexsynth::Sample> t)
    {
        target = std::move(t);
        kextest::WriteFile(dir / "meas.it8", kexsynth::MeasurementText(target));
        kextest::WriteFile(dir / "ref.it8", kexsynth::ReferenceText(target));
    }
    std::string P(const char* name) const { return (dir / name).string(); }
    void Preset(const char* name, const std::string& body)
    {
        kextest::WriteFile(dir / name, "PRESET\n" + body);
    }
    int Build(const std::string& preset, const std::string& out, Recorder* rec = nullptr)
    {
        return BuildScannerProfile(P("meas.it8"), P("ref.it8"), preset, out, nullptr, nullptr,
            rec ? rec->Callback() : KEXProfilerProgress {});
    }
    // Lab through a profile (intent given), device values 0 ... 255.
    static cmsCIELab Lookup(
        const std::string& profile, const double rgb[3], int intent = INTENT_ABSOLUTE_COLORIMETRIC)
    {
        kexlcms::ProfilePtr in(cmsOpenProfileFromFile(profile.c_str(), "r"));
        kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
        kexlcms::TransformPtr t(
            cmsCreateTransform(in.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, intent, cmsFLAGS_NOOPTIMIZE));
        double v[3] = { rgb[0] / 255, rgb[1] / 255, rgb[2] / 255 }, o[3] = { 0, 0, 0 };
        if (t)
            cmsDoTransform(t.get(), v, o, 1);
        return { o[0], o[1], o[2] };
    }

    struct Errors {
        double mean76 = 0, max76 = 0, max00 = 0;
    };
    // The colour differences between a profile (absolute colorimetric) and either the samples'
    // measured colours or the device's true colour for them.
    Errors Against(
        const std::string& profile, const std::vector<kexsynth::Sample>& samples, bool trueColour) const
    {
        kexlcms::ProfilePtr in(cmsOpenProfileFromFile(profile.c_str(), "r"));
        kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
        kexlcms::TransformPtr t(cmsCreateTransform(in.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL,
            INTENT_ABSOLUTE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
        Errors e;
        if (!t || samples.empty()) {
            ADD_FAILURE() << "cannot look colours up through " << profile;
            e.mean76 = e.max76 = e.max00 = 1e9;
            return e;
        }
        double sum = 0;
        for (const auto& s : samples) {
            double v[3] = { s.rgb[0] / 255, s.rgb[1] / 255, s.rgb[2] / 255 }, o[3];
            cmsDoTransform(t.get(), v, o, 1);
            cmsCIELab got { o[0], o[1], o[2] };
            std::array<double, 3> r
                = trueColour ? device.TrueLab(s.rgb) : std::array<double, 3> { s.lab[0], s.lab[1], s.lab[2] };
            cmsCIELab ref { r[0], r[1], r[2] };
            double de = cmsDeltaE(&ref, &got);
            sum += de;
            e.max76 = std::max(e.max76, de);
            e.max00 = std::max(e.max00, cmsCIE2000DeltaE(&ref, &got, 1, 1, 1));
        }
        e.mean76 = sum / static_cast<double>(samples.size());
        return e;
    }

    kexsynth::Device device;
    std::vector<kexsynth::Sample> target;
    fs::path dir;
};

TEST_F(ScannerJob, DefaultsGiveAVersion2LabLutInputProfile)
{
    Recorder rec;
    ASSERT_EQ(Build("", P("out.icc"), &rec), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("out.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_NEAR(cmsGetProfileVersion(h.get()), 2.1, 1e-6);
    EXPECT_EQ(cmsGetDeviceClass(h.get()), cmsSigInputClass);
    EXPECT_EQ(cmsGetColorSpace(h.get()), cmsSigRgbData);
    EXPECT_EQ(cmsGetPCS(h.get()), cmsSigLabData);
    EXPECT_TRUE(cmsIsTag(h.get(), cmsSigAToB0Tag));
    // The table is stored as lut16 ('mft2'), the version 2 type.
    std::vector<char> raw(cmsReadRawTag(h.get(), cmsSigAToB0Tag, nullptr, 0));
    ASSERT_GE(raw.size(), 4u);
    cmsReadRawTag(h.get(), cmsSigAToB0Tag, raw.data(), static_cast<cmsUInt32Number>(raw.size()));
    EXPECT_EQ(std::string(raw.data(), 4), "mft2");
    EXPECT_FALSE(cmsIsTag(h.get(), cmsSigRedColorantTag)); // PROFILEVERBOSITY 0
    for (auto sig : { cmsSigProfileDescriptionTag, cmsSigCopyrightTag, cmsSigDeviceMfgDescTag,
             cmsSigDeviceModelDescTag, cmsSigMediaWhitePointTag, cmsSigMediaBlackPointTag })
        EXPECT_TRUE(cmsIsTag(h.get(), sig)) << std::hex << sig;
    char desc[256];
    cmsGetProfileInfoASCII(h.get(), cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "unknown scanner");
    cmsGetProfileInfoASCII(h.get(), cmsInfoManufacturer, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "little cms profiler construction set");
    // A version 2 table must read white as L* 100, not 100.39 (the version 4 encoding's error).
    double white[3] = { 255, 255, 255 };
    EXPECT_NEAR(Lookup(P("out.icc"), white, INTENT_RELATIVE_COLORIMETRIC).L, 100.0, 0.05);

    EXPECT_TRUE(rec.Has("Gamut hull: "));
    EXPECT_TRUE(rec.Has("Global regression: "));
    EXPECT_TRUE(rec.Has("Extrapolation: R2Adj = "));
    EXPECT_TRUE(rec.Has("PCS is Lab"));
    EXPECT_TRUE(rec.Has("Reference sheet: " + P("ref.it8")));
    ASSERT_FALSE(rec.percents.empty());
    for (size_t i = 1; i < rec.percents.size(); ++i)
        EXPECT_GT(rec.percents[i], rec.percents[i - 1]);
    EXPECT_EQ(rec.percents.back(), 100);
}

// A callback that raises at its n-th call (counting from 0) and counts the calls it sees.
struct ThrowAt {
    size_t at = SIZE_MAX;
    size_t calls = 0;
    std::vector<int> percentCalls; // the call numbers of the percentage reports
    KEXProfilerProgress Callback()
    {
        return [this](const std::string& text, int low, int high, int) {
            if (text.empty() && low == 0 && high == 100)
                percentCalls.push_back(int(calls));
            if (calls++ == at)
                throw std::runtime_error("stopped by the caller");
        };
    }
};

// An error of the caller's callback at any step of a build (with the table's stages allocated,
// half sampled or complete) fails the build, frees what it holds and writes no profile.
TEST_F(ScannerJob, ACallbackThatRaisesFailsTheBuildAndWritesNothing)
{
    ThrowAt all;
    ASSERT_EQ(
        BuildScannerProfile(P("meas.it8"), P("ref.it8"), "", P("full.icc"), nullptr, nullptr, all.Callback()),
        1);
    ASSERT_GE(all.percentCalls.size(), 3u);
    const std::vector<size_t> stops
        = { 0, size_t(all.percentCalls.front()), size_t(all.percentCalls[all.percentCalls.size() / 2]),
              size_t(all.percentCalls.back()), all.calls - 1 };
    for (size_t at : stops) {
        ThrowAt stop;
        stop.at = at;
        EXPECT_EQ(BuildScannerProfile(
                      P("meas.it8"), P("ref.it8"), "", P("out.icc"), nullptr, nullptr, stop.Callback()),
            0)
            << "raised at call " << at << " of " << all.calls;
        EXPECT_FALSE(fs::exists(P("out.icc"))) << "raised at call " << at;
    }
}

TEST_F(ScannerJob, HeldOutAccuracyAgainstTheTrueDevice)
{
    // Colorimetric table (no black-point scaling), compared with the device's true colour on
    // patches that were not used. Baseline: mean dE76 0.40, max 1.79 (0.43 and 1.87 while the nodes
    // next to the hull took local regressions; 0.53 and 2.02 while the colours went into the table
    // through a Bradford adaptation).
    Preset("colorimetric.preset", "INTENT \"RELATIVE\"\nLOCALCONVERGENCE 1\n");
    ASSERT_EQ(Build(P("colorimetric.preset"), P("out.icc")), 1);
    Errors e = Against(P("out.icc"), kexsynth::MakeTarget(device, Layout::HeldOut, 13), true);
    EXPECT_LT(e.mean76, 0.6);
    EXPECT_LT(e.max76, 2.5);
}

// A profile gives back the patches it was built from. Grid nodes just outside the target's hull
// shape the colours of the cells they share with it; while those nodes took the 10-term
// extrapolation (or a local regression), measured patches near the hull came back far off, and
// while the nodes below the black patch took the model's neutral black, the tinted darkest
// patches came back neutral. Baselines (colorimetric, against the noisy measurements, whose noise
// alone is 0.40 dE76), mean / max dE76 and max dE2000:
//   large: 0.56 / 1.80 / 1.11 (before: 1.99 / 15.88 / 5.61; with LOCALCONVERGENCE 0.66 / 3.10 / 3.26)
//   small: 0.39 / 1.27 / 0.80 (before: 1.58 / 11.96 / 4.85; with LOCALCONVERGENCE 1.11 / 5.41 / 2.21)
TEST_F(ScannerJob, PatchesComeBackFromTheirOwnProfile)
{
    struct Case {
        Layout layout;
        uint32_t seed;
        const char* preset;
        double mean76, max76, max00;
    } cases[] = {
        { Layout::Large, 7, "INTENT \"RELATIVE\"\n", 0.65, 2.2, 1.4 },
        { Layout::Large, 7, "INTENT \"RELATIVE\"\nLOCALCONVERGENCE 1\n", 0.65, 2.2, 1.4 },
        { Layout::Small, 11, "INTENT \"RELATIVE\"\n", 0.5, 1.6, 1.1 },
        { Layout::Small, 11, "INTENT \"RELATIVE\"\nLOCALCONVERGENCE 1\n", 0.5, 1.6, 1.1 },
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.layout == Layout::Large ? "large: " : "small: ") + c.preset;
        std::replace(what.begin(), what.end(), '\n', ' ');
        SCOPED_TRACE(what);
        UseTarget(kexsynth::MakeTarget(device, c.layout, c.seed));
        Preset("colorimetric.preset", c.preset);
        ASSERT_EQ(Build(P("colorimetric.preset"), P("out.icc")), 1);
        Errors e = Against(P("out.icc"), target, false);
        EXPECT_LT(e.mean76, c.mean76);
        EXPECT_LT(e.max76, c.max76);
        EXPECT_LT(e.max00, c.max00);
    }
}

TEST_F(ScannerJob, AbsoluteColorimetricGivesBackTheColoursOfAYellowPaper)
{
    // A version 2 input profile's colours come back under the absolute colorimetric intent by
    // scaling XYZ with 'wtpt' / D50 (the colour library and the checker do exactly that), so the
    // table must hold the measured colours scaled the same way; a Bradford adaptation there is
    // not undone and shifts every saturated colour on a paper far from D50. Paper b* about 19.
    // Baseline before the mending: held-out mean dE76 2.72, max 8.71; after: 0.48, max 2.31.
    device.paper[0] = 0.86;
    device.paper[1] = 0.85;
    device.paper[2] = 0.62;
    UseTarget(kexsynth::MakeTarget(device, Layout::Large, 7));
    Preset("colorimetric.preset", "INTENT \"RELATIVE\"\nLOCALCONVERGENCE 1\n");
    ASSERT_EQ(Build(P("colorimetric.preset"), P("out.icc")), 1);
    Errors e = Against(P("out.icc"), kexsynth::MakeTarget(device, Layout::HeldOut, 13), true);
    EXPECT_LT(e.mean76, 0.65);
    EXPECT_LT(e.max76, 2.8);
}

// ArgyllCMS reads what we write: iccdump parses every tag and xicclu looks values up through the
// table (skipped where argyll is not installed).
TEST_F(ScannerJob, ArgyllReadsTheProfiles)
{
    if (std::system("command -v iccdump > /dev/null 2>&1 && command -v xicclu > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "argyll is not installed";
    Preset("v.preset", "PROFILEVERBOSITY 2\n");
    ASSERT_EQ(Build(P("v.preset"), P("lut.icc")), 1);
    Preset("ms.preset", "CLUTPOINTS 0\n");
    ASSERT_EQ(Build(P("ms.preset"), P("ms.icc")), 1);
    for (const char* name : { "lut.icc", "ms.icc" }) {
        std::string q = "'" + P(name) + "'";
        EXPECT_EQ(std::system(("iccdump -v 3 " + q + " > " + q + ".dump 2>&1").c_str()), 0) << name;
        std::string dump = kextest::ReadFile(P(name) + std::string(".dump"));
        EXPECT_EQ(dump.find("rror"), std::string::npos) << dump.substr(0, 400);
        EXPECT_EQ(
            std::system(("echo 0.5 0.5 0.5 | xicclu -ff -ir -pl " + q + " > " + q + ".lu 2>&1").c_str()), 0)
            << name;
        std::string lu = kextest::ReadFile(P(name) + std::string(".lu"));
        EXPECT_NE(lu.find("[Lab]"), std::string::npos) << lu;
    }
}

TEST_F(ScannerJob, ClutPointsZeroGivesMatrixShaperWithXYZ)
{
    Preset("ms.preset", "CLUTPOINTS 0\n");
    ASSERT_EQ(Build(P("ms.preset"), P("out.icc")), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("out.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(cmsGetPCS(h.get()), cmsSigXYZData);
    EXPECT_FALSE(cmsIsTag(h.get(), cmsSigAToB0Tag));
    for (auto sig : { cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag, cmsSigRedTRCTag,
             cmsSigGreenTRCTag, cmsSigBlueTRCTag })
        EXPECT_TRUE(cmsIsTag(h.get(), sig));
    EXPECT_TRUE(cmsIsMatrixShaper(h.get()));
}

TEST_F(ScannerJob, AutomaticPcsFollowsTheEstimatedGammas)
{
    // The synthetic device's gammas (2.0, 2.2, 1.9) give Lab; a linear device gives XYZ.
    Preset("auto.preset", "PCS \"AUTO\"\n");
    ASSERT_EQ(Build(P("auto.preset"), P("gamma.icc")), 1);
    kexsynth::Device linear;
    linear.gamma[0] = linear.gamma[1] = linear.gamma[2] = 1.0;
    linear.crosstalk = 0.0;
    auto t = kexsynth::MakeTarget(linear, Layout::Large, 7);
    kextest::WriteFile(dir / "lm.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(dir / "lr.it8", kexsynth::ReferenceText(t));
    ASSERT_EQ(
        BuildScannerProfile(P("lm.it8"), P("lr.it8"), P("auto.preset"), P("linear.icc"), nullptr, nullptr),
        1);
    kexlcms::ProfilePtr g(cmsOpenProfileFromFile(P("gamma.icc").c_str(), "r"));
    kexlcms::ProfilePtr l(cmsOpenProfileFromFile(P("linear.icc").c_str(), "r"));
    EXPECT_EQ(cmsGetPCS(g.get()), cmsSigLabData);
    EXPECT_EQ(cmsGetPCS(l.get()), cmsSigXYZData);
    EXPECT_TRUE(cmsIsTag(l.get(), cmsSigAToB0Tag));
}

TEST_F(ScannerJob, WhitePointPercentagesAndQuotedTriples)
{
    Preset("wp.preset", "WHITEPOINT \"96.42 100 82.49\"\n");
    ASSERT_EQ(Build(P("wp.preset"), P("out.icc")), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("out.icc").c_str(), "r"));
    auto* wp = static_cast<cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaWhitePointTag));
    ASSERT_TRUE(wp);
    EXPECT_NEAR(wp->X, 0.9642, 1e-3);
    EXPECT_NEAR(wp->Y, 1.0, 1e-3);
    EXPECT_NEAR(wp->Z, 0.8249, 1e-3);
    // An unquoted triple is not one IT8 value: the preset cannot be read and the call fails.
    Preset("bad.preset", "WHITEPOINT 96.42 100 82.49\n");
    EXPECT_EQ(Build(P("bad.preset"), P("bad.icc")), 0);
    EXPECT_FALSE(fs::exists(P("bad.icc")));
}

TEST_F(ScannerJob, IccProfileOnlyRenamesWithinTheOutputDirectory)
{
    Preset("name.preset", "ICCPROFILE \"renamed.icc\"\n");
    ASSERT_EQ(Build(P("name.preset"), P("out.icc")), 1);
    EXPECT_TRUE(fs::exists(P("renamed.icc")));
    EXPECT_FALSE(fs::exists(P("out.icc")));
    Recorder rec;
    Preset("path.preset", "ICCPROFILE \"../escape.icc\"\n");
    EXPECT_EQ(Build(P("path.preset"), P("out.icc"), &rec), 0);
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.icc"));
    EXPECT_FALSE(fs::exists(P("out.icc")));
    EXPECT_TRUE(rec.Has("ICCPROFILE must be a file name"));
}

TEST_F(ScannerJob, CommaSeparatedPresetsApplyInOrderAndAMissingOneFails)
{
    Preset("a.preset", "DESCRIPTION \"first\"\nCLUTPOINTS 9\n");
    Preset("b.preset", "DESCRIPTION \"second\"\n");
    ASSERT_EQ(Build(P("a.preset") + "," + P("b.preset"), P("out.icc")), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("out.icc").c_str(), "r"));
    char desc[64];
    cmsGetProfileInfoASCII(h.get(), cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "second");
    EXPECT_EQ(Build(P("a.preset") + "," + P("missing.preset"), P("out2.icc")), 0);
    EXPECT_FALSE(fs::exists(P("out2.icc")));
}

TEST_F(ScannerJob, EmbeddedMeasurementGoesThroughMemory)
{
    // The in-memory preset the monitor wizard passes; a file "TMP00.IT8" in the current directory
    // must be neither written nor removed.
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    kextest::WriteFile(dir / "TMP00.IT8", "user data");
    int ok = Build("PRESET\nKEYWORD \"PROFILEVERBOSITY\"\nPROFILEVERBOSITY 3\n", P("out.icc"));
    fs::current_path(cwd);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(kextest::ReadFile(dir / "TMP00.IT8"), "user data");
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("out.icc").c_str(), "r"));
    ASSERT_TRUE(cmsIsTag(h.get(), cmsSigCharTargetTag));
    EXPECT_TRUE(cmsIsTag(h.get(), cmsSigRedColorantTag)); // verbosity above 0
    kexengine::KEXPatchCollection back;
    auto* mlu = static_cast<cmsMLU*>(cmsReadTag(h.get(), cmsSigCharTargetTag));
    std::string text(cmsMLUgetASCII(mlu, cmsNoLanguage, cmsNoCountry, nullptr, 0), '\0');
    cmsMLUgetASCII(mlu, cmsNoLanguage, cmsNoCountry, text.data(), static_cast<cmsUInt32Number>(text.size()));
    EXPECT_NE(text.find("LCMSEMBED"), std::string::npos);
    ASSERT_TRUE(back.LoadText(text.c_str(), kexengine::kSelectXYZRGB));
    EXPECT_EQ(back.SelectedCount(), target.size());
}

TEST_F(ScannerJob, NodeBeyondTheWhitePatchTakesTheModelWhite)
{
    // The white patch reads about (245, 246, 244); the node (255, 255, 255) is beyond it and
    // comes from the matrix-shaper model, whose relative white is L* 100, a* b* 0.
    ASSERT_EQ(Build("", P("out.icc")), 1);
    double white[3] = { 255, 255, 255 };
    cmsCIELab w = Lookup(P("out.icc"), white, INTENT_RELATIVE_COLORIMETRIC);
    EXPECT_NEAR(w.L, 100.0, 0.05);
    EXPECT_NEAR(w.a, 0.0, 0.05);
    EXPECT_NEAR(w.b, 0.0, 0.05);
}

TEST_F(ScannerJob, PerceptualBlackMapsToZeroOtherIntentsKeepIt)
{
    const kexsynth::Sample* black = &target[0];
    for (const auto& s : target)
        if (s.rgb[0] + s.rgb[1] + s.rgb[2] < black->rgb[0] + black->rgb[1] + black->rgb[2])
            black = &s;
    ASSERT_EQ(Build("", P("perceptual.icc")), 1);
    Preset("rel.preset", "INTENT \"RELATIVE\"\n");
    ASSERT_EQ(Build(P("rel.preset"), P("relative.icc")), 1);
    cmsCIELab p = Lookup(P("perceptual.icc"), black->rgb, INTENT_RELATIVE_COLORIMETRIC);
    cmsCIELab r = Lookup(P("relative.icc"), black->rgb, INTENT_RELATIVE_COLORIMETRIC);
    // The black point (the device's (0, 0, 0), extrapolated) maps to L* 0 under perceptual, so the
    // darkest patch moves down; relative keeps it near its measured L* of about 11.3 relative to
    // the paper. Baseline: perceptual 6.7, relative 10.4.
    EXPECT_LT(p.L, r.L - 3.0);
    EXPECT_GT(r.L, 8.0);
    double zero[3] = { 0, 0, 0 };
    EXPECT_NEAR(Lookup(P("perceptual.icc"), zero, INTENT_RELATIVE_COLORIMETRIC).L, 0.0, 0.5);
}

TEST(BlackScaling, PerceptualMapsTheBlackPointToZeroAndKeepsWhite)
{
    kexengine::KEXPatchCollection pc;
    kexengine::ProfileJob job;
    kexengine::Characterisation ch(job, pc);
    cmsCIEXYZ wp { 0.85, 0.88, 0.72 }, bp { 0.01, 0.011, 0.009 };
    ch.ComputeBlackScaling(wp, bp, true);
    cmsCIEXYZ adapted;
    ASSERT_TRUE(cmsAdaptToIlluminant(&adapted, &wp, cmsD50_XYZ(), &bp));
    const double b[3] = { adapted.X, adapted.Y, adapted.Z };
    const double d50[3] = { cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z };
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(ch.scaleK[k] * b[k] + ch.scaleO[k], 0.0, 1e-12);
        EXPECT_NEAR(ch.scaleK[k] * d50[k] + ch.scaleO[k], d50[k], 1e-12);
    }
    ch.ComputeBlackScaling(wp, bp, false);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ch.scaleK[k], 1.0);
        EXPECT_EQ(ch.scaleO[k], 0.0);
    }
}

TEST_F(ScannerJob, BadInputFailsWithZeroAndAReport)
{
    kextest::WriteFile(dir / "empty.it8", "");
    kextest::WriteFile(
        dir / "other.it8", kexsynth::MeasurementText(kexsynth::MakeTarget(device, Layout::HeldOut, 3)));
    // A measurement whose sheet holds Lab but no device values.
    kextest::WriteFile(dir / "norgb.it8", kexsynth::ReferenceText(target));
    // A hostile NUMBER_OF_SETS and a table with fewer rows and fields than it declares.
    const std::string head
        = "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n";
    kextest::WriteFile(
        dir / "huge.it8", head + "NUMBER_OF_SETS 1000000000\nBEGIN_DATA\nP1 1 2 3\nEND_DATA\n");
    kextest::WriteFile(
        dir / "short.it8", head + "NUMBER_OF_SETS 5\nBEGIN_DATA\nP1 1 2 3\nP2 4 5\nEND_DATA\n");
    const std::pair<const char*, const char*> cases[] = {
        { "huge.it8", "ref.it8" }, { "short.it8", "ref.it8" }, { "meas.it8", "huge.it8" },
        { "empty.it8", "ref.it8" }, { "meas.it8", "empty.it8" }, { "missing.it8", "ref.it8" },
        { "other.it8", "ref.it8" }, // unpaired: no sample name in common
        { "norgb.it8", "ref.it8" }, // mismatched: no RGB at all
    };
    for (const auto& [m, r] : cases) {
        Recorder rec;
        EXPECT_EQ(BuildScannerProfile(P(m), P(r), "", P("out.icc"), nullptr, nullptr, rec.Callback()), 0)
            << m << " " << r;
        EXPECT_FALSE(fs::exists(P("out.icc")));
        EXPECT_FALSE(rec.texts.empty()) << m;
    }
    EXPECT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "", "", nullptr, nullptr), 0);
}

// Key patches and the regression search, on collections made in memory.
std::string Sheet(const std::vector<std::pair<std::string, std::array<double, 6>>>& rows)
{
    std::string t
        = "TEST\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B LAB_L LAB_A LAB_B\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS "
        + std::to_string(rows.size()) + "\nBEGIN_DATA\n";
    for (const auto& [n, v] : rows) {
        t += n;
        for (double x : v)
            t += " " + std::to_string(x);
        t += "\n";
    }
    return t + "END_DATA\n";
}

TEST(KeyPatches, DminIsTheWhiteAndAnInexactRedIsAbsent)
{
    kexengine::KEXPatchCollection pc;
    ASSERT_TRUE(
        pc.LoadText(Sheet({ { "DMIN", { 250, 248, 251, 95, 0, 0 } }, { "W", { 254, 254, 255, 96, 0, 0 } },
                        { "K", { 0, 0, 0, 5, 0, 0 } }, { "R", { 254, 1, 0, 50, 70, 50 } },
                        { "G", { 0, 255, 0, 80, -80, 70 } }, { "B", { 0, 0, 255, 30, 60, -100 } } }),
            kexengine::kSelectLabRGB));
    auto k = kexengine::FindKeyPatches(pc);
    EXPECT_EQ(pc.Patches()[static_cast<size_t>(k.white.index)].name, "DMIN");
    EXPECT_TRUE(k.white.Counts());
    EXPECT_TRUE(k.black.Counts());
    EXPECT_TRUE(k.green.Counts());
    EXPECT_EQ(pc.Patches()[static_cast<size_t>(k.red.index)].name, "R");
    EXPECT_EQ(k.red.distance, 1); // sqrt(2) rounds to 1
    EXPECT_FALSE(k.red.Counts());
}

// A sheet that lcms reads with a patch name it cannot write back (found by the fuzzer: a 0xFF
// byte ends up in a name) must not become an embedded target that no longer loads: the saved
// text either loads back with the same patches or is refused.
TEST(PatchCollection, SavedTextLoadsBackOrIsRefused)
{
    const std::string odd(
        "IT8.7/2\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B LAB_L LAB_A "
        "LAB_B\nEND_DATA_FORMAT\nNUMBER_OF_SETS 5\nBEGIN_DATA\nDMIN 250 248 25P\nBLACKPOINT "
        "\042D50\042SDIM\042\3770\nR 254 1 0 50 70 50\nG 0 255 0 80 -90 70\nB 0 0 255 30 60 -100\nEND_DATA\n",
        245);
    const std::string plain = Sheet({ { "W", { 254, 254, 255, 96, 0, 0 } },
        { "G1", { 254, 1, 0, 50, 70, 50 } }, { "K", { 0, 0, 0, 5, 0, 0 } } });
    // By pointer: a braced list of strings would hold copies, and the identity tests below would
    // never match.
    for (const std::string* each : { &plain, &odd }) {
        const std::string& sheet = *each;
        kexengine::KEXPatchCollection pc;
        // The IT8 facility may refuse the odd sheet already (its rows are cut short); the plain
        // one must load.
        bool loaded = pc.LoadText(sheet, kexengine::kSelectLabRGB);
        if (&sheet == &odd && !loaded)
            continue;
        ASSERT_TRUE(loaded);
        ASSERT_GT(pc.SelectedCount(), 0u);
        std::string text = pc.SaveText("LCMSEMBED", { { "ORIGINATOR", "Little cms" } });
        if (&sheet == &plain) {
            ASSERT_FALSE(text.empty());
        }
        if (text.empty())
            continue;
        kexengine::KEXPatchCollection back;
        ASSERT_TRUE(back.LoadText(text, kexengine::kSelectLabRGB)) << text;
        EXPECT_EQ(back.SelectedCount(), pc.SelectedCount());
    }
}

TEST(Characterisation, InexactRedTakesTheEstimatedPath)
{
    kexsynth::Device dev;
    auto t = kexsynth::MakeTarget(dev, Layout::Large, 7);
    t[0].rgb[0] = 254, t[0].rgb[1] = 1, t[0].rgb[2] = 0;
    kexengine::KEXPatchCollection pc;
    ASSERT_TRUE(pc.LoadText(kexsynth::ReferenceText(t), kexengine::kSelectLabRGB) || true);
    // Measurement and reference merged: write both sheets and load them.
    fs::path d = kextest::FreshDir("inexact-red");
    kextest::WriteFile(d / "m.it8", kexsynth::MeasurementText(t));
    kextest::WriteFile(d / "r.it8", kexsynth::ReferenceText(t));
    ASSERT_TRUE(pc.Load((d / "r.it8").string(), (d / "m.it8").string(), kexengine::kSelectLabRGB));
    kexengine::ProfileJob job;
    kexengine::Characterisation ch(job, pc);
    ASSERT_TRUE(ch.Characterise(false));
    EXPECT_FALSE(ch.measuredPath);
    // Primaries from the axis fits: near the device's Adobe RGB-like red (x 0.64, y 0.33).
    EXPECT_NEAR(ch.primaries.Red.x, 0.64, 0.05);
    EXPECT_NEAR(ch.primaries.Red.y, 0.33, 0.05);
}

TEST(Characterisation, UncorrelatedTargetWarnsAndUsesFourTerms)
{
    // Colours unrelated to the device values: no fit reaches R2adj above 0.6.
    std::vector<std::pair<std::string, std::array<double, 6>>> rows;
    uint32_t s = 12345;
    auto rnd = [&] {
        s = s * 1103515245u + 12345u;
        return (s >> 8) % 1000 / 1000.0;
    };
    for (int i = 0; i < 80; ++i)
        rows.push_back({ "P" + std::to_string(i),
            { rnd() * 255, rnd() * 255, rnd() * 255, 20 + rnd() * 60, rnd() * 40 - 20, rnd() * 40 - 20 } });
    kexengine::KEXPatchCollection pc;
    ASSERT_TRUE(pc.LoadText(Sheet(rows), kexengine::kSelectLabRGB));
    Recorder rec;
    kexengine::ProfileJob job;
    job.progress = rec.Callback();
    kexengine::Characterisation ch(job, pc);
    // The primaries the characterisation gives when it cannot estimate any.
    ch.primaries = { { 0.64, 0.33, 1.0 }, { 0.30, 0.60, 1.0 }, { 0.15, 0.06, 1.0 } };
    ASSERT_TRUE(ch.PrepareTable(true));
    EXPECT_TRUE(ch.InconsistenceWarned());
    EXPECT_EQ(ch.GlobalTerms(), 4);
    EXPECT_TRUE(rec.Has("*** WARNING: Inconsistence found, profile may be wrong. Check the target!"));
    EXPECT_TRUE(rec.Has("Global regression: 4 terms"));

    // Without primaries there is no model for the nodes beyond the white and the black patch:
    // the table is refused rather than given black there.
    kexengine::KEXPatchCollection again;
    ASSERT_TRUE(again.LoadText(Sheet(rows), kexengine::kSelectLabRGB));
    kexengine::Characterisation none(job, again);
    EXPECT_FALSE(none.PrepareTable(true));
    EXPECT_TRUE(rec.Has("No matrix-shaper profile can be made from these primaries and this white point"));
}

// A display measured with exact corners takes the measured path.
class MonitorJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHPROFILE xyz = cmsCreateXYZProfile();
        cmsHTRANSFORM t
            = cmsCreateTransform(srgb, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        std::string body;
        int n = 0;
        for (int r = 0; r <= 255; r += 51)
            for (int g = 0; g <= 255; g += 51)
                for (int b = 0; b <= 255; b += 51) {
                    double in[3] = { r / 255.0, g / 255.0, b / 255.0 }, o[3];
                    cmsDoTransform(t, in, o, 1);
                    body += "M" + std::to_string(++n) + " " + std::to_string(r) + " " + std::to_string(g)
                        + " " + std::to_string(b) + " " + std::to_string(o[0] * 100) + " "
                        + std::to_string(o[1] * 100) + " " + std::to_string(o[2] * 100) + "\n";
                }
        cmsDeleteTransform(t);
        cmsCloseProfile(srgb);
        cmsCloseProfile(xyz);
        kextest::WriteFile(dir / "mon.it8",
            "LCMS_MEASUREMENT\nORIGINATOR \"Monitor\"\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\n"
            "SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\nNUMBER_OF_SETS "
                + std::to_string(n) + "\nBEGIN_DATA\n" + body + "END_DATA\n");
    }
    std::string P(const char* n) const { return (dir / n).string(); }
    fs::path dir;
};

TEST_F(MonitorJob, MatrixShaperDisplayProfileFromMeasuredPath)
{
    Recorder rec;
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, P("mon.icc"), nullptr, nullptr, rec.Callback()), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("mon.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(cmsGetDeviceClass(h.get()), cmsSigDisplayClass);
    EXPECT_EQ(cmsGetPCS(h.get()), cmsSigXYZData);
    EXPECT_TRUE(cmsIsMatrixShaper(h.get()));
    auto* bp = static_cast<cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaBlackPointTag));
    ASSERT_TRUE(bp);
    EXPECT_EQ(bp->Y, 0.0); // the measured path's black point is 0
    char desc[64];
    cmsGetProfileInfoASCII(h.get(), cmsInfoDescription, "en", "US", desc, sizeof desc);
    EXPECT_STREQ(desc, "unknown monitor");
    EXPECT_TRUE(rec.Has("XYZ of white ("));
    // The measurements are sRGB in the D50 connection space, so the primaries are sRGB's adapted to
    // D50 (Bradford): (0.6484, 0.3309), (0.3212, 0.5978), (0.1559, 0.0660), as in the colorant tags
    // of the ICC sRGB profile.
    EXPECT_TRUE(rec.Has("xy of Primaries: [Red: 0.65, 0.33] [Green: 0.32, 0.60] [Blue: 0.16, 0.07]"))
        << (rec.texts.empty() ? "" : rec.texts.back());
    // The profile reproduces sRGB (its source) closely: baseline max dE76 below 0.5.
    kexlcms::ProfilePtr srgb(cmsCreate_sRGBProfile());
    kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
    kexlcms::TransformPtr a(
        cmsCreateTransform(h.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0));
    kexlcms::TransformPtr b(cmsCreateTransform(
        srgb.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0));
    for (double v : { 0.1, 0.3, 0.6, 0.9 }) {
        double in[3] = { v, 1 - v, v * v }, la[3], lb[3];
        cmsDoTransform(a.get(), in, la, 1);
        cmsDoTransform(b.get(), in, lb, 1);
        cmsCIELab x { la[0], la[1], la[2] }, y { lb[0], lb[1], lb[2] };
        EXPECT_LT(cmsDeltaE(&x, &y), 1.0) << v;
    }
}

TEST_F(MonitorJob, CiecamTablesAgreeWithTheMatrixShaper)
{
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), "PRESET\nUSECIECAM 1\n", P("mon.icc"), "model", "desc"), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("mon.icc").c_str(), "r"));
    EXPECT_EQ(cmsGetPCS(h.get()), cmsSigLabData);
    ASSERT_TRUE(cmsIsTag(h.get(), cmsSigAToB0Tag));
    ASSERT_TRUE(cmsIsTag(h.get(), cmsSigBToA0Tag));
    // The same profile without its tables is the matrix-shaper it was sampled from.
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, P("ms.icc"), "model", "desc"), 1);
    kexlcms::ProfilePtr ms(cmsOpenProfileFromFile(P("ms.icc").c_str(), "r"));
    kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
    kexlcms::TransformPtr a(cmsCreateTransform(
        h.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE));
    kexlcms::TransformPtr b(cmsCreateTransform(
        ms.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    double worst = 0;
    for (int i = 0; i < 125; ++i) {
        double in[3] = { (i % 5) / 4.0, (i / 5 % 5) / 4.0, (i / 25) / 4.0 }, la[3], lb[3];
        cmsDoTransform(a.get(), in, la, 1);
        cmsDoTransform(b.get(), in, lb, 1);
        cmsCIELab x { la[0], la[1], la[2] }, y { lb[0], lb[1], lb[2] };
        worst = std::max(worst, cmsDeltaE(&x, &y));
    }
    EXPECT_LT(worst, 1.5);
}

TEST_F(MonitorJob, ArgyllReadsTheProfiles)
{
    if (std::system("command -v iccdump > /dev/null 2>&1 && command -v xicclu > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "argyll is not installed";
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, P("ms.icc"), nullptr, nullptr), 1);
    ASSERT_EQ(BuildMonitorProfile(
                  P("mon.it8"), "PRESET\nUSECIECAM 1\nPROFILEVERBOSITY 2\n", P("lut.icc"), nullptr, nullptr),
        1);
    for (const char* name : { "ms.icc", "lut.icc" }) {
        std::string q = "'" + P(name) + "'";
        EXPECT_EQ(std::system(("iccdump -v 3 " + q + " > " + q + ".dump 2>&1").c_str()), 0) << name;
        std::string dump = kextest::ReadFile(P(name) + std::string(".dump"));
        EXPECT_EQ(dump.find("rror"), std::string::npos) << dump.substr(0, 400);
        // Forward and backward through the profile: white in, white out.
        EXPECT_EQ(std::system(("echo 1 1 1 | xicclu -ff -ir -pl " + q + " > " + q + ".lu 2>&1").c_str()), 0)
            << name;
        std::string lu = kextest::ReadFile(P(name) + std::string(".lu"));
        EXPECT_NE(lu.find("100.0"), std::string::npos) << lu;
        EXPECT_EQ(std::system(("echo 100 0 0 | xicclu -fb -ir -pl " + q + " > " + q + ".lb 2>&1").c_str()), 0)
            << name;
        std::string lb = kextest::ReadFile(P(name) + std::string(".lb"));
        EXPECT_NE(lb.find("[RGB]"), std::string::npos) << lb;
    }
}

TEST_F(MonitorJob, ACallbackThatRaisesFailsTheBuildAndWritesNothing)
{
    const char* preset = "PRESET\nUSECIECAM 1\nPROFILEVERBOSITY 2\n";
    ThrowAt all;
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), preset, P("full.icc"), nullptr, nullptr, all.Callback()), 1);
    ASSERT_GT(all.calls, 0u);
    for (size_t at = 0; at < all.calls; ++at) {
        ThrowAt stop;
        stop.at = at;
        EXPECT_EQ(
            BuildMonitorProfile(P("mon.it8"), preset, P("out.icc"), nullptr, nullptr, stop.Callback()), 0)
            << "raised at call " << at << " of " << all.calls;
        EXPECT_FALSE(fs::exists(P("out.icc"))) << "raised at call " << at;
    }
}

TEST_F(MonitorJob, MissingNamesOrMeasurementFail)
{
    EXPECT_EQ(BuildMonitorProfile("", nullptr, P("a.icc"), nullptr, nullptr), 0);
    EXPECT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, "", nullptr, nullptr), 0);
    EXPECT_EQ(BuildMonitorProfile(P("nothere.it8"), nullptr, P("a.icc"), nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(P("a.icc")));
}

} // namespace
