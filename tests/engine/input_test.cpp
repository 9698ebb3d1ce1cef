// The builders on hostile and odd input: sheets and presets that the colour library's own IT8
// reader mishandles, FIFOs in place of files, an output that cannot be written and preset values
// that make no profile. Each gives 0 with a report, never a crash, a wait or a damaged file; odd
// but usable input gives a sound profile.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/kexengine.h"
#include "engine/kexpatches.h"
#include "engine/synthetic.h"
#include "support/fifo.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

struct Reports {
    std::vector<std::string> texts;
    KEXProfilerProgress Callback()
    {
        return [this](const std::string& text, int low, int high, int) {
            if (!(text.empty() && low == 0 && high == 100) && text != "Trying regression")
                texts.push_back(text);
        };
    }
    bool Mentions(const std::string& what) const
    {
        for (const auto& t : texts)
            if (t.find(what) != std::string::npos)
                return true;
        return false;
    }
};

class EngineInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        kexsynth::Device device;
        auto target = kexsynth::MakeTarget(device, kexsynth::Layout::Small, 5);
        kextest::WriteFile(dir / "meas.it8", kexsynth::MeasurementText(target));
        kextest::WriteFile(dir / "ref.it8", kexsynth::ReferenceText(target));
    }
    std::string P(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

// The data values of a sheet written with exponents and no fraction point ("53.241" as
// "53241e-3", "255" as "255e0"): the same numbers.
std::string WithExponents(const std::string& sheet)
{
    std::string out;
    bool data = false;
    size_t pos = 0;
    while (pos < sheet.size()) {
        size_t nl = sheet.find('\n', pos);
        std::string line = sheet.substr(pos, nl - pos);
        pos = nl == std::string::npos ? sheet.size() : nl + 1;
        if (line == "END_DATA")
            data = false;
        if (data) {
            std::string mended;
            size_t i = 0;
            while (i < line.size()) {
                size_t end = line.find(' ', i);
                std::string token = line.substr(i, end - i);
                i = end == std::string::npos ? line.size() : end + 1;
                size_t point = token.find('.');
                bool number = token.find_first_not_of("-0123456789.") == std::string::npos && !mended.empty();
                if (number) {
                    int places = point == std::string::npos ? 0 : static_cast<int>(token.size() - point - 1);
                    if (point != std::string::npos)
                        token.erase(point, 1);
                    token += "e" + std::to_string(-places);
                }
                mended += (mended.empty() ? "" : " ") + token;
            }
            line = mended;
        }
        if (line == "BEGIN_DATA")
            data = true;
        out += line + "\n";
    }
    return out;
}

// A sheet whose numbers carry exponents makes the profile that the same sheet without them makes
// (the colour library's reader joined such a number to the patch name before it, and the profile
// came out with dE76 22 instead of 0.35).
TEST_F(EngineInput, NumbersWithExponentsMakeTheSameProfile)
{
    kexsynth::Device device;
    auto target = kexsynth::MakeTarget(device, kexsynth::Layout::Small, 5);
    const std::string m = kexsynth::MeasurementText(target), r = kexsynth::ReferenceText(target);
    ASSERT_NE(WithExponents(r), r);
    ASSERT_NE(WithExponents(r).find("e-"), std::string::npos);
    kextest::WriteFile(dir / "mx.it8", WithExponents(m));
    kextest::WriteFile(dir / "rx.it8", WithExponents(r));
    kextest::WriteFile(dir / "r.it8", r);
    ASSERT_EQ(BuildScannerProfile(P("meas.it8"), P("r.it8"), "", P("plain.icc"), nullptr, nullptr), 1);
    ASSERT_EQ(BuildScannerProfile(P("mx.it8"), P("rx.it8"), "", P("exp.icc"), nullptr, nullptr), 1);
    kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
    kexlcms::ProfilePtr plain(cmsOpenProfileFromFile(P("plain.icc").c_str(), "r"));
    kexlcms::ProfilePtr exp(cmsOpenProfileFromFile(P("exp.icc").c_str(), "r"));
    ASSERT_TRUE(plain && exp);
    kexlcms::TransformPtr a(cmsCreateTransform(plain.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL,
        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    kexlcms::TransformPtr b(cmsCreateTransform(
        exp.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    ASSERT_TRUE(a && b);
    for (const kexsynth::Sample& p : target) {
        const double rgb[3] = { p.rgb[0] / 255, p.rgb[1] / 255, p.rgb[2] / 255 };
        double la[3], lb[3];
        cmsDoTransform(a.get(), rgb, la, 1);
        cmsDoTransform(b.get(), rgb, lb, 1);
        EXPECT_NEAR(cmsDeltaE(reinterpret_cast<cmsCIELab*>(la), reinterpret_cast<cmsCIELab*>(lb)), 0.0, 1e-6)
            << p.name;
    }
}

// Sheets that hold too little to characterise a device are refused with a report naming what is
// missing; they used to give a profile of D50 and default primaries, reported as written.
TEST_F(EngineInput, SheetsWithoutADeviceResponseAreRefused)
{
    auto sheet = [](const std::vector<std::string>& rows) {
        std::string t
            = "D\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\n"
              "END_DATA_FORMAT\nNUMBER_OF_SETS "
            + std::to_string(rows.size()) + "\nBEGIN_DATA\n";
        for (const std::string& r : rows)
            t += r + "\n";
        return t + "END_DATA\n";
    };
    const std::vector<std::string> grey = { "A 0 0 0 1 1 1", "B 255 0 0 41 21 2", "C 0 255 0 36 72 12",
        "D 0 0 255 18 7 95", "E 255 255 255 95 100 82" };
    const struct {
        const char* what;
        std::string text;
        bool monitor, scanner; // refused as which sheet
        const char* report;
    } cases[] = {
        { "all-zero XYZ",
            sheet({ "A 0 0 0 0 0 0", "B 255 0 0 0 0 0", "C 0 255 0 0 0 0", "D 255 255 255 0 0 0" }), true,
            false, "No patch has a positive XYZ" },
        { "negative XYZ", sheet({ "A 0 0 0 -1 -1 -1", "B 255 255 255 -5 -4 -3", "C 0 255 0 -2 -3 -1" }), true,
            false, "No patch has a positive XYZ" },
        { "one patch", sheet({ "A 255 255 255 95 100 82" }), true, true, "Only 1 usable patch" },
        { "identical RGB",
            sheet({ "A 128 128 128 20 21 18", "B 128 128 128 40 42 36", "C 128 128 128 60 62 50" }), true,
            true, "Every patch has the same device values" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kextest::WriteFile(dir / "s.it8", c.text);
        if (c.monitor) {
            Reports rep;
            EXPECT_EQ(
                BuildMonitorProfile(P("s.it8"), nullptr, P("m.icc"), nullptr, nullptr, rep.Callback()), 0);
            EXPECT_TRUE(rep.Mentions(c.report)) << (rep.texts.empty() ? "" : rep.texts.back());
            EXPECT_FALSE(fs::exists(P("m.icc")));
        }
        if (c.scanner) {
            Reports rep;
            EXPECT_EQ(
                BuildScannerProfile(P("s.it8"), P("s.it8"), "", P("s.icc"), nullptr, nullptr, rep.Callback()),
                0);
            EXPECT_TRUE(rep.Mentions(c.report)) << (rep.texts.empty() ? "" : rep.texts.back());
            EXPECT_FALSE(fs::exists(P("s.icc")));
        }
    }
    // Five distinct patches make a profile.
    kextest::WriteFile(dir / "s.it8", sheet(grey));
    EXPECT_EQ(BuildMonitorProfile(P("s.it8"), nullptr, P("m.icc"), nullptr, nullptr), 1);
}

// A profile is never written over a sheet it is built from (the same file, also through a link).
TEST_F(EngineInput, OutputNamingASheetIsRefused)
{
    const std::string before = kextest::ReadFile(dir / "meas.it8");
    fs::create_symlink(dir / "meas.it8", dir / "link.icc");
    fs::create_hard_link(dir / "ref.it8", dir / "hard.icc");
    for (const std::string out : { P("meas.it8"), P("link.icc"), P("ref.it8"), P("hard.icc") }) {
        SCOPED_TRACE(out);
        Reports rep;
        EXPECT_EQ(
            BuildScannerProfile(P("meas.it8"), P("ref.it8"), "", out, nullptr, nullptr, rep.Callback()), 0);
        EXPECT_TRUE(rep.Mentions("is the sheet")) << (rep.texts.empty() ? "" : rep.texts.back());
    }
    Reports rep;
    EXPECT_EQ(
        BuildMonitorProfile(P("meas.it8"), nullptr, P("link.icc"), nullptr, nullptr, rep.Callback()), 0);
    EXPECT_TRUE(rep.Mentions("is the sheet"));
    EXPECT_EQ(kextest::ReadFile(dir / "meas.it8"), before);
    EXPECT_TRUE(fs::is_symlink(dir / "link.icc"));
}

// Sheets that the colour library's reader takes in and then reads outside what it allocated
// (a count given twice sizes the table by one and walks it by the other); both crashed the
// builder (bus error) as a measurement, a reference or a preset.
const std::pair<const char*, const char*> kHostileSheets[] = {
    { "NUMBER_OF_FIELDS twice",
        "M\nNUMBER_OF_FIELDS 1\nBEGIN_DATA_FORMAT\nSAMPLE_ID\nEND_DATA_FORMAT\n"
        "NUMBER_OF_FIELDS 4\nNUMBER_OF_SETS 1\nBEGIN_DATA\nA 1 2 3\nEND_DATA\n" },
    { "NUMBER_OF_SETS twice",
        "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 1 NUMBER_OF_SETS 3\nBEGIN_DATA\nA 1 2 3\nB 1 2 3\nC 4 5 6\nEND_DATA\n" },
};

TEST_F(EngineInput, SheetsTheReaderMishandlesFailWithAReport)
{
    for (const auto& [what, text] : kHostileSheets) {
        kextest::WriteFile(dir / "bad.it8", text);
        const std::pair<std::string, std::string> roles[]
            = { { P("bad.it8"), P("ref.it8") }, { P("meas.it8"), P("bad.it8") } };
        for (const auto& [m, r] : roles) {
            Reports rep;
            EXPECT_EQ(BuildScannerProfile(m, r, "", P("out.icc"), nullptr, nullptr, rep.Callback()), 0)
                << what;
            EXPECT_FALSE(rep.texts.empty()) << what;
            EXPECT_FALSE(fs::exists(P("out.icc"))) << what;
        }
        Reports mon;
        EXPECT_EQ(
            BuildMonitorProfile(P("bad.it8"), nullptr, P("out.icc"), nullptr, nullptr, mon.Callback()), 0)
            << what;
        EXPECT_FALSE(mon.texts.empty()) << what;
        // The same text as a preset file and as a preset in memory.
        std::string preset = std::string("PRESET\n") + (std::strchr(text, '\n') + 1);
        kextest::WriteFile(dir / "bad.preset", preset);
        for (const std::string& given : { P("bad.preset"), preset }) {
            Reports rep;
            EXPECT_EQ(BuildScannerProfile(
                          P("meas.it8"), P("ref.it8"), given, P("out.icc"), nullptr, nullptr, rep.Callback()),
                0)
                << what;
            EXPECT_FALSE(rep.texts.empty()) << what;
        }
        EXPECT_FALSE(fs::exists(P("out.icc"))) << what;
    }
}

TEST_F(EngineInput, FifoInPlaceOfASheetOrPresetIsRefusedAtOnce)
{
    std::string fifo = P("fifo.it8");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int results[4] = { -1, -1, -1, -1 };
    EXPECT_TRUE(kextest::ReturnsWithoutWaitingOnFifo(fifo, [&] {
        results[0] = BuildScannerProfile(fifo, P("ref.it8"), "", P("out.icc"), nullptr, nullptr);
        results[1] = BuildScannerProfile(P("meas.it8"), fifo, "", P("out.icc"), nullptr, nullptr);
        results[2] = BuildScannerProfile(P("meas.it8"), P("ref.it8"), fifo, P("out.icc"), nullptr, nullptr);
        results[3] = BuildMonitorProfile(fifo, nullptr, P("out.icc"), nullptr, nullptr);
    }));
    for (int r : results)
        EXPECT_EQ(r, 0);
    EXPECT_FALSE(fs::exists(P("out.icc")));
}

TEST_F(EngineInput, UnwritableOutputIsReportedAndLeavesNoFile)
{
    Reports rep;
    std::string out = P("missing/dir/out.icc");
    EXPECT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "", out, nullptr, nullptr, rep.Callback()), 0);
    EXPECT_TRUE(rep.Mentions(out)) << "the report names the file it cannot write";
    EXPECT_FALSE(fs::exists(P("missing")));

    // A directory in the output's place is left alone, with a report.
    fs::create_directory(P("taken.icc"));
    Reports rep2;
    EXPECT_EQ(BuildScannerProfile(
                  P("meas.it8"), P("ref.it8"), "", P("taken.icc"), nullptr, nullptr, rep2.Callback()),
        0);
    EXPECT_TRUE(rep2.Mentions(P("taken.icc")));
    EXPECT_TRUE(fs::is_directory(P("taken.icc")));
    EXPECT_TRUE(fs::is_empty(P("taken.icc")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3)
        << "no temporary file is left";
}

TEST_F(EngineInput, PresetValuesThatMakeNoProfileAreRefused)
{
    // A white of zero makes every colour a division by zero: the table came out grey (white at
    // L* 50) and the call reported success.
    // A white far above the illuminant (1e306 after the percentage) gave a table whose white was
    // black; "1 1 250" (not all above 2, so no percentages) one whose white was L* 100, b* -1143.
    for (const char* value : { "\"0 0 0\"", "\"0.9642 0 0.8249\"", "\"1e308 1e308 1e308\"", "\"1 1 250\"" }) {
        kextest::WriteFile(dir / "w.preset", std::string("PRESET\nWHITEPOINT ") + value + "\n");
        Reports rep;
        EXPECT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), P("w.preset"), P("out.icc"), nullptr,
                      nullptr, rep.Callback()),
            0)
            << value;
        EXPECT_TRUE(rep.Mentions("WHITEPOINT")) << value;
        EXPECT_FALSE(fs::exists(P("out.icc")));
    }
    // The viewing conditions divide by Yb and La.
    for (const char* body : { "USECIECAM 1\nLa 0\n", "USECIECAM 1\nYb -5\n" }) {
        kextest::WriteFile(dir / "v.preset", std::string("PRESET\n") + body);
        Reports rep;
        EXPECT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), P("v.preset"), P("out.icc"), nullptr,
                      nullptr, rep.Callback()),
            0)
            << body;
        EXPECT_TRUE(rep.Mentions("must be a positive number")) << body;
    }
    // A number keyword whose value is no number (the job went on with its default).
    for (const char* body : { "CLUTPOINTS \"many\"\n", "PRELINEARIZATIONPOINTS \"x\"\n",
             "PROFILEVERBOSITY \"\"\n", "USECIECAM 1\nYb \"bright\"\n" }) {
        kextest::WriteFile(dir / "n.preset", std::string("PRESET\n") + body);
        Reports rep;
        EXPECT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), P("n.preset"), P("out.icc"), nullptr,
                      nullptr, rep.Callback()),
            0)
            << body;
        EXPECT_TRUE(rep.Mentions("number")) << body;
    }
    EXPECT_FALSE(fs::exists(P("out.icc")));
    kextest::WriteFile(dir / "b.preset", "PRESET\nBLACKPOINT \"3 0 0\"\n");
    EXPECT_EQ(
        BuildScannerProfile(P("meas.it8"), P("ref.it8"), P("b.preset"), P("out.icc"), nullptr, nullptr), 0);
    // A black of zero is the usual black.
    kextest::WriteFile(dir / "b.preset", "PRESET\nBLACKPOINT \"0 0 0\"\n");
    EXPECT_EQ(
        BuildScannerProfile(P("meas.it8"), P("ref.it8"), P("b.preset"), P("out.icc"), nullptr, nullptr), 1);
}

} // namespace

namespace {

// Sample names that begin with a digit ("1A", as some targets number their patches): the IT8
// facility reads them, but the colour library's writer leaves them unquoted, so the embedded
// target did not load back and PROFILEVERBOSITY 2 failed the whole build.
TEST_F(EngineInput, EmbeddedTargetKeepsNamesThatBeginWithADigit)
{
    auto rename = [](std::string text) {
        std::string out;
        size_t pos = 0;
        bool data = false;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (line == "END_DATA")
                data = false;
            if (data && !line.empty() && line[0] == 'P') {
                size_t sp = line.find(' ');
                line = line.substr(1, sp - 1) + "A" + line.substr(sp);
            }
            if (line == "BEGIN_DATA")
                data = true;
            out += line + "\n";
        }
        return out;
    };
    kextest::WriteFile(dir / "meas.it8", rename(kextest::ReadFile(dir / "meas.it8")));
    kextest::WriteFile(dir / "ref.it8", rename(kextest::ReadFile(dir / "ref.it8")));
    ASSERT_NE(kextest::ReadFile(dir / "meas.it8").find("\n1A "), std::string::npos);
    Reports rep;
    ASSERT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "PRESET\nPROFILEVERBOSITY 2\n", P("out.icc"),
                  nullptr, nullptr, rep.Callback()),
        1)
        << (rep.texts.empty() ? "" : rep.texts.back());
    kexengine::KEXPatchCollection pc;
    ASSERT_TRUE(pc.Load(P("ref.it8"), P("meas.it8"), kexengine::kSelectLabRGB));
    std::string text = pc.SaveText("LCMSEMBED", {});
    ASSERT_FALSE(text.empty());
    kexengine::KEXPatchCollection back;
    ASSERT_TRUE(back.LoadText(text, kexengine::kSelectLabRGB));
    ASSERT_EQ(back.Patches().size(), pc.Patches().size());
    EXPECT_EQ(back.Patches()[0].name, "1A");
    EXPECT_NEAR(back.Patches()[0].colorant[2], pc.Patches()[0].colorant[2], 1e-9);
}

} // namespace

namespace {

// Sheets are paired by sample name as the colour library pairs them: without regard to case, and
// a name given twice stands for its first row.
TEST(PatchPairing, NamesMatchWithoutCaseAndTheFirstOfTwinsCounts)
{
    fs::path d = kextest::FreshDir("pairing");
    kextest::WriteFile(d / "ref.it8",
        "R\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID LAB_L LAB_A LAB_B\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 3\nBEGIN_DATA\nA1 50 1 2\nb2 60 3 4\nC3 70 5 6\nEND_DATA\n");
    kextest::WriteFile(d / "meas.it8",
        "M\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 4\nBEGIN_DATA\nB2 110 120 130\na1 140 150 160\nA1 170 180 190\nX 1 2 3\n"
        "END_DATA\n");
    kexengine::KEXPatchCollection pc;
    ASSERT_TRUE(pc.Load((d / "ref.it8").string(), (d / "meas.it8").string(), kexengine::kSelectLabRGB));
    ASSERT_EQ(pc.Patches().size(), 3u);
    EXPECT_EQ(pc.SelectedCount(), 2u);
    const auto& p = pc.Patches();
    EXPECT_EQ(p[0].name, "A1");
    EXPECT_EQ(p[0].colorant[0], 140); // "a1", the first of the two
    EXPECT_EQ(p[1].colorant[2], 130); // "B2" for "b2"
    EXPECT_FALSE(p[2].flags & kexengine::kPatchRGB);
    EXPECT_EQ(p[1].lab[0], 60);
}

} // namespace

namespace {

// The embedded target carries DESCRIPTION in its header; a description that the IT8 text cannot
// hold as it is (a line feed, both kinds of quote) failed the whole build with PROFILEVERBOSITY 2.
TEST_F(EngineInput, AnyDescriptionCanBeEmbedded)
{
    const char* description = "two\nlines \"and\" 'both'";
    Reports rep;
    ASSERT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "PRESET\nPROFILEVERBOSITY 2\n", P("out.icc"),
                  nullptr, description, rep.Callback()),
        1)
        << (rep.texts.empty() ? "" : rep.texts.back());
    kexengine::KEXPatchCollection pc;
    ASSERT_TRUE(pc.Load(P("ref.it8"), P("meas.it8"), kexengine::kSelectLabRGB));
    std::string text
        = pc.SaveText("LCMSEMBED", { { "DESCRIPTOR", description }, { "MANUFACTURER", "a\tb" } });
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("two lines"), std::string::npos) << text.substr(0, 300);
}

} // namespace

namespace {

// A "\\" in an output name from outside is a "/": the profile went to a file whose name held
// the backslash, beside <dir> instead of in it (where its temporary file had been made).
TEST_F(EngineInput, BackslashInTheOutputNameIsASlash)
{
    std::string out = dir.string() + "\\out.icc";
    ASSERT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "", out, nullptr, nullptr), 1);
    EXPECT_TRUE(fs::is_regular_file(P("out.icc")));
    EXPECT_FALSE(fs::exists(out));
}

} // namespace

namespace {

// All five key patches count, but the white patch measures as the black one: the measured path
// gave a white point of 0 and a display profile without a white, reported as a success. Such a
// white makes the measured path unusable, as a singular primaries matrix does.
TEST_F(EngineInput, WhiteNoBrighterThanBlackTakesTheEstimatedPath)
{
    std::string t
        = "D\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS 69\nBEGIN_DATA\nW 255 255 255 20 10 5\nK 0 0 0 20 10 5\n"
          "R 255 0 0 41 21 2\nG 0 255 0 36 72 12\nB 0 0 255 18 7 95\n";
    int i = 0;
    for (int r : { 40, 120, 200, 250 })
        for (int g : { 40, 120, 200, 250 })
            for (int b : { 40, 120, 200, 250 }) {
                double l[3]
                    = { std::pow(r / 255.0, 2.2), std::pow(g / 255.0, 2.2), std::pow(b / 255.0, 2.2) };
                t += "S" + std::to_string(i++) + " " + std::to_string(r) + " " + std::to_string(g) + " "
                    + std::to_string(b) + " " + std::to_string(41 * l[0] + 36 * l[1] + 18 * l[2] + 1) + " "
                    + std::to_string(21 * l[0] + 72 * l[1] + 7 * l[2] + 1) + " "
                    + std::to_string(2 * l[0] + 12 * l[1] + 95 * l[2] + 1) + "\n";
            }
    kextest::WriteFile(dir / "mon.it8", t + "END_DATA\n");
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, P("mon.icc"), nullptr, nullptr), 1);
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("mon.icc").c_str(), "r"));
    ASSERT_TRUE(h);
    auto* wp = static_cast<cmsCIEXYZ*>(cmsReadTag(h.get(), cmsSigMediaWhitePointTag));
    ASSERT_TRUE(wp);
    EXPECT_GT(wp->X, 0.1);
    EXPECT_GT(wp->Y, 0.1);
    EXPECT_GT(wp->Z, 0.1);
}

} // namespace

namespace {

// A write that fails part of the way (here the file size limit, as a full disk would) leaves
// the profile that was there before as it was, and no temporary file.
TEST_F(EngineInput, AFailedWriteKeepsTheOldProfile)
{
    ASSERT_EQ(BuildScannerProfile(P("meas.it8"), P("ref.it8"), "", P("out.icc"), nullptr, nullptr), 1);
    const std::string before = kextest::ReadFile(dir / "out.icc");
    ASSERT_GT(before.size(), 4096u);

    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Reports rep;
    int result = BuildScannerProfile(P("meas.it8"), P("ref.it8"), "PRESET\nCLUTPOINTS 9\n", P("out.icc"),
        nullptr, nullptr, rep.Callback());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(result, 0);
    EXPECT_TRUE(rep.Mentions("cannot be written"));
    EXPECT_EQ(kextest::ReadFile(dir / "out.icc"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3)
        << "no temporary file is left";
}

} // namespace

namespace {

// The display's lookup tables (USECIECAM) must agree with its matrix-shaper model also when a
// preset gives CLUTPOINTS 0: they were built with a 2-point grid and missed the model by 20 dE.
TEST_F(EngineInput, DisplayTablesWithClutPointsZeroAgreeWithTheModel)
{
    kexsynth::Device device;
    auto target = kexsynth::MakeTarget(device, kexsynth::Layout::Small, 9);
    std::string t
        = "M\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS "
        + std::to_string(target.size()) + "\nBEGIN_DATA\n";
    for (const auto& s : target)
        t += s.name + " " + std::to_string(s.rgb[0]) + " " + std::to_string(s.rgb[1]) + " "
            + std::to_string(s.rgb[2]) + " " + std::to_string(s.xyz[0]) + " " + std::to_string(s.xyz[1]) + " "
            + std::to_string(s.xyz[2]) + "\n";
    kextest::WriteFile(dir / "mon.it8", t + "END_DATA\n");
    ASSERT_EQ(BuildMonitorProfile(P("mon.it8"), nullptr, P("matrix.icc"), nullptr, nullptr), 1);
    ASSERT_EQ(BuildMonitorProfile(
                  P("mon.it8"), "PRESET\nUSECIECAM 1\nCLUTPOINTS 0\n", P("tables.icc"), nullptr, nullptr),
        1);
    auto lab = [](const std::string& file, const double rgb[3]) {
        kexlcms::ProfilePtr in(cmsOpenProfileFromFile(file.c_str(), "r"));
        kexlcms::ProfilePtr out(cmsCreateLab4Profile(nullptr));
        kexlcms::TransformPtr x(cmsCreateTransform(
            in.get(), TYPE_RGB_DBL, out.get(), TYPE_Lab_DBL, INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE));
        double o[3] = { 0, 0, 0 };
        if (x)
            cmsDoTransform(x.get(), rgb, o, 1);
        return cmsCIELab { o[0], o[1], o[2] };
    };
    kexlcms::ProfilePtr h(cmsOpenProfileFromFile(P("tables.icc").c_str(), "r"));
    ASSERT_TRUE(h && cmsIsTag(h.get(), cmsSigAToB0Tag));
    for (const auto& rgb : { std::array<double, 3> { 0.5, 0.2, 0.7 }, { 0.9, 0.9, 0.1 }, { 0.3, 0.6, 0.4 },
             { 0.1, 0.1, 0.1 } }) {
        cmsCIELab a = lab(P("matrix.icc"), rgb.data()), b = lab(P("tables.icc"), rgb.data());
        EXPECT_LT(cmsDeltaE(&a, &b), 1.5) << rgb[0] << " " << rgb[1] << " " << rgb[2];
    }
}

} // namespace

namespace {

// A device that measures neutral (a grey scanner: every patch has the illuminant's
// chromaticity) gives primaries of one chromaticity, of which no matrix-shaper model can be made:
// the scanner table's white came out black (L* 0, with success) and the display profile failed.
// Such primaries count as not estimated, and the default ones are used.
TEST_F(EngineInput, NeutralDeviceGetsTheDefaultPrimaries)
{
    std::string t
        = "D\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS 125\nBEGIN_DATA\n";
    int i = 0;
    for (int r : { 0, 64, 128, 192, 255 })
        for (int g : { 0, 64, 128, 192, 255 })
            for (int b : { 0, 64, 128, 192, 255 }) {
                double y = 90.0
                        * (0.21 * std::pow(r / 255.0, 2.2) + 0.72 * std::pow(g / 255.0, 2.2)
                            + 0.07 * std::pow(b / 255.0, 2.2))
                    + 1.0;
                t += "S" + std::to_string(i++) + " " + std::to_string(r) + " " + std::to_string(g) + " "
                    + std::to_string(b) + " " + std::to_string(y * 0.9642) + " " + std::to_string(y) + " "
                    + std::to_string(y * 0.8249) + "\n";
            }
    kextest::WriteFile(dir / "grey.it8", t + "END_DATA\n");
    Reports rep;
    ASSERT_EQ(BuildScannerProfile(
                  P("grey.it8"), P("grey.it8"), "", P("grey.icc"), nullptr, nullptr, rep.Callback()),
        1);
    EXPECT_TRUE(rep.Mentions("Primaries: R:0.64, 0.33  G:0.3, 0.6  B:0.15, 0.06"));
    kexlcms::ProfilePtr in(cmsOpenProfileFromFile(P("grey.icc").c_str(), "r"));
    kexlcms::ProfilePtr lab(cmsCreateLab4Profile(nullptr));
    kexlcms::TransformPtr x(cmsCreateTransform(
        in.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    ASSERT_TRUE(x);
    const double white[3] = { 1, 1, 1 };
    double out[3] = { 0, 0, 0 };
    cmsDoTransform(x.get(), white, out, 1);
    EXPECT_NEAR(out[0], 100.0, 1.0);
    EXPECT_EQ(BuildMonitorProfile(P("grey.it8"), nullptr, P("greym.icc"), nullptr, nullptr), 1);
}

} // namespace
