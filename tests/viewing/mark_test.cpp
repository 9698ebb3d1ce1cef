// Annotation marks: corners, hit tests, selection, moving, and drawing over a window surface.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "viewing/kexmark.h"

using namespace kexplat;

namespace {

// A 64 x 48 surface to draw marks on, white.
struct Surface {
    HDC dc = 0;
    HBITMAP bm = 0;
    HGDIOBJ old = 0;
    uint32_t* bits = nullptr;
    static constexpr int W = 64, H = 48;
    Surface()
    {
        BITMAPINFO bi {};
        bi.bmiHeader.biWidth = W;
        bi.bmiHeader.biHeight = -H;
        bi.bmiHeader.biBitCount = 32;
        void* p = nullptr;
        bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &p);
        bits = static_cast<uint32_t*>(p);
        std::fill(bits, bits + W * H, 0xFFFFFFu);
        dc = CreateCompatibleDC(0);
        old = SelectObject(dc, bm);
    }
    ~Surface()
    {
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bm);
    }
    COLORREF At(int x, int y) const { return GetPixel(dc, x, y); }
};

class MarkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetWindowSystem();
        gdi = LiveGdiObjectCount();
        // Image 48 pixels high shown at zoom 1 without offsets; window y = 48 - image y.
        KEXRect window;
        RectSet(window, 0, 0, Surface::W, Surface::H);
        list.SetView(0, 0, 1.0, window, 0);
    }
    void TearDown() override
    {
        list.Clear();
        EXPECT_EQ(LiveGdiObjectCount(), gdi) << "marks leaked drawing objects";
    }
    RectangleMark* Rect(int l, int t, int r, int b)
    {
        auto* m = new RectangleMark(&list);
        m->left = l;
        m->top = t;
        m->right = r;
        m->bottom = b;
        return m;
    }
    MarkList list;
    size_t gdi = 0;
};

TEST_F(MarkTest, CornersAreNumberedAndMappedToTheWindow)
{
    KEXMark* m = Rect(10, 40, 30, 20);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(m->GetCorner1(), (POINT { 10, 40 }));
    EXPECT_EQ(m->GetCorner2(), (POINT { 30, 20 }));
    EXPECT_EQ(m->GetCorner3(), (POINT { 10, 20 }));
    EXPECT_EQ(m->GetCorner4(), (POINT { 30, 40 }));
    // y counts from the bottom of the image, so the top corner is near the window's top.
    EXPECT_EQ(m->WindowCorner1(), (POINT { 10, 8 }));
    EXPECT_EQ(m->WindowCorner2(), (POINT { 30, 28 }));
    EXPECT_EQ(m->WindowWidth(), 20);
    EXPECT_EQ(m->WindowHeight(), 20);
    m->SetCorner3({ 5, 15 });
    EXPECT_EQ(m->left, 5);
    EXPECT_EQ(m->bottom, 15);
    m->left = 50;
    m->bottom = 45;
    m->Normalize();
    EXPECT_EQ(m->left, 30);
    EXPECT_EQ(m->right, 50);
    EXPECT_EQ(m->bottom, 40);
    EXPECT_EQ(m->top, 45);
}

TEST_F(MarkTest, HandleHitTestsTheCornersInOrder)
{
    // A mark so small that every corner lies within the tolerance: corner 1 wins, then 2.
    KEXMark* m = Rect(10, 12, 12, 10);
    EXPECT_EQ(m->HandleHit(11, 11, 4), 1);
    EXPECT_EQ(m->HandleHit(13, 9, 1), 2);
    EXPECT_EQ(m->HandleHit(9, 9, 1), 3);
    EXPECT_EQ(m->HandleHit(13, 13, 1), 4);
    EXPECT_EQ(m->HandleHit(20, 20, 4), 0);
    EXPECT_TRUE(m->HitTest(10, 10)); // the edges count
    EXPECT_TRUE(m->HitTest(11, 11));
    EXPECT_FALSE(m->HitTest(13, 11));
}

TEST_F(MarkTest, SelectAtWithShiftAddsToTheSelection)
{
    Rect(0, 40, 20, 20); // window x 0..20, y 8..28
    Rect(10, 40, 30, 20); // overlapping on the right
    Rect(40, 10, 60, 0);
    EXPECT_EQ(list.SelectAt(0, 15, 10), 0);
    EXPECT_EQ(list.SelectedCount(), 1);
    // With Shift the current selection stays and the first unselected mark under the point is added.
    EXPECT_EQ(list.SelectAt(MK_SHIFT, 15, 10), 1);
    EXPECT_EQ(list.SelectedCount(), 2);
    // Without Shift it starts again.
    EXPECT_EQ(list.SelectAt(0, 50, 45), 2);
    EXPECT_EQ(list.SelectedCount(), 1);
    EXPECT_EQ(list.FirstSelected(), 2);
    EXPECT_EQ(list.SelectAt(0, 35, 2), -1);
    EXPECT_EQ(list.SelectedCount(), 0);
    EXPECT_EQ(list.FirstSelectedMark(), nullptr);
    list.Select(1);
    EXPECT_TRUE(list.HitSelected(25, 20));
    EXPECT_FALSE(list.HitSelected(5, 20));
}

TEST_F(MarkTest, HandleHitSingleNeedsOneSelectionAndScalesItsTolerance)
{
    KEXRect window;
    RectSet(window, 0, 0, Surface::W, Surface::H);
    list.SetView(0, 0, 0.5, window, 0); // zoom 0.5: 4 window pixels are 8 image pixels
    Rect(20, 60, 60, 20); // corner 1 at window (10, 18)
    Rect(70, 60, 90, 20);
    EXPECT_EQ(list.HandleHitSingle(10, 18), 0); // nothing selected
    list.Select(0);
    EXPECT_EQ(list.HandleHitSingle(13, 18), 1); // 6 image pixels away
    EXPECT_EQ(list.HandleHitSingle(15, 18), 0); // 10 image pixels away
    list.Select(1);
    EXPECT_EQ(list.HandleHitSingle(10, 18), 0); // two selected
}

TEST_F(MarkTest, MovingTakesTheImageDistanceOfTheWindowStep)
{
    KEXRect window;
    RectSet(window, 0, 0, Surface::W, Surface::H);
    list.SetView(0, 0, 2.0, window, 0); // zoom 2: one image pixel is two window pixels
    KEXMark* m = Rect(4, 20, 10, 10);
    list.Select(0);
    Surface s;
    m->DrawFeedback(s.dc); // as a drag begins
    list.MoveSelected(s.dc, 10, -6); // right and up on the window
    EXPECT_EQ(m->left, 9);
    EXPECT_EQ(m->right, 15);
    EXPECT_EQ(m->bottom, 13); // up on the window is up in the image
    EXPECT_EQ(m->top, 23);
    // Feedback drawn before and after the move leaves only the mark at its new place: drawing
    // the new feedback once more clears the surface.
    m->DrawFeedback(s.dc);
    for (int y = 0; y < Surface::H; ++y)
        for (int x = 0; x < Surface::W; ++x)
            ASSERT_EQ(s.At(x, y), RGB(255, 255, 255)) << x << "," << y;
}

TEST_F(MarkTest, RectangleMarksDrawAFrameAndHighlightsMaskTheImage)
{
    Surface s;
    // Left half black, right half white.
    for (int y = 0; y < Surface::H; ++y)
        for (int x = 0; x < Surface::W / 2; ++x)
            s.bits[y * Surface::W + x] = 0;
    auto* frame = Rect(40, 40, 60, 20); // window 40..60 x 8..28
    frame->colour = RGB(0, 0, 255);
    auto* hi = new HighlightMark(&list);
    hi->left = 20, hi->top = 10, hi->right = 44, hi->bottom = 2; // window 20..44 x 38..46
    list.DrawAll(s.dc);
    EXPECT_EQ(s.At(40, 15), RGB(0, 0, 255)); // the 3-pixel pen around x = 40
    EXPECT_EQ(s.At(41, 15), RGB(0, 0, 255));
    EXPECT_EQ(s.At(42, 15), RGB(255, 255, 255)); // no brush inside
    EXPECT_EQ(s.At(38, 15), RGB(255, 255, 255));
    EXPECT_EQ(s.At(36, 40), RGB(255, 255, 0)); // yellow over white
    EXPECT_EQ(s.At(25, 40), RGB(0, 0, 0)); // black stays black under a highlighter
    EXPECT_EQ(s.At(36, 47), RGB(255, 255, 255));
}

TEST_F(MarkTest, HandlesAreRedForSeveralAndGreenForOne)
{
    Surface s;
    Rect(10, 40, 30, 20);
    Rect(40, 40, 55, 30);
    list.SetDisplayMode(MarkList::kHandles);
    list.Select(0);
    list.DrawAll(s.dc);
    // One selected: black pen, brush 0x7EFF7E, around window corner 1 (10, 8).
    EXPECT_EQ(s.At(6, 4), RGB(0, 0, 0));
    EXPECT_EQ(s.At(8, 6), COLORREF(0x7EFF7E));
    list.Select(1);
    list.DrawAll(s.dc);
    EXPECT_EQ(s.At(6, 4), COLORREF(0x0000FF)); // pen 0x0000FF
    EXPECT_EQ(s.At(8, 6), COLORREF(0x7E7EFF));
    // The unselected-looking corners of mark 2 got handles too.
    EXPECT_EQ(s.At(40 - 2, 8 - 2), COLORREF(0x7E7EFF));
}

TEST_F(MarkTest, FeedbackModeDrawsSelectedMarksInvertibly)
{
    Surface s;
    Rect(10, 40, 30, 20);
    list.Select(0);
    list.SetDisplayMode(MarkList::kFeedback);
    list.DrawAll(s.dc);
    EXPECT_NE(s.At(10, 15), RGB(255, 255, 255));
    list.DrawFeedbackSelected(s.dc);
    for (int y = 0; y < Surface::H; ++y)
        for (int x = 0; x < Surface::W; ++x)
            ASSERT_EQ(s.At(x, y), RGB(255, 255, 255));
}

TEST_F(MarkTest, DraggingACornerFollowsTheWindowPoint)
{
    Surface s;
    KEXMark* m = Rect(10, 40, 30, 20);
    m->DrawFeedback(s.dc);
    m->DragCorner(s.dc, 2, 50, 44);
    EXPECT_EQ(m->GetCorner2(), (POINT { 50, 4 }));
    EXPECT_EQ(m->GetCorner1(), (POINT { 10, 40 }));
    m->DrawFeedback(s.dc);
    for (int y = 0; y < Surface::H; ++y)
        for (int x = 0; x < Surface::W; ++x)
            ASSERT_EQ(s.At(x, y), RGB(255, 255, 255));
}

TEST_F(MarkTest, PropertiesWithoutTheirDialogDoNothing)
{
    KEXMark* m = Rect(1, 2, 3, 4);
    m->Properties(RegisterModule("KEXSYS.DLL"), 0, 5, 5);
    EXPECT_EQ(m->colour, 0u);
}

// ---- the list owns its marks ---------------------------------------------------------------

// Counts the marks alive and, when asked, reports whether a list still owned it when it went.
struct CountedMark : RectangleMark {
    static int alive;
    int* report = nullptr;
    explicit CountedMark(MarkList* list, int* report_count = nullptr)
        : RectangleMark(list)
        , report(report_count)
    {
        ++alive;
    }
    ~CountedMark() override
    {
        --alive;
        if (report)
            *report = owner ? 1 : -1; // released by the list: no owner any more
    }
};
int CountedMark::alive = 0;

// A mark whose own construction fails after the base has appended it to the list.
struct FailingMark : RectangleMark {
    explicit FailingMark(MarkList* list)
        : RectangleMark(list)
    {
        throw std::runtime_error("no mark");
    }
};

TEST(MarkOwnership, AListDestroyedOrClearedReleasesItsMarksInOrder)
{
    CountedMark::alive = 0;
    {
        MarkList list;
        for (int i = 0; i < 3; ++i)
            new CountedMark(&list);
        EXPECT_EQ(CountedMark::alive, 3);
        list.Clear();
        EXPECT_EQ(CountedMark::alive, 0);
        EXPECT_EQ(list.Count(), 0);
        new CountedMark(&list);
        new CountedMark(&list);
    }
    EXPECT_EQ(CountedMark::alive, 0);
}

TEST(MarkOwnership, AMarkDeletedByHandLeavesItsList)
{
    CountedMark::alive = 0;
    MarkList list;
    auto* a = new CountedMark(&list);
    auto* b = new CountedMark(&list);
    auto* c = new CountedMark(&list);
    b->selected = 1;
    delete b;
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.At(0), a);
    EXPECT_EQ(list.At(1), c);
    EXPECT_EQ(list.SelectedCount(), 0);
    int released = 0;
    c->report = &released;
    list.Clear();
    EXPECT_EQ(released, -1);
    EXPECT_EQ(CountedMark::alive, 0);
}

TEST(MarkOwnership, AMarkWhoseConstructionFailsIsNotLeftInTheList)
{
    CountedMark::alive = 0;
    MarkList list;
    new CountedMark(&list);
    EXPECT_THROW(new FailingMark(&list), std::runtime_error);
    EXPECT_EQ(list.Count(), 1);
    list.Clear();
    EXPECT_EQ(CountedMark::alive, 0);
}

TEST(MarkOwnership, AFreeStandingMarkBelongsToNoList)
{
    MarkList list;
    {
        RectangleMark alone(nullptr);
        EXPECT_EQ(alone.owner, nullptr);
    }
    list.Append(nullptr);
    EXPECT_EQ(list.Count(), 0);
}

} // namespace

// ---- the viewing resources ----------------------------------------------------------------

#include "platform/win/kexres.h"
#include "viewing/kexviewres.h"

namespace {

TEST(ViewingResources, MenusCursorsAndAcceleratorsAreInTheModule)
{
    kexplat::ResetWindowSystem();
    HINSTANCE module = RegisterModule("KEXSYS.DLL");
    size_t gdi = LiveGdiObjectCount();
    AddViewingResources(module);
    EXPECT_EQ(LiveGdiObjectCount(), gdi);
    HMENU zoom = LoadMenu(module, "ZOOMPOPUP");
    ASSERT_NE(zoom, 0u);
    HMENU popup = GetSubMenu(zoom, 0);
    EXPECT_EQ(GetMenuItemCount(popup), 13);
    EXPECT_EQ(GetMenuItemID(popup, 0), 1070u);
    EXPECT_EQ(GetMenuString(popup, 1040, MF_BYCOMMAND), "+10% - Coarse zoom\tShift-Click");
    EXPECT_EQ(GetMenuString(popup, 1200, MF_BYCOMMAND), "&No autoajust");
    DestroyMenu(zoom);
    HMENU thumb = LoadMenu(module, "THUMBMENU");
    EXPECT_EQ(GetMenuItemID(GetSubMenu(thumb, 0), 6), 1205u);
    DestroyMenu(thumb);
    HMENU picker = LoadMenu(module, "PICKERPOPUP");
    EXPECT_EQ(FindMenuCommand(GetSubMenu(picker, 0), "Template..."), 1320u);
    DestroyMenu(picker);
    for (const char* name : { "LUPA", "MANO", "MANOOP", "SPLITH", "SPLITV" }) {
        HCURSOR c = LoadCursor(module, name);
        ASSERT_NE(c, 0u) << name;
        Picture p = CursorPicture(c);
        EXPECT_EQ(p.width, 32) << name;
        int ink = 0;
        for (uint32_t v : p.pixels)
            ink += v == 0;
        EXPECT_GT(ink, 20) << name; // something is drawn
    }
    const auto* acc = FindResource(module, "QOR_ACCELERATORS", MAKEINTRESOURCE(RT_ACCELERATOR));
    ASSERT_NE(acc, nullptr);
    ASSERT_EQ(acc->size(), 9 * sizeof(KEXAccelerator));
    KEXAccelerator last;
    std::memcpy(&last, acc->data() + 8 * sizeof last, sizeof last);
    EXPECT_EQ(last.key, '9');
    EXPECT_EQ(last.command, 909);
    EXPECT_EQ(last.flags, KEX_FVIRTKEY | KEX_FALT);
    kexplat::ResetWindowSystem();
}

} // namespace
