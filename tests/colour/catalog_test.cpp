/*
 * Checks how a profile name becomes an open lcms profile: path completion, the name for each
 * colourspace number, files in the colour directory taking precedence over the built-in library,
 * and the message shown for a corrupt file. The built-in profiles are then tested themselves, by
 * sending Lab colours to device values and back, by opening each library entry from memory, and by
 * comparing a text dump with a golden file. Tests that put files into the colour directory use a
 * fixture that empties it afterwards, because a leftover file would replace a built-in profile in
 * later tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include "box_recorder.h"
#include "colour/kexcatalog.h"
#include "foundation/kexfile.h"
#include "support/golden.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

// Keeps the colour directory clean for the tests that put files into it.
class ColorDirFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        // With an error code, a colour directory that cannot be opened gives an empty loop instead
        // of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(ColorDirectory(), ec))
            fs::remove_all(e.path(), ec);
    }
    static fs::path InColorDir(const std::string& name) { return fs::path(ColorDirectory()) / name; }
};

TEST(ProfileCatalog, CompletesOnlyNamesWithoutDirectory)
{
    // Plain concatenation works because the directory ends in a slash, which the last check pins
    // down.
    EXPECT_EQ(CompleteProfilePath("cmyk.icm"), ColorDirectory() + "cmyk.icm");
    EXPECT_EQ(CompleteProfilePath("/opt/p/a.icc"), "/opt/p/a.icc");
    // The backslash is turned into a slash and counts as a directory separator, so the colour
    // directory is not put in front.
    EXPECT_EQ(CompleteProfilePath("rel\\a.icc"), "rel/a.icc");
    EXPECT_EQ(ColorDirectory().back(), '/');
}

TEST(ProfileCatalog, BuiltInNamePerColourspace)
{
    // Indexed by colourspace number, with null where there is no built-in profile. Numbers may
    // share one: 1 and 3 both give GRAY.ICM, 2 and 4 both give sRGB.ICM. The 17 entries must match
    // the loop's range of 0 to 16.
    const char* expected[] = { nullptr, "GRAY.ICM", "sRGB.ICM", "GRAY.ICM", "sRGB.ICM", "CMY.ICM", "CMYK.ICM",
        "YCC601.ICM", "YUV.ICM", "LCMSXYZI.ICM", "LCMSLABI.ICM", "YUVK.ICM", "HSV.ICM", "HLS.ICM", nullptr,
        "HEXA.ICM", nullptr };
    for (uint32_t cs = 0; cs <= 16; ++cs) {
        const char* got = BuiltInProfileName(cs);
        if (!expected[cs])
            EXPECT_EQ(got, nullptr) << cs;
        else
            EXPECT_STREQ(got, expected[cs]) << cs;
    }
    // A number beyond the table gives null too.
    EXPECT_EQ(BuiltInProfileName(31), nullptr);
}

// The last name in the list has a directory that does not exist, so it is found by its file name
// alone.
TEST_F(ColorDirFixture, SrgbComesFromTheBuiltInLibraryWhenTheDirectoryHasNone)
{
    // A file of that name would be opened first, and the test would then say nothing about the
    // built-in library.
    ASSERT_FALSE(fs::exists(InColorDir("sRGB.ICM")));
    kexlcms::ProfilePtr p = OpenProfileByName("sRGB.ICM");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cmsGetColorSpace(p.get()), cmsSigRgbData);
    EXPECT_EQ(cmsGetDeviceClass(p.get()), cmsSigDisplayClass);
    // The defaults of the settings use other cases and names; they find the same library.
    for (const char* name :
        { "sRGB.icm", "cmyk.icm", "YCbCr.icm", "Luv.icm", "h5.icm", "h6.icm", "/no/such/dir/SRGB.ICM" })
        EXPECT_NE(OpenProfileByName(name), nullptr) << name;
    // Unknown and empty names give null rather than an exception.
    EXPECT_EQ(OpenProfileByName("nothing-like-this.icm"), nullptr);
    EXPECT_EQ(OpenProfileByName(""), nullptr);
}

TEST_F(ColorDirFixture, AFileInTheColourDirectoryComesFirst)
{
    // A Lab identity saved under the built-in sRGB's name must win over the built-in one.
    kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
    // Lab is used because its signature differs from RGB, so the colour space shows which of the
    // two profiles was opened.
    ASSERT_TRUE(cmsSaveProfileToFile(lab.get(), InColorDir("sRGB.ICM").c_str()));
    kexlcms::ProfilePtr p = OpenProfileByName("sRGB.ICM");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cmsGetColorSpace(p.get()), cmsSigLabData);
    // Names from the settings differ in case from the files ("sRGB.icm"): the file still wins.
    kexlcms::ProfilePtr lower = OpenProfileByName("srgb.icm");
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(cmsGetColorSpace(lower.get()), cmsSigLabData);
    // A directory of that name is not a profile file: the built-in one is used.
    fs::create_directory(InColorDir("CMYK.ICM"));
    kexlcms::ProfilePtr c = OpenProfileByName("CMYK.ICM");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cmsGetColorSpace(c.get()), cmsSigCmykData);
}

TEST_F(ColorDirFixture, CorruptProfileFileGivesNullAndAShownError)
{
    // Longer than the 128-byte ICC header, so the file fails on its content and not for being too
    // short.
    kextest::WriteFile(InColorDir("broken.icm"), std::string(300, 'x'));
    // Must be in place before the open, so that the error box is recorded here.
    kextest::BoxRecorder boxes;
    // The counter is not reset for this test, so only its growth means anything.
    uint64_t before = kexlcms::ErrorCount();
    kexlcms::ProfilePtr p;
    EXPECT_NO_THROW(p = OpenProfileByName("broken.icm"));
    EXPECT_EQ(p, nullptr);
    EXPECT_GT(kexlcms::ErrorCount(), before);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "KEX 6.0");
    // Probing code asks for silence and gets it.
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    EXPECT_EQ(OpenProfileByName("broken.icm"), nullptr);
    // Still the one box from the first open.
    EXPECT_EQ(boxes.boxes.size(), 1u);
}

// ---- the built-in profiles convert sensibly ---------------------------------------------
double DeltaE(const cmsCIELab& a, const cmsCIELab& b)
{
    // Straight-line distance in Lab: colours that differ by 0.3 in L and 0.4 in a are 0.5 apart.
    return std::sqrt((a.L - b.L) * (a.L - b.L) + (a.a - b.a) * (a.a - b.a) + (a.b - b.b) * (a.b - b.b));
}

// One built-in profile and how closely it must round-trip. `channels` must agree with `sig`,
// because the pixel format is built from it.
struct BuiltInCase {
    uint32_t colorspace;
    cmsColorSpaceSignature sig;
    int channels;
    bool neutral_only; // grey: only neutral colours survive
    double max_delta_e; // Lab -> device -> Lab
};

class BuiltInProfiles : public ::testing::TestWithParam<BuiltInCase> { };

TEST_P(BuiltInProfiles, OpenAndRoundTripThroughLab)
{
    const BuiltInCase& c = GetParam();
    kexlcms::ProfilePtr dev = OpenProfileByName(BuiltInProfileName(c.colorspace));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(cmsGetColorSpace(dev.get()), c.sig);
    kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
    // 16 bits per channel with no colour space named in the format, so one expression serves every
    // case from grey to six channels.
    cmsUInt32Number dev_fmt = CHANNELS_SH(c.channels) | BYTES_SH(2);
    // One transform for each direction, so a profile whose two directions disagree shows up as a
    // Lab difference.
    kexlcms::TransformPtr to_dev(cmsCreateTransformTHR(
        kexlcms::Context(), lab.get(), TYPE_Lab_DBL, dev.get(), dev_fmt, INTENT_RELATIVE_COLORIMETRIC, 0));
    kexlcms::TransformPtr to_lab(cmsCreateTransformTHR(
        kexlcms::Context(), dev.get(), dev_fmt, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0));
    ASSERT_NE(to_dev, nullptr);
    ASSERT_NE(to_lab, nullptr);
    // Colours inside the sRGB gamut, away from the hue seam of HSV and HLS (pure reds). The Lab
    // values are the D50 Lab of sRGB (64,128,192), (100,180,60), (200,180,120), (40,40,40) and
    // (230,230,230) as lcms's built-in sRGB gives them, rounded.
    const cmsCIELab colours[] = {
        { 52.5, -2.9, -34.9 },
        { 67.2, -46.2, 50.7 },
        { 74.0, 2.9, 24.6 },
        { 16.7, 0, 0 },
        { 91.0, 0, 0 },
    };
    for (const cmsCIELab& in : colours) {
        // For grey this leaves the last two of the five colours.
        if (c.neutral_only && (in.a != 0 || in.b != 0))
            continue;
        // Sixteen is the most channels lcms handles; the cases here need at most six.
        cmsUInt16Number d[16] = {};
        cmsCIELab out;
        cmsDoTransform(to_dev.get(), &in, d, 1);
        cmsDoTransform(to_lab.get(), d, &out, 1);
        EXPECT_LT(DeltaE(in, out), c.max_delta_e)
            << BuiltInProfileName(c.colorspace) << " L " << in.L << " a " << in.a << " b " << in.b
            << " came back as " << out.L << " " << out.a << " " << out.b;
    }
}

// Colourspaces 1 and 2 are absent because they name the same profiles as 3 and 4; 14 and 16 have
// no built-in profile.
INSTANTIATE_TEST_SUITE_P(EveryColourspace, BuiltInProfiles,
    ::testing::Values(BuiltInCase { 3, cmsSigGrayData, 1, true, 0.5 },
        BuiltInCase { 4, cmsSigRgbData, 3, false, 0.5 }, BuiltInCase { 5, cmsSigCmyData, 3, false, 1.5 },
        BuiltInCase { 6, cmsSigCmykData, 4, false, 1.5 }, BuiltInCase { 7, cmsSigYCbCrData, 3, false, 1.5 },
        BuiltInCase { 8, cmsSigLuvData, 3, false, 0.5 }, BuiltInCase { 9, cmsSigXYZData, 3, false, 0.5 },
        BuiltInCase { 10, cmsSigLabData, 3, false, 0.5 }, BuiltInCase { 11, cmsSigLuvKData, 4, false, 0.5 },
        BuiltInCase { 12, cmsSigHsvData, 3, false, 2.0 }, BuiltInCase { 13, cmsSigHlsData, 3, false, 2.0 },
        BuiltInCase { 15, cmsSigMCH6Data, 6, false, 2.0 }),
    [](const ::testing::TestParamInfo<BuiltInCase>& info) {
        // Test names must be unique and made of letters, digits or underscores; the colourspace
        // number gives both.
        return "Colourspace" + std::to_string(info.param.colorspace);
    });

// Opens the bytes directly instead of by name, so a file in the colour directory cannot stand in
// for a library entry.
TEST(ProfileCatalog, EveryLibraryProfileOpens)
{
    for (const std::string& name : BuiltInProfileNames()) {
        BuiltInProfileBytes b = FindBuiltInProfile(name);
        ASSERT_NE(b.data, nullptr) << name;
        kexlcms::ProfilePtr p(cmsOpenProfileFromMemTHR(kexlcms::Context(), b.data, cmsUInt32Number(b.size)));
        EXPECT_NE(p, nullptr) << name;
    }
}

std::string Sig(cmsUInt32Number sig)
{
    // Takes the four bytes from the highest down: 0x52474220 becomes "RGB " with its trailing
    // space.
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((sig >> shift) & 0xFF);
    return s;
}

// What each built-in profile is and does: header fields, tags, and the Lab (relative
// colorimetric, rounded to units) of its device corners: all channels 0, each channel alone at
// full, all at full. Regenerate with KEX_REGENERATE_GOLDEN=1 after a deliberate change of the generator.
TEST(ProfileCatalog, BuiltInLibraryMatchesTheGoldenDump)
{
    std::ostringstream out;
    kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
    for (const std::string& name : BuiltInProfileNames()) {
        // Opened by name, so a file of the same name in the colour directory would change the
        // dump.
        kexlcms::ProfilePtr p = OpenProfileByName(name);
        ASSERT_NE(p, nullptr) << name;
        const cmsColorSpaceSignature space = cmsGetColorSpace(p.get());
        const int n = int(cmsChannelsOf(space));
        out << name << ": class " << Sig(cmsGetDeviceClass(p.get())) << ", space " << Sig(space) << ", pcs "
            << Sig(cmsGetPCS(p.get())) << ", version " << cmsGetProfileVersion(p.get()) << "\n  tags";
        for (cmsInt32Number i = 0; i < cmsGetTagCount(p.get()); ++i)
            out << " " << Sig(cmsGetTagSignature(p.get(), cmsUInt32Number(i)));
        out << "\n";
        // An abstract profile has no device side and so no corners; its header and tags are
        // already written.
        if (cmsGetDeviceClass(p.get()) == cmsSigAbstractClass)
            continue;
        kexlcms::TransformPtr t(cmsCreateTransformTHR(kexlcms::Context(), p.get(),
            CHANNELS_SH(n) | BYTES_SH(2), lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0));
        ASSERT_NE(t, nullptr) << name;
        // Runs from -1 to n: three channels give the five rows zero, ch0, ch1, ch2 and full.
        for (int corner = -1; corner <= n; ++corner) {
            cmsUInt16Number d[16];
            // Corner -1 matches no channel and leaves all at 0, while corner n sets all to full.
            // With three channels, corner 1 gives 0, 0xFFFF, 0.
            for (int c = 0; c < n; ++c)
                d[c] = corner == n || c == corner ? 0xFFFF : 0;
            cmsCIELab v;
            cmsDoTransform(t.get(), d, &v, 1);
            char buf[96];
            // The temporary string behind `c_str()` lives until the whole call ends. Rounding to
            // integers hides tiny floating-point differences and cannot print a negative zero.
            std::snprintf(buf, sizeof buf, "  %s -> %ld %ld %ld\n",
                corner < 0        ? "zero"
                    : corner == n ? "full"
                                  : ("ch" + std::to_string(corner)).c_str(),
                std::lround(v.L), std::lround(v.a), std::lround(v.b));
            out << buf;
        }
    }
    EXPECT_TRUE(kextest::MatchesGolden(kextest::DataDir() / "builtin_profiles.golden.txt", out.str()));
}

} // namespace
