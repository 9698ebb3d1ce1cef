// The capability wizard over the virtual sources, driven by the scripted user.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "devices/kexscanwiz.h"
#include "devices/kextwain.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexgdi.h"
#include "support/testenv.h"
#include "twsupport.h"

namespace fs = std::filesystem;
using namespace kexplat;
using twtest::VirtualDsm;

namespace {

// The two escapes are the UTF-8 bytes of ó. The n after them is no hex digit, so the second escape
// ends where it should.
constexpr const char* kBoxCaption = "Asistente para la calibraci\xc3\xb3n del scanner";

// The dark (text) pixels of a band of rows across a picture, inside its frame.
int DarkPixels(const Picture& p, int y0, int y1)
{
    int n = 0;
    for (int y = y0; y < std::min(y1, p.height); ++y)
        for (int x = 5; x < p.width - 5; ++x) {
            // Dark means that all three channels are below 0x40, so strongly coloured pixels don't
            // count and the order of the channels in the word doesn't matter.
            uint32_t c = p.At(x, y);
            n += ((c >> 16) & 0xFF) < 0x40 && ((c >> 8) & 0xFF) < 0x40 && (c & 0xFF) < 0x40;
        }
    return n;
}

class Wizard : public ::testing::Test {
protected:
    // Builds a fresh environment, bank, schema, scanner and scripted user; a test may call it
    // several times. It replaces the old user without Verify, so a test that goes on to another
    // script calls TearDown first.
    void Start(const std::string& sources = {})
    {
        // The scanner was given a raw pointer to the bank, so it goes before the bank is replaced.
        scanner_.reset();
        dsm_.reset(); // the old one's configuration is put back before the new one's is set
        dsm_ = std::make_unique<VirtualDsm>(sources);
        bank_ = std::make_unique<KEXINIPropBank>((dsm_->Dir() / "KEX32.INI").string());
        schema_ = BuildSystemSchema();
        bank_->Attach(*schema_);
        scanner_ = std::make_unique<KEXScanner>(
            bank_.get(), 0, "KEX system", "lcms", "KEX system", "KEX32", 0x600, -1, -1);
        user_ = std::make_unique<ScriptedUser>();
        user_->SetFailureHandler([](const std::string& report) { ADD_FAILURE() << report; });
        // Text left by an earlier run must not satisfy the searches in LogText.
        fs::remove(KEXScannerWizard::LogPath());
    }
    void TearDown() override
    {
        // Tests call this between rounds and gtest calls it again at the end, so it has to cope
        // with empty pointers. Verify needs the script, so it comes first; then the scanner goes
        // before the bank it points to, and the environment last.
        if (user_)
            user_->Verify();
        user_.reset();
        scanner_.reset();
        bank_.reset();
        schema_.reset();
        dsm_.reset();
    }
    // Through the whole wizard: Next on the welcome page, the exploration, a choice, the test
    // scans and Finish.
    ScriptedUser::Expectation& WholeWizard()
    {
        return user_->ExpectWizard().Next().Click(6250).Next().Click(6270).Finish();
    }
    int Leaf(const std::string& leaf) { return bank_->GetInt("/sys/dev/scanner/./" + leaf); }
    std::string LogText() const { return kextest::ReadFile(KEXScannerWizard::LogPath()); }

    std::unique_ptr<VirtualDsm> dsm_;
    std::unique_ptr<KEXINIPropBank> bank_;
    std::unique_ptr<KEXProp> schema_;
    std::unique_ptr<KEXScanner> scanner_;
    std::unique_ptr<ScriptedUser> user_;
};

} // namespace

// The leaves the wizard writes for the two built-in sources.
TEST_F(Wizard, LeavesOfTheBuiltIns)
{
    struct Case {
        int index;
        const char* node;
        std::map<std::string, int> leaves;
    };
    // SupportedTransferModes, SupportedPixelTypes and Compression are masks with bit n for TWAIN
    // value n. Modes 7 are native, file and memory, and 4 is memory alone; 0xB5 sets bits 0, 2, 4,
    // 5 and 7: none, Group 3 in one and two dimensions, Group 4 and LZW. CurrentTransferMode is a
    // plain number, so 2 is memory. ProfilingStage -1 marks a calibrated source.
    const Case cases[] = {
        { 0, "KEX Virtual Scanner",
            {
                { "SupportedCaps/ProfilingStage", -1 },
                { "SupportedCaps/OnlineCheck", 1 },
                { "SupportedCaps/SupportedTransferModes", 7 },
                { "CurrentTransferMode", 2 },
                { "SupportedCaps/xfercountUseable", 1 },
                { "SupportedCaps/CanUseUnits", 1 },
                { "SupportedCaps/CanHideUI", 1 },
                { "SupportedCaps/SupportedPixelTypes", 7 },
                { "SupportedCaps/CanRestrictPixelTypeSet", 1 },
                { "SupportedCaps/CanSetDefaultPixeltype", 1 },
                { "SupportedCaps/TransferModes/memory/Compression", 0xB5 },
                { "SupportedCaps/TransferModes/disk/Compression", 0xB5 },
                { "SupportedCaps/TransferModes/memory/Depth16", 2 },
                { "SupportedCaps/TransferModes/disk/Depth16", 2 },
                { "SupportedCaps/CanUseIndicators", 1 },
            } },
        { 1, "KEX Virtual Scanner Basic",
            {
                { "SupportedCaps/ProfilingStage", -1 },
                { "SupportedCaps/OnlineCheck", 0 },
                { "SupportedCaps/SupportedTransferModes", 4 },
                { "CurrentTransferMode", 2 },
                { "SupportedCaps/xfercountUseable", 0 },
                { "SupportedCaps/CanUseUnits", 0 },
                { "SupportedCaps/CanHideUI", 1 },
                { "SupportedCaps/SupportedPixelTypes", 4 },
                { "SupportedCaps/CanRestrictPixelTypeSet", 1 },
                { "SupportedCaps/CanSetDefaultPixeltype", 1 },
                { "SupportedCaps/TransferModes/memory/Compression", 1 },
                { "SupportedCaps/TransferModes/disk/Compression", 0 },
                { "SupportedCaps/TransferModes/memory/Depth16", 0 },
                { "SupportedCaps/CanUseIndicators", 0 },
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        Start();
        scanner_->SelectDefaultSource(c.index);
        ASSERT_EQ(scanner_->CurrentNode(), c.node);
        EXPECT_FALSE(scanner_->CanScan());
        // Filled by the callback just before Finish, while the sheet is still there; that step is
        // why the script is written out instead of using WholeWizard.
        Picture finish;
        user_->ExpectWizard()
            .Next()
            .Click(6250)
            .Next()
            .Click(6270)
            .Call([&](uint32_t sheet, uint32_t) { finish = GetWindowPicture(sheet); })
            .Finish();
        EXPECT_EQ(scanner_->RunScannerWizard(0), 1);
        for (const auto& [leaf, value] : c.leaves)
            EXPECT_EQ(Leaf(leaf), value) << leaf;
        // The finish page: "6 of 6 test scans delivered an image.", a blank line, "The scanner is
        // ready."
        EXPECT_GT(DarkPixels(finish, 42, 54), 100);
        EXPECT_EQ(DarkPixels(finish, 56, 66), 0);
        EXPECT_GT(DarkPixels(finish, 68, 80), 100);
        EXPECT_TRUE(scanner_->CanScan());
        EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/default/SupportedCaps/ProfilingStage"), 0)
            << "the template is never written";
        std::string log = LogText();
        EXPECT_NE(log.find("Abriendo fuente TWAIN ..."), std::string::npos);
        EXPECT_NE(log.find("test scans delivered an image"), std::string::npos) << log;
        // The explored source scans.
        fs::path target = dsm_->Dir() / "scan.tif";
        // With true, Acquire brings up the source's own dialog, so its answer has to be scripted
        // beforehand.
        user_->ExpectDialog("KEXVSOURCE").Ok();
        EXPECT_EQ(scanner_->Acquire(target.string(), true), 1);
        // Verifies this case's script inside its trace, before Start replaces the user.
        TearDown();
    }
}

TEST_F(Wizard, CancelOnTheWelcomePageKeepsTheStage)
{
    Start();
    user_->ExpectWizard().Cancel();
    EXPECT_EQ(scanner_->RunScannerWizard(0), 0);
    EXPECT_EQ(Leaf("SupportedCaps/ProfilingStage"), 0);
    EXPECT_FALSE(scanner_->CanScan());
    // A calibrated source asked again, and cancelled after the exploration, stays usable.
    WholeWizard();
    ASSERT_EQ(scanner_->RunScannerWizard(0), 1);
    // An uncalibrated source goes straight to the wizard, while a calibrated one first asks. Yes
    // leads on to the pages; No, further down, returns 0 with no page expected.
    user_->ExpectMessageBox("Scanner calibration wizard").Answer(IDYES);
    user_->ExpectWizard().Next().Cancel();
    EXPECT_EQ(scanner_->RunScannerWizard(0), 0);
    EXPECT_EQ(Leaf("SupportedCaps/ProfilingStage"), -1);
    user_->ExpectMessageBox("Scanner calibration wizard").Answer(IDNO);
    EXPECT_EQ(scanner_->RunScannerWizard(0), 0);
}

TEST_F(Wizard, FailingProbesLeaveTheSourceUnusable)
{
    // The source breaks off after 3 of its 30 rows, so no test scan delivers an image.
    Start("[Failing]\nProductName=Failing\nBase=KEX Virtual Scanner\nWidth=40\nHeight=30\nFailAfterRows=3\n");
    Picture finish;
    user_->ExpectWizard()
        .Next()
        .Click(6250)
        .Next()
        .Click(6270)
        .Call([&](uint32_t sheet, uint32_t) {
            finish = GetWindowPicture(sheet);
            EXPECT_TRUE(SaveWindowPicture(sheet, (dsm_->Dir() / "finish.png").string()));
        })
        .Finish();
    // The result 1 says that the user reached Finish, not that the source works; the stage, left
    // at 0, and CanScan tell that.
    EXPECT_EQ(scanner_->RunScannerWizard(0), 1);
    EXPECT_EQ(Leaf("SupportedCaps/ProfilingStage"), 0);
    EXPECT_FALSE(scanner_->CanScan());
    EXPECT_NE(LogText().find("None of the"), std::string::npos) << LogText();
    EXPECT_TRUE(fs::exists(dsm_->Dir() / "finish.png"));
    ASSERT_GT(finish.width, 100);
    // Three lines of text without a blank one: the failure, and on the third what to do.
    EXPECT_GT(DarkPixels(finish, 42, 54), 100);
    // This band is blank when the scans succeed, so text here tells the two outcomes apart.
    EXPECT_GT(DarkPixels(finish, 56, 66), 100);
    EXPECT_GT(DarkPixels(finish, 68, 80), 100) << "the advice to check the scanner";
}

TEST_F(Wizard, OfflineSourceAbortRetryIgnore)
{
    const std::string offline
        = "[Off]\nProductName=Off\nBase=KEX Virtual Scanner\nWidth=40\nHeight=30\nOffline=1\n";
    {
        // Abort ends the exploration: the wizard says so and cancels.
        Start(offline);
        Picture exploration;
        uint32_t frame = 0;
        // Keeps the sheet's handle, so that the message box's callback can take a picture of the
        // wizard behind it.
        user_->ExpectWizard().Call([&](uint32_t sheet, uint32_t) { frame = sheet; }).Next();
        // Retry tries the source again, which is still offline, so a second box comes and needs
        // its own answer.
        user_->ExpectMessageBox(kBoxCaption).Answer(IDRETRY);
        user_->ExpectMessageBox(kBoxCaption).Answer(IDABORT);
        user_->ExpectMessageBox("Scanner calibration wizard")
            .Call([&](uint32_t, uint32_t) {
                // Taken while the box is open, because the wizard cancels once it is answered.
                exploration = GetWindowPicture(frame);
                EXPECT_TRUE(SaveWindowPicture(frame, (dsm_->Dir() / "exploration.png").string()));
            })
            .Answer(IDOK);
        EXPECT_EQ(scanner_->RunScannerWizard(0), 0);
        EXPECT_EQ(Leaf("SupportedCaps/ProfilingStage"), 0);
        EXPECT_NE(LogText().find("Error"), std::string::npos);
        ASSERT_GT(exploration.width, 100);
        // The animation's page and scanning light are on the exploration page.
        int green = 0;
        // Counts pixels with a green of at least 0x91 and the other two channels below 0x40:
        // 0x00C000 counts, white doesn't.
        for (uint32_t p : exploration.pixels)
            green += (p & 0xFF00) > 0x9000 && (p & 0xFF) < 0x40 && ((p >> 16) & 0xFF) < 0x40;
        EXPECT_GT(green, 20);
    }
    // The first script is checked and the first environment removed before Start builds new ones.
    TearDown();
    {
        Start(offline);
        user_->ExpectWizard().Next().Click(6250).Next().Click(6270).Finish();
        // One box is enough: after Ignore the wizard goes on and stores OnlineCheck 0, and the
        // source still ends calibrated.
        user_->ExpectMessageBox(kBoxCaption).Answer(IDIGNORE);
        EXPECT_EQ(scanner_->RunScannerWizard(0), 1);
        EXPECT_EQ(Leaf("SupportedCaps/OnlineCheck"), 0);
        EXPECT_EQ(Leaf("SupportedCaps/ProfilingStage"), -1);
    }
}

TEST_F(Wizard, SourcesThatAnswerLittle)
{
    struct Case {
        const char* what;
        std::string keys;
        std::map<std::string, int> leaves;
        bool question; // the blind-scan question after the test scans
    };
    // Mostly what the wizard assumes when an answer is missing or short. An unreadable mechanism
    // list gives 31, five bits set, with memory as the current mode; a missing CAP_UICONTROLLABLE
    // counts as a UI that can be hidden, while an explicit 0 clears the leaf. One pixel type of
    // value 1 gives 1 << 1 = 2, and file mode alone likewise gives 2, with 1 as the current mode.
    const Case cases[] = {
        { "unreadable supported caps", "Cap.CAP_SUPPORTEDCAPS=array uint16 0 unreadable\n",
            { { "SupportedCaps/SupportedTransferModes", 7 }, { "SupportedCaps/xfercountUseable", 1 } },
            false },
        { "unreadable transfer mechanism", "Cap.ICAP_XFERMECH=enum uint16 0,1,2 current=2 unreadable\n",
            { { "SupportedCaps/SupportedTransferModes", 31 }, { "CurrentTransferMode", 2 } }, false },
        { "one pixel type", "Cap.ICAP_PIXELTYPE=enum uint16 1 current=0\n",
            { { "SupportedCaps/SupportedPixelTypes", 2 }, { "SupportedCaps/CanRestrictPixelTypeSet", 1 },
                { "SupportedCaps/CanSetDefaultPixeltype", 1 } },
            false },
        { "no UI control", "Cap.CAP_UICONTROLLABLE=none\n", { { "SupportedCaps/CanHideUI", 1 } }, false },
        { "UI not controllable", "Cap.CAP_UICONTROLLABLE=onevalue bool 0 fixed\n",
            { { "SupportedCaps/CanHideUI", 0 } }, true },
        { "file mode only", "Cap.ICAP_XFERMECH=enum uint16 1 current=0\n",
            { { "SupportedCaps/SupportedTransferModes", 2 }, { "CurrentTransferMode", 1 },
                { "SupportedCaps/ProfilingStage", -1 } },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("[Little]\nProductName=Little\nBase=KEX Virtual Scanner\nWidth=40\nHeight=30\n" + c.keys);
        WholeWizard();
        // Of these cases only the one whose UI can't be hidden brings up the question, so the
        // answer is scripted for it alone.
        if (c.question)
            user_->ExpectMessageBox(kBoxCaption).Answer(IDYES);
        EXPECT_EQ(scanner_->RunScannerWizard(0), 1);
        for (const auto& [leaf, value] : c.leaves)
            EXPECT_EQ(Leaf(leaf), value) << leaf;
        TearDown();
    }
}
