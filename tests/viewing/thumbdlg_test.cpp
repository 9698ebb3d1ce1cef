// Dialog 112 (thumbnail properties) and the viewing pages of the configuration dialog: what
// they show from the settings, what OK, Cancel and Defaults write, the clamped sizes and the
// live preview.
#include <gtest/gtest.h>

#include <memory>

#include "config/kexgwiz.h"
#include "pipes/kexdib.h"
#include "platform/win/kexres.h"
#include "viewing/browser_support.h"
#include "viewing/kexthumbdlg.h"
#include "viewing/kexviewpages.h"
#include "viewing/kexvwm.h"

using namespace kexplat;

namespace {

// The script in user has to be queued before Run or RunPages, because those calls return only when
// the dialog or sheet has closed.
class ThumbDialog : public kextest::BrowserTest {
protected:
    // A settings file that does not exist yet reads as empty text, so comparing before and after
    // also works when nothing has been written.
    std::string Ini() const { return std::filesystem::exists(ini) ? kextest::ReadFile(ini) : std::string(); }
    int Get(const char* leaf) { return bank->GetInt(std::string("/sys/thumbnails/") + leaf); }
    std::string GetText(const char* leaf) { return bank->GetString(std::string("/sys/thumbnails/") + leaf); }
    // Writes straight to the settings without any bounds, which lets a test store a size such as
    // 500 x 10 that the dialog itself would not accept.
    void SetSize(int w, int h)
    {
        bank->SetInt("/sys/thumbnails/iconsize/x", w);
        bank->SetInt("/sys/thumbnails/iconsize/y", h);
    }
    intptr_t Run() { return RunThumbPropertiesDialog(instance, *bank, parent); }
    // The icon size of the preview browser's image list.
    static SIZE PreviewSize(HWND dialog)
    {
        // Two steps down: control 8000 of the dialog is the preview browser, and its child 100 is
        // the list view that holds the image list.
        HWND list = GetDlgItem(GetDlgItem(dialog, 8000), 100);
        int w = 0, h = 0;
        ImageList_GetIconSize(HIMAGELIST(SendMessage(list, LVM_GETIMAGELIST, LVSIL_NORMAL, 0)), &w, &h);
        return SIZE { w, h };
    }
    static int Checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id); }
};

TEST_F(ThumbDialog, OpeningShowsTheStoredSizeAndChecksOnlyAMatchingPreset)
{
    struct Case {
        int w, h;
        const char* shown_w;
        const char* shown_h;
        int preset; // 0: none
    };
    // 90 x 110 has the height of the 85 x 110 preset but not its width, and no button is checked:
    // both numbers must match. In the last row 500 comes down to the width limit 200 and 10 goes
    // up to the minimum 32.
    const Case cases[] = {
        { 85, 110, "85", "110", 1012 }, { 90, 110, "90", "110", 0 }, { 63, 82, "63", "82", 1011 },
        { 113, 147, "113", "147", 1013 }, { 500, 10, "200", "32", 0 }, // kept within the bounds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        SetSize(c.w, c.h);
        // Taken after SetSize, so the comparison at the end sees just what the dialog writes.
        const std::string before = Ini();
        user.ExpectDialog(112)
            .Call([&](uint32_t d, uint32_t) {
                EXPECT_EQ(GetWindowText(d), "Thumbnails - properties");
                EXPECT_EQ(GetDlgItemText(d, 1019), c.shown_w);
                EXPECT_EQ(GetDlgItemText(d, 1018), c.shown_h);
                // With preset 0 no id matches, so all three buttons are expected to be unchecked.
                for (int id : { 1011, 1012, 1013 })
                    EXPECT_EQ(Checked(d, id), id == c.preset ? BST_CHECKED : BST_UNCHECKED) << id;
                auto bar = GetControlState(d, 1009);
                ASSERT_TRUE(bar);
                EXPECT_EQ(bar->rangeMin, 32);
                EXPECT_EQ(bar->rangeMax, 180);
                EXPECT_EQ(GetControlState(d, 1008)->rangeMax, 200);
                // The preview: three sample pages of the built-in picture, at the stored size.
                auto preview = GetControlState(GetDlgItem(d, 8000), 100);
                ASSERT_TRUE(preview);
                // \xED is a single byte, the accented i of the Windows Western code page; the
                // title is not UTF-8. The escape ends there because t is no hexadecimal digit.
                EXPECT_EQ(preview->items, (std::vector<std::string>(3, "T\xEDtulo")));
                // The preview uses the size after clamping: for the stored 500 it is 200 wide.
                EXPECT_EQ(PreviewSize(d).cx, std::atoi(c.shown_w));
                // The default settings: "Page" only, intent item 1, filter mitchell.
                EXPECT_EQ(Checked(d, 1034), BST_CHECKED);
                EXPECT_EQ(Checked(d, 1037), BST_UNCHECKED);
                // The item index is the stored intent plus 2: -2 is item 0, the default -1 is item
                // 1, and 1 is item 3.
                EXPECT_EQ(GetControlState(d, 1040)->selection, 1);
                EXPECT_EQ(GetControlState(d, 1040)->items.size(), 6u);
                EXPECT_EQ(GetControlState(d, 1039)->text, "mitchell");
            })
            .Cancel();
        EXPECT_EQ(Run(), IDCANCEL);
        // Showing a clamped size does not correct the stored one; after Cancel the file still says
        // 500 x 10.
        EXPECT_EQ(Ini(), before);
    }
}

TEST_F(ThumbDialog, DefaultsThenOkStoresIntentMinusTwoAndTheDefaultLook)
{
    // The settings start away from their defaults, so the checks after OK show that the Defaults
    // button really replaced them.
    bank->SetInt("/sys/thumbnails/intent", 1);
    bank->SetInt("/sys/thumbnails/FileParts", 0x3F);
    bank->SetInt("/sys/thumbnails/BkColor", 0x123456);
    bank->SetInt("/sys/thumbnails/TxtColor", 0xFFFFFF);
    bank->SetInt("/sys/thumbnails/autoadjust", 0);
    bank->SetString("/sys/thumbnails/resizefilter/x", "lanczos");
    SetSize(90, 100);
    // 1045 is the Defaults button. It changes the controls and the preview, and the settings
    // follow when OK is pressed.
    user.ExpectDialog(112)
        .Click(1045)
        .Call([&](uint32_t d, uint32_t) {
            EXPECT_EQ(GetDlgItemText(d, 1019), "85");
            EXPECT_EQ(GetDlgItemText(d, 1018), "110");
            EXPECT_EQ(Checked(d, 1012), BST_CHECKED) << "applying the size checks Medium";
            EXPECT_EQ(PreviewSize(d).cx, 85);
            EXPECT_EQ(PreviewSize(d).cy, 110);
            EXPECT_EQ(GetControlState(d, 1040)->selection, 0);
        })
        .Ok();
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(Get("intent"), -2) << "the first item, not the schema's -1";
    // Just the bit for "Page" is left of the six set in 0x3F.
    EXPECT_EQ(Get("FileParts"), 0x08);
    // 8421504 is 0x808080, a middle grey.
    EXPECT_EQ(Get("BkColor"), 8421504);
    EXPECT_EQ(Get("TxtColor"), 0);
    EXPECT_EQ(Get("autoadjust"), 1);
    EXPECT_EQ(Get("iconsize/x"), 85);
    EXPECT_EQ(Get("iconsize/y"), 110);
    EXPECT_EQ(GetText("resizefilter/x"), "mitchell");
    EXPECT_EQ(GetText("resizefilter/y"), "mitchell");
}

TEST_F(ThumbDialog, CancelWritesNothingEvenAfterThePreviewChanged)
{
    bank->SetInt("/sys/thumbnails/intent", -1);
    const std::string before = Ini();
    // The script changes the preset, width, filter, intent and a title part, then presses
    // Defaults. Because Defaults comes last, the preview ends at width 85 and not at the 150 of
    // the trackbar.
    user.ExpectDialog(112)
        .Click(1013)
        .Trackbar(1008, 150)
        .Choose(1039, "box")
        .Choose(1040, 4)
        .Check(1037, true)
        .Click(1045)
        .Call([&](uint32_t d, uint32_t) { EXPECT_EQ(PreviewSize(d).cx, 85); })
        .Cancel();
    EXPECT_EQ(Run(), IDCANCEL);
    EXPECT_EQ(Ini(), before);
}

TEST_F(ThumbDialog, TypedSizesAreKeptWithinTheBoundsAndNonNumbersChangeNothing)
{
    // 500 is cut to the largest width, 200, and 5 is raised to the smallest side, 32.
    user.ExpectDialog(112).SetText(1019, "500").SetText(1018, "5").Ok();
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(Get("iconsize/x"), 200);
    EXPECT_EQ(Get("iconsize/y"), 32);
    // "wide" is no number, so the size stored by the first run stays, while the intent chosen in
    // the same dialog, item 3, is still written as 1.
    user.ExpectDialog(112).SetText(1019, "wide").Choose(1040, 3).Ok();
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(Get("iconsize/x"), 200);
    EXPECT_EQ(Get("iconsize/y"), 32);
    EXPECT_EQ(Get("intent"), 1) << "the rest is written";
}

TEST_F(ThumbDialog, ATrackbarDragShowsInTheEditAtOnceAndInThePreviewAtItsEnd)
{
    user.ExpectDialog(112)
        .Call([&](uint32_t d, uint32_t) {
            HWND bar = GetDlgItem(d, 1008);
            // TBM_SETPOS moves the thumb without telling the parent, so the test sends the scroll
            // notification itself.
            SendMessage(bar, TBM_SETPOS, 1, 140);
            SendMessage(d, WM_HSCROLL, MAKELONG(TB_THUMBTRACK, 140), LPARAM(bar));
            EXPECT_EQ(GetDlgItemText(d, 1019), "140");
            // While the thumb is still being dragged the edit already says 140 but the preview
            // keeps its old width; resizing waits for TB_ENDTRACK.
            EXPECT_EQ(PreviewSize(d).cx, 85);
            SendMessage(d, WM_HSCROLL, MAKELONG(TB_ENDTRACK, 0), LPARAM(bar));
            EXPECT_EQ(PreviewSize(d).cx, 140);
            HWND vbar = GetDlgItem(d, 1009);
            SendMessage(vbar, TBM_SETPOS, 1, 60);
            // Here the drag ends without a tracking message before it, and that alone must bring
            // both the edit and the preview up to date.
            SendMessage(d, WM_VSCROLL, MAKELONG(TB_ENDTRACK, 0), LPARAM(vbar));
            EXPECT_EQ(GetDlgItemText(d, 1018), "60");
            EXPECT_EQ(PreviewSize(d).cy, 60);
        })
        .Ok();
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(Get("iconsize/x"), 140);
    EXPECT_EQ(Get("iconsize/y"), 60);
}

TEST_F(ThumbDialog, TheColourButtonsAndTitlePartsAreStored)
{
    // Each colour button opens a colour dialog, and the answers queued below are used in order:
    // the first goes to 1031, the background, and the second to 1042, the text.
    user.ExpectDialog(112)
        .Click(1031)
        .Click(1042)
        .Check(1037, true)
        .Check(1032, true)
        .Check(1033, false)
        .Ok();
    user.ExpectColor().Color(0x0000FF);
    user.ExpectColor().Dismiss(); // cancelling keeps the colour
    EXPECT_EQ(Run(), IDOK);
    EXPECT_EQ(Get("BkColor"), 0x0000FF);
    EXPECT_EQ(Get("TxtColor"), 0);
    // The default 0x08 stays checked and the two boxes ticked in the script add 0x01 and 0x20,
    // which makes 0x29.
    EXPECT_EQ(Get("FileParts"), 0x01 | 0x08 | 0x20);
    EXPECT_EQ(Get("autoadjust"), 0);
}

TEST_F(ThumbDialog, TheBrowsersPropertiesReloadItsSettingsAfterOk)
{
    HWND b = MakeBrowser();
    // Properties carries no settings of its own, so the browser has to be given the bank
    // beforehand.
    thm::LoadSettings(bank.get()).Send(b);
    user.ExpectDialog(112).SetText(1019, "120").SetText(1018, "70").Ok();
    EXPECT_EQ(thm::Properties().Send(b), IDOK);
    int w = 0, h = 0;
    // Read as soon as the message returns: the browser has taken over the new size by itself,
    // without a second LoadSettings from the test.
    ImageList_GetIconSize(Images(b), &w, &h);
    EXPECT_EQ(w, 120);
    EXPECT_EQ(h, 70);
    user.ExpectDialog(112).SetText(1019, "60").Cancel();
    EXPECT_EQ(thm::Properties().Send(b), IDCANCEL);
    ImageList_GetIconSize(Images(b), &w, &h);
    // The cancelled 60 reached neither the settings nor the browser, which still shows the 120 of
    // the first dialog.
    EXPECT_EQ(w, 120);
}

TEST_F(ThumbDialog, AddingTheResourcesLeavesTheLastErrorAlone)
{
    // The class and resources are looked up before they are added, and those look-ups fail.
    const HINSTANCE fresh = RegisterModule("LASTERROR.DLL");
    // A module without resources is needed here, since with instance the look-ups might succeed
    // and the failing path would not run.
    ASSERT_NE(fresh, instance);
    ASSERT_FALSE(FindResource(fresh, "ZOOMTEST", MAKEINTRESOURCE(RT_BITMAP)));
    // Cleared after the look-up above, because that failing call may itself have set the last
    // error.
    SetLastError(0);
    AddBrowserResources(fresh);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(FindResource(fresh, "ZOOMTEST", MAKEINTRESOURCE(RT_BITMAP)));
    // Another new module, because the first one has its resources by now and would no longer make
    // the look-ups fail. The last error is not cleared again, so it must have stayed 0 since
    // before AddBrowserResources.
    const HINSTANCE pages = RegisterModule("LASTERRORPAGES.DLL");
    auto storage = CreateStoragePage(pages, *bank);
    auto layout = CreateLayoutPage(pages, *bank);
    EXPECT_EQ(GetLastError(), 0u) << "making the pages";
    AddBrowserResources(instance);
    EXPECT_TRUE(FindDialogTemplate(instance, MAKEINTRESOURCE(112)));
    EXPECT_TRUE(FindDialogTemplate(instance, MAKEINTRESOURCE(10030)));
    EXPECT_TRUE(FindDialogTemplate(instance, MAKEINTRESOURCE(10040)));
    EXPECT_TRUE(FindResource(instance, "ZOOMTEST", MAKEINTRESOURCE(RT_BITMAP)));
}

// ---- the viewing pages ------------------------------------------------------------------------

class ViewingPages : public ThumbDialog {
protected:
    // The sheet gets bare pointers; the two unique_ptrs keep the pages alive until it has closed.
    // The order in the array gives the numbers that Page() uses in the scripts: 0 for storage, 1
    // for layout. The result is 1 after OK and 0 after Cancel.
    intptr_t RunPages()
    {
        auto storage = CreateStoragePage(instance, *bank);
        auto layout = CreateLayoutPage(instance, *bank);
        KEXPropertyPage* pages[] = { storage.get(), layout.get() };
        return RunPropertySheet(instance, parent, "Configuration", 2, pages);
    }
};

TEST_F(ViewingPages, EachChoiceIsWrittenAtOnce)
{
    user.ExpectSheet()
        .Call([&](uint32_t, uint32_t page) {
            EXPECT_EQ(GetWindowText(page), "&Storage");
            EXPECT_EQ(Checked(page, 272), BST_CHECKED) << "MAXIMUM is the default level 2";
            EXPECT_EQ(Checked(page, 270), BST_UNCHECKED);
        })
        .Click(271)
        .Call([&](uint32_t, uint32_t page) {
            // Read while the sheet is still open, before any OK: the click itself has stored the
            // level.
            EXPECT_EQ(bank->GetInt("/sys/desktop/compressionLevel"), 1);
            EXPECT_EQ(Checked(page, 271), BST_CHECKED);
            EXPECT_EQ(Checked(page, 272), BST_UNCHECKED);
        })
        .Page(1)
        .Call([&](uint32_t, uint32_t page) {
            EXPECT_EQ(GetWindowText(page), "&Layout");
            EXPECT_EQ(Checked(page, 310), BST_CHECKED) << "Layout 2";
            EXPECT_EQ(Checked(page, 340), BST_CHECKED) << "autoadjust 1";
            EXPECT_EQ(GetControlState(page, 260)->text, "mitchell");
        })
        .Click(320)
        .Click(330)
        .Call([&](uint32_t, uint32_t page) {
            EXPECT_EQ(bank->GetInt("/sys/thumbnails/Layout"), 1);
            // The autoadjust buttons run against their ids: 330 stores 2, 340 stands for 1 and 350
            // stores 0.
            EXPECT_EQ(bank->GetInt("/sys/desktop/autoadjust"), 2);
            EXPECT_EQ(Checked(page, 320), BST_CHECKED);
            EXPECT_EQ(Checked(page, 310), BST_UNCHECKED);
            EXPECT_EQ(Checked(page, 330), BST_CHECKED);
            EXPECT_EQ(Checked(page, 340), BST_UNCHECKED);
        })
        .Click(350)
        .Choose(260, "lanczos")
        .Ok();
    EXPECT_EQ(RunPages(), 1);
    EXPECT_EQ(bank->GetInt("/sys/desktop/compressionLevel"), 1);
    EXPECT_EQ(bank->GetInt("/sys/thumbnails/Layout"), 1);
    EXPECT_EQ(bank->GetInt("/sys/desktop/autoadjust"), 0);
    // The page has one filter box, and its choice goes to both axes.
    EXPECT_EQ(bank->GetString("/sys/process/resizefilter/x"), "lanczos");
    EXPECT_EQ(bank->GetString("/sys/process/resizefilter/y"), "lanczos");
}

TEST_F(ViewingPages, TheStoragePageShowsEachLevel)
{
    for (int level : { 0, 1, 2 }) {
        bank->SetInt("/sys/desktop/compressionLevel", level);
        user.ExpectSheet()
            .Call([&](uint32_t, uint32_t page) {
                // The button for a level is 270 plus the level, so level 1 checks 271 and leaves
                // 270 and 272 unchecked.
                for (int id : { 270, 271, 272 })
                    EXPECT_EQ(Checked(page, id), id == 270 + level ? BST_CHECKED : BST_UNCHECKED) << level;
            })
            .Cancel();
        EXPECT_EQ(RunPages(), 0);
    }
}

TEST_F(ViewingPages, TheLayoutPreviewShowsThePictureFittedToTheWidthAtTheTop)
{
    // Filled in by the first step of the script and used again by the step after the filter
    // choice, so it has to live outside both lambdas. The bitmap belongs to the viewer and is not
    // freed here.
    KEXPipe* dib = nullptr;
    auto picture = [&] {
        HDC dc = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(dc, HBITMAP(static_cast<KEXDIBSectionPipe*>(dib)->Bitmap()));
        Picture p = GetDCPicture(dc);
        // The old bitmap goes back before the DC is deleted; a bitmap still selected into a DC
        // stays tied to it.
        SelectObject(dc, old);
        DeleteDC(dc);
        return p;
    };
    user.ExpectSheet()
        .Page(1)
        .Call([&](uint32_t, uint32_t page) {
            HWND frame = GetDlgItem(page, 300);
            auto children = GetChildren(frame);
            ASSERT_EQ(children.size(), 1u);
            EXPECT_EQ(GetClassName(children[0]), "KEXVIW");
            EXPECT_EQ(GetDlgCtrlID(children[0]), 0);
            ASSERT_EQ(vwm::GetDib(&dib).Send(children[0]), 1);
            ASSERT_TRUE(dib);
            RECT r;
            GetClientRect(frame, &r);
            Picture p = picture();
            // The viewer's picture is 6 pixels wider and higher than the inside of its frame.
            ASSERT_EQ(dib->Width(), r.Width() + 6);
            ASSERT_EQ(dib->Height(), r.Height() + 6);
            // The colour bars of the picture run across the whole width at the top (the second
            // of eight is yellow); below the fitted picture nothing is drawn.
            const int w = dib->Width();
            // Each of the eight bars is w / 8 wide, so 3/16 of the width is the middle of the
            // second and 13/16 the middle of the seventh, which is blue. Sampling the middles
            // keeps clear of the blended edges.
            EXPECT_EQ(p.At(w * 3 / 16, 4), 0xFFFF00u);
            EXPECT_EQ(p.At(w * 13 / 16, 4), 0x0000FFu);
            EXPECT_EQ(p.At(w / 2, p.height - 3), 0u);
            // The picture is 192 x 144 and is scaled to the width: for w = 200 it ends at row 150.
            // A point 8 rows above that end must still show some of it.
            const int fitted = 144 * w / 192;
            EXPECT_NE(p.At(w / 4, fitted - 8), 0u);
        })
        .Choose(260, "point")
        .Call([&](uint32_t, uint32_t) { EXPECT_EQ(picture().At(dib->Width() * 3 / 16, 4), 0xFFFF00u); })
        .Ok();
    EXPECT_EQ(RunPages(), 1);
    EXPECT_EQ(bank->GetString("/sys/process/resizefilter/y"), "point");
}

} // namespace
