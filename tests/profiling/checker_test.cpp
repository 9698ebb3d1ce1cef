// The profile checker against sRGB: the reference colours are computed from the built-in sRGB
// profile itself (so every difference is near 0), and the report is read back with lcms2.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/kexengine.h"
#include "profiling/kexcheck.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

class Checker : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        kexlcms::ProfilePtr srgb(cmsCreate_sRGBProfile());
        cmsSaveProfileToFile(srgb.get(), P("srgb.icc").c_str());
        // The reference colours come from the saved file through the same intent and the same
        // context (with the library's absolute-intent adaptation state) as the checker's.
        kexlcms::ProfilePtr saved(cmsOpenProfileFromFileTHR(kexlcms::Context(), P("srgb.icc").c_str(), "r"));
        kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
        xform.reset(cmsCreateTransformTHR(kexlcms::Context(), saved.get(), TYPE_RGB_DBL, lab.get(),
            TYPE_Lab_DBL, INTENT_ABSOLUTE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    }
    std::string P(const char* n) const { return (dir / n).string(); }

    // 24 patches: the measurement holds RGB, the reference XYZ (0 ... 100) for the same names;
    // `skipXyz` leaves that many reference rows without XYZ values.
    void WriteSheets(int count, int skipXyz = 0, double shift = 0.0)
    {
        std::string m = "LCMS/MEASUREMENT\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G "
                        "RGB_B CHI_SQD_PAR\n"
                        "END_DATA_FORMAT\nNUMBER_OF_SETS "
            + std::to_string(count) + "\nBEGIN_DATA\n";
        std::string r = "IT8.7/2\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID XYZ_X XYZ_Y XYZ_Z LAB_L\n"
                        "END_DATA_FORMAT\nNUMBER_OF_SETS "
            + std::to_string(count) + "\nBEGIN_DATA\n";
        for (int i = 0; i < count; ++i) {
            double rgb[3] = { static_cast<double>((i * 37) % 256), static_cast<double>((i * 91 + 40) % 256),
                static_cast<double>((i * 53 + 200) % 256) };
            double in[3] = { rgb[0] / 255, rgb[1] / 255, rgb[2] / 255 }, lab[3];
            cmsDoTransform(xform.get(), in, lab, 1);
            // The reference sheet holds XYZ (0 ... 100), from the Lab through the D50 white.
            cmsCIELab l { lab[0], lab[1], lab[2] };
            cmsCIEXYZ x;
            cmsLab2XYZ(cmsD50_XYZ(), &x, &l);
            double out[3] = { x.X, x.Y, x.Z };
            std::string name = "A" + std::to_string(i + 1);
            m += name + " " + std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " "
                + std::to_string(rgb[2]) + " 0.5\n";
            if (i < skipXyz)
                r += name + " \"\" \"\" \"\" 50\n";
            else
                r += name + " " + std::to_string(out[0] * 100 + shift) + " " + std::to_string(out[1] * 100)
                    + " " + std::to_string(out[2] * 100) + " 50\n";
        }
        kextest::WriteFile(dir / "meas.it8", m + "END_DATA\n");
        kextest::WriteFile(dir / "ref.it8", r + "END_DATA\n");
    }
    kexlcms::IT8Ptr Report(const char* name = "report.it8")
    {
        return kexlcms::IT8Ptr(cmsIT8LoadFromFile(kexlcms::Context(), P(name).c_str()));
    }

    fs::path dir;
    kexlcms::TransformPtr xform;
};

TEST_F(Checker, TwentyFourPatchReport)
{
    WriteSheets(24);
    KEXCheckSummary sum;
    ASSERT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("ref.it8"), P("report.it8"), &sum), 1);
    auto r = Report();
    ASSERT_TRUE(r);
    EXPECT_STREQ(cmsIT8GetSheetType(r.get()), "LCMS_ERROR_REPORT");
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "NUMBER_OF_SETS"), 24);
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "NUMBER_OF_FIELDS"), 15);
    EXPECT_EQ(std::string(cmsIT8GetProperty(r.get(), "ORIGINATOR")), P("ref.it8") + ", " + P("meas.it8"));
    char** names = nullptr;
    ASSERT_EQ(cmsIT8EnumDataFormat(r.get(), &names), 15);
    const char* want[15] = { "SAMPLE_ID", "LAB_DE", "LAB_DE_94", "LAB_DE_CMC", "LAB_DE_2000", "RGB_R",
        "RGB_G", "RGB_B", "LAB_L", "LAB_A", "LAB_B", "REF_LAB_L", "REF_LAB_A", "REF_LAB_B", "CHI_SQD_PAR" };
    for (int i = 0; i < 15; ++i)
        EXPECT_STREQ(names[i], want[i]);
    EXPECT_STREQ(cmsIT8GetDataRowCol(r.get(), 0, 0), "A1");
    EXPECT_NEAR(cmsIT8GetDataDbl(r.get(), "A2", "RGB_R"), 37, 1e-6);
    EXPECT_NEAR(cmsIT8GetDataDbl(r.get(), "A2", "CHI_SQD_PAR"), 0.5, 1e-6);
    // The profile reproduces its own colours: every dE is at rounding level.
    EXPECT_LT(cmsIT8GetPropertyDbl(r.get(), "MAX_DE"), 0.05);

    EXPECT_LE(cmsIT8GetPropertyDbl(r.get(), "MIN_DE"), cmsIT8GetPropertyDbl(r.get(), "MEAN_DE"));
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "TARGET_DE_MEAN"), 0.0);
    EXPECT_EQ(sum.patches, 24);
}

TEST_F(Checker, PatchWithoutXYZIsLeftOut)
{
    WriteSheets(10, 3, 2.0); // a shift in X makes every used patch differ by a known amount
    KEXCheckSummary sum;
    ASSERT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("ref.it8"), P("report.it8"), &sum), 1);
    auto r = Report();
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "NUMBER_OF_SETS"), 7);
    EXPECT_EQ(cmsIT8GetPatchByName(r.get(), "A1"), -1);
    EXPECT_GE(cmsIT8GetPatchByName(r.get(), "A4"), 0);
    EXPECT_EQ(sum.patches, 7);
    EXPECT_GT(sum.minDE, 0.1);
    EXPECT_GT(sum.stdDE, 0.0);
}

TEST_F(Checker, OnePatchStatistics)
{
    WriteSheets(1, 0, 3.0);
    KEXCheckSummary sum;
    ASSERT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("ref.it8"), P("report.it8"), &sum), 1);
    auto r = Report();
    double mean = cmsIT8GetPropertyDbl(r.get(), "MEAN_DE");
    EXPECT_GT(mean, 0.5);
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "MAX_DE"), mean);
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "MIN_DE"), mean);
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "STD_DE"), 0.0); // n - 1 = 0: no deviation to compute
}

TEST_F(Checker, MissingTargetUnreadableProfileAndUnwritableReportGiveZero)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    // No sheets and no 'targ' tag.
    EXPECT_EQ(CheckProfile(P("srgb.icc"), "", "", P("report.it8")), 0);
    EXPECT_EQ(kexlcms::LastErrorText(), "No measurements available");
    EXPECT_FALSE(fs::exists(P("report.it8")));
    WriteSheets(5);
    EXPECT_EQ(CheckProfile(P("nothere.icc"), P("meas.it8"), P("ref.it8"), P("report.it8")), 0);
    kextest::WriteFile(dir / "junk.icc", "not a profile");
    EXPECT_EQ(CheckProfile(P("junk.icc"), P("meas.it8"), P("ref.it8"), P("report.it8")), 0);
    EXPECT_FALSE(fs::exists(P("report.it8")));
    // A report that cannot be written is a failure.
    EXPECT_EQ(
        CheckProfile(P("srgb.icc"), P("meas.it8"), P("ref.it8"), (dir / "no/such/dir/r.it8").string()), 0);
    // An unreadable sheet leaves its patches out: the measurement alone has no XYZ.
    EXPECT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("missing.it8"), P("report.it8")), 0);
}

// Sheets given but no patch with both RGB and XYZ values: refused with the cause named (not the
// missing embedded target's message), and no report.
TEST_F(Checker, SheetsWithoutAUsablePatchAreRefusedWithTheCause)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    WriteSheets(5);
    const struct {
        std::string measurement, reference, cause;
    } cases[] = {
        { "", P("ref.it8"), "(no measurement sheet given)" },
        { P("meas.it8"), "", "(no reference sheet given)" },
        { P("meas.it8"), P("missing.it8"),
            "(the reference sheet cannot be read: " + P("missing.it8") + ": No such file or directory)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        KEXCheckSummary sum;
        EXPECT_EQ(CheckProfile(P("srgb.icc"), c.measurement, c.reference, P("report.it8"), &sum), 0);
        EXPECT_EQ(sum.failure.rfind("No usable patch in the sheets: none has both RGB and XYZ values", 0), 0u)
            << sum.failure;
        EXPECT_NE(sum.failure.find(c.cause), std::string::npos) << sum.failure;
        EXPECT_EQ(kexlcms::LastErrorText(), sum.failure);
        EXPECT_FALSE(fs::exists(P("report.it8")));
    }
}

TEST_F(Checker, UsesTheTargetEmbeddedInABuiltProfile)
{
    // A scanner profile built with PROFILEVERBOSITY 2 carries its measurement; checking it with
    // no sheets reads that target.
    WriteSheets(60);
    ASSERT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "PRESET\nPROFILEVERBOSITY 2\nCLUTPOINTS 9\n",
                  P("built.icc"), nullptr, nullptr),
        1);
    KEXCheckSummary sum;
    ASSERT_EQ(CheckProfile(P("built.icc"), "", "", P("report.it8"), &sum), 1);
    auto r = Report();
    EXPECT_EQ(std::string(cmsIT8GetProperty(r.get(), "ORIGINATOR")), P("built.icc"));
    EXPECT_EQ(sum.patches, 60);
}

} // namespace
