// The thumbnail browser: pages added from files and patterns, titles, selection and the
// notifications to the parent, lazy rendering, deleting and reordering pages with their images
// and texts, settings, the intent, in-memory pages and the popup menu.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexdib.h"
#include "pipes/kexmemp.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwindow.h"
#include "viewing/browser_support.h"
#include "viewing/kexdisplay.h"

using namespace kexplat;

namespace {

// The colours all differ, so the middle pixel of a thumbnail tells which page it shows.
constexpr uint32_t kColours[] = { 0xC01010, 0x10C010, 0x1010C0, 0xC0C010, 0x10C0C0 };

// Adds to the fixture a file of five distinguishable pages, a reading of the thumbnails as one
// colour each, and a mouse drag. Together they let a test check that images stay with their pages.
class Browser : public kextest::BrowserTest {
protected:
    // Five one-colour pages in one file.
    std::string FivePages()
    {
        std::vector<kexfix::TiffPage> pages;
        for (uint32_t c : kColours)
            pages.push_back(SolidPage(c));
        return WriteTiff("five.tif", pages);
    }
    // The colour in the middle of each thumbnail, in item order.
    std::vector<uint32_t> Middles(HWND b)
    {
        std::vector<uint32_t> out;
        const int n = int(SendMessage(b, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            Picture p = Thumbnail(b, i);
            // The centre lies away from any margin around the page, and At gives 0xRRGGBB,
            // comparable with kColours.
            out.push_back(p.At(p.width / 2, p.height / 2));
        }
        return out;
    }
    // Drags item `from` onto item `to` with the mouse.
    void Drag(HWND b, int from, int to)
    {
        HWND list = List(b);
        auto centre = [&](int i) {
            RECT r;
            // LVM_GETITEMRECT reads the wanted part of the item from left before it overwrites the
            // rectangle.
            r.left = LVIR_ICON;
            SendMessage(list, LVM_GETITEMRECT, WPARAM(i), LPARAM(&r));
            return POINT { (r.left + r.right) / 2, (r.top + r.bottom) / 2 };
        };
        POINT a = centre(from), z = centre(to);
        InjectMouseClient(list, MouseAction::LeftDown, a);
        // A short first move, 12 right and 3 down, begins the drag while the pointer is still near
        // its start. The messages must be pumped before the capture is checked.
        InjectMouseClient(list, MouseAction::Move, POINT { a.x + 12, a.y + 3 });
        PumpMessages();
        // During a drag the browser holds the capture, not the list that got the button press. A
        // failed ASSERT returns from this helper only.
        ASSERT_EQ(GetCapture(), b) << "the drag did not begin";
        InjectMouseClient(list, MouseAction::Move, z);
        InjectMouseClient(list, MouseAction::LeftUp, z);
        PumpMessages();
        // The drop must give the capture back and end the image list's drag, or later mouse input
        // would go to the wrong window.
        EXPECT_EQ(GetCapture(), HWND(0));
        EXPECT_FALSE(ImageList_GetDragState().dragging);
    }
};

// Follows a file from listing to rendering: pages arrive with record, title and tip but without
// pixels, and RenderPending fills in the images later.
TEST_F(Browser, AThreePageFileIsListedTitledSelectedAndAnnounced)
{
    const std::string file
        = WriteTiff("three.tif", { SolidPage(0x102030), SolidPage(0x405060), SolidPage(0x708090) });
    HWND b = MakeBrowser();
    ASSERT_TRUE(b);
    EXPECT_EQ(thm::LoadSettings(bank.get()).Send(b), 1);
    // Page 0 stands for the whole file; any other number picks that one page, counted from 1.
    EXPECT_EQ(thm::AddFile(0, file.c_str()).Send(b), 1);
    EXPECT_EQ(Texts(b), (std::vector<std::string> { "Pag 1/3", "Pag 2/3", "Pag 3/3" }));
    EXPECT_EQ(thm::GetSelected().Send(b), 0);
    // Three pages came in, but the parent hears code 1 once, since the notification marks the
    // browser's change from empty to filled.
    EXPECT_EQ(recorder.notes, (std::vector<int> { 1 }));
    for (int i = 0; i < 3; ++i) {
        const PageRecord& r = Record(b, i);
        EXPECT_STREQ(r.file, file.c_str());
        // Items count from 0 and pages from 1, so item 0 holds page 1.
        EXPECT_EQ(r.page, i + 1);
        EXPECT_EQ(r.flags, kPageRenderPending) << "adding reads no pixels";
        EXPECT_NE(std::string(r.tip).find("three.tif"), std::string::npos) << r.tip;
    }
    // With three items the valid indices are 0 to 2; one past the end and -1 are both answered
    // with 0.
    PageRecord* none = nullptr;
    EXPECT_EQ(thm::GetRecord(3, &none).Send(b), 0);
    EXPECT_EQ(thm::GetRecord(-1, &none).Send(b), 0);

    EXPECT_EQ(thm::RenderPending().Send(b), 1);
    EXPECT_EQ(ImageList_GetImageCount(Images(b)), 3);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0x102030, 0x405060, 0x708090 }));
    // Rendering clears the pending flag, the only one that was set.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Record(b, i).flags, 0u);

    // One page of it, and a page that does not exist; nothing is announced a second time.
    EXPECT_EQ(thm::AddFile(2, file.c_str()).Send(b), 1);
    // Page 7 of a three-page file is still answered with 1 but adds nothing, so the count is 3 + 1
    // = 4.
    EXPECT_EQ(thm::AddFile(7, file.c_str()).Send(b), 1);
    EXPECT_EQ(Texts(b).size(), 4u);
    EXPECT_EQ(Record(b, 3).page, 2);
    EXPECT_EQ(recorder.notes.size(), 1u);
    EXPECT_EQ(thm::Select(2).Send(b), 1);
    // Selecting item 2 takes the selection away from item 0.
    EXPECT_EQ(thm::IsSelected(2).Send(b), 1);
    EXPECT_EQ(thm::IsSelected(0).Send(b), 0);
    EXPECT_EQ(thm::Select(9).Send(b), 0);
}

TEST_F(Browser, ThumbnailsFollowTheScreensFormatAndTheImageListsDepth)
{
    const std::string file = WriteTiff("one.tif", { SolidPage(0x3060C0) });
    // Two screen depths by three flag values make six browsers, each of which must show the colour
    // exactly.
    for (int bits : { 32, 24 })
        for (uint32_t flags : { 0u, kThumbImages24, kThumbImages8 }) {
            SCOPED_TRACE(testing::Message() << bits << " bits, flags " << flags);
            DeviceCaps caps = GetScreenCaps();
            caps.bitsPerPixel = bits;
            // The screen's depth is set before the browser is created, so that its image list and
            // thumbnails are made under it.
            SetScreenCaps(caps);
            HWND b = MakeBrowser(flags);
            thm::AddFile(0, file.c_str()).Send(b);
            thm::RenderPending().Send(b);
            EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0x3060C0 }));
            DestroyWindow(b);
        }
}

// The directory holds one entry for each reason to be skipped: c.tif is a directory, d.tif matches
// but is no image, and the last name does not end in .tif. Of the rest, b.tif is written before
// a.tif, so the expected order cannot come from the order of creation.
TEST_F(Browser, APatternAddsEveryMatchingImageFileInOrderAndSkipsDirectories)
{
    WriteTiff("b.tif", { SolidPage(0x0000FF) });
    WriteTiff("a.tif", { SolidPage(0xFF0000), SolidPage(0x00FF00) });
    std::filesystem::create_directory(dir / "c.tif");
    kextest::WriteFile(dir / "d.tif", "not an image at all");
    WriteTiff("e.png.tif.bak", { SolidPage(0) });
    HWND b = MakeBrowser();
    // The value 0x08 alone gives the "Pag" line, as other tests here show; with 0x01 the file name
    // stands on a line above it.
    thm::SetFileParts(0x01 | 0x08).Send(b);
    const std::string pattern = (dir / "*.tif").string();
    EXPECT_EQ(thm::AddFile(0, pattern.c_str()).Send(b), 1);
    EXPECT_EQ(
        Texts(b), (std::vector<std::string> { "a.tif\r\nPag 1/2", "a.tif\r\nPag 2/2", "b.tif\r\nPag 1/1" }));
    EXPECT_EQ(recorder.notes, (std::vector<int> { 1 }));
    // No match, and a plain name that is a directory: nothing.
    thm::AddFile(0, (dir / "*.jpg").string().c_str()).Send(b);
    thm::AddFile(0, (dir / "c.tif").string().c_str()).Send(b);
    EXPECT_EQ(Texts(b).size(), 3u);
    // Wildcards match without regard to case; hidden files are left alone.
    WriteTiff("F.TIF", { SolidPage(0) });
    WriteTiff(".hidden.tif", { SolidPage(0) });
    // Page 0 deletes all pages, so the next pattern starts from an empty list.
    thm::DeletePage(0).Send(b);
    thm::AddFile(0, (dir / "?.TiF").string().c_str()).Send(b);
    // F.TIF comes last although 'F' sorts before 'a' by character code, so the order ignores case
    // as well.
    EXPECT_EQ(Texts(b),
        (std::vector<std::string> {
            "a.tif\r\nPag 1/2", "a.tif\r\nPag 2/2", "b.tif\r\nPag 1/1", "F.TIF\r\nPag 1/1" }));
}

TEST_F(Browser, DraggingAPageMovesItsRecordImageTipAndText)
{
    // Entry i of order is the old index of the page that must stand at position i after the drag.
    struct Case {
        int from, to;
        std::vector<int> order;
    };
    // The dragged page takes the position of its target and those between move by one. Moving 1
    // onto 3 shifts 2 and 3 forward; moving 3 onto 1 shifts 1 and 2 back.
    for (const Case& c : { Case { 1, 3, { 0, 2, 3, 1, 4 } }, Case { 3, 1, { 0, 3, 1, 2, 4 } } }) {
        SCOPED_TRACE(testing::Message() << c.from << " onto " << c.to);
        HWND b = MakeBrowser();
        thm::SetFileParts(0x08).Send(b);
        thm::AddFile(0, FivePages().c_str()).Send(b);
        thm::RenderPending().Send(b);
        Drag(b, c.from, c.to);
        std::vector<std::string> texts;
        std::vector<uint32_t> colours;
        for (size_t i = 0; i < c.order.size(); ++i) {
            // For the first case i = 1 gives k = 2, so position 1 must hold page 3, "Pag 3/5" and
            // the third colour.
            const int k = c.order[i];
            EXPECT_EQ(Record(b, int(i)).page, k + 1);
            texts.push_back("Pag " + std::to_string(k + 1) + "/5");
            colours.push_back(kColours[k]);
        }
        EXPECT_EQ(Texts(b), texts);
        EXPECT_EQ(Middles(b), colours);
        // A move must neither leave an old image behind nor add a copy.
        EXPECT_EQ(ImageList_GetImageCount(Images(b)), 5);
        DestroyWindow(b);
    }
}

// Makes a browser without kThumbDragDrop and moves the mouse 35 pixels with the button down, well
// beyond the 12 that begin a drag in Drag.
TEST_F(Browser, WithoutDragAndDropAPageStaysWhereItIs)
{
    HWND b = MakeBrowser(0);
    thm::AddFile(0, FivePages().c_str()).Send(b);
    HWND list = List(b);
    RECT r;
    r.left = LVIR_ICON;
    SendMessage(list, LVM_GETITEMRECT, 1, LPARAM(&r));
    InjectMouseClient(list, MouseAction::LeftDown, POINT { r.left + 5, r.top + 5 });
    InjectMouseClient(list, MouseAction::Move, POINT { r.left + 40, r.top + 5 });
    PumpMessages();
    EXPECT_NE(GetCapture(), b);
    InjectMouseClient(list, MouseAction::LeftUp, POINT { r.left + 40, r.top + 5 });
    PumpMessages();
    // Item 1 still holds page 2, as it did when the file was added.
    EXPECT_EQ(Record(b, 1).page, 2);
}

// Each step compares texts, colours and the number of images, because a wrong image index after a
// deletion would show a neighbour's picture under the right title.
TEST_F(Browser, DeletingAPageTakesItsImageAndTheRestKeepTheirs)
{
    HWND b = MakeBrowser();
    thm::SetFileParts(0x08).Send(b);
    thm::AddFile(0, FivePages().c_str()).Send(b);
    thm::RenderPending().Send(b);
    // DeletePage counts from 1, unlike the record index, because 0 is taken for deleting
    // everything.
    EXPECT_EQ(thm::DeletePage(2).Send(b), 1); // index 1
    EXPECT_EQ(Texts(b), (std::vector<std::string> { "Pag 1/5", "Pag 3/5", "Pag 4/5", "Pag 5/5" }));
    EXPECT_EQ(ImageList_GetImageCount(Images(b)), 4);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { kColours[0], kColours[2], kColours[3], kColours[4] }));
    EXPECT_EQ(Record(b, 1).page, 3);
    // Rendering again keeps each page on its own image.
    thm::RerenderAll().Send(b);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { kColours[0], kColours[2], kColours[3], kColours[4] }));
    // A page added now gets its own image too.
    thm::AddFile(5, (dir / "five.tif").string().c_str()).Send(b);
    thm::RenderPending().Send(b);
    // The new page is page 5 of the file, so its colour now appears twice; the image count of 5
    // shows that it did not reuse the other's image.
    EXPECT_EQ(Middles(b).back(), kColours[4]);
    EXPECT_EQ(ImageList_GetImageCount(Images(b)), 5);
    EXPECT_EQ(thm::DeletePage(9).Send(b), 1); // out of range: nothing
    EXPECT_EQ(Texts(b).size(), 5u);
    EXPECT_EQ(thm::DeletePage(0).Send(b), 1);
    EXPECT_TRUE(Texts(b).empty());
    EXPECT_EQ(ImageList_GetImageCount(Images(b)), 0);
    // With no pages left there is no selection, which is reported as -1.
    EXPECT_EQ(thm::GetSelected().Send(b), -1);
    // An empty browser that gains pages announces them again.
    thm::AddFile(0, (dir / "five.tif").string().c_str()).Send(b);
    // Only the two additions to an empty browser are announced; the single page added to four
    // others left no entry.
    EXPECT_EQ(recorder.notes, (std::vector<int> { 1, 1 }));
    // The list view message is sent to the browser itself, which answers it for its list.
    EXPECT_EQ(SendMessage(b, LVM_DELETEALLITEMS, 0, 0), 1);
    EXPECT_EQ(SendMessage(b, LVM_GETITEMCOUNT, 0, 0), 0);
}

// Uses the file as a probe: it is rewritten in another colour while the browser holds the old
// thumbnail. The old colour then means the image was kept, the new one that the page was read and
// drawn again.
TEST_F(Browser, OnlyASizeChangeDrawsTheThumbnailsAgain)
{
    const std::string file = WriteTiff("one.tif", { SolidPage(0x204080) });
    HWND b = MakeBrowser();
    thm::LoadSettings(bank.get()).Send(b);
    thm::AddFile(0, file.c_str()).Send(b);
    thm::RenderPending().Send(b);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0x204080 }));
    // The file changes under the browser; new filters, colours and titles do not redraw it.
    WriteTiff("one.tif", { SolidPage(0x80FF00) });
    bank->SetString("/sys/thumbnails/resizefilter/x", "lanczos");
    bank->SetString("/sys/thumbnails/resizefilter/y", "box");
    bank->SetInt("/sys/thumbnails/BkColor", 0x00FF00);
    EXPECT_EQ(thm::LoadSettings(bank.get()).Send(b), 1);
    // The file is already 0x80FF00 here, so the old colour shows that no page was read again.
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0x204080 }));
    // A new size does, at that size (clamped into 32-200 x 32-180).
    bank->SetInt("/sys/thumbnails/iconsize/x", 500);
    bank->SetInt("/sys/thumbnails/iconsize/y", 7);
    thm::LoadSettings(bank.get()).Send(b);
    int w = 0, h = 0;
    ImageList_GetIconSize(Images(b), &w, &h);
    // The width 500 is cut to the upper bound 200 and the height 7 raised to the lower bound 32.
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 32);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0x80FF00 }));
    EXPECT_EQ(ImageList_GetImageCount(Images(b)), 1);
    thm::SetIconSize(0, 0).Send(b);
    ImageList_GetIconSize(Images(b), &w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    // A filter change without bit 8 draws them again.
    WriteTiff("one.tif", { SolidPage(0x0000FF) });
    EXPECT_EQ(thm::SetFilter(thm::kFilterX, "mitchell").Send(b), 1);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0x0000FF }));
    // The flag is sent without an axis such as kFilterX, and the message is answered with 0.
    EXPECT_EQ(thm::SetFilter(thm::kFilterNoRender, "mitchell").Send(b), 0);
}

// Converts the page once without a transform to get the unmanaged colour, then compares thumbnails
// drawn under different intents with it. The linear monitor profile pulls the managed result away
// from that colour, so the two cannot be confused.
TEST_F(Browser, IntentMinusTwoDrawsWithoutColourManagementEvenWhenTheFileAsksForIt)
{
    // A CMYK page asks for colour management; a monitor of gamma 1 tells a managed picture
    // from an unmanaged one.
    kexfix::TiffPage cmyk;
    cmyk.spp = 4;
    // In TIFF, photometric 5 means separated inks, here four samples a pixel in the order C, M, Y,
    // K.
    cmyk.photometric = 5;
    cmyk.width = 16;
    cmyk.height = 12;
    cmyk.rows_per_strip = 12;
    cmyk.data.assign(16 * 12 * 4, 0);
    for (size_t i = 0; i < 16 * 12; ++i) {
        cmyk.data[i * 4] = 40;
        cmyk.data[i * 4 + 1] = 120;
        cmyk.data[i * 4 + 2] = 10;
        cmyk.data[i * 4 + 3] = 30;
    }
    const std::string file = WriteTiff("cmyk.tif", { cmyk });
    KEXMonitorModel linear;
    linear.gamma_red = linear.gamma_green = linear.gamma_blue = 1.0;
    kexlcms::SharedProfile monitor = kexlcms::Share(BuildMonitorModelProfile(linear));

    // The page converted without a transform, as the thumbnail should show it.
    auto image = OpenImageFile(bank.get(), file);
    ASSERT_TRUE(image);
    image->SelectPage(1);
    // The test rests on this: if the page did not ask for colour management, an unmanaged
    // thumbnail would prove nothing about the intent.
    ASSERT_EQ(image->RequiresColorManagement(), 1);
    HWND b = MakeBrowser();
    SetThumbMonitorProfile(b, monitor);
    thm::AddFile(0, file.c_str()).Send(b);
    Picture plain = Thumbnail(b, 0); // blank until rendered
    // The reference has the size of the thumbnail, so that scaling and margins match and the same
    // middle pixel can be compared.
    KEXDIBSectionPipe reference(0, 0x44499, plain.width, plain.height);
    reference.Allocate();
    reference.Clear();
    image->GetPipe()->ConvertTo(reference, nullptr, nullptr, nullptr);
    KEXScanLine row(reference.RowType(), reference.Width());
    reference.Read(row, 0, reference.Height() / 2);
    const uint8_t* px = static_cast<const uint8_t*>(row.Data()) + size_t(reference.Width() / 2) * 4;
    // The reference row stores blue, green, red and a fourth byte; they are put together as
    // 0xRRGGBB, the form Middles returns.
    const uint32_t unmanaged = (uint32_t(px[2]) << 16) | (uint32_t(px[1]) << 8) | px[0];

    // The intent is set before the first rendering, so the thumbnail is drawn with it from the
    // start.
    thm::SetIntent(-2).Send(b);
    thm::RenderPending().Send(b);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { unmanaged }));
    thm::SetIntent(0).Send(b);
    thm::RerenderAll().Send(b);
    EXPECT_NE(Middles(b)[0], unmanaged);
    thm::SetIntent(-1).Send(b); // the page's own intent, perceptual
    const uint32_t managed = Middles(b)[0];
    thm::RerenderAll().Send(b);
    EXPECT_EQ(Middles(b)[0], managed);
}

// The record carries only the identifier of a registered pipe. The page is drawn through it while
// the registration stands, and must become blank, not fail, once it is gone.
TEST_F(Browser, AnInMemoryPageIsDrawnFromItsPipeAndAStaleHandleStaysBlank)
{
    auto pipe = std::make_shared<KEXMemoryPipe>(KEXPixelType(0x40419), 20, 10);
    pipe->Allocate();
    KEXScanLine row(pipe->RowType(), 20);
    auto* bytes = static_cast<uint8_t*>(row.Data());
    for (int x = 0; x < 20; ++x) {
        // The bytes go in as blue, green, red, so 0x30, 0x90, 0xE0 must come out as 0xE09030.
        bytes[x * 3] = 0x30; // blue
        bytes[x * 3 + 1] = 0x90;
        bytes[x * 3 + 2] = 0xE0; // red
    }
    for (int y = 0; y < 10; ++y)
        pipe->Write(row, 0, y);
    const uint32_t id = RegisterMemoryPage(pipe);
    ASSERT_NE(id, 0u);
    HWND b = MakeBrowser();
    PageRecord r;
    // Clears the whole record first, so that fields not set below are zero and the strings end.
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.file, "scan in memory");
    r.page = 1;
    std::strcpy(r.title, "In memory");
    r.pipe = id;
    r.flags = kPageInMemory;
    EXPECT_EQ(thm::AddThumb(true, &r).Send(b), 0);
    EXPECT_EQ(Texts(b), (std::vector<std::string> { "In memory" }));
    EXPECT_EQ(Record(b, 0).flags, kPageInMemory);
    // No RenderPending was sent: an in-memory page has its picture as soon as it is added.
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0xE09030 }));
    // The host lets the page go; the record outlives it.
    ReleaseMemoryPage(id);
    // The test's own reference goes as well, so nothing here keeps the pixels alive when the
    // browser draws again.
    pipe.reset();
    EXPECT_EQ(FindMemoryPage(id), nullptr);
    thm::RerenderAll().Send(b);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0 }));
    auto other = std::make_shared<KEXMemoryPipe>(KEXPixelType(0x40419), 2, 2);
    const uint32_t next = RegisterMemoryPage(other);
    // If the identifier were used again, the old record would find the new pipe and show a foreign
    // page.
    EXPECT_NE(next, id) << "an identifier is never given out twice";
    thm::RerenderAll().Send(b);
    EXPECT_EQ(Middles(b), (std::vector<uint32_t> { 0 }));
    ReleaseMemoryPage(next);
    // Without a record there is nothing to add, and -1 takes the place of an item index.
    EXPECT_EQ(thm::AddThumb(false, nullptr).Send(b), -1);
}

TEST_F(Browser, TheMonitorProfileIsSharedAndANameIsRefused)
{
    HWND b = MakeBrowser();
    KEXMonitorModel model;
    kexlcms::SharedProfile monitor = kexlcms::Share(BuildMonitorModelProfile(model));
    EXPECT_EQ(SetThumbMonitorProfile(b, monitor), 1);
    // One reference is the local variable, the other the browser's.
    EXPECT_EQ(monitor.use_count(), 2) << "the browser holds the profile with the sender";
    monitor.reset(); // the sender goes first; the browser's copy lives on
    EXPECT_EQ(SetThumbMonitorProfile(b, nullptr), 0);
    EXPECT_EQ(thm::SetMonitorProfile(2, nullptr).Send(b), 0);
    std::string fault;
    // The handler writes into the local string, so the previous one is put back before the test
    // goes on.
    auto previous = SetWindowFaultHandler([&](const WindowFault& f) { fault = f.what; });
    // Type 0 asks for a profile by name: the message is answered with 1, yet the refusal arrives
    // as a window fault. Type 2 above is answered with 0.
    EXPECT_EQ(thm::SetMonitorProfile(0, nullptr).Send(b), 1);
    SetWindowFaultHandler(previous);
    EXPECT_NE(fault.find("Set monitor profile by name unsupported by thumbnailer"), std::string::npos)
        << fault;
    // Layout 1 lays the pages out in a row, layout 2 in a column.
    thm::AddFile(0, WriteTiff("two.tif", { SolidPage(1), SolidPage(2) }).c_str()).Send(b);
    auto position = [&](int i) {
        POINT p;
        SendMessage(List(b), LVM_GETITEMPOSITION, WPARAM(i), LPARAM(&p));
        return p;
    };
    EXPECT_EQ(thm::SetLayout(1).Send(b), 1);
    EXPECT_EQ(position(0).y, position(1).y);
    EXPECT_LT(position(0).x, position(1).x);
    EXPECT_EQ(thm::SetLayout(2).Send(b), 1);
    EXPECT_EQ(position(0).x, position(1).x);
    EXPECT_LT(position(0).y, position(1).y);
    EXPECT_EQ(thm::SetLayout(3).Send(b), 0);
    // The refused layout 3 leaves the column of layout 2 in place.
    EXPECT_EQ(position(0).x, position(1).x);
    EXPECT_EQ(thm::LoadSettings(nullptr).Send(b), 1) << "the tree given at creation";
    HWND bare = CreateThumbBrowserWindow(parent, 0, 0, 50, 50, instance, 111, 0, nullptr);
    // This browser was created without a settings tree, so a null argument leaves it nothing to
    // fall back on.
    EXPECT_EQ(thm::LoadSettings(nullptr).Send(bare), 0);
    EXPECT_EQ(thm::Properties().Send(bare), 0);
}

// Sends the same right click twice, without and with a menu set, to show that a menu replaces the
// notification to the parent.
TEST_F(Browser, ClicksReachTheParentOrThePopupMenu)
{
    AddMenuResource(instance, "THUMBMENU", "POPUP \"THUMBMENU\"\n ITEM \"&Delete page\", 1310\nEND\n");
    HWND b = MakeBrowser();
    thm::AddFile(0, FivePages().c_str()).Send(b);
    // Adding the pages has already announced itself; clearing leaves only what the clicks cause.
    recorder.notes.clear();
    HWND list = List(b);
    RECT r;
    r.left = LVIR_ICON;
    SendMessage(list, LVM_GETITEMRECT, 2, LPARAM(&r));
    const POINT on { (r.left + r.right) / 2, (r.top + r.bottom) / 2 };
    // Hovering shows the page's tool tip: file, type and description.
    InjectMouseClient(list, MouseAction::Move, on);
    PumpMessages();
    EXPECT_EQ(GetControlState(b, 100)->tip, Record(b, 2).tip);
    EXPECT_NE(std::string(Record(b, 2).tip).find("five.tif\r\n"), std::string::npos) << Record(b, 2).tip;
    InjectDoubleClick(list, on);
    PumpMessages();
    // The last argument asks for the right button, which is what makes NM_RCLICK the second entry.
    InjectClick(list, on, true);
    PumpMessages();
    EXPECT_EQ(recorder.notes, (std::vector<int> { NM_DBLCLK, NM_RCLICK }));

    recorder.notes.clear();
    EXPECT_EQ(thm::SetMenu(LoadMenu(instance, "THUMBMENU")).Send(b), 1);
    // The scripted user must know its answer before the click, because the menu opens while the
    // messages are pumped. Its choice, 1310, then reaches the parent as a WM_COMMAND.
    user.ExpectPopupMenu().Command(1310);
    InjectClick(list, on, true);
    PumpMessages();
    EXPECT_TRUE(recorder.notes.empty());
    EXPECT_EQ(recorder.commands, (std::vector<int> { 1310 }));

    // A browser with identifier 0 tells nobody.
    HWND quiet = MakeBrowser(kThumbDragDrop, 0);
    thm::AddFile(0, (dir / "five.tif").string().c_str()).Send(quiet);
    EXPECT_TRUE(recorder.notes.empty());
    // Silence towards the parent changes nothing else: the first page is still selected.
    EXPECT_EQ(thm::GetSelected().Send(quiet), 0);
}

TEST_F(Browser, APathTooLongForARecordIsRefusedNotCut)
{
    std::string deep = dir.string();
    // Each round adds 41 characters until the path has at least 300. Single names stay at 40,
    // within what file systems accept, so only the total length is too great.
    while (deep.size() < 300)
        deep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(deep);
    const std::string file = deep + "/long.tif";
    ASSERT_TRUE(kexfix::WriteTiffFile(file, { SolidPage(0x112233) }));
    HWND b = MakeBrowser();
    std::string fault;
    auto previous = SetWindowFaultHandler([&](const WindowFault& f) { fault = f.what; });
    thm::AddFile(0, file.c_str()).Send(b);
    SetWindowFaultHandler(previous);
    EXPECT_NE(fault.find("path too long"), std::string::npos) << fault;
    // A shortened path would name another file or none, so no item may appear at all.
    EXPECT_TRUE(Texts(b).empty());
}

} // namespace
