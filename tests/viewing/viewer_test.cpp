// The image viewer window: what it tells its parent, how it refreshes, and its DIB.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "viewing/kexviewer.h"

using namespace kexplat;

namespace {

// A parent that records the notification codes its viewer sends.
class ViewerTest : public ::testing::Test {
protected:
    // The window system is emptied first so that no class or window from an earlier test is left.
    // The viewer class and the parent class must both be registered before their windows are
    // created, and the parent must exist before Viewer() is called.
    void SetUp() override
    {
        ResetWindowSystem();
        module = RegisterModule("KEXSYS.DLL");
        RegisterViewerClass(module);
        WNDCLASS wc;
        wc.lpszClassName = "VIEWERPARENT";
        // The procedure captures the fixture, so every WM_NOTIFY is appended to its vectors. The
        // fields are copied out of the NMHDR during the call, because the header belongs to the
        // sender. Other messages get the default handling.
        wc.lpfnWndProc = [this](HWND h, uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == WM_NOTIFY) {
                const NMHDR* n = reinterpret_cast<const NMHDR*>(l);
                codes.push_back(n->code);
                senders.push_back(n->hwndFrom);
                ids.push_back(n->idFrom);
                return 0;
            }
            return DefWindowProc(h, msg, w, l);
        };
        RegisterClass(wc);
        parent = CreateWindowEx(0, "VIEWERPARENT", "", WS_OVERLAPPED, 0, 0, 200, 150, 0, 0, module, nullptr);
        ASSERT_NE(parent, 0u);
    }
    // The parent goes while the fixture's vectors still exist, since its window procedure writes
    // to them. Child viewers that a test left open are destroyed with it.
    void TearDown() override
    {
        DestroyWindow(parent);
        ResetWindowSystem();
    }
    // Creates a 64 x 48 viewer and then drops the codes received so far, so a test sees only what
    // its own messages cause. senders and ids are not emptied here.
    HWND Viewer(int id, uint32_t flags = 0)
    {
        HWND v = CreateViewerWindow(parent, 0, 0, 64, 48, module, id, flags);
        EXPECT_NE(v, 0u);
        codes.clear();
        return v;
    }

    HINSTANCE module = 0;
    HWND parent = 0;
    std::vector<int> codes;
    std::vector<HWND> senders;
    std::vector<uintptr_t> ids;
};

struct Step {
    uint32_t msg;
    WPARAM w;
    LPARAM l;
};

TEST_F(ViewerTest, NotificationsOfAViewerWithoutTool)
{
    // The x coordinate is in the low word and y in the high word, which gives 0x000C000A, a point
    // inside the 64 x 48 viewer.
    const LPARAM at = MAKELPARAM(10, 12);
    // The steps are sent in order to a new viewer, and expected is the complete sequence of codes
    // they must cause. In the double click, the first press gives 2, its release 4 and -2, the
    // second press -3, and its release 4 and -2 again.
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> expected;
    } cases[] = {
        { "click", { { WM_LBUTTONDOWN, MK_LBUTTON, at }, { WM_LBUTTONUP, 0, at } }, { 2, 4, -2 } },
        { "double click",
            { { WM_LBUTTONDOWN, MK_LBUTTON, at }, { WM_LBUTTONUP, 0, at },
                { WM_LBUTTONDBLCLK, MK_LBUTTON, at }, { WM_LBUTTONUP, 0, at } },
            { 2, 4, -2, -3, 4, -2 } },
        { "move", { { WM_MOUSEMOVE, 0, at } }, { 3 } },
        { "right button", { { WM_RBUTTONDOWN, MK_RBUTTON, at } }, { -5 } },
        { "right double click", { { WM_RBUTTONDBLCLK, MK_RBUTTON, at } }, { -3 } },
        { "resized", { { WM_SIZE, 0, MAKELPARAM(30, 20) } }, { 1 } },
        { "resized to no height", { { WM_SIZE, 0, MAKELPARAM(30, 0) } }, {} },
        { "refresh 11", { { VWM_REFRESH, 11, 0 } }, { 8 } },
        { "refresh 7", { { VWM_REFRESH, 7, 0 } }, {} },
        { "a tool's code", { { VWM_NOTIFY, 11, 0 } }, { 11 } },
    };
    // 0x10000 + 7 is 65543, whose low word is 7, so its notifications must carry 7 as the
    // identifier.
    for (const int id : { 100, 0x10000 + 7, 0 }) {
        for (const Case& c : cases) {
            // Each case gets its own viewer, so a button press or size from one case cannot affect
            // the next.
            HWND v = Viewer(id);
            for (const Step& s : c.steps)
                SendMessage(v, s.msg, s.w, s.l);
            // Only the low word of the identifier counts; a viewer whose low word is 0 is silent.
            const std::vector<int> expected = (id & 0xFFFF) ? c.expected : std::vector<int> {};
            EXPECT_EQ(codes, expected) << c.what << ", identifier " << id;
            for (size_t i = 0; i < senders.size(); ++i) {
                EXPECT_EQ(senders[i], v);
                EXPECT_EQ(ids[i], uintptr_t(id & 0xFFFF));
            }
            // Viewer() empties only codes, so these are cleared here; otherwise the next case
            // would compare old handles and identifiers with its own.
            senders.clear();
            ids.clear();
            DestroyWindow(v);
        }
    }
}

TEST_F(ViewerTest, ResizingFollowsTheClientSizeButNotAZeroSide)
{
    HWND v = Viewer(100);
    // This pointer is fetched once and read again after both size changes, so the test relies on
    // the viewer resizing the same object in place.
    KEXPipe* dib = nullptr;
    ASSERT_EQ(vwm::GetDib(&dib).Send(v), 1);
    EXPECT_EQ(dib->Width(), 64);
    EXPECT_EQ(dib->Height(), 48);
    SendMessage(v, WM_SIZE, 0, MAKELPARAM(30, 0));
    EXPECT_EQ(dib->Height(), 48);
    MoveWindow(v, 0, 0, 40, 20, false);
    EXPECT_EQ(dib->Width(), 40);
    EXPECT_EQ(dib->Height(), 20);
    EXPECT_EQ(vwm::GetDib(nullptr).Send(v), 0);
}

// Fills the viewer's DIB with one colour (bytes B, G, R, X).
void Fill(HWND v, uint8_t b, uint8_t g, uint8_t r)
{
    KEXPipe* dib = nullptr;
    vwm::GetDib(&dib).Send(v);
    // One row is prepared and then written to each y, as all rows are alike.
    KEXScanLine line(dib->RowType(), dib->Width());
    // Three bytes are set per pixel, so the DIB must have a colour type with a step of at least 3.
    // With a step of 4, pixel 2 uses bytes 8 to 10 and byte 11 is left as it was.
    const int step = PixelBytesPerStep(dib->RowType());
    for (int x = 0; x < dib->Width(); ++x) {
        line.Data()[x * step] = b;
        line.Data()[x * step + 1] = g;
        line.Data()[x * step + 2] = r;
    }
    for (int y = 0; y < dib->Height(); ++y)
        dib->Write(line, 0, y);
}

TEST_F(ViewerTest, RefreshElevenInvalidatesSevenPaintsAtOnce)
{
    HWND v = Viewer(100);
    ShowWindow(parent, SW_SHOW);
    ShowWindow(v, SW_SHOW);
    // Painting what is pending now leaves no update region, so the one found later can only come
    // from the refresh.
    UpdateWindow(v);
    Fill(v, 0x10, 0x20, 0x30);
    RECT update;
    vwm::Refresh(11, nullptr).Send(v);
    EXPECT_TRUE(GetUpdateRect(v, &update, false)) << "11 invalidates";
    EXPECT_NE(GetWindowPicture(v, true).ColourAt(5, 5), RGB(0x30, 0x20, 0x10)) << "11 does not paint yet";
    // Clears the region left by 11, so the checks after 7 show the effect of 7 alone.
    ValidateRect(v, nullptr);
    vwm::Refresh(7, nullptr).Send(v);
    EXPECT_FALSE(GetUpdateRect(v, &update, false)) << "7 paints at once";
    EXPECT_EQ(GetWindowPicture(v, true).ColourAt(5, 5), RGB(0x30, 0x20, 0x10));
    // The last pixel of the 64 x 48 picture shows that the painting reached the far corner.
    EXPECT_EQ(GetWindowPicture(v, true).ColourAt(63, 47), RGB(0x30, 0x20, 0x10));
}

TEST_F(ViewerTest, SetGreyReplacesTheDibOnlyWhenTheKindChanges)
{
    HWND v = Viewer(100);
    KEXPipe* colour = nullptr;
    vwm::GetDib(&colour).Send(v);
    EXPECT_EQ(colour->RowType(), ViewerDefaultDibType());
    // The result is 1 when the DIB was replaced and 0 when it already had the wanted kind. After a
    // 1, the pointer must be fetched again, as is done below.
    EXPECT_EQ(vwm::SetGrey(false).Send(v), 0);
    EXPECT_EQ(vwm::SetGrey(true).Send(v), 1);
    KEXPipe* grey = nullptr;
    vwm::GetDib(&grey).Send(v);
    EXPECT_EQ(grey->RowType(), KEX_PT_GRAY_8);
    EXPECT_EQ(grey->Width(), 64);
    EXPECT_EQ(grey->Height(), 48);
    EXPECT_EQ(vwm::SetGrey(true).Send(v), 0);
    KEXPipe* again = nullptr;
    vwm::GetDib(&again).Send(v);
    EXPECT_EQ(again, grey) << "a grey DIB asked to be grey is kept";
    EXPECT_EQ(vwm::SetGrey(false).Send(v), 1);
    vwm::GetDib(&again).Send(v);
    EXPECT_EQ(again->RowType(), ViewerDefaultDibType());
    // The flags choose the first DIB's type.
    HWND g = CreateViewerWindow(parent, 0, 0, 8, 8, module, 0, KEX_VIEWER_GREY);
    vwm::GetDib(&again).Send(g);
    EXPECT_EQ(again->RowType(), KEX_PT_GRAY_8);
    HWND b = CreateViewerWindow(parent, 0, 0, 8, 8, module, 0, KEX_VIEWER_BGR);
    vwm::GetDib(&again).Send(b);
    EXPECT_EQ(again->RowType(), KEX_PT_BGR_8);
}

TEST_F(ViewerTest, StylesFollowTheFlags)
{
    HWND v = Viewer(100, KEX_VIEWER_SCROLLBARS | KEX_VIEWER_BORDER);
    // The cast makes the value unsigned before the masks are applied; WS_POPUP is the top bit,
    // which would make a signed long negative.
    const uint32_t style = uint32_t(GetWindowLong(v, GWL_STYLE));
    EXPECT_TRUE(style & WS_CHILD);
    EXPECT_TRUE(style & WS_CLIPCHILDREN);
    EXPECT_TRUE(style & WS_HSCROLL);
    EXPECT_TRUE(style & WS_VSCROLL);
    EXPECT_TRUE(style & WS_BORDER);
    HWND p = Viewer(0, KEX_VIEWER_POPUP);
    const uint32_t popup = uint32_t(GetWindowLong(p, GWL_STYLE));
    EXPECT_TRUE(popup & WS_POPUP);
    EXPECT_FALSE(popup & WS_CHILD);
    EXPECT_TRUE(popup & WS_CLIPCHILDREN);
    EXPECT_EQ(GetClassName(v), "KEXVIW");
    WNDCLASS wc;
    ASSERT_TRUE(GetClassInfo(module, "KEXVIW", &wc));
    // Equality also rejects extra class styles. CS_DBLCLKS is needed for windows of this class to
    // be sent double-click messages.
    EXPECT_EQ(wc.style, uint32_t(CS_BYTEALIGNWINDOW | CS_OWNDC | CS_DBLCLKS));
    EXPECT_EQ(wc.cbWndExtra, 12);
}

TEST_F(ViewerTest, DragRectanglesAndShowMarks)
{
    HWND v = Viewer(100);
    // The start values differ from the 7 and 8 expected later, so those checks pass only if the
    // call really writes the rectangle.
    int32_t r[4] = { 9, 9, 9, 9 };
    EXPECT_EQ(vwm::GetDragRect(2, r).Send(v), 0);
    EXPECT_EQ(vwm::GetDragRect(0, nullptr).Send(v), 0);
    SendMessage(v, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 4));
    SendMessage(v, WM_LBUTTONUP, 0, MAKELPARAM(7, 8));
    ASSERT_EQ(vwm::GetDragRect(0, r).Send(v), 1);
    EXPECT_EQ(r[0], 7); // without a tool only the release point is recorded
    EXPECT_EQ(r[1], 8);
    // The result is the previous setting: marks start off, so the first call gives 0 and the
    // second gives 1.
    EXPECT_EQ(vwm::ShowMarks(true).Send(v), 0);
    EXPECT_EQ(vwm::ShowMarks(false).Send(v), 1);
    // A non-null start value, never dereferenced, proves that the call stores a null pointer when
    // there is no tool.
    KEXApplier* tool = reinterpret_cast<KEXApplier*>(1);
    EXPECT_EQ(vwm::GetTool(&tool).Send(v), 1);
    EXPECT_EQ(tool, nullptr);
    EXPECT_EQ(vwm::GetTool(nullptr).Send(v), 0);
}

} // namespace
