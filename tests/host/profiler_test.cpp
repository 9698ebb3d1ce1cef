// The picker's take (PICKERDLG) and the scanner profiler ("SCANNERPROFILER", dialog PROFILER)
// against the recording host and the scripted user: figures shown, measurement written on
// "OK - Take" only, the preset step, the default-input question and the failure message; the
// template dialog (10070) and the grid it remakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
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
#include "platform/win/kexgdi.h"
#include "profiling/kexmp.h"
#include "profiling/kexmpdlg.h"
#include "profiling/kexmpgrid.h"
#include "support/testenv.h"

extern "C" {
int32_t __ZQinit32(const uintptr_t* table);
int32_t __ZQstart32(KexObject owner);
}

namespace {

namespace fs = std::filesystem;
using kextest::FakeHost;
using namespace kexplat;

// Runs the profiler dialogs without a screen: a test first queues what the scripted user should
// meet and do, then makes the call that opens the dialogs. The call returns once they have closed,
// and the test checks the bank, the files and what the callbacks copied.
class Profilers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(__ZQinit32(host.Table()), 3);
        host.properties[42]["_H"] = 0;
        EXPECT_EQ(__ZQstart32(42), 0);
        sys = host.globals["KEXSYS"];
        // A departure from the script is recorded as a non-fatal failure, so the test goes on and
        // TearDown still clears the global state.
        user.SetFailureHandler([](const std::string& r) { ADD_FAILURE() << r; });
        dir = kextest::FreshDir("profilers");
    }
    void TearDown() override
    {
        // The script is checked while the instance and host are still there; the steps after it
        // take down state that would otherwise reach the next test.
        user.Verify();
        SetSystemInstance(nullptr);
        DeleteTempFiles();
        kexhost::AttachHost(nullptr);
    }
    KEXPropBank& Bank() { return SystemInstance()->Bank(); }
    int32_t ScannerProfiler()
    {
        // Results of earlier calls are dropped first, so entry 0 is the answer of this call even
        // when a test runs the profiler several times.
        host.pushed.clear();
        host.Call(sys, "SCANNERPROFILER", { int32_t(42) });
        EXPECT_TRUE(host.script_errors.empty()) << host.script_errors.front();
        return std::get<int32_t>(host.pushed.at(0));
    }
    // A measurement and reference of the synthetic device, and a preset naming them.
    void WriteSheets(const std::string& iccProfile, bool withTarget = true)
    {
        kexsynth::Device dev;
        // Measurement and references are made from the same target, so they fit each other. The
        // two reference files have equal contents, so it is the stored path that tells which one
        // was chosen.
        auto t = kexsynth::MakeTarget(dev, kexsynth::Layout::Small, 5);
        kextest::WriteFile(dir / "scan.it8", kexsynth::MeasurementText(t));
        fs::create_directories(dir / "refs");
        kextest::WriteFile(dir / "refs" / "target.it8", kexsynth::ReferenceText(t));
        kextest::WriteFile(dir / "refs" / "other.it8", kexsynth::ReferenceText(t));
        // ICCPROFILE and TARGET_SHEET are declared by KEYWORD lines ahead of their use, as
        // CGATS-style files do for keywords outside the standard set.
        std::string preset = "PRESET\nKEYWORD \"ICCPROFILE\"\nKEYWORD \"TARGET_SHEET\"\n"
                             "DESCRIPTOR \"Flatbed preset\"\nMODEL \"Test scanner\"\n";
        // An empty name leaves the line out altogether, which is a preset without a profile name
        // and not one with an empty name.
        if (!iccProfile.empty())
            preset += "ICCPROFILE \"" + iccProfile + "\"\n";
        if (withTarget)
            preset += "TARGET_SHEET \"" + (dir / "refs" / "target.it8").string() + "\"\n";
        kextest::WriteFile(dir / "p.itt", preset);
        Bank().SetString("/sys/cms/Profilers/Input/Measurement", (dir / "scan.it8").string());
        Bank().SetString("/sys/cms/Profilers/Input/Preset", (dir / "p.itt").string());
        // The selection starts on other.it8, so a preset that names target.it8 has something
        // visible to replace.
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
            // The texts are copied while the dialog is open; its controls can no longer be read
            // once OK has closed it.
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
    // A yes changes two values together: the RGB default becomes the new profile and UseDefaults
    // goes to 0.
    EXPECT_EQ(Bank().GetInt("/sys/cms/definput/UseDefaults"), 0);
}

TEST_F(Profilers, NoKeepsTheDefaultsAndAFailureSaysSo)
{
    WriteSheets("built.icm");
    const std::string out = CompleteProfilePath("built.icm");
    // The defaults are read before the run, as the test compares against whatever they were and
    // not against fixed values.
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
    // The first profile has been removed and LastFilename still holds its path. The checks after
    // this run therefore show that the failed build left no file and that it emptied the name
    // itself.
    Bank().SetString("/sys/cms/Profilers/Input/Measurement", (dir / "none.it8").string());
    user.ExpectDialog("PROFILER").Ok();
    user.ExpectMessageBox("Error");
    // The result is IDOK although the build failed: it tells how the dialog was closed, not
    // whether a profile was made.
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
    // Without a TARGET_SHEET line either, the preset supplies just its descriptor and model.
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
    // The override is global to the process and must be taken back, or later tests would run on
    // the fixed date.
    kexplat::SetLocalDateTimeOverride(std::nullopt);
    EXPECT_EQ(fs::path(shownFile).filename(), "S20261221.icm");
    // Finding the prefix at position 0 means the proposal starts with the completed path of S, so
    // it is a full path and not a bare file name.
    EXPECT_EQ(shownFile.rfind(CompleteProfilePath("S"), 0), 0u) << shownFile;
    // On 7 March 2005 the name is S20050307.icm; a profile of that day is never proposed again.
    const std::string first = ProposedScannerProfileName(2005, 3, 7);
    EXPECT_EQ(fs::path(first).filename(), "S20050307.icm");
    // The content does not matter; that the file exists is enough to make the name taken.
    kextest::WriteFile(first, "x");
    EXPECT_EQ(fs::path(ProposedScannerProfileName(2005, 3, 7)).filename(), "S20050307-2.icm");
    // The inner call gives the -2 name, and writing it takes that name as well. The next proposal
    // moves on to -3.
    kextest::WriteFile(ProposedScannerProfileName(2005, 3, 7), "x");
    EXPECT_EQ(fs::path(ProposedScannerProfileName(2005, 3, 7)).filename(), "S20050307-3.icm");
}

// No preset: the day's next free name is proposed and OK builds with the engine's defaults, the
// engine's reports moving progress bar 1002 and status 250 while it builds; with the name
// cleared, nothing is built and the status says what is missing.
TEST_F(Profilers, NoPresetBuildsWithTheDefaultsAndTheBarMoves)
{
    WriteSheets("");
    Bank().SetString("/sys/cms/Profilers/Input/Preset", "");
    // With the preset cleared nothing replaces the selection, so the matching reference has to be
    // chosen by hand.
    Bank().SetString("/sys/cms/Profilers/Input/Targets/Selected", (dir / "refs" / "target.it8").string());
    kexplat::SetLocalDateTimeOverride(kexplat::LocalDateTime { 2026, 12, 21, 9, 0, 0 });
    // The proposal is taken before the build, because the finished profile occupies the name and
    // the next proposal differs.
    const std::string proposed = ProposedScannerProfileName();
    std::string shownFile;
    std::vector<int> positions;
    std::vector<std::string> statuses;
    user.ExpectDialog("PROFILER")
        .Call([&](uint32_t modal, uint32_t) {
            shownFile = GetDlgItemText(modal, 1071);
            HWND bar = GetDlgItem(modal, 1002), status = GetDlgItem(modal, 250);
            WNDPROC barProc = GetWindowProc(bar), statusProc = GetWindowProc(status);
            // The bar's procedure is replaced by one that notes each position and passes the
            // message on, so the control behaves as before. The captured vectors are locals of
            // this test and outlive the dialog, which runs inside the ScannerProfiler call below.
            SetWindowProc(bar, [&positions, barProc](HWND h, uint32_t msg, WPARAM w, LPARAM l) {
                if (msg == PBM_SETPOS)
                    positions.push_back(int(w));
                return CallWindowProc(barProc, h, msg, w, l);
            });
            SetWindowProc(status, [&statuses, statusProc](HWND h, uint32_t msg, WPARAM w, LPARAM l) {
                // For WM_SETTEXT the long parameter points to the text. It can be null, and the
                // sender owns the memory, so the text is copied at once.
                if (msg == WM_SETTEXT && l)
                    statuses.emplace_back(reinterpret_cast<const char*>(l));
                return CallWindowProc(statusProc, h, msg, w, l);
            });
        })
        .Ok();
    user.ExpectMessageBox("Success").Answer(IDNO);
    EXPECT_EQ(ScannerProfiler(), IDOK);
    EXPECT_EQ(fs::path(shownFile).filename(), "S20261221.icm");
    EXPECT_EQ(shownFile, proposed);
    EXPECT_TRUE(fs::exists(proposed));
    EXPECT_EQ(Bank().GetString("/sys/cms/Profilers/Input/LastFilename"), proposed);
    // The bar went through several positions up to its end (each informational report sets the
    // range and position too, to 0); the status showed the engine's texts.
    ASSERT_GE(positions.size(), 3u);
    // More than two distinct values rule out a bar that merely jumps between 0 and its end.
    EXPECT_GT(std::set<int>(positions.begin(), positions.end()).size(), 2u);
    // The maximum is compared and not the last entry, since an informational report can put the
    // bar back to 0 after it has reached 100.
    EXPECT_EQ(*std::max_element(positions.begin(), positions.end()), 100);
    EXPECT_NE(std::find_if(statuses.begin(), statuses.end(), [](const std::string& t) { return !t.empty(); }),
        statuses.end());

    // That name is taken now; a cleared name builds nothing and says why.
    EXPECT_NE(ProposedScannerProfileName(), proposed);
    // Each new text overwrites the one before, so the string ends up with the last status shown.
    std::string status;
    user.ExpectDialog("PROFILER")
        .Call([&](uint32_t modal, uint32_t) {
            // The proposed name is cleared from inside the open dialog, after it was filled in and
            // before the scripted OK reads it.
            SetDlgItemText(modal, 1071, "");
            HWND s = GetDlgItem(modal, 250);
            WNDPROC proc = GetWindowProc(s);
            SetWindowProc(s, [&status, proc](HWND h, uint32_t msg, WPARAM w, LPARAM l) {
                if (msg == WM_SETTEXT && l)
                    status = reinterpret_cast<const char*>(l);
                return CallWindowProc(proc, h, msg, w, l);
            });
        })
        .Ok();
    user.ExpectMessageBox("Error");
    EXPECT_EQ(ScannerProfiler(), IDOK);
    kexplat::SetLocalDateTimeOverride(std::nullopt);
    EXPECT_EQ(status, "No profile file is named");
    // LastFilename held the proposed path after the first run, so the empty value comes from this
    // refused build.
    EXPECT_EQ(Bank().GetString("/sys/cms/Profilers/Input/LastFilename"), "");
}

// ---- the take ----------------------------------------------------------------------------------

std::unique_ptr<KEXMemoryPipe> Flat(uint32_t type, int w, int h)
{
    // Builds a nearly flat image for the take. The three channels lie around 100, 120 and 140, one
    // step up or down in a checkerboard: pixel (0, 0) is 99, 119, 139 and pixel (1, 0) is 101,
    // 121, 141. The loop writes three single bytes per pixel, so it suits 8-bit three-channel
    // types. The caller owns the result.
    auto p = std::make_unique<KEXMemoryPipe>(type, w, h);
    p->Allocate();
    KEXScanLine line(type, w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                line.Data()[x * line.BytesPerStep() + k] = uint8_t(100 + 20 * k + (((x + y) & 1) ? 1 : -1));
        // One line buffer serves every row; it is filled again in full before each write.
        line.WriteTo(*p, 0, y);
    }
    return p;
}

TEST_F(Profilers, TakeShowsTheFiguresAndWritesOnlyOnOk)
{
    // Template positions and sizes are fractions of 65535. On the 100-pixel-wide image A1 runs
    // from 0 to about 45.8 and A2 from about 54.2 to 100, both over the full height.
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
    // The figures are already in the dialog when it opens, so the patches are taken before the
    // user decides. Cancel returns false and leaves the measurement file unwritten.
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
    // The image name passed to the take ends up as MODEL in the written sheet.
    EXPECT_EQ(m->Property("MODEL"), "flat.tif");

    // A measurement that cannot be written: an error, and the take is not accepted.
    Bank().SetString("/sys/cms/Profilers/Input/Measurement", (dir / "no" / "take.it8").string());
    user.ExpectDialog("PICKERDLG").Ok();
    // The folder named no does not exist, so the write fails after OK. That comes out as an
    // exception, which sets it apart from the false of a cancel.
    EXPECT_THROW(TakeMeasurement(module, 0, Bank(), grid, *image, "flat.tif"), KEXError);

    // A grid that takes no patch (far off the image): the sheet taken before stays.
    Bank().SetString("/sys/cms/Profilers/Input/Measurement", meas);
    // The whole file is kept for comparison, so even a partial overwrite by the refused take would
    // show.
    const std::string before = kextest::ReadFile(meas);
    // The corners run round the rectangle, from the smallest x and y along the top first. It has
    // the image's own size of 100 by 60 and is moved by 5000 both ways, so no patch touches a
    // pixel.
    KEXPickerGrid off((dir / "t.itx").string(), 50,
        { KEXPickerPoint { 5000, 5000 }, KEXPickerPoint { 5100, 5000 }, KEXPickerPoint { 5100, 5060 },
            KEXPickerPoint { 5000, 5060 } });
    user.ExpectDialog("PICKERDLG").Ok();
    try {
        TakeMeasurement(module, 0, Bank(), off, *image, "flat.tif");
        ADD_FAILURE() << "a take of no patch was accepted";
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "No patch was taken: the measurement was not written");
    }
    EXPECT_EQ(kextest::ReadFile(meas), before);

    // Grey is refused before the dialog shows (the strict user would report a modal nobody
    // expected).
    KEXMemoryPipe grey(KEX_PT_GRAY_8, 100, 60);
    grey.Allocate();
    EXPECT_THROW(TakeMeasurement(module, 0, Bank(), grid, grey, "grey.tif"), KEXError);
}

// Whether the colour shows within a pixel of (x, y).
bool ShowsNear(const Picture& p, double x, double y, uint32_t rgb)
{
    // The search covers the 3 by 3 pixels around the rounded point, because a drawn line may land
    // a pixel beside the computed place. Pixels outside the picture are skipped, and the colour
    // must match exactly.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            int px = int(std::lround(x)) + dx, py = int(std::lround(y)) + dy;
            if (px >= 0 && py >= 0 && px < p.width && py < p.height && p.At(px, py) == rgb)
                return true;
        }
    return false;
}

TEST_F(Profilers, TemplateDialogChoosesTemplateSafeFrameAndSettings)
{
    // Head, name and body join into one template, so a.itx and b.itx differ in their descriptor
    // alone. The list shows that descriptor, which is how Chart B can be chosen by name below.
    const std::string head = "TEMPLATE\nDESCRIPTOR \"";
    const std::string body
        = "\"\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID POS_X POS_Y SIZE_X SIZE_Y\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS 2\nBEGIN_DATA\nA1 0 0 30000 65535\n"
          "A2 35535 0 30000 65535\nEND_DATA\n";
    fs::create_directories(dir / "templates");
    const std::string a = (dir / "templates" / "a.itx").string(), b = (dir / "templates" / "b.itx").string();
    kextest::WriteFile(a, head + "Chart A" + body);
    kextest::WriteFile(b, head + "Chart B" + body);
    kextest::WriteFile(dir / "templates" / "c.itx", "PRESET\nDESCRIPTOR \"Not a template\"\n");
    HINSTANCE module = kexhost::ResourceModule();
    const char* const kPicker = "/sys/cms/Profilers/Input/Picker/";
    auto path = [&](const char* leaf) { return std::string(kPicker) + leaf; };

    // Opening: the templates of the directory, the frame, the settings; the preview's grid
    // follows the safe frame typed; OK stores everything.
    int listed = -1;
    std::string shownFrame, shownAverage;
    Picture before, after;
    // The preview is drawn by a child window inside control 300, so the picture is taken from the
    // child and not from the frame around it.
    auto preview
        = [](uint32_t modal) { return GetWindowPicture(GetWindow(GetDlgItem(modal, 300), GW_CHILD), true); };
    // The steps run in order, and the order matters: the first picture is taken at frame 50 and
    // the second after 0 was typed. The 150 comes after both, so it can affect the stored frame
    // but neither picture.
    user.ExpectDialog("#10070")
        .Call([&](uint32_t modal, uint32_t) {
            listed = int(SendDlgItemMessage(modal, 1052, CB_GETCOUNT, 0, 0));
            shownFrame = GetDlgItemText(modal, 460);
            shownAverage = GetDlgItemText(modal, 1097);
            before = preview(modal);
        })
        .SetText(460, "0")
        .Call([&](uint32_t modal, uint32_t) { after = preview(modal); })
        .SetText(460, "150") // no frame: ignored
        .Choose(1052, "Chart B")
        .Check(1050, true)
        .SetText(1096, "2")
        .Choose(1097, 1)
        .Ok();
    std::string templ = a;
    // Template and frame go in as the starting values and come back changed on OK.
    int32_t frame = 50;
    EXPECT_EQ(RunPickerTemplateDialog(module, 0, Bank(), &templ, &frame), IDOK);
    EXPECT_EQ(listed, 2); // c.itx is no template
    EXPECT_EQ(shownFrame, "50");
    EXPECT_EQ(shownAverage, "Mean - Average pixel value");
    EXPECT_EQ(templ, b);
    // The 150 was neither stored nor cut down to a limit; the last valid entry, 0, stands.
    EXPECT_EQ(frame, 0);
    EXPECT_EQ(Bank().GetString(path("Selected")), b);
    EXPECT_EQ(Bank().GetInt(path("SafeFrame")), 0);
    EXPECT_EQ(Bank().GetInt(path("PushEndpoints")), 1);
    EXPECT_DOUBLE_EQ(Bank().GetDouble(path("PushAmount")), 2.0);
    EXPECT_EQ(Bank().GetInt(path("AverageMethod")), 1);

    // The preview: black, the outline from (5, 5) to 13 pixels short of the far corner, A1's
    // right edge (30000 of 65535) drawn only once the frame is 0.
    ASSERT_GT(before.width, 40);
    ASSERT_EQ(before.width, after.width);
    const double w = before.width, h = before.height;
    // The outline spans 5 to w - 13, so it is w - 18 wide. For a preview 318 wide, A1's right edge
    // falls at 5 + 0.4578 * 300, about 142.3. The middle is the mean of top and bottom: for height
    // 218 it is (205 + 5) / 2 = 105.
    const double edge = 5 + 30000.0 / 65535.0 * (w - 18), middle = (h - 13 + 5) / 2;
    // This point lies outside the outline, near the far corner, where the background shows.
    EXPECT_EQ(before.At(int(w) - 4, int(h) - 4), 0u);
    EXPECT_TRUE(ShowsNear(before, w / 2, 5, 0xFFFF80));
    EXPECT_TRUE(ShowsNear(before, w - 13, middle, 0xFFFF80));
    // A safe frame of 50 halves a patch about its centre. A1 is 30000 wide with its centre at
    // 15000, so its right edge moves in to 15000 + 7500 = 22500. That is the place checked two
    // lines down, and the full edge at 30000 stays empty.
    EXPECT_FALSE(ShowsNear(before, edge, middle, 0x800081));
    EXPECT_TRUE(ShowsNear(after, edge, middle, 0x800081));
    EXPECT_TRUE(ShowsNear(before, 5 + 22500.0 / 65535.0 * (w - 18), middle, 0x800081));

    // Browsing: the chosen template is stored at once, even when the dialog is then cancelled;
    // a cancel stores nothing else.
    const std::string other = (dir / "other.itx").string();
    kextest::WriteFile(other, head + "Other chart" + body);
    // Frame and check box are changed before browsing, so the cancel has edits to discard. The
    // file dialog is queued after this one although it opens inside it, on the click on 1056.
    user.ExpectDialog("#10070").SetText(460, "30").Check(1050, false).Click(1056).Cancel();
    user.ExpectOpenFile("Select new template").File(other);
    templ = b;
    frame = 0;
    EXPECT_EQ(RunPickerTemplateDialog(module, 0, Bank(), &templ, &frame), IDCANCEL);
    // After a cancel the caller's template keeps its value even though the bank already names the
    // browsed file, so the two differ here.
    EXPECT_EQ(templ, b);
    EXPECT_EQ(Bank().GetString(path("Selected")), other);
    // Both values are still those of the first OK; the 30 and the cleared box were dropped.
    EXPECT_EQ(Bank().GetInt(path("SafeFrame")), 0);
    EXPECT_EQ(Bank().GetInt(path("PushEndpoints")), 1);
}

// The grid's properties are the template dialog: on OK it takes the template and frame chosen,
// on the corners it had.
TEST_F(Profilers, GridPropertiesRemakeTheGridOnItsCorners)
{
    // The two files are identical and have no descriptor, so the template is chosen by its place
    // in the list and told apart by its path.
    const std::string t
        = "TEMPLATE\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID POS_X POS_Y SIZE_X SIZE_Y\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS 1\nBEGIN_DATA\nA1 0 0 65535 65535\nEND_DATA\n";
    const std::string a = (dir / "a.itx").string(), b = (dir / "b.itx").string();
    kextest::WriteFile(a, t);
    kextest::WriteFile(b, t);
    HINSTANCE module = kexhost::ResourceModule();
    // The numbers after the frame are two opposite corners, (10, 90) and (80, 20), as the checks
    // at the end show.
    KEXPickerGridMark mark(nullptr, a, 50, 10, 90, 80, 20);
    // Moving the fourth corner makes the shape no longer a rectangle. A grid remade from two
    // opposite corners would lose this point, so the last check needs it.
    mark.SetCorner4(POINT { 85, 95 });
    mark.SetSettings(&Bank(), 0, 0);
    user.ExpectDialog("#10070").Cancel();
    // The cancel comes first, while the mark still has its starting template, so a change made in
    // spite of it would be seen.
    mark.Properties(module, 0, 0, 0);
    EXPECT_EQ(mark.TemplateFile(), a);
    // Index 1 is the second entry, b.itx, so this relies on the list showing a.itx before it.
    user.ExpectDialog("#10070").Choose(1052, 1).SetText(460, "20").Ok();
    mark.Properties(module, 0, 0, 0);
    EXPECT_EQ(mark.TemplateFile(), b);
    EXPECT_EQ(mark.SafeFrame(), 20);
    const POINT c1 = mark.GetCorner1(), c2 = mark.GetCorner2(), c3 = mark.GetCorner3(),
                c4 = mark.GetCorner4();
    // The third corner takes its x from the first and its y from the second. The fourth must still
    // be the moved point and not one worked out anew.
    EXPECT_EQ(c1, (POINT { 10, 90 }));
    EXPECT_EQ(c2, (POINT { 80, 20 }));
    EXPECT_EQ(c3, (POINT { 10, 20 }));
    EXPECT_EQ(c4, (POINT { 85, 95 }));
}

} // namespace
