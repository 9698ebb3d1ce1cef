// The profile checker on hostile input: sheets that the colour library's own IT8 reader mishandles
// and FIFOs in place of the profile or a sheet. Each gives 0 (or a report of what could be read),
// never a crash or a wait.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "colour/kexlcms.h"
#include "profiling/kexcheck.h"
#include "support/fifo.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

class CheckerInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        kexlcms::ProfilePtr srgb(cmsCreate_sRGBProfile());
        cmsSaveProfileToFile(srgb.get(), P("srgb.icc").c_str());
        kextest::WriteFile(dir / "meas.it8",
            "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\n"
            "END_DATA_FORMAT\nNUMBER_OF_SETS 2\nBEGIN_DATA\nA 255 255 255\nB 0 0 0\nEND_DATA\n");
        kextest::WriteFile(dir / "ref.it8",
            "R\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID LAB_L LAB_A LAB_B\n"
            "END_DATA_FORMAT\nNUMBER_OF_SETS 2\nBEGIN_DATA\nA 100 0 0\nB 0 0 0\nEND_DATA\n");
    }
    std::string P(const std::string& n) const { return (dir / n).string(); }
    fs::path dir;
};

TEST_F(CheckerInput, SheetsTheReaderMishandlesAreLeftOut)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    // A count given twice: the colour library's reader sizes the table by one and walks it by the
    // other (the check crashed with a bus error).
    const char* sheets[] = {
        "M\nNUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nSAMPLE_ID\nEND_DATA_FORMAT\n"
        "NUMBER_OF_FIELDS 4\nNUMBER_OF_SETS 1\nBEGIN_DATA\nA 1 2 3\nEND_DATA\n",
        "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 1 NUMBER_OF_SETS 3\nBEGIN_DATA\nA 1 2 3\nB 1 2 3\nC 4 5 6\nEND_DATA\n",
    };
    for (const char* text : sheets) {
        kextest::WriteFile(dir / "bad.it8", text);
        EXPECT_EQ(CheckProfile(P("srgb.icc"), P("bad.it8"), P("ref.it8"), P("report.it8")), 0) << text;
        EXPECT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("bad.it8"), P("report.it8")), 0) << text;
        EXPECT_FALSE(fs::exists(P("report.it8")));
    }
    // The good pair still gives its report.
    EXPECT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("ref.it8"), P("report.it8")), 1);
}

TEST_F(CheckerInput, FifoInPlaceOfTheProfileOrASheetIsNotWaitedOn)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    std::string fifo = P("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int results[3] = { -1, -1, -1 };
    EXPECT_TRUE(kextest::ReturnsWithoutWaitingOnFifo(fifo, [&] {
        results[0] = CheckProfile(fifo, P("meas.it8"), P("ref.it8"), P("report.it8"));
        results[1] = CheckProfile(P("srgb.icc"), fifo, P("ref.it8"), P("report.it8"));
        results[2] = CheckProfile(P("srgb.icc"), P("meas.it8"), fifo, P("report.it8"));
    }));
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0); // the reference alone has no device values
    EXPECT_EQ(results[2], 0); // the measurement alone has no XYZ
    EXPECT_FALSE(fs::exists(P("report.it8")));
}

} // namespace

namespace {

// Sample names that begin with a digit ("1A") are quoted in the report: unquoted, the colour
// library's reader (and so any script reading the report with it) took them apart.
TEST_F(CheckerInput, ReportKeepsNamesThatBeginWithADigit)
{
    kextest::WriteFile(dir / "meas.it8",
        "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\n"
        "END_DATA_FORMAT\nNUMBER_OF_SETS 2\nBEGIN_DATA\n1A 255 255 255\n2A 0 0 0\nEND_DATA\n");
    kextest::WriteFile(dir / "ref.it8",
        "R\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID LAB_L LAB_A LAB_B\n"
        "END_DATA_FORMAT\nNUMBER_OF_SETS 2\nBEGIN_DATA\n1A 100 0 0\n2A 0 0 0\nEND_DATA\n");
    ASSERT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), P("ref.it8"), P("report.it8")), 1);
    kexlcms::IT8Ptr r(cmsIT8LoadFromFile(kexlcms::Context(), P("report.it8").c_str()));
    ASSERT_TRUE(r);
    char buffer[1024];
    ASSERT_TRUE(cmsIT8GetPatchName(r.get(), 0, buffer));
    EXPECT_STREQ(buffer, "1A");
    EXPECT_STREQ(cmsIT8GetDataRowCol(r.get(), 1, 0), "2A");
    EXPECT_NEAR(cmsIT8GetDataRowColDbl(r.get(), 1, 5), 0.0, 1e-9); // RGB_R of 2A
    EXPECT_EQ(cmsIT8GetPropertyDbl(r.get(), "NUMBER_OF_SETS"), 2);
    EXPECT_STREQ(cmsIT8GetSheetType(r.get()), "LCMS_ERROR_REPORT");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4)
        << "no temporary file is left";
}

} // namespace

namespace {

// ORIGINATOR holds the sheets' file names; a name with a double quote or a line feed made the
// report unwritable ("The report cannot be written").
TEST_F(CheckerInput, AnySheetNameFitsTheReport)
{
    const std::string odd = P("q\"uo'te\nname.it8");
    fs::copy_file(P("ref.it8"), odd);
    KEXCheckSummary s;
    ASSERT_EQ(CheckProfile(P("srgb.icc"), P("meas.it8"), odd, P("report.it8"), &s), 1) << s.failure;
    kexlcms::IT8Ptr r(cmsIT8LoadFromFile(kexlcms::Context(), P("report.it8").c_str()));
    ASSERT_TRUE(r);
    EXPECT_EQ(
        std::string(cmsIT8GetProperty(r.get(), "ORIGINATOR")), P("q'uo'te name.it8") + ", " + P("meas.it8"));
}

} // namespace
