// The scanner service over the virtual DSM: settings nodes, CanScan, acquisition into TIFF files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "config/kexprop.h"
#include "config/kexschema.h"
#include "devices/kextwain.h"
#include "foundation/kexerror.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexwin.h"
#include "support/testenv.h"
#include "twsupport.h"

namespace fs = std::filesystem;
using namespace twain;
using twtest::VirtualDsm;

namespace {

// Runs a KEXScanner over a virtual TWAIN DSM whose sources are given as INI text, with its
// settings in a KEX32.INI kept in the DSM's own directory. A test calls Start, then Explore to
// store the settings that let a scan run, then Acquire into a file from Target. It judges the
// outcome by the return value or exception, the target's bytes, the files left in the directory
// and the DSM's log and states. The scanner holds a plain pointer to the bank, so the scanner has
// to go first. Loops over cases call Start again for a fresh set of objects.
class Scanner : public ::testing::Test {
protected:
    void Start(const std::string& sources = {})
    {
        scanner_.reset();
        dsm_.reset(); // the old one's configuration is put back before the new one's is set
        dsm_ = std::make_unique<VirtualDsm>(sources);
        // On a repeated Start the old bank is destroyed by this assignment, while the schema it
        // was attached to still exists; the next line then replaces the schema. Swapping the two
        // would leave the old bank attached to a destroyed schema.
        bank_ = std::make_unique<KEXINIPropBank>((dsm_->Dir() / "KEX32.INI").string());
        schema_ = BuildSystemSchema();
        bank_->Attach(*schema_);
        scanner_ = std::make_unique<KEXScanner>(
            bank_.get(), 0, "KEX system", "lcms", "KEX system", "KEX32", 0x600, -1, -1);
    }
    // Tests also call this at the end of a loop pass, and gtest calls it once more after the body.
    // Resetting an empty unique_ptr does nothing, so the repeat is harmless. The order runs from
    // user to used: scanner, bank, schema, DSM.
    void TearDown() override
    {
        scanner_.reset();
        bank_.reset();
        schema_.reset();
        dsm_.reset();
    }
    // Marks the current source explored, with what the acquisition reads.
    void Explore(int mode = 2, int types = 0x7)
    {
        // The "." in these paths stands for the current source's node, so Explore has to follow
        // Start and any SelectDefaultSource, and has to be repeated after a switch to another
        // source. A new node has stage 0, with which CanScan is false; -1 makes it true.
        bank_->SetInt("/sys/dev/scanner/./SupportedCaps/ProfilingStage", -1);
        bank_->SetInt("/sys/dev/scanner/./CurrentTransferMode", mode);
        // A bit mask with one bit for each TWAIN pixel type: 0x7 is 1<<0, 1<<1 and 1<<2, that is
        // black and white, grey and RGB.
        bank_->SetInt("/sys/dev/scanner/./SupportedCaps/SupportedPixelTypes", types);
    }
    std::string Target(const char* name = "scan.tif") const { return (dsm_->Dir() / name).string(); }

    std::unique_ptr<VirtualDsm> dsm_;
    std::unique_ptr<KEXINIPropBank> bank_;
    std::unique_ptr<KEXProp> schema_;
    std::unique_ptr<KEXScanner> scanner_;
};

// Gives the text of one source section, 32 by 24 pixels. Calls can be joined with + to define
// several sources, indexed from 0 in that order. The extra keys come last and so belong to this
// section; they need their own closing line break if another section follows.
std::string Small(const std::string& name, const std::string& extra = {})
{
    return "[" + name + "]\nProductName=" + name + "\nBase=KEX Virtual Scanner\nWidth=32\nHeight=24\n"
        + extra;
}

} // namespace

// A node name is part of a settings path and a section name, so characters with a meaning there
// become underscores, one for each byte: "../etc" gives three, and the two UTF-8 bytes of an
// accented e give two. Spaces stay. "default" in any case tried here gets a leading underscore,
// which keeps a product off the node that new ones are cloned from, and an empty name still gives
// a usable node.
TEST(ScannerNodes, NamesOfHostileProducts)
{
    struct Case {
        const char* product;
        const char* node;
    };
    for (const Case& c :
        { Case { "Scan/Pro", "Scan_Pro" }, Case { "KEX Virtual Scanner", "KEX Virtual Scanner" },
            Case { "../etc", "___etc" }, Case { "a]b\nc", "a_b_c" }, Case { ".hidden", "_hidden" },
            Case { "default", "_default" }, Case { "DEFAULT", "_DEFAULT" }, Case { "", "_" },
            Case { "caf\xc3\xa9", "caf__" }, Case { "x=y;z", "x_y_z" } }) {
        EXPECT_EQ(KEXScanner::NodeName(c.product), c.node) << c.product;
    }
}

TEST_F(Scanner, SourceNodeIsClonedOnceAndReused)
{
    Start(Small("Scan/Pro"));
    EXPECT_EQ(scanner_->CurrentNode(), "Scan_Pro");
    EXPECT_TRUE(bank_->Exists("/sys/dev/scanner/Scan_Pro/SupportedCaps/ProfilingStage"));
    // Written through the current node and read back by its full name, which shows that "." leads
    // to the clone. The default node keeps its 0, so the clone shares no values with it.
    bank_->SetInt("/sys/dev/scanner/./CurrentTransferMode", 1);
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/Scan_Pro/CurrentTransferMode"), 1);
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/default/CurrentTransferMode"), 0);
    // Selecting the node a second time must not clone it again: a fresh copy of the default node
    // would put the mode back from 1 to 0.
    scanner_->SelectSourceNode();
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/./CurrentTransferMode"), 1) << "the node is reused";
    // The description shows the product name with its slash; only the node name has it replaced.
    EXPECT_NE(scanner_->SourceDescription(0).find("Scan/Pro"), std::string::npos);
    EXPECT_NE(scanner_->SourceDescription(0).find("TWAIN soportado 1.9"), std::string::npos);
}

TEST_F(Scanner, WithoutASourceNothingScansAndDefaultStaysUntouched)
{
    // With the built-in sources off and no source section in the text, the DSM has nothing to
    // offer.
    Start("[DSM]\nBuiltins=0\n");
    EXPECT_EQ(scanner_->SourceCount(), 0);
    EXPECT_EQ(scanner_->CurrentNode(), "");
    EXPECT_FALSE(scanner_->CanScan());
    // A try block instead of EXPECT_THROW, because the message is checked too; ADD_FAILURE catches
    // the case where Acquire returns normally.
    try {
        scanner_->Acquire(Target(), true);
        ADD_FAILURE();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "Acquire: No source selected");
    }
    EXPECT_EQ(scanner_->RunScannerWizard(0), 0);
    // With no source there is no node of its own to write to, so this makes sure the wizard did
    // not mark the default node as explored, which later clones would inherit.
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/default/SupportedCaps/ProfilingStage"), 0);
    EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(Scanner, AnUnexploredSourceIsNeverContacted)
{
    Start(Small("Fresh"));
    // Drops what Start logged, so that an MSG_OPENDS found below could only come from CanScan or
    // Acquire.
    dsm_->ClearLog();
    EXPECT_FALSE(scanner_->CanScan());
    try {
        scanner_->Acquire(Target(), true);
        ADD_FAILURE();
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "Source is not profiled");
    }
    EXPECT_FALSE(dsm_->Logged("MSG_OPENDS"));
}

TEST_F(Scanner, AcquiresIntoATiffAndAppends)
{
    Start(Small("Good"));
    Explore();
    ASSERT_TRUE(scanner_->CanScan());
    EXPECT_EQ(scanner_->Acquire(Target(), false), 1);
    EXPECT_TRUE(fs::exists(Target()));
    uintmax_t one = fs::file_size(Target());
    // The same target again: the file has to grow, so the second page is added to the first and
    // does not replace it.
    EXPECT_EQ(scanner_->Acquire(Target(), false), 1);
    EXPECT_GT(fs::file_size(Target()), one);
    EXPECT_TRUE(dsm_->Logged("DSM DAT_IDENTITY MSG_CLOSEDS rc=0")) << "the source is closed again";
}

TEST_F(Scanner, PixelTypeAndCountRequests)
{
    struct Case {
        // The first two become the pixel type request, the last two the transfer count request.
        // can_set and xfer_usable say whether the source was found to accept each of them; with
        // the flag at 0 no request may go out.
        int default_pixel_type, can_set, xfer_usable, image_count;
        // Text that the log must hold and text that it must not; an empty string skips that check.
        std::string expect_logged;
        std::string expect_absent;
    };
    // 0x0101 is ICAP_PIXELTYPE and 0x0001 is CAP_XFERCOUNT. The setting is not the TWAIN value: 3
    // is sent as 2 (TWPT_RGB) but 4 as 4 (TWPT_CMY), so no fixed offset converts it, and 0 sends
    // nothing.
    for (const Case& c : {
             Case { 4, 1, 0, -1, "cap=0x0101 value=4", "" }, // DefaultPixelType 4 asks for TWPT_CMY
             Case { 3, 1, 0, -1, "cap=0x0101 value=2", "" },
             Case { 0, 1, 0, -1, "", "MSG_SET rc=0 state=4 cap=0x0101 value" },
             Case { 3, 0, 0, -1, "", "cap=0x0101 value" },
             Case { 0, 0, 1, 0, "", "cap=0x0001" }, // ImageCount 0 leaves CAP_XFERCOUNT alone
             Case { 0, 0, 1, 1, "cap=0x0001 value=1", "" },
         }) {
        // Packs three fields into one number for the failure report: the first case, 4, 1 and 0,
        // shows as 410.
        SCOPED_TRACE(c.default_pixel_type * 100 + c.can_set * 10 + c.xfer_usable);
        Start(Small("Types"));
        Explore();
        bank_->SetInt("/sys/dev/scanner/./DefaultPixelType", c.default_pixel_type);
        bank_->SetInt("/sys/dev/scanner/./SupportedCaps/CanSetDefaultPixeltype", c.can_set);
        bank_->SetInt("/sys/dev/scanner/./SupportedCaps/xfercountUseable", c.xfer_usable);
        bank_->SetInt("/sys/desktop/ImageCount", c.image_count);
        // Cleared after the settings are in place, so the checks see only the requests that this
        // Acquire makes.
        dsm_->ClearLog();
        scanner_->Acquire(Target(), false);
        if (!c.expect_logged.empty()) {
            EXPECT_TRUE(dsm_->Logged(c.expect_logged)) << c.expect_logged;
        }
        if (!c.expect_absent.empty()) {
            EXPECT_FALSE(dsm_->Logged(c.expect_absent)) << c.expect_absent;
        }
        TearDown();
    }
}

TEST_F(Scanner, AFaultedScanGivesZeroAndLeavesTheFileAsItWas)
{
    // Two sources in one DSM, so that the target gets a page from the working one before the
    // failing one is pointed at the same file.
    Start(Small("Good") + Small("Broken", "FailAfterRows=5\n"));
    scanner_->SelectDefaultSource(0);
    Explore();
    // One script serves all three scans, even across the new Start below. Each expected dialog is
    // queued just before the Acquire that opens it.
    kexplat::ScriptedUser user;
    user.ExpectDialog("KEXVSOURCE").Ok();
    ASSERT_EQ(scanner_->Acquire(Target(), true), 1);
    std::string before = kextest::ReadFile(Target());
    scanner_->SelectDefaultSource(1);
    ASSERT_EQ(scanner_->CurrentNode(), "Broken");
    // The current node is now Broken's, which has not been explored; without this Acquire would
    // throw instead of returning 0.
    Explore();
    user.ExpectDialog("KEXVSOURCE").Ok();
    EXPECT_EQ(scanner_->Acquire(Target(), true), 0);
    EXPECT_EQ(kextest::ReadFile(Target()), before);
    // The temporary file beside the target has ".~" in its name, so a match means the failed scan
    // left one behind.
    for (const auto& e : fs::directory_iterator(dsm_->Dir()))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
    // In TWAIN's numbering state 4 is a source that is open but not enabled, so the failed
    // transfer was wound down before the close.
    EXPECT_EQ(dsm_->LastState("Broken"), 4);
    EXPECT_TRUE(dsm_->Logged("DSM DAT_IDENTITY MSG_CLOSEDS rc=0"));

    // An image of zero width is the source's failure: 0, and no file.
    scanner_.reset();
    TearDown();
    Start(Small("Zero", "ZeroWidth=1\n"));
    Explore();
    user.ExpectDialog("KEXVSOURCE").Ok();
    EXPECT_EQ(scanner_->Acquire(Target("z.tif"), true), 0);
    EXPECT_FALSE(fs::exists(Target("z.tif")));
    EXPECT_EQ(dsm_->LastState("Zero"), 4);
    EXPECT_TRUE(dsm_->Logged("DSM DAT_IDENTITY MSG_CLOSEDS rc=0"));
}

TEST_F(Scanner, ANameTooLongIsRefused)
{
    Start(Small("Good"));
    // Explored first, so that the exception cannot be the one for a source that is not profiled.
    Explore();
    EXPECT_THROW(scanner_->Acquire(std::string(300, 'a'), true), KEXError);
}

TEST_F(Scanner, EveryTransferModeGivesAPage)
{
    // TWAIN's transfer mechanisms: 0 native, 1 file, 2 memory.
    for (int mode : { 0, 1, 2 }) {
        SCOPED_TRACE(mode);
        Start(Small("Modes"));
        Explore(mode);
        kexplat::ScriptedUser user;
        user.ExpectDialog("KEXVSOURCE").Ok();
        EXPECT_EQ(scanner_->Acquire(Target(), true), 1);
        EXPECT_TRUE(user.Verify());
        TearDown();
    }
}

// The source's own dialog: Scan scans; Cancel, a close and a dialog nobody answers end the
// acquisition with -1 and leave the file as it was; a source may show it without being asked.
TEST_F(Scanner, TheSourcesDialogDecides)
{
    struct Case {
        const char* what;
        // Extra lines for the source's section.
        std::string keys;
        bool show_ui;
        int result;
        // Queues the user's reaction; null means that nobody reacts.
        std::function<void(kexplat::ScriptedUser&)> answer;
    };
    const Case cases[] = {
        { "scan", "", true, 1, [](kexplat::ScriptedUser& u) { u.ExpectDialog("KEXVSOURCE").Ok(); } },
        { "cancel", "", true, -1, [](kexplat::ScriptedUser& u) { u.ExpectDialog("KEXVSOURCE").Cancel(); } },
        { "close", "", true, -1,
            [](kexplat::ScriptedUser& u) {
                // Posts the close message instead of pressing a button, so the dialog meets it in
                // its own message loop, and the result has to be the same -1 as for Cancel.
                u.ExpectDialog("KEXVSOURCE").Call([](uint32_t dialog, uint32_t) {
                    kexplat::PostMessage(dialog, kexplat::WM_CLOSE, 0, 0);
                });
            } },
        { "nobody answers", "", true, -1, nullptr },
        { "shown without being asked", "ShowDialog=1\n", false, 1,
            [](kexplat::ScriptedUser& u) { u.ExpectDialog("KEXVSOURCE").Ok(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(Small("Dialog", c.keys));
        Explore();
        std::string before;
        {
            // A first scan gives the target a page to compare with. The block ends this script
            // before the next user is created.
            kexplat::ScriptedUser first;
            first.ExpectDialog("KEXVSOURCE").Ok();
            ASSERT_EQ(scanner_->Acquire(Target(), true), 1);
            before = kextest::ReadFile(Target());
        }
        // A null answer tests as false and picks Lenient, since that case opens a dialog for which
        // nothing is scripted; the others are Strict.
        kexplat::ScriptedUser user(
            c.answer ? kexplat::ScriptedUser::Mode::Strict : kexplat::ScriptedUser::Mode::Lenient);
        if (c.answer)
            c.answer(user);
        EXPECT_EQ(scanner_->Acquire(Target(), c.show_ui), c.result);
        EXPECT_TRUE(user.Verify());
        if (c.result == 1) {
            EXPECT_GT(kextest::ReadFile(Target()).size(), before.size()) << "a page is appended";
        } else {
            EXPECT_EQ(kextest::ReadFile(Target()), before);
        }
        EXPECT_EQ(dsm_->LastState("Dialog"), 4) << "the source is disabled again";
        EXPECT_TRUE(dsm_->Logged("DSM DAT_IDENTITY MSG_CLOSEDS rc=0")) << "and closed";
        TearDown();
    }
}

// A product name from the sources file with a path, a section bracket and a line break: the node
// is made safe, and what is stored under it reads back from the settings file.
TEST_F(Scanner, AHostileProductNameFromTheSourcesFile)
{
    // The doubled backslash puts a backslash and an n into the sources file, and the reader turns
    // them into a line break. The node then has three underscores for "../" and one each for the
    // bracket, the line break and the slash.
    Start("[Hostile]\nProductName=../a]b\\nc/d\nBase=KEX Virtual Scanner\nWidth=32\nHeight=24\n");
    ASSERT_EQ(scanner_->SourceCount(), 1);
    EXPECT_EQ(scanner_->SourceName(0), "../a]b\nc/d");
    EXPECT_EQ(scanner_->CurrentNode(), "___a_b_c_d");
    Explore();
    bank_->SetInt("/sys/dev/scanner/./DefaultPixelType", 3);
    // A new session over the same settings file finds the node and what it holds.
    scanner_.reset();
    // The DSM stays, because its directory holds the settings file that the new bank opens. The
    // scanner was released first, as it points at the old bank.
    bank_ = std::make_unique<KEXINIPropBank>((dsm_->Dir() / "KEX32.INI").string());
    schema_ = BuildSystemSchema();
    bank_->Attach(*schema_);
    scanner_ = std::make_unique<KEXScanner>(
        bank_.get(), 0, "KEX system", "lcms", "KEX system", "KEX32", 0x600, -1, -1);
    EXPECT_EQ(scanner_->CurrentNode(), "___a_b_c_d");
    EXPECT_EQ(bank_->GetInt("/sys/dev/scanner/___a_b_c_d/DefaultPixelType"), 3);
    // True only if the stage that Explore stored was also read back from the file.
    EXPECT_TRUE(scanner_->CanScan());
    // The iterator leaves out the directory's own "." and ".." entries, so a match would be a file
    // named after the raw product name.
    for (const auto& e : fs::directory_iterator(dsm_->Dir()))
        EXPECT_EQ(e.path().filename().string().find(".."), std::string::npos) << e.path();
}

// A target that is not a TIFF file cannot take pages, however short: a clear error, the file as
// it was and no temporary file left beside it; the source is closed again.
TEST_F(Scanner, ATargetThatIsNotATiffIsRefusedAndKept)
{
    // The length is given because the bytes contain nulls, at the first of which the string would
    // otherwise end.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The 7 bytes are one short of a TIFF header, which takes 8. In the last case the
    // little-endian version is 0x012B, or 299, while TIFF uses 42 and BigTIFF 43; its low byte
    // alone would pass for 43.
    for (const Case& c : { Case { "empty", "" }, Case { "1 byte", "I" }, Case { "6 bytes", "hello\n" },
             Case { "7 bytes of a header", std::string("II*\0\x08\0\0", 7) },
             Case { "13 bytes", "not a picture" }, Case { "a PNG", png },
             Case { "a wrong TIFF version", std::string("II\x2b\x01\x08\0\0\0\0\0", 10) } }) {
        SCOPED_TRACE(c.what);
        Start(Small("Good"));
        Explore();
        kextest::WriteFile(Target("notes.tif"), c.bytes);
        kexplat::ScriptedUser user(kexplat::ScriptedUser::Mode::Lenient);
        try {
            scanner_->Acquire(Target("notes.tif"), false);
            ADD_FAILURE() << "a page was added to a file that is not a TIFF";
        } catch (const KEXError& e) {
            EXPECT_NE(e.Message().find("Couldn't create output file"), std::string::npos) << e.Message();
        }
        EXPECT_EQ(kextest::ReadFile(Target("notes.tif")), c.bytes);
        for (const auto& e : fs::directory_iterator(dsm_->Dir()))
            EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
        // At most 4, not exactly 4: the refusal may come before the source is opened or after, but
        // the source must not stay enabled.
        EXPECT_LE(dsm_->LastState("Good"), 4);
    }
}

// A FIFO or a directory in the target's place is refused at once, without reading from it (a
// FIFO with no writer would block) and without leaving a temporary file.
TEST_F(Scanner, ATargetThatIsNotARegularFileIsRefusedAtOnce)
{
    Start(Small("Good"));
    Explore();
    ASSERT_EQ(mkfifo(Target("fifo.tif").c_str(), 0600), 0);
    fs::create_directory(Target("dir.tif"));
    kexplat::ScriptedUser user(kexplat::ScriptedUser::Mode::Lenient);
    for (const char* name : { "fifo.tif", "dir.tif" }) {
        SCOPED_TRACE(name);
        EXPECT_THROW(scanner_->Acquire(Target(name), false), KEXError);
    }
    // The refused targets must keep their kind, and nothing may have been created inside the
    // directory.
    EXPECT_TRUE(fs::is_fifo(Target("fifo.tif")));
    EXPECT_TRUE(fs::is_directory(Target("dir.tif")));
    EXPECT_TRUE(fs::is_empty(Target("dir.tif")));
    for (const auto& e : fs::directory_iterator(dsm_->Dir()))
        EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
    EXPECT_LE(dsm_->LastState("Good"), 4);
}

// A target that is a symbolic link: the file it names takes the page and the link stays a link;
// the temporary is made beside the real file. A dangling link is refused.
TEST_F(Scanner, ASymbolicLinkTargetAppendsToTheFileItNames)
{
    Start(Small("Good"));
    Explore();
    fs::create_directory(dsm_->Dir() / "real");
    const std::string real = (dsm_->Dir() / "real" / "real.tif").string();
    ASSERT_EQ(scanner_->Acquire(real, false), 1);
    uintmax_t one = fs::file_size(real);
    // The link's text is relative, so it resolves from the link's own directory, not from the
    // working directory of the test.
    fs::create_symlink("real/real.tif", Target("link.tif"));
    EXPECT_EQ(scanner_->Acquire(Target("link.tif"), false), 1);
    EXPECT_TRUE(fs::is_symlink(Target("link.tif")));
    // Moving a finished temporary over the link itself would replace it with a regular file; the
    // unchanged text shows that this did not happen.
    EXPECT_EQ(fs::read_symlink(Target("link.tif")), fs::path("real/real.tif"));
    EXPECT_GT(fs::file_size(real), one);
    fs::create_symlink("real/missing.tif", Target("dangling.tif"));
    EXPECT_THROW(scanner_->Acquire(Target("dangling.tif"), false), KEXError);
    EXPECT_TRUE(fs::is_symlink(Target("dangling.tif")));
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dsm_->Dir() / "real" / "missing.tif"));
    // Both directories are searched, as a temporary could be left beside the link or beside the
    // real file.
    for (const auto& dir : { dsm_->Dir(), dsm_->Dir() / "real" })
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
}

// The report of a failed scan says what failed: a last-error code left by an earlier call (a
// missing file looked for before, the dialog's class probe) is not taken for the scan's cause.
TEST_F(Scanner, AFailedScanCarriesNoStaleSystemError)
{
    struct Case {
        const char* what;
        std::string source;
        // Whether a dialog is to be answered. Acquire is called without asking for one, so it
        // appears only through the source's ShowDialog key.
        bool dialog;
        const char* target;
    };
    for (const Case& c : { Case { "refused open", "RefuseOpen=1\n", false, "scan.tif" },
             Case { "a missing directory, after the dialog", "ShowDialog=1\n", true, "missing/scan.tif" },
             Case {
                 "endless blocks after the dialog", "EndlessBlocks=1\nShowDialog=1\n", true, "scan.tif" } }) {
        SCOPED_TRACE(c.what);
        Start(Small("Faulty", c.source));
        Explore();
        kexplat::ScriptedUser user(kexplat::ScriptedUser::Mode::Lenient);
        if (c.dialog)
            user.ExpectDialog("KEXVSOURCE").Ok();
        // Set last, right before Acquire, so that nothing in the preparation can change the code.
        kexplat::SetLastError(2); // ENOENT, from some earlier lookup
        // Returning 0 and throwing are both accepted as failure; the error's contents are checked
        // only when there is one.
        try {
            int result = scanner_->Acquire(Target(c.target), false);
            EXPECT_EQ(result, 0);
        } catch (const KEXError& e) {
            EXPECT_EQ(e.LastError(), 0u) << e.Message();
            EXPECT_NE(e.ErrorText(), "FormatMessage error");
            EXPECT_NE(e.ErrorText().find(e.Message()), std::string::npos) << e.ErrorText();
        }
        EXPECT_FALSE(fs::exists(Target(c.target)));
    }
}

TEST(DialogClass, ProbingLeavesTheLastErrorCode)
{
    // A recognisable value: if the call set or cleared the code, the comparison would fail.
    kexplat::SetLastError(4242);
    kexplat::InitCommonControls();
    EXPECT_EQ(kexplat::GetLastError(), 4242u);
}

// A source that goes on past its image, or gives an image without width, fails the scan as a
// whole: result 0, the target as it was, the source closed, no temporary left.
TEST_F(Scanner, ASourceFaultInTheImageGivesZero)
{
    struct Case {
        const char* what;
        const char* fault;
        int mode;
    };
    // Zero width is tried in memory and in native mode, since the image arrives differently in
    // each. 0xFFFF is -1 in 16 bits, TWAIN's count for an unknown number of images still to come.
    for (const Case& c : { Case { "endless blocks", "EndlessBlocks=1\n", 2 },
             Case { "zero width in memory", "ZeroWidth=1\n", 2 },
             Case { "zero width native", "ZeroWidth=1\n", 0 },
             Case { "endless feed", "Pending=0xFFFF\nWidth=4\nHeight=2\n", 2 } }) {
        SCOPED_TRACE(c.what);
        Start(Small("Good") + Small("Faulty", c.fault));
        scanner_->SelectDefaultSource(0);
        Explore();
        kexplat::ScriptedUser user(kexplat::ScriptedUser::Mode::Lenient);
        user.ExpectDialog("KEXVSOURCE").Ok();
        ASSERT_EQ(scanner_->Acquire(Target(), true), 1);
        std::string before = kextest::ReadFile(Target());
        scanner_->SelectDefaultSource(1);
        // Sets the mode on Faulty's node only; Good was explored with the default mode 2.
        Explore(c.mode);
        user.ExpectDialog("KEXVSOURCE").Ok();
        EXPECT_EQ(scanner_->Acquire(Target(), true), 0);
        EXPECT_EQ(kextest::ReadFile(Target()), before);
        for (const auto& e : fs::directory_iterator(dsm_->Dir()))
            EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
        EXPECT_LE(dsm_->LastState("Faulty"), 4);
    }
}
