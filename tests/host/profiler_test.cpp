// The picker's take (PICKERDLG) and the scanner profiler ("SCANNERPROFILER", dialog PROFILER)
// against the recording host and the scripted user: figures shown, measurement written on
// "OK - Take" only, the preset step, the default-input question and the failure message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "colour/kexcatalog.h"
#include "config/kexprop.h"
#include "engine/synthetic.h"
#include "fakehost.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "host/kexconfigdlg.h"
#include "host/kexhostapi.h"
#include "host/kexsystem.h"
#include "measurements/kexit8.h"
#include "pipes/kexmemp.h"
#include "pipes/kexscan.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexuser.h"
#include "platform/kexmodule.h"
#include "profiling/kexmp.h"
#include "profiling/kexmpdlg.h"
#include "support/testenv.h"

extern "C" {
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQstart32(KexObject owner);
}

namespace {

namespace fs = std::filesystem;
using kextest::FakeHost;
using namespace kexplat;

class Profilers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(__ZQinit32(host.Table()), 3);
        host.properties[42]["_H"] = 0;
        EXPECT_EQ(__ZQstart32(42), 0);
        sys = host.globals["KEXSYS"];
        user.SetFailureHandler([](const std::string& r) { ADD_FAILURE() << r; });
        dir = kextest::FreshDir("profilers");
    }
    void TearDown() override
    {
        user.Verify();
        SetSystemInstance(nullptr);
        DeleteTempFiles();
        kexhost::AttachHost(nullptr);
    }
    KEXPropBank& Bank() { return SystemInstance()->Bank(); }
    int32_t ScannerProfiler()
    {
        host.pushed.clear();
        host.Call(sys, "SCANNERPROFILER", { int32_t(42) });
        EXPECT_TRUE(host.script_errors.empty()) << host.script_errors.front();
        return std::get<int32_t>(host.pushed.at(0));
    }
    // A measurement and reference of the synthetic device, and a preset naming them.
    void WriteSheets(const std::string& iccProfile, bool withTarget = true)
    {
        kexsynth::Device dev;
        auto t = kexsynth::MakeTarget(dev, kexsynth::Layout::Small, 5);
        kextest::WriteFile(dir / "scan.it8", kexsynth::MeasurementText(t));
        fs::create_directories(dir / "refs");
        kextest::WriteFile(dir / "refs" / "target.it8", kexsynth::ReferenceText(t));
        kextest::WriteFile(dir / "refs" / "other.it8", kexsynth::ReferenceText(t));
        std::string preset = "PRESET\nKEYWORD \"ICCPROFILE\"\nKEYWORD \"TARGET_SHEET\"\n"
                             "DESCRIPTOR \"Flatbed preset\"\nMODEL \"Test scanner\"\n";
        if (!iccProfile.empty())
            preset += "ICCPROFILE \"" + iccProfile + "\"\n";
        if (withTarget)
            preset += "TARGET_SHEET \"" + (dir / "refs" / "target.it8").string() + "\"\n";
        kextest::WriteFile(dir / "p.itt", preset);
        Bank().SetString("/sys/cms/Profilers/Input/Measurement", (dir / "scan.it8").string());
        Bank().SetString("/sys/cms/Profilers/Input/Preset", (dir / "p.itt").string());
        Bank().SetString("/sys/cms/Profilers/Input/Targets/Selected", (dir / "refs" / "other.it8").string());
    }

    FakeHost host;
    KexObject sys = 0;
    ScriptedUser user;
    fs::path dir;
};

TEST_F(Profilers, ProfileBuiltAndMadeTheDefaultOnYes)
{
    WriteSheets("built.icm");
    const std::string out = CompleteProfilePath("built.icm");
    std::string shownModel, shownFile, shownReference;
    user.ExpectDialog("PROFILER")
        .Call([&](uint32_t modal, uint32_t) {
            shownModel = GetDlgItemText(modal, 1062);
            shownFile = GetDlgItemText(modal, 1071);
            shownReference = GetDlgItemText(modal, 1068);
        })
        .Ok();
    user.ExpectMessageBox("Success").Answer(IDYES);
    EXPECT_EQ(ScannerProfiler(), IDOK);
    EXPECT_EQ(shownModel, "Test scanner");
    EXPECT_EQ(shownFile, "built.icm"); // as the preset gives it; built in the colour directory
    // The preset's TARGET_SHEET wins over the reference chosen before.
    EXPECT_EQ(Bank().GetString("/sys/cms/Profilers/Input/Targets/Selected"),
        (dir / "refs" / "target.it8").string());
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(Bank().GetString("/sys/cms/Profilers/Input/LastFilename"), out);
    EXPECT_EQ(Bank().GetString("/sys/cms/definput/rgb"), out);
    EXPECT_EQ(Bank().GetInt("/sys/cms/definput/UseDefaults"), 0);
}

TEST_F(Profilers, NoKeepsTheDefaultsAndAFailureSaysSo)
{
    WriteSheets("built.icm");
    const std::string out = CompleteProfilePath("built.icm");
    const std::string rgb = Bank().GetString("/sys/cms/definput/rgb");
    const int32_t useDefaults = Bank().GetInt("/sys/cms/definput/UseDefaults");
    user.ExpectDialog("PROFILER").Ok();
    user.ExpectMessageBox("Success").Answer(IDNO);
    EXPECT_EQ(ScannerProfiler(), IDOK);
    EXPECT_EQ(Bank().GetString("/sys/cms/Profilers/Input/LastFilename"), out);
    EXPECT_EQ(Bank().GetString("/sys/cms/definput/rgb"), rgb);
    EXPECT_EQ(Bank().GetInt("/sys/cms/definput/UseDefaults"), useDefaults);

    // A measurement that is not there: the error message, no profile, LastFilename emptied.
    fs::remove(out);
    Bank().SetString("/sys/cms/Profilers/Input/Measurement", (dir / "none.it8").string());
    user.ExpectDialog("PROFILER").Ok();
    user.ExpectMessageBox("Error");
    EXPECT_EQ(ScannerProfiler(), IDOK);
    EXPECT_NE(user.Transcript().find("Couldn't profile. Check settings!"), std::string::npos)
        << user.Transcript();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(Bank().GetString("/sys/cms/Profilers/Input/LastFilename"), "");

    // Cancel builds nothing.
    user.ExpectDialog("PROFILER").Cancel();
    EXPECT_EQ(ScannerProfiler(), IDCANCEL);
}

TEST_F(Profilers, PresetWithoutAProfileNameProposesTheDateName)
{
    WriteSheets("", false);
    std::string shownFile;
    user.ExpectDialog("PROFILER")
        .Call([&](uint32_t modal, uint32_t) { shownFile = GetDlgItemText(modal, 1071); })
        .Cancel();
    EXPECT_EQ(ScannerProfiler(), IDCANCEL);
    EXPECT_EQ(shownFile, ProposedScannerProfileName());
    // The date comes from the machine's clock, which tests fix.
    kexplat::SetLocalDateTimeOverride(kexplat::LocalDateTime { 2026, 12, 21, 9, 0, 0 });
    user.ExpectDialog("PROFILER")
        .Call([&](uint32_t modal, uint32_t) { shownFile = GetDlgItemText(modal, 1071); })
        .Cancel();
    EXPECT_EQ(ScannerProfiler(), IDCANCEL);
    kexplat::SetLocalDateTimeOverride(std::nullopt);
    EXPECT_EQ(fs::path(shownFile).filename(), "S20261221.icm");
    EXPECT_EQ(shownFile.rfind(CompleteProfilePath("S"), 0), 0u) << shownFile;
    // On 7 March 2005 the name is S20050307.icm; a profile of that day is never proposed again.
    const std::string first = ProposedScannerProfileName(2005, 3, 7);
    EXPECT_EQ(fs::path(first).filename(), "S20050307.icm");
    kextest::WriteFile(first, "x");
    EXPECT_EQ(fs::path(ProposedScannerProfileName(2005, 3, 7)).filename(), "S20050307-2.icm");
    kextest::WriteFile(ProposedScannerProfileName(2005, 3, 7), "x");
    EXPECT_EQ(fs::path(ProposedScannerProfileName(2005, 3, 7)).filename(), "S20050307-3.icm");
}

// ---- the take ----------------------------------------------------------------------------------

std::unique_ptr<KEXMemoryPipe> Flat(uint32_t type, int w, int h)
{
    auto p = std::make_unique<KEXMemoryPipe>(type, w, h);
    p->Allocate();
    KEXScanLine line(type, w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                line.Data()[x * line.BytesPerStep() + k] = uint8_t(100 + 20 * k + (((x + y) & 1) ? 1 : -1));
        line.WriteTo(*p, 0, y);
    }
    return p;
}

TEST_F(Profilers, TakeShowsTheFiguresAndWritesOnlyOnOk)
{
    kextest::WriteFile(dir / "t.itx",
        "TEMPLATE\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID POS_X POS_Y SIZE_X "
        "SIZE_Y\nEND_DATA_FORMAT\n"
        "NUMBER_OF_SETS 2\nBEGIN_DATA\nA1 0 0 30000 65535\nA2 35535 0 30000 65535\nEND_DATA\n");
    auto image = Flat(KEX_PT_RGB_8, 100, 60);
    const std::string meas = (dir / "take.it8").string();
    Bank().SetString("/sys/cms/Profilers/Input/Measurement", meas);
    HINSTANCE module = kexhost::ResourceModule();
    KEXPickerGrid grid((dir / "t.itx").string(), 50, KEXPickerGrid::FirstCorners(100, 60));

    std::string taken, depth, verdict;
    user.ExpectDialog("PICKERDLG")
        .Call([&](uint32_t modal, uint32_t) {
            taken = GetDlgItemText(modal, 1046);
            depth = GetDlgItemText(modal, 1093);
            verdict = GetDlgItemText(modal, 250);
        })
        .Cancel();
    EXPECT_FALSE(TakeMeasurement(module, 0, Bank(), grid, *image, "flat.tif"));
    EXPECT_EQ(taken, "2");
    EXPECT_EQ(depth, "8");
    EXPECT_EQ(verdict, "All seems ok.");
    EXPECT_FALSE(fs::exists(meas));

    user.ExpectDialog("PICKERDLG").Ok();
    EXPECT_TRUE(TakeMeasurement(module, 0, Bank(), grid, *image, "flat.tif"));
    auto m = KEXIT8Data::LoadFile(meas);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->PatchCount(), 2);
    EXPECT_EQ(m->Property("MODEL"), "flat.tif");

    // A measurement that cannot be written: an error, and the take is not accepted.
    Bank().SetString("/sys/cms/Profilers/Input/Measurement", (dir / "no" / "take.it8").string());
    user.ExpectDialog("PICKERDLG").Ok();
    EXPECT_THROW(TakeMeasurement(module, 0, Bank(), grid, *image, "flat.tif"), KEXError);

    // Grey is refused before the dialog shows (the strict user would report a modal nobody
    // expected).
    KEXMemoryPipe grey(KEX_PT_GRAY_8, 100, 60);
    grey.Allocate();
    EXPECT_THROW(TakeMeasurement(module, 0, Bank(), grid, grey, "grey.tif"), KEXError);
}

} // namespace
