// The common dialogs and popup menus, answered by the scripted user: accepted answers, cancels
// and the error paths with their extended error codes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg_support.h"
#include "platform/win/kexres.h"
#include "support/testenv.h"

using namespace kexplat;

namespace {

// Prepares one file-dialog request and leaves the answers to the scripted user. The request holds
// bare pointers into the fixture's own members, so these must stay put and alive while a dialog
// function uses them.
class CommonDialogs : public kextest::DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // The printer registry installs its printers at load; these tests choose their own.
        SetPrinterProvider({});
        // Naming the directory after the running test keeps the tests' files apart.
        dir = kextest::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        kextest::WriteFile(dir / "old.icm", "x");
        std::memset(file, 0, sizeof file);
        // The filter is a list of pairs separated by NUL characters, a label and then its
        // patterns, and a doubled NUL ends it.
        ofn.lpstrFilter = "ICC Profiles\0*.icm;*.icc;*.pf\0\0";
        ofn.lpstrFile = file;
        ofn.nMaxFile = 260;
        ofn.lpstrInitialDir = dirText.c_str();
        ofn.lpstrTitle = "Install new color profile";
        ofn.lpstrDefExt = "icm";
    }
    void TearDown() override
    {
        SetPrinterProvider({});
        DialogTest::TearDown();
    }
    std::filesystem::path dir;
    std::string dirText = (kextest::ScratchDir() / "x").string();
    char file[260];
    OPENFILENAME ofn;
};

TEST_F(CommonDialogs, OpenTakesARelativeNameInTheInitialDirectoryAndAddsTheExtension)
{
    dirText = dir.string();
    // Assigning to dirText may have moved its characters, so the pointer taken in SetUp can no
    // longer be relied on.
    ofn.lpstrInitialDir = dirText.c_str();
    char title[64];
    ofn.lpstrFileTitle = title;
    ofn.nMaxFileTitle = sizeof title;
    // Answers are queued before the call because the dialog runs to its end inside
    // GetOpenFileName.
    user.ExpectOpenFile("Install new color profile").File("old");
    ASSERT_TRUE(GetOpenFileName(&ofn));
    EXPECT_EQ(std::string(file), (dir / "old.icm").string());
    EXPECT_STREQ(title, "old.icm");
    // Both offsets count from the start of the full path: one points at the name, the other just
    // past the dot.
    EXPECT_EQ(file + ofn.nFileOffset, std::string("old.icm"));
    EXPECT_EQ(file + ofn.nFileExtension, std::string("icm"));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    EXPECT_NE(user.Transcript().find("open-file dialog " + dirText
                  + " \"Install new color profile\" \"ICC Profiles (*.icm;*.icc;*.pf)\""),
        std::string::npos)
        << user.Transcript();
}

TEST_F(CommonDialogs, CancelAndErrorPaths)
{
    user.ExpectOpenFile().Dismiss();
    EXPECT_FALSE(GetOpenFileName(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u); // a cancel is no error

    user.ExpectOpenFile().Fail(CDERR_DIALOGFAILURE);
    EXPECT_FALSE(GetOpenFileName(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(CDERR_DIALOGFAILURE));

    // A path that does not fit: FNERR_BUFFERTOOSMALL with the size needed in the first bytes.
    ofn.nMaxFile = 10;
    user.ExpectOpenFile().File("/a/rather/long/name.icm");
    EXPECT_FALSE(GetOpenFileName(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(FNERR_BUFFERTOOSMALL));
    // "/a/rather/long/name.icm" has 23 characters and needs one more for its terminator, hence 24.
    // The size is copied out with memcpy because a char buffer need not be aligned for a uint16_t.
    uint16_t need;
    std::memcpy(&need, file, 2);
    EXPECT_EQ(need, 24);

    OPENFILENAME bad;
    // A wrong structure size is refused before any dialog is shown, so no answer is queued.
    bad.lStructSize = 12;
    EXPECT_FALSE(GetOpenFileName(&bad));
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(CDERR_STRUCTSIZE));
    // This one keeps its default structure size but has no buffer for the file name, which gives a
    // different error.
    OPENFILENAME nobuf;
    EXPECT_FALSE(GetSaveFileName(&nobuf));
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(CDERR_INITIALIZATION));
}

TEST_F(CommonDialogs, MissingFileAndOverwriteAskAgain)
{
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    // The missing file leads to a message and then to a second dialog within the same
    // GetOpenFileName call, so all three answers are queued in that order.
    user.ExpectOpenFile().File((dir / "missing.icm").string());
    user.ExpectMessageBox("File not found").Answer(IDOK);
    user.ExpectOpenFile().File((dir / "old.icm").string());
    ASSERT_TRUE(GetOpenFileName(&ofn));
    EXPECT_EQ(std::string(file), (dir / "old.icm").string());

    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
    user.ExpectSaveFile().File((dir / "old.icm").string());
    // Answering No to the overwrite question does not cancel the save; the dialog comes back and
    // takes another name.
    user.ExpectMessageBox("already exists").Answer(IDNO);
    user.ExpectSaveFile().File((dir / "new.icm").string());
    ASSERT_TRUE(GetSaveFileName(&ofn));
    EXPECT_EQ(std::string(file), (dir / "new.icm").string());
}

TEST_F(CommonDialogs, PrintWithoutPrintersWithPagesAndWithADeviceContext)
{
    PRINTDLG pd;
    pd.Flags = PD_RETURNDC | PD_USEDEVMODECOPIESANDCOLLATE | PD_NOSELECTION;
    pd.nMinPage = 1;
    pd.nMaxPage = 5;
    EXPECT_FALSE(PrintDlg(&pd)); // no printer installed: the dialog cannot show
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(PDERR_NODEFAULTPRN));

    std::vector<HDC> made;
    // The provider is three functions: the printer names, the default printer, and one that makes
    // a device context for a name. The last holds a reference to made, so it must not be called
    // once this test body has ended; TearDown replaces the provider.
    SetPrinterProvider({ [] {
                            return std::vector<std::string> { "Laser", "Inkjet" };
                        },
        [] { return std::string("Inkjet"); },
        [&](const std::string&) {
            DeviceCaps caps;
            caps.technology = DT_RASPRINTER;
            HDC dc = CreateDeviceDC(caps);
            made.push_back(dc);
            return dc;
        } });
    // The allowed pages are 1 to 5, so 2 to 9 is turned down while 2 to 4 passes.
    user.ExpectPrint().Printer("", 2, 9); // out of range: a message and a second question
    user.ExpectMessageBox("not within the page range").Answer(IDOK);
    user.ExpectPrint().Printer("Laser", 2, 4, 3);
    ASSERT_TRUE(PrintDlg(&pd));
    EXPECT_EQ(pd.printer, "Laser");
    EXPECT_TRUE(pd.Flags & PD_PAGENUMS);
    EXPECT_EQ(pd.nFromPage, 2);
    EXPECT_EQ(pd.nToPage, 4);
    EXPECT_EQ(pd.nCopies, 3);
    // The rejected first answer must not have created a device context, so exactly one exists, and
    // the caller has to delete it.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(pd.hDC, made[0]);
    EXPECT_EQ(GetDeviceCaps(pd.hDC, TECHNOLOGY), DT_RASPRINTER);
    DeleteDC(pd.hDC);

    // The name is not in the provider's list, which is an error and not a reason to ask again.
    user.ExpectPrint().Printer("Nowhere");
    EXPECT_FALSE(PrintDlg(&pd));
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(PDERR_PRINTERNOTFOUND));
    user.ExpectPrint().Dismiss();
    EXPECT_FALSE(PrintDlg(&pd));
    // The cancel also clears the error left by the failed call before it.
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    // This replaces all the earlier flags, PD_RETURNDC among them, so no device context is asked
    // for and none has to be deleted.
    pd.Flags = PD_RETURNDEFAULT; // no question: the default printer
    ASSERT_TRUE(PrintDlg(&pd));
    EXPECT_EQ(pd.printer, "Inkjet");
}

TEST_F(CommonDialogs, ChooseColor)
{
    COLORREF custom[16] = {};
    CHOOSECOLOR cc;
    cc.rgbResult = 8421504;
    cc.lpCustColors = custom;
    cc.Flags = CC_FULLOPEN | CC_RGBINIT;
    user.ExpectColor().Color(0x00FF00);
    ASSERT_TRUE(ChooseColor(&cc));
    EXPECT_EQ(cc.rgbResult, 0x00FF00u);
    user.ExpectColor().Dismiss();
    EXPECT_FALSE(ChooseColor(&cc));
    EXPECT_EQ(cc.rgbResult, 0x00FF00u); // cancelling keeps the colour
    // Without the array of custom colours the call fails before asking, so no answer is queued for
    // it.
    cc.lpCustColors = nullptr;
    EXPECT_FALSE(ChooseColor(&cc));
    EXPECT_EQ(CommDlgExtendedError(), uint32_t(CDERR_INITIALIZATION));
}

TEST_F(CommonDialogs, PopupMenusAskTheUser)
{
    HMENU menu = LoadMenuFromText(
        "POPUP \"x\"\n ITEM \"&Visualize\\tDbl Click\", 1300\n ITEM \"&Distribute icons\", 1204\n SEPARATOR\n"
        " ITEM \"&Print\", 1203, GRAYED\n ITEM \"&Properties\", 1205\nEND\n");
    ASSERT_NE(menu, 0u);
    // TrackPopupMenu is given the popup that holds the items, not the menu that contains it.
    HMENU popup = GetSubMenu(menu, 0);
    InitCommonControls();
    HWND owner
        = CreateWindowEx(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, 0, 0, instance, nullptr);
    user.ExpectPopupMenu("Visualize").Command(1205);
    // With TPM_RETURNCMD the chosen command is the return value, which lets the test read it
    // directly.
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 10, 10, 0, owner, nullptr), 1205);
    {
        // A greyed item is not offered: choosing it is a failure, and no command comes.
        ScriptedUser local;
        std::vector<std::string> reports;
        local.SetFailureHandler([&](const std::string& r) { reports.push_back(r); });
        local.ExpectPopupMenu().Command(1203);
        EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 10, 10, 0, owner, nullptr), 0);
        EXPECT_EQ(reports.size(), 1u);
    }
    DestroyMenu(menu);
}

} // namespace
