// The colour-management dialogs: installing a profile, the "Color management" page, the file
// dialogs, the colour button, the rubber band and the registry reader, each driven through the
// scripted user as a person would use them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "colour/kexcmmdlg.h"
#include "colour/kexlcms.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "foundation/kexfile.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg_support.h"
#include "platform/win/kexres.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace kexplat;

// Builds a complete profile in memory from lcms2's own sRGB profile, replacing the device class
// and the description. It is RGB data whatever class is asked for, and two calls with different
// descriptions give different bytes, which lets a test tell an old file from a new one.
std::string ProfileBytes(cmsProfileClassSignature cls, const char* description)
{
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    cmsSetDeviceClass(h, cls);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    // cmsWriteTag stores its own copy of the text, so the MLU still belongs to this function and
    // has to be freed here.
    cmsMLUfree(mlu);
    cmsUInt32Number size = 0;
    // The first call, with a null buffer, reports the size needed; the second fills a string of
    // exactly that size.
    cmsSaveProfileToMem(h, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(h, bytes.data(), &size);
    cmsCloseProfile(h);
    return bytes;
}

// The colour directory is KEX_COLOR_DIR of the test process; tests that move it put it back.
class ColourDialogTest : public kextest::DialogTest {
protected:
    // The colour directory is noted before a test can move the variable, as both Clear and
    // TearDown rely on the noted path. The base class goes first because the scripted user and the
    // module instance come from it.
    void SetUp() override
    {
        DialogTest::SetUp();
        colorDir_ = ColorDirectory();
        Clear();
        source = kextest::FreshDir("install-source");
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, and TearDown also runs after a failed
        // ASSERT has left a test early. Without this, such a test would hand its moved directory
        // on to the next one.
        setenv("KEX_COLOR_DIR", colorDir_.c_str(), 1);
        Clear();
        DialogTest::TearDown();
    }
    // Empties the remembered directory rather than ColorDirectory(), so it reaches the original
    // one even while the variable points elsewhere. The directory is created first if it is
    // missing, and the error codes keep a failed create or remove from throwing.
    void Clear()
    {
        std::error_code ec;
        fs::create_directories(colorDir_, ec);
        for (const auto& e : fs::directory_iterator(colorDir_, ec))
            fs::remove_all(e.path(), ec);
    }
    // The name is appended with no separator, so this depends on ColorDirectory() ending in one.
    static std::string Installed(const std::string& name)
    {
        return kextest::ReadFile(ColorDirectory() + name);
    }
    // Nothing but the named files in the colour directory (no temporary left behind).
    static std::vector<std::string> ColourDirEntries()
    {
        // Follows KEX_COLOR_DIR as it stands at the call, unlike Clear. The names are sorted
        // because a directory is read in no fixed order, and a missing directory throws, which
        // fails the test.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(ColorDirectory()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string colorDir_;
    fs::path source;
};

TEST_F(ColourDialogTest, InstallCopiesANewProfileIntoTheColourDirectory)
{
    const std::string bytes = ProfileBytes(cmsSigDisplayClass, "New monitor");
    kextest::WriteFile(source / "new.icm", bytes);
    // Each answer is scripted before the call that opens the dialog, because InstallProfile does
    // not return until the dialog has been answered.
    user.ExpectOpenFile("Install new color profile").File((source / "new.icm").string());
    EXPECT_EQ(InstallProfile(0), 1);
    EXPECT_EQ(Installed("new.icm"), bytes);
    EXPECT_EQ(ColourDirEntries(), std::vector<std::string> { "new.icm" });
}

TEST_F(ColourDialogTest, InstallOverAnExistingProfileAsksFirst)
{
    const std::string old = ProfileBytes(cmsSigDisplayClass, "Old");
    const std::string fresh = ProfileBytes(cmsSigDisplayClass, "Fresh, and longer than the old one");
    kextest::WriteFile(ColorDirectory() + "mon.icc", old);
    kextest::WriteFile(source / "mon.icc", fresh);

    // The order of the rounds matters: "No" leaves the old file in place, so the "Yes" round still
    // finds something to replace. The other way round, the "No" round would start with the fresh
    // file and its check against the old one would fail.
    struct Answer {
        int button;
        int result;
        const std::string* after;
    } answers[] = { { IDNO, 0, &old }, { IDYES, 1, &fresh } };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.button == IDYES ? "Yes" : "No");
        user.ExpectOpenFile("Install new color profile").File((source / "mon.icc").string());
        user.ExpectMessageBox("Aviso").Answer(a.button);
        EXPECT_EQ(InstallProfile(0), a.result);
        EXPECT_EQ(Installed("mon.icc"), *a.after);
        EXPECT_EQ(ColourDirEntries(), std::vector<std::string> { "mon.icc" });
    }
    // The transcript writes a line break as a backslash and an n, hence the doubled backslash in
    // the text searched for.
    EXPECT_NE(user.Transcript().find("'mon.icc' already exists.\\nDo you want to reinstall anyway?"),
        std::string::npos)
        << user.Transcript();
}

TEST_F(ColourDialogTest, ReinstallingTheInstalledFileItselfLeavesItWhole)
{
    const std::string bytes = ProfileBytes(cmsSigDisplayClass, "Installed");
    kextest::WriteFile(ColorDirectory() + "same.icm", bytes);
    // Chosen through another spelling of the same path.
    user.ExpectOpenFile("Install new color profile").File(ColorDirectory() + "./same.icm");
    // Source and target are one file here, so a copy that opened its target for writing first
    // would empty its own source. The result is 0, as for a cancelled install, and no "Aviso"
    // question is scripted, unlike for a different file of the same name.
    EXPECT_EQ(InstallProfile(0), 0);
    EXPECT_EQ(Installed("same.icm"), bytes);
}

TEST_F(ColourDialogTest, InstallMakesAMissingColourDirectory)
{
    // Both "a" and "icc" are missing, so the install has to create the whole chain of directories
    // and not just the last one.
    const fs::path dir = kextest::FreshDir("install-new-colour") / "a" / "icc";
    setenv("KEX_COLOR_DIR", dir.c_str(), 1);
    kextest::WriteFile(source / "p.icc", ProfileBytes(cmsSigOutputClass, "Printer"));
    user.ExpectOpenFile().File((source / "p.icc").string());
    EXPECT_EQ(InstallProfile(0), 1);
    EXPECT_TRUE(fs::is_regular_file(dir / "p.icc"));
}

TEST_F(ColourDialogTest, AFailedInstallShowsAnErrorAndLeavesTheOldProfile)
{
    const std::string old = ProfileBytes(cmsSigDisplayClass, "Old");
    kextest::WriteFile(ColorDirectory() + "x.icm", old);

    // A chosen file that cannot be read whole (an empty one; the reader refuses FIFOs the same
    // way, though the dialog does not offer them).
    kextest::WriteFile(source / "x.icm", "");
    // The question about the existing file comes before the source proves unreadable. The user has
    // therefore already agreed to the replacement when the error box appears, and the old profile
    // must survive all the same.
    user.ExpectOpenFile().File((source / "x.icm").string());
    user.ExpectMessageBox("Aviso").Answer(IDYES);
    user.ExpectMessageBox("KEX 6.0").Answer(IDOK);
    EXPECT_EQ(InstallProfile(0), 0);
    EXPECT_EQ(Installed("x.icm"), old);

    // A colour directory that cannot be made (a file stands where it would be).
    const fs::path blocked = kextest::FreshDir("install-blocked") / "file";
    kextest::WriteFile(blocked, "a file");
    setenv("KEX_COLOR_DIR", (blocked / "icc").c_str(), 1);
    kextest::WriteFile(source / "y.icm", old);
    // No "Aviso" answer is scripted this time: there is no y.icm to replace, so the error box is
    // the first thing shown after the file dialog.
    user.ExpectOpenFile().File((source / "y.icm").string());
    user.ExpectMessageBox("KEX 6.0").Answer(IDOK);
    EXPECT_EQ(InstallProfile(0), 0);
    EXPECT_NE(user.Transcript().find("cannot create the colour directory"), std::string::npos)
        << user.Transcript();
    // Put back before the listing, since ColourDirEntries reads the directory the variable names
    // and would otherwise look below a plain file.
    setenv("KEX_COLOR_DIR", colorDir_.c_str(), 1);
    EXPECT_EQ(ColourDirEntries(), std::vector<std::string> { "x.icm" }) << "no temporary left behind";
}

TEST_F(ColourDialogTest, InstallCancelledOrFailedDialogCopiesNothing)
{
    // A dismissed dialog ends the install silently, while a failed one is reported in a box with
    // its error code in hexadecimal: CDERR_DIALOGFAILURE is 0xFFFF, shown as ffff. Both return 0.
    user.ExpectOpenFile().Dismiss();
    EXPECT_EQ(InstallProfile(0), 0);
    user.ExpectOpenFile().Fail(CDERR_DIALOGFAILURE);
    user.ExpectMessageBox("KEX 6.0").Answer(IDOK);
    EXPECT_EQ(InstallProfile(0), 0);
    EXPECT_NE(user.Transcript().find("Common dialog reported Error!\\nErrCode=ffff"), std::string::npos)
        << user.Transcript();
    EXPECT_TRUE(ColourDirEntries().empty());
}

TEST_F(ColourDialogTest, FileDialogsReturnLongPathsWhole)
{
    // Past the 259 characters of the old buffer.
    const std::string deep = (source / std::string(150, 'd') / std::string(150, 'e') / "file.icm").string();
    // The two directory names alone make 300 characters. The test creates neither them nor the
    // file, because the path is merely handed through the dialogs.
    ASSERT_GT(deep.size(), 300u);
    user.ExpectOpenFile("Pick").File(deep);
    // The filter is a list of description and pattern pairs, each string ended by a NUL, with one
    // more NUL closing the list. The literal writes the first two and its own terminator supplies
    // the last.
    EXPECT_EQ(OpenFileDialog(0, "Pick", "Profiles\0*.icm\0", source.c_str()), deep);
    user.ExpectSaveFile("Save as").File(deep);
    EXPECT_EQ(SaveFileDialog(0, "Save as", "TIFF\0*.tif\0", "tif", "start.tif"), deep);
    user.ExpectSaveFile("Save as").Dismiss();
    EXPECT_EQ(SaveFileDialog(0, "Save as", "TIFF\0*.tif\0", "tif", nullptr), "");
}

TEST_F(ColourDialogTest, ColourButtonShowsItsSwatch)
{
    // BS_BITMAP makes the button show an image instead of text, and the dialog procedure handles
    // nothing, so whatever picture the button has was put there by ChooseColorButton.
    DialogTemplate t;
    t.caption = "Colours";
    t.cx = 200;
    t.cy = 60;
    t.items = { PushButton(300, "", 10, 10, 60, 26, BS_BITMAP) };
    RegisterDialogTemplate(instance, 901, t);
    HWND dialog = CreateDialogParam(
        instance, MAKEINTRESOURCE(901), 0, [](HWND, uint32_t, WPARAM, LPARAM) { return intptr_t(0); }, 0);
    ASSERT_NE(dialog, 0u);
    COLORREF colour = RGB(10, 20, 30);
    // With false as the last argument no colour chooser opens, which is why none is scripted yet:
    // the call just paints the swatch from the colour passed in. The result tells whether the
    // button exists.
    EXPECT_EQ(ChooseColorButton(dialog, 301, &colour, false), 0) << "no such item";
    EXPECT_EQ(ChooseColorButton(dialog, 300, &colour, false), 1);
    HWND button = GetDlgItem(dialog, 300);
    HBITMAP first = HBITMAP(SendMessage(button, BM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(first, 0u);

    user.ExpectColor().Color(RGB(200, 100, 50));
    EXPECT_EQ(ChooseColorButton(dialog, 300, &colour, true), 1);
    EXPECT_EQ(colour, RGB(200, 100, 50));
    HBITMAP second = HBITMAP(SendMessage(button, BM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(second, first);
    // DeleteObject fails on a handle that is already gone, so a false result shows that replacing
    // the swatch released the previous bitmap. Otherwise every new choice would leak one.
    EXPECT_FALSE(DeleteObject(first)) << "the old swatch was deleted";
    // A bitmap's pixels are read through a device context it is selected into. The picture is a
    // copy, so it can still be examined once the context is deleted.
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, second);
    Picture p = GetDCPicture(dc);
    DeleteDC(dc);
    // The swatch is 48 by 18 pixels, so (0, 0) and (47, 17) are opposite corners on the frame and
    // (24, 9) lies in the middle of the filled area.
    ASSERT_EQ(p.width, 48);
    ASSERT_EQ(p.height, 18);
    EXPECT_EQ(p.ColourAt(0, 0), RGB(0, 0, 0)) << "black frame";
    EXPECT_EQ(p.ColourAt(47, 17), RGB(0, 0, 0));
    EXPECT_EQ(p.ColourAt(24, 9), RGB(200, 100, 50));

    user.ExpectColor().Dismiss();
    // A cancelled chooser also returns 1, so a caller that needs to know whether a colour was
    // picked must compare the colour before and after.
    EXPECT_EQ(ChooseColorButton(dialog, 300, &colour, true), 1);
    EXPECT_EQ(colour, RGB(200, 100, 50)) << "a cancelled chooser keeps the colour";
    DestroyWindow(dialog);
}

TEST_F(ColourDialogTest, XorRectangleInvertsItsEdgesOnceAndErasesItself)
{
    // The negative height makes a top-down bitmap, with row 0 at the top, 20 pixels wide and 12
    // high.
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 20;
    bi.bmiHeader.biHeight = -12;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
    HDC dc = CreateCompatibleDC(0);
    SelectObject(dc, bm);
    RECT all { 0, 0, 20, 12 };
    HBRUSH grey = CreateSolidBrush(RGB(100, 150, 200));
    FillRect(dc, &all, grey);
    const Picture before = GetDCPicture(dc);
    RECT r { 2, 3, 15, 10 };
    DrawXorRectangle(dc, r);
    const Picture drawn = GetDCPicture(dc);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) {
            // Right and bottom are exclusive, as in other GDI rectangles: {2, 3, 15, 10} covers
            // columns 2 to 14 and rows 3 to 9. Inverting (100, 150, 200) gives (155, 105, 55).
            // Checking each pixel also catches a corner drawn by two edges, as the second
            // inversion would turn it back to grey.
            bool edge = x >= 2 && x < 15 && y >= 3 && y < 10 && (x == 2 || x == 14 || y == 3 || y == 9);
            EXPECT_EQ(drawn.ColourAt(x, y), edge ? RGB(155, 105, 55) : RGB(100, 150, 200)) << x << "," << y;
        }
    // Inverting the same pixels again restores them, so a caller erases the band by drawing the
    // same rectangle a second time. It must keep the rectangle it drew last.
    DrawXorRectangle(dc, r);
    EXPECT_EQ(GetDCPicture(dc).pixels, before.pixels);
    // The context goes first because GDI does not delete a bitmap that is still selected into one.
    DeleteDC(dc);
    DeleteObject(bm);
    DeleteObject(grey);
}

TEST(RegistryText, ReadsTextValuesWithTheLengthCheck)
{
    RegReset();
    const char* key = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96E}\\0000";
    ASSERT_EQ(RegSetText(HKEY_LOCAL_MACHINE, key, "DriverDesc", "Generic monitor"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValue(HKEY_LOCAL_MACHINE, key, "One", REG_BINARY, { 'x' }), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValue(HKEY_LOCAL_MACHINE, key, "Raw", REG_BINARY, { 'a', 'b', 'c' }), ERROR_SUCCESS);
    // Keys and value names are found whatever their case. "Raw" is binary with no terminator, so
    // its three bytes must come back whole as "abc" and not lose the last one to an assumed NUL. A
    // missing key, a missing value and a too short value all give nullopt.
    struct Case {
        const char* subKey;
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        { key, "DriverDesc", "Generic monitor" },
        { "system\\currentcontrolset\\control\\class\\{4d36e96e}\\0000", "driverdesc", "Generic monitor" },
        { key, "One", std::nullopt }, // shorter than 2 bytes
        { key, "Raw", "abc" }, // no NUL of its own
        { key, "Missing", std::nullopt },
        { "SYSTEM\\Nowhere", "DriverDesc", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadRegistryText(HKEY_LOCAL_MACHINE, c.subKey, c.value), c.expected)
            << c.subKey << " " << c.value;
    // The cases include a missing value under a key that does open, so this covers the early ways
    // out of the reader as well as the successful one.
    EXPECT_EQ(RegOpenHandleCount(), 0u) << "every key opened was closed";
    RegReset();
}

// ---- the "Color management" page -----------------------------------------------------------------

class ColorPageTest : public ColourDialogTest {
protected:
    // press.icc is written after the base SetUp, which empties the colour directory and would
    // remove it. The bank has to be attached to the schema before a page or a test reads a
    // setting, since the defaults checked below are not written by the fixture.
    void SetUp() override
    {
        ColourDialogTest::SetUp();
        AddColourDialogResources(instance);
        ini = kextest::FreshDir("colour-page") / "KEX32.INI";
        bank = std::make_unique<KEXINIPropBank>(ini.string());
        schema = BuildSystemSchema();
        bank->Attach(*schema);
        kextest::WriteFile(ColorDirectory() + "press.icc", CmykProfile());
    }
    void TearDown() override
    {
        // The bank goes before the tree it was attached to. Left to the members' own destruction
        // the order would be the reverse, as schema is declared last.
        bank.reset();
        schema.reset();
        ColourDialogTest::TearDown();
    }
    // Holds a header and a description but no conversion tables. That is enough for a profile to
    // be listed as CMYK and chosen, not for converting colours with it.
    static std::string CmykProfile()
    {
        cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
        cmsSetDeviceClass(h, cmsSigOutputClass);
        cmsSetColorSpace(h, cmsSigCmykData);
        cmsSetPCS(h, cmsSigLabData);
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", "Press proof");
        cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
        cmsUInt32Number size = 0;
        cmsSaveProfileToMem(h, nullptr, &size);
        std::string bytes(size, '\0');
        cmsSaveProfileToMem(h, bytes.data(), &size);
        cmsCloseProfile(h);
        return bytes;
    }
    // Each run builds a new page over the same bank, so what the page shows comes from the
    // settings. The sheet returns 1 after Ok and 0 after Cancel.
    intptr_t RunPage()
    {
        KEXColorManagementPage page(instance, *bank);
        KEXPropertyPage* pages[] = { &page };
        return RunPropertySheet(instance, 0, "Imaging options", 1, pages);
    }
    // Returns a copy taken at the time of the call, so it has to be asked again after each click.
    // The id must exist on the page, as the pointer is not checked.
    static ControlState State(uint32_t page, int id) { return *GetControlState(page, id); }

    fs::path ini;
    std::unique_ptr<KEXINIPropBank> bank;
    std::unique_ptr<KEXProp> schema;
};

TEST_F(ColorPageTest, DefaultColourspacesDisableTheChoices)
{
    // The ids used in these tests: 370 is the check box for the default colourspaces, 380 black
    // point compensation, 360 the colour space, 260 the profile for that space and 250 the
    // information text.
    user.ExpectSheet("Imaging options")
        .Call([](uint32_t, uint32_t page) {
            EXPECT_EQ(State(page, 370).checked, BST_CHECKED);
            EXPECT_EQ(State(page, 380).checked, BST_UNCHECKED);
            EXPECT_FALSE(State(page, 380).enabled);
            EXPECT_FALSE(State(page, 360).enabled);
            EXPECT_FALSE(State(page, 260).enabled);
            EXPECT_EQ(State(page, 250).text, "\r\nDefault colorspaces");
            EXPECT_EQ(State(page, 360).items,
                (std::vector<std::string> { "RGB", "CMY", "CMYK", "YCbCr", "6 inks" }));
            EXPECT_EQ(State(page, 360).text, "RGB");
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
}

TEST_F(ColorPageTest, ChoosingAProfileStoresItForTheColourSpace)
{
    user.ExpectSheet("Imaging options")
        .Click(370)
        .Call([](uint32_t, uint32_t page) {
            EXPECT_EQ(State(page, 370).checked, BST_UNCHECKED);
            EXPECT_TRUE(State(page, 380).enabled);
            EXPECT_TRUE(State(page, 260).enabled);
            // RGB profiles of any class, the setting's "sRGB.icm" selected (the built-in).
            EXPECT_EQ(State(page, 260).text.rfind("sRGB", 0), 0u) << State(page, 260).text;
            EXPECT_NE(State(page, 250).text.find("\r\n\r\n"), std::string::npos) << State(page, 250).text;
        })
        .Choose(360, "CMYK")
        .Call([](uint32_t, uint32_t page) {
            std::vector<std::string> items = State(page, 260).items;
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(items.front(), "Press proof") << "the directory's profiles come first";
            // The setting's "cmyk.icm" is the built-in CMYK.ICM.
            EXPECT_EQ(State(page, 260).text.rfind("CMYK, ideal inks", 0), 0u) << State(page, 260).text;
        })
        .Choose(260, "Press proof")
        .Call([](uint32_t, uint32_t page) {
            EXPECT_EQ(State(page, 250).text.rfind("Press proof\r\n\r\n", 0), 0u) << State(page, 250).text;
        })
        .Ok();
    EXPECT_EQ(RunPage(), 1);
    EXPECT_EQ(bank->GetInt("/sys/cms/definput/UseDefaults"), 0);
    // What is stored is the profile's file name, not the description shown in the list, under the
    // key of the colour space chosen in 360.
    EXPECT_EQ(bank->GetString("/sys/cms/definput/cmyk"), "press.icc");
    EXPECT_EQ(bank->GetString("/sys/cms/definput/rgb"), "sRGB.icm") << "the other spaces keep theirs";
    // Written at once: a fresh bank on the same file reads them.
    KEXINIPropBank again(ini.string());
    // The first bank is still open here, so the value can be in the file only if it was written
    // when it changed, not when the bank is destroyed.
    std::unique_ptr<KEXProp> tree = BuildSystemSchema();
    again.Attach(*tree);
    EXPECT_EQ(again.GetString("/sys/cms/definput/cmyk"), "press.icc");
}

TEST_F(ColorPageTest, BlackPointCompensationKeepsTheOtherFlags)
{
    bank->SetInt("/sys/cms/definput/UseDefaults", 0);
    // The starting value is 0x4101. Black point compensation is lcms2's flag 0x2000, so the clicks
    // go from 0x4101 to 0x6101 and back, and the other three bits must come through untouched. The
    // defaults are switched off first because they disable the box.
    bank->SetInt("/sys/cms/flags", 0x4000 | 0x100 | 0x1);
    user.ExpectSheet("Imaging options")
        .Call([](uint32_t, uint32_t page) { EXPECT_EQ(State(page, 380).checked, BST_UNCHECKED); })
        .Click(380)
        .Call([this](uint32_t, uint32_t) { EXPECT_EQ(bank->GetInt("/sys/cms/flags"), 0x6101); })
        .Click(380)
        .Call([this](uint32_t, uint32_t) { EXPECT_EQ(bank->GetInt("/sys/cms/flags"), 0x4101); })
        .Click(380)
        .Click(370)
        .Call([this](uint32_t, uint32_t page) {
            EXPECT_EQ(bank->GetInt("/sys/cms/definput/UseDefaults"), 1);
            EXPECT_EQ(State(page, 380).checked, BST_UNCHECKED) << "shown off while the defaults rule";
            EXPECT_EQ(bank->GetInt("/sys/cms/flags"), 0x6101) << "but the setting stays";
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
}

TEST_F(ColorPageTest, CancelPutsBackWhatThePageChanged)
{
    // A value different from the schema's shows that Cancel goes back to what the bank held when
    // the sheet opened: 0x4000 becomes 0x6000 and then 0x4000 again.
    bank->SetInt("/sys/cms/flags", 0x4000);
    user.ExpectSheet("Imaging options")
        .Click(370)
        .Choose(360, "CMYK")
        .Choose(260, "Press proof")
        .Click(380)
        .Call([this](uint32_t, uint32_t) {
            // Written at once, while the sheet shows.
            EXPECT_EQ(bank->GetInt("/sys/cms/definput/UseDefaults"), 0);
            EXPECT_EQ(bank->GetString("/sys/cms/definput/cmyk"), "press.icc");
            EXPECT_EQ(bank->GetInt("/sys/cms/flags"), 0x6000);
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
    EXPECT_EQ(bank->GetInt("/sys/cms/definput/UseDefaults"), 1);
    EXPECT_EQ(bank->GetString("/sys/cms/definput/cmyk"), "cmyk.icm");
    EXPECT_EQ(bank->GetInt("/sys/cms/flags"), 0x4000);
    // As a fresh bank on the file reads them.
    KEXINIPropBank again(ini.string());
    // The changes had already reached the file while the sheet was open, so Cancel has to write
    // the old values back as well. Restoring them in memory alone would leave press.icc for the
    // next start.
    std::unique_ptr<KEXProp> tree = BuildSystemSchema();
    again.Attach(*tree);
    EXPECT_EQ(again.GetString("/sys/cms/definput/cmyk"), "cmyk.icm");
    EXPECT_EQ(again.GetInt("/sys/cms/definput/UseDefaults"), 1);
}

TEST_F(ColorPageTest, InformationTextSitsOnPaleYellow)
{
    bank->SetInt("/sys/cms/definput/UseDefaults", 0);
    user.ExpectSheet("Imaging options")
        .Call([](uint32_t, uint32_t page) {
            HWND info = GetDlgItem(page, 250);
            Picture p = GetWindowPicture(info);
            // Stops before the pixel is read if the window has no usable picture, as the position
            // is counted back from its right and bottom edges.
            ASSERT_GT(p.width, 10);
            // A corner away from the text.
            EXPECT_EQ(p.ColourAt(p.width - 2, p.height - 2), RGB(255, 255, 220));
        })
        .Cancel();
    EXPECT_EQ(RunPage(), 0);
}

TEST(ColourResources, IconsAreDrawnAt32Pixels)
{
    // There is no fixture here to prepare the window system, so the test resets it before
    // registering its module and again at the end, leaving nothing behind for other tests.
    ResetWindowSystem();
    HINSTANCE module = RegisterModule("KEXRES.DLL");
    AddColourDialogResources(module);
    for (const char* name :
        { "ICONMNTCAL", "ICONPRNCAL", "ICONSCNCAL", "ICONFILE", "ICONDESIGN", "ICONICC", "ICCLOAD" }) {
        HICON icon = LoadIcon(module, name);
        ASSERT_NE(icon, 0u) << name;
        Picture p = CursorPicture(icon);
        EXPECT_EQ(p.width, 32) << name;
        EXPECT_EQ(p.height, 32) << name;
    }
    EXPECT_NE(FindDialogTemplate(module, MAKEINTRESOURCE(10050)), nullptr);
    EXPECT_EQ(FindDialogTemplate(module, MAKEINTRESOURCE(10050))->caption, "&Color management");
    ResetWindowSystem();
}

} // namespace
