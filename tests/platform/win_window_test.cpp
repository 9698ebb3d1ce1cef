// The window core: classes, creation and destruction, message routing, painting, input,
// capture, focus, timers and the loops.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "support/testenv.h"

using namespace kexplat;

namespace {

// Records every message a window gets, then passes it to the default procedure.
struct Log {
    // Entries stay in arrival order across all windows whose class went through Register, so one
    // list can show the order between windows too. A class registered straight with DefWindowProc,
    // such as HANDCURSOR or RED, leaves nothing here.
    std::vector<std::pair<HWND, uint32_t>> entries;
    // An empty filter means no filter, so Of(h) gives the whole history of h. The result keeps
    // arrival order and repeats, which lets a test compare both sequence and count.
    std::vector<uint32_t> Of(HWND h, std::initializer_list<uint32_t> only = {}) const
    {
        std::vector<uint32_t> out;
        for (auto& [w, m] : entries)
            if (w == h && (only.size() == 0 || std::find(only.begin(), only.end(), m) != only.end()))
                out.push_back(m);
        return out;
    }
};

// Each test starts from a reset window system with TESTWND already registered. The procedures made
// by Register hold a raw pointer to the fixture and write to its log, so no window may outlive the
// test object.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetWindowSystem();
        Register("TESTWND", 0);
    }
    void TearDown() override { ResetWindowSystem(); }

    // The optional handler gets the first say on each message. Returning -12345 means "not
    // handled" and sends the message on to DefWindowProc; any other value, 0 and -1 included, is
    // the final answer. Handlers that capture test locals by reference should touch them only on
    // messages the test itself causes, since those locals are gone by the time TearDown runs.
    void Register(const char* name, uint32_t style, WNDPROC extra = {})
    {
        WNDCLASS wc;
        wc.lpszClassName = name;
        wc.style = style;
        // Room for three 4-byte slots at offsets 0, 4 and 8. The slot test counts on 8 being the
        // last offset that fits.
        wc.cbWndExtra = 12;
        // The Win32 convention for a system colour used as a class brush: index plus one, so that
        // colour index 0 does not look like "no brush".
        wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
        wc.lpfnWndProc = [this, extra](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
            // Logged before the handler runs, so a message stands ahead of whatever its handler
            // sends in turn, and is recorded even when the handler destroys the window.
            log.entries.emplace_back(h, m);
            if (extra) {
                LRESULT r = extra(h, m, w, l);
                if (r != -12345)
                    return r;
            }
            return DefWindowProc(h, m, w, l);
        };
        // A failed ASSERT in a helper returns from the helper only. The test body runs on, and its
        // later window creation fails as well.
        ASSERT_NE(RegisterClass(wc), 0);
    }
    // A parentless window with no caption or border by default, so its client area fills the whole
    // window and the sizes given here are also client sizes.
    HWND Top(int x = 10, int y = 20, int w = 200, int h = 100, uint32_t style = WS_VISIBLE)
    {
        return CreateWindowEx(0, "TESTWND", "top", style, x, y, w, h, 0, 0, 0, nullptr);
    }
    // Positions are relative to the parent's client area. The id travels in the menu argument, as
    // Win32 does it for child windows, and GetDlgItem finds the child by it.
    HWND Child(HWND parent, int id, int x, int y, int w, int h, const char* cls = "TESTWND")
    {
        return CreateWindowEx(
            0, cls, "", WS_CHILD | WS_VISIBLE, x, y, w, h, parent, uint32_t(id), 0, nullptr);
    }
    Log log;
};

TEST_F(WindowTest, ClassesAreNamedWithoutCaseAndRegisteredOnce)
{
    WNDCLASS wc;
    wc.lpszClassName = "testwnd";
    wc.lpfnWndProc = DefWindowProc;
    // SetUp has already registered TESTWND, so the lower-case spelling collides with it.
    EXPECT_EQ(RegisterClass(wc), 0);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_EQ(CreateWindowEx(0, "NOSUCH", "", 0, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_CANNOT_FIND_WND_CLASS));
    HWND h = CreateWindowEx(0, "TestWnd", "x", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
    EXPECT_NE(h, 0u);
    // Lookup ignores case, but the name reported is the one given at registration, not the
    // "TestWnd" used to create the window.
    EXPECT_EQ(GetClassName(h), "TESTWND");
}

TEST_F(WindowTest, CreationSendsItsMessagesInOrderAndKeepsTheState)
{
    int param = 42;
    void* seen = nullptr;
    // WM_CREATE carries a CREATESTRUCT in its lParam. The pointer given as the last creation
    // argument must come through unchanged, which is how a window gets at its own object.
    Register("CREATEPARAM", 0, [&](HWND, uint32_t m, WPARAM, LPARAM l) -> LRESULT {
        if (m == WM_CREATE)
            seen = reinterpret_cast<const CREATESTRUCT*>(l)->lpCreateParams;
        return -12345;
    });
    HWND h = CreateWindowEx(0, "CREATEPARAM", "Title", WS_POPUP | WS_VISIBLE, 5, 6, 50, 40, 0, 77, 0, &param);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(seen, &param);
    auto msgs = log.Of(h, { WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW });
    // WM_SHOWWINDOW is in the list because the window is created with WS_VISIBLE. The size is
    // reported before the position, the same order MoveWindow keeps.
    EXPECT_EQ(msgs, (std::vector<uint32_t> { WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW }));
    EXPECT_EQ(GetWindowText(h), "Title");
    EXPECT_EQ(GetDlgCtrlID(h), 77); // kept for popups too
    EXPECT_TRUE(IsWindowVisible(h));
}

TEST_F(WindowTest, CreateFailsWhenTheProcedureRefuses)
{
    // A -1 from WM_CREATE cancels the creation. By then the window already exists enough to
    // receive messages, so the live count is compared to prove that it was taken down again.
    Register("REFUSE", 0,
        [](HWND, uint32_t m, WPARAM, LPARAM) -> LRESULT { return m == WM_CREATE ? -1 : -12345; });
    size_t before = LiveWindowCount();
    EXPECT_EQ(CreateWindowEx(0, "REFUSE", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(LiveWindowCount(), before);
}

TEST_F(WindowTest, SlotsPropertiesAndExtraBytes)
{
    HWND h = Top();
    // The setters return the previous value, and a slot that was never written reads as 0.
    EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), 1234);
    // Offset 8 plus 4 bytes ends exactly at 12, the last value that fits. Offset 9 would end at 13
    // and is refused.
    EXPECT_EQ(SetWindowLong(h, 8, 99), 0);
    EXPECT_EQ(GetWindowLong(h, 8), 99);
    EXPECT_EQ(GetWindowLong(h, 9), 0); // past the 12 extra bytes
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_INDEX));
    EXPECT_TRUE(SetProp(h, "OBJ", 7));
    EXPECT_TRUE(SetProp(h, "ZQ_HZQ", 8));
    // Property names ignore case too. Two properties are set so that removing one can be seen to
    // leave the other alone.
    EXPECT_EQ(GetProp(h, "obj"), 7);
    EXPECT_EQ(RemoveProp(h, "OBJ"), 7);
    EXPECT_EQ(GetProp(h, "OBJ"), 0);
    EXPECT_EQ(GetProp(h, "ZQ_HZQ"), 8);
}

TEST_F(WindowTest, SendRunsAtOncePostWaitsForTheLoop)
{
    HWND h = Top();
    // Delivers what creation left waiting, such as the first paint, so that the log holds only
    // what the test causes. Many tests below open the same way.
    PumpMessages();
    log.entries.clear();
    PostMessage(h, WM_USER + 1, 0, 0);
    SendMessage(h, WM_USER + 2, 0, 0);
    PostMessage(h, WM_USER + 3, 0, 0);
    // Only the sent message has run so far. After the pump the posted ones follow in posting
    // order, giving 2, 1, 3 although 1 was posted first.
    EXPECT_EQ(log.Of(h), (std::vector<uint32_t> { WM_USER + 2 }));
    PumpMessages();
    EXPECT_EQ(log.Of(h), (std::vector<uint32_t> { WM_USER + 2, WM_USER + 1, WM_USER + 3 }));
    EXPECT_EQ(SendMessage(0xDEAD, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessage(0xDEAD, WM_USER, 0, 0));
}

TEST_F(WindowTest, InvalidationIsCoalescedIntoOnePaintAfterThePostedMessages)
{
    std::vector<RECT> painted;
    // BeginPaint hands over the invalid area and EndPaint closes the paint. Returning 0 keeps
    // DefWindowProc from painting a second time.
    Register("PAINTER", 0, [&](HWND h, uint32_t m, WPARAM, LPARAM) -> LRESULT {
        if (m != WM_PAINT)
            return -12345;
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        painted.push_back(ps.rcPaint);
        EndPaint(h, &ps);
        return 0;
    });
    HWND h = CreateWindowEx(0, "PAINTER", "", WS_VISIBLE, 0, 0, 100, 100, 0, 0, 0, nullptr);
    PumpMessages();
    ASSERT_EQ(painted.size(), 1u); // the first paint after showing
    painted.clear();
    log.entries.clear();
    // Two rectangles that do not touch. Their bounding box takes the smaller left and top and the
    // larger right and bottom: 10, 10, 60, 70.
    RECT a { 10, 10, 20, 20 }, b { 50, 40, 60, 70 };
    InvalidateRect(h, &a, false);
    // Posted between the two invalidations, yet it arrives before the paint: WM_PAINT is held back
    // until the posted messages are through, and that is what lets both rectangles share one
    // paint.
    PostMessage(h, WM_USER, 0, 0);
    InvalidateRect(h, &b, false);
    PumpMessages();
    EXPECT_EQ(log.Of(h, { WM_USER, WM_PAINT }), (std::vector<uint32_t> { WM_USER, WM_PAINT }));
    ASSERT_EQ(painted.size(), 1u);
    EXPECT_EQ(painted[0], (RECT { 10, 10, 60, 70 }));
    // Nothing invalid, nothing painted; a hidden window waits until shown.
    EXPECT_EQ(PumpMessages(), 0);
    ShowWindow(h, SW_HIDE);
    InvalidateRect(h, nullptr, true);
    PumpMessages();
    // The list was not cleared after the merged paint, so the count is running: still 1 while
    // hidden, 2 once shown.
    EXPECT_EQ(painted.size(), 1u);
    ShowWindow(h, SW_SHOW);
    PumpMessages();
    EXPECT_EQ(painted.size(), 2u);
}

TEST_F(WindowTest, APaintThatDoesNotValidateIsNotRepeatedForEver)
{
    // Claims WM_PAINT without BeginPaint, so the window never validates itself. Under plain Win32
    // rules the paint would be generated again and again; here the pump has to give up on it.
    Register(
        "LAZY", 0, [](HWND, uint32_t m, WPARAM, LPARAM) -> LRESULT { return m == WM_PAINT ? 0 : -12345; });
    HWND h = CreateWindowEx(0, "LAZY", "", WS_VISIBLE, 0, 0, 10, 10, 0, 0, 0, nullptr);
    // The bound leaves room for a few other messages from creation; the next check pins the paints
    // to exactly one.
    EXPECT_LT(PumpMessages(), 5);
    EXPECT_EQ(log.Of(h, { WM_PAINT }).size(), 1u);
}

TEST_F(WindowTest, EraseUsesTheClassBrush)
{
    HWND h = Top(0, 0, 40, 30, WS_VISIBLE);
    PumpMessages();
    Picture p = GetWindowPicture(h, true);
    EXPECT_EQ(p.ColourAt(5, 5), GetSysColor(COLOR_WINDOW));
    Register("GREY", 0);
    WNDCLASS info;
    ASSERT_TRUE(GetClassInfo(0, "GREY", &info));
}

TEST_F(WindowTest, DestroyTakesOwnedWindowsAndChildrenFirst)
{
    HWND top = Top();
    HWND c1 = Child(top, 1, 0, 0, 10, 10);
    HWND c2 = Child(top, 2, 10, 0, 10, 10);
    HWND g = Child(c1, 3, 0, 0, 5, 5);
    // The owner is given as the child c2 but resolves to its top-level window. That makes the
    // popup go with top as a whole and not at c2's turn.
    HWND popup = CreateWindowEx(0, "TESTWND", "", WS_POPUP, 0, 0, 5, 5, c2, 0, 0, nullptr);
    EXPECT_EQ(GetParent(popup), top); // the owner is the top-level window
    log.entries.clear();
    EXPECT_TRUE(DestroyWindow(top));
    std::vector<std::pair<HWND, uint32_t>> destroys;
    for (auto& e : log.entries)
        if (e.second == WM_DESTROY)
            destroys.push_back(e);
    // Owned windows go first, then the children in order, each after its own children: popup, g
    // before its parent c1, then c2, and top last.
    std::vector<std::pair<HWND, uint32_t>> expected { { popup, WM_DESTROY }, { g, WM_DESTROY },
        { c1, WM_DESTROY }, { c2, WM_DESTROY }, { top, WM_DESTROY } };
    EXPECT_EQ(destroys, expected);
    for (HWND h : { top, c1, c2, g, popup })
        EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(LiveWindowCount(), 0u);
    // A stale handle finds nothing, and a new window never reuses it.
    HWND again = Top();
    EXPECT_NE(again, top);
    EXPECT_EQ(SendMessage(top, WM_USER, 0, 0), 0);
}

TEST_F(WindowTest, AWindowMayDestroyItselfInsideItsProcedure)
{
    // The handler returns after its window is gone, and its 5 must still reach the sender. The
    // call therefore cannot depend on the window record once the procedure has run.
    Register("SELFKILL", 0, [](HWND h, uint32_t m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER) {
            DestroyWindow(h);
            return 5;
        }
        return -12345;
    });
    // Created hidden, so no paint is pending and the final pump count of 0 speaks for the posted
    // message alone.
    HWND h = CreateWindowEx(0, "SELFKILL", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    PostMessage(h, WM_USER + 1, 0, 0);
    EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 5);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(PumpMessages(), 0); // its queued message went with it
}

TEST_F(WindowTest, NoWindowIsMadeOrMovedUnderAWindowBeingDestroyed)
{
    // A handler that makes a child, an owned popup and a moved window while its parent is on the
    // way out: each is refused, so nothing outlives the tree.
    HWND top = 0, stray = 0;
    std::vector<HWND> made;
    // Captures top and stray by reference because both get their values after this registration.
    // The handler relies on GetParent still answering while the child handles its WM_DESTROY.
    Register("MAKER", 0, [&](HWND h, uint32_t m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_DESTROY && GetParent(h) == top) {
            made.push_back(CreateWindowEx(0, "TESTWND", "", WS_CHILD, 0, 0, 5, 5, top, 9, 0, nullptr));
            made.push_back(CreateWindowEx(0, "TESTWND", "", WS_POPUP, 0, 0, 5, 5, top, 0, 0, nullptr));
            made.push_back(SetParent(stray, top));
        }
        return -12345;
    });
    top = Top();
    CreateWindowEx(0, "MAKER", "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, top, 1, 0, nullptr);
    // Must exist before top is destroyed, as the handler tries to move it under top.
    stray = Top();
    EXPECT_TRUE(DestroyWindow(top));
    EXPECT_EQ(made, (std::vector<HWND> { 0, 0, 0 }));
    EXPECT_TRUE(IsWindow(stray));
    // The refused move must also leave the window where it was: still without a parent and still
    // alive. It then has to be destroyed by hand before the live count can reach 0.
    EXPECT_EQ(GetParent(stray), 0u);
    DestroyWindow(stray);
    EXPECT_EQ(LiveWindowCount(), 0u);
}

TEST_F(WindowTest, CoordinatesMapThroughFramesAndParents)
{
    // A captioned, bordered top-level window: frame 1 + caption 18 on top.
    HWND top = CreateWindowEx(
        0, "TESTWND", "t", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 100, 50, 300, 200, 0, 0, 0, nullptr);
    HWND child = CreateWindowEx(
        0, "TESTWND", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 20, 30, 100, 80, top, 5, 0, nullptr);
    RECT cr;
    GetClientRect(top, &cr);
    // Runs the frame arithmetic backwards: growing the client size by the frame for the same
    // styles must give the original 300 by 200.
    RECT adj { 0, 0, cr.right, cr.bottom };
    AdjustWindowRectEx(&adj, WS_OVERLAPPED | WS_CAPTION, false, 0);
    EXPECT_EQ(adj.Width(), 300);
    EXPECT_EQ(adj.Height(), 200);
    POINT p { 0, 0 };
    ClientToScreen(top, &p);
    // Client origin of top: 100 + 1 for the frame across, 50 + 1 + 18 = 69 down.
    EXPECT_EQ(p, (POINT { 101, 50 + 1 + 18 }));
    POINT q { 0, 0 };
    ClientToScreen(child, &q);
    // The child is placed from top's client origin, at 101 + 20 = 121 and 69 + 30 = 99. Its own
    // border adds 1 each way, so its client area starts at 122, 100.
    EXPECT_EQ(q, (POINT { 101 + 20 + 1, 69 + 30 + 1 }));
    RECT wr;
    GetWindowRect(child, &wr);
    // The window rectangle includes the border: from 121, 99, adding 100 by 80 gives 221, 179.
    EXPECT_EQ(wr, (RECT { 121, 99, 221, 179 }));
    POINT back = q;
    ScreenToClient(top, &back);
    // The child's client origin seen from top: 122 - 101 = 21 and 100 - 69 = 31. The mapped point
    // 5, 5 adds to that and becomes 26, 36.
    EXPECT_EQ(back, (POINT { 21, 31 }));
    POINT pts[2] = { { 0, 0 }, { 5, 5 } };
    MapWindowPoints(child, top, pts, 2);
    EXPECT_EQ(pts[1], (POINT { 26, 36 }));
    EXPECT_EQ(WindowFromPoint({ 125, 105 }), child);
    // 105 is left of the child's edge at 121, so the hit falls through to the parent.
    // ChildWindowFromPoint below takes client points of top, not screen points.
    EXPECT_EQ(WindowFromPoint({ 105, 75 }), top);
    EXPECT_EQ(ChildWindowFromPoint(top, { 25, 35 }), child);
    EXPECT_EQ(GetDlgItem(top, 5), child);
}

TEST_F(WindowTest, ZOrderPutsTheFirstChildOnTop)
{
    HWND top = Top();
    HWND a = Child(top, 1, 0, 0, 50, 50);
    // Covers exactly the same area as a, so only the stacking order decides which of the two is
    // hit.
    HWND b = Child(top, 2, 0, 0, 50, 50);
    EXPECT_EQ(GetWindow(top, GW_CHILD), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
    POINT s { 5, 5 };
    ClientToScreen(top, &s);
    EXPECT_EQ(WindowFromPoint(s), a);
    // The two flags make the zero position and size be ignored; only the stacking order changes.
    // GetChildren then lists from front to back.
    SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(WindowFromPoint(s), b);
    EXPECT_EQ(GetChildren(top), (std::vector<HWND> { b, a }));
}

TEST_F(WindowTest, MoveResizesTheFramebufferAndReportsTheSize)
{
    HWND h = Top(0, 0, 100, 100, WS_VISIBLE);
    PumpMessages();
    log.entries.clear();
    MoveWindow(h, 10, 10, 150, 60, true);
    EXPECT_EQ(log.Of(h, { WM_SIZE, WM_MOVE }), (std::vector<uint32_t> { WM_SIZE, WM_MOVE }));
    RECT r;
    GetClientRect(h, &r);
    EXPECT_EQ(r, (RECT { 0, 0, 150, 60 }));
    Picture p = GetWindowPicture(h, true);
    EXPECT_EQ(p.width, 150);
    EXPECT_EQ(p.height, 60);
}

TEST_F(WindowTest, SetCursorAsksTheParentFirst)
{
    bool parentClaims = true;
    // While the flag is set, a non-zero answer from the parent ends the question. Once it is
    // cleared, the parent declines and the child's class cursor applies.
    Register("CLAIMER", 0, [&](HWND, uint32_t m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_SETCURSOR && parentClaims) {
            SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_CROSS)));
            return 1;
        }
        return -12345;
    });
    // Registered directly because Register has no way to set a class cursor.
    WNDCLASS wc;
    wc.lpszClassName = "HANDCURSOR";
    wc.hCursor = LoadCursor(0, MAKEINTRESOURCE(IDC_HAND));
    wc.lpfnWndProc = DefWindowProc;
    RegisterClass(wc);
    HWND parent = CreateWindowEx(0, "CLAIMER", "", WS_VISIBLE, 0, 0, 100, 100, 0, 0, 0, nullptr);
    HWND child
        = CreateWindowEx(0, "HANDCURSOR", "", WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, parent, 1, 0, nullptr);
    // No pump follows: the cursor is settled during the injection itself, unlike button and move
    // messages, which are queued.
    InjectMouseClient(child, MouseAction::Move, { 5, 5 });
    EXPECT_EQ(CursorName(GetCursor()), "IDC_CROSS");
    parentClaims = false;
    InjectMouseClient(child, MouseAction::Move, { 6, 6 });
    EXPECT_EQ(CursorName(GetCursor()), "IDC_HAND");
}

TEST_F(WindowTest, MouseInputGoesToTheWindowUnderThePointOrTheCapture)
{
    HWND top = Top(0, 0, 200, 200, WS_VISIBLE);
    HWND a = Child(top, 1, 0, 0, 50, 50);
    HWND b = Child(top, 2, 100, 100, 50, 50);
    PumpMessages();
    log.entries.clear();
    InjectMouseClient(a, MouseAction::LeftDown, { 10, 10 });
    // The target is fixed when input is injected, not when it is delivered. The move and release
    // over b are queued for a, and letting go of the capture before the pump does not redirect
    // them. Only the move at 6, 6 belongs to b.
    SetCapture(a);
    InjectMouseClient(b, MouseAction::Move, { 5, 5 }); // over b, but a holds the capture
    InjectMouseClient(b, MouseAction::LeftUp, { 5, 5 });
    ReleaseCapture();
    InjectMouseClient(b, MouseAction::Move, { 6, 6 });
    PumpMessages();
    // The capture change is sent at once; the input was queued and arrives with the loop.
    EXPECT_EQ(log.Of(a, { WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP, WM_CAPTURECHANGED }),
        (std::vector<uint32_t> { WM_CAPTURECHANGED, WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP }));
    EXPECT_EQ(
        log.Of(b, { WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP }), (std::vector<uint32_t> { WM_MOUSEMOVE }));
    EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(WindowTest, MouseMessagesCarryClientPointsAndKeyState)
{
    std::vector<std::pair<WPARAM, LPARAM>> got;
    Register("MOUSE", 0, [&](HWND, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_LBUTTONDOWN)
            got.emplace_back(w, l);
        return -12345;
    });
    HWND h = CreateWindowEx(0, "MOUSE", "", WS_VISIBLE | WS_BORDER, 30, 40, 100, 100, 0, 0, 0, nullptr);
    SetKeyState(VK_SHIFT, true);
    // A screen point. The window is at 30, 40 with a border of 1, so its client area starts at 31,
    // 41 and the message must carry 7, 9.
    InjectMouse(MouseAction::LeftDown, { 30 + 1 + 7, 40 + 1 + 9 });
    // Released before the message is delivered. The shift flag must still be in wParam, since the
    // key state is taken when the input is injected.
    SetKeyState(VK_SHIFT, false);
    PumpMessages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, WPARAM(MK_LBUTTON | MK_SHIFT));
    EXPECT_EQ(GET_X_LPARAM(got[0].second), 7);
    EXPECT_EQ(GET_Y_LPARAM(got[0].second), 9);
    // The high bit means "down". The button was pressed and never released, so it still reads as
    // held.
    EXPECT_TRUE(GetKeyState(VK_LBUTTON) & 0x8000);
    EXPECT_FALSE(GetKeyState(VK_SHIFT) & 0x8000);
    (void)h;
}

TEST_F(WindowTest, DoubleClicksNeedTheClassStyle)
{
    Register("DBL", CS_DBLCLKS);
    HWND top = Top(0, 0, 200, 200, WS_VISIBLE);
    HWND plain = Child(top, 1, 0, 0, 50, 50);
    HWND dbl = Child(top, 2, 100, 0, 50, 50, "DBL");
    log.entries.clear();
    // A double click is asked for explicitly and not worked out from timing, which is why two
    // quick single clicks at the same point do not merge. Without CS_DBLCLKS the second press
    // arrives as an ordinary button-down.
    InjectDoubleClick(plain, { 5, 5 });
    InjectDoubleClick(dbl, { 5, 5 });
    InjectClick(dbl, { 5, 5 });
    InjectClick(dbl, { 5, 5 }); // two single clicks stay two clicks
    PumpMessages();
    // The casts give both elements one type, so auto deduces an initializer_list that Of accepts.
    auto buttons = { uint32_t(WM_LBUTTONDOWN), uint32_t(WM_LBUTTONDBLCLK) };
    EXPECT_EQ(log.Of(plain, buttons), (std::vector<uint32_t> { WM_LBUTTONDOWN, WM_LBUTTONDOWN }));
    EXPECT_EQ(log.Of(dbl, buttons),
        (std::vector<uint32_t> { WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN, WM_LBUTTONDOWN }));
}

TEST_F(WindowTest, DisabledWindowsGetNoInput)
{
    HWND top = Top(0, 0, 100, 100, WS_VISIBLE);
    PumpMessages();
    EnableWindow(top, false);
    log.entries.clear();
    InjectClick(top, { 5, 5 });
    PumpMessages();
    EXPECT_TRUE(log.Of(top, { WM_LBUTTONDOWN, WM_LBUTTONUP }).empty());
}

TEST_F(WindowTest, KeysGoToTheFocusAndTranslateToCharacters)
{
    HWND top = Top();
    HWND a = Child(top, 1, 0, 0, 10, 10);
    HWND b = Child(top, 2, 10, 0, 10, 10);
    SetFocus(a);
    log.entries.clear();
    // SetFocus returns the window that had the focus before, and both focus messages are in the
    // log without any pump.
    EXPECT_EQ(SetFocus(b), a);
    EXPECT_EQ(log.Of(a, { WM_KILLFOCUS }).size(), 1u);
    EXPECT_EQ(log.Of(b, { WM_SETFOCUS }).size(), 1u);
    InjectKey('K', true);
    InjectKey('K', false);
    PumpMessages();
    // WM_CHAR is not injected. The loop translates the key-down into it, so it lands between the
    // press and the release.
    EXPECT_EQ(log.Of(b, { WM_KEYDOWN, WM_CHAR, WM_KEYUP }),
        (std::vector<uint32_t> { WM_KEYDOWN, WM_CHAR, WM_KEYUP }));
    DestroyWindow(b);
    // Destroying the focused window leaves no focus at all; it does not fall back to the sibling
    // a.
    EXPECT_EQ(GetFocus(), 0u);
}

TEST_F(WindowTest, ModalLoopsEndOnQuitAndPassItOn)
{
    HWND h = Top();
    int handled = 0;
    Register("QUITTER", 0, [&](HWND, uint32_t m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER) {
            ++handled;
            PostQuitMessage(3);
            return 0;
        }
        return -12345;
    });
    HWND q = CreateWindowEx(0, "QUITTER", "", 0, 0, 0, 5, 5, 0, 0, 0, nullptr);
    PostMessage(q, WM_USER, 0, 0);
    // The condition never becomes true, so the quit is the only way out, and false tells the
    // caller that the loop did not end by its condition.
    EXPECT_FALSE(RunModalLoop([] { return false; }));
    EXPECT_EQ(handled, 1);
    // The outer loop sees the quit again, with its code.
    MSG m;
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, uint32_t(WM_QUIT));
    EXPECT_EQ(m.wParam, WPARAM(3));
    (void)h;
}

TEST_F(WindowTest, ALoopWithNothingToWaitForEndsRatherThanHangs)
{
    Top();
    PumpMessages();
    int idleCalls = 0;
    // Returning false says there is nothing more to do. With no message, timer or idle work left,
    // the loop ends itself by way of a quit.
    SetIdleHandler([&] {
        ++idleCalls;
        return false;
    });
    EXPECT_FALSE(RunModalLoop([] { return false; }));
    EXPECT_GE(idleCalls, 1);
    MSG m;
    // The quit is left in the queue for an outer loop. PeekMessage returns true for it because it
    // only reports that a message was found, whereas GetMessage returns false on WM_QUIT.
    EXPECT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, uint32_t(WM_QUIT));
}

TEST_F(WindowTest, TheIdleHandlerActsWhenTheLoopWaits)
{
    HWND h = Top();
    PumpMessages();
    bool done = false;
    int step = 0;
    // Returning true says the handler did something, so the loop looks again. The first call posts
    // a message, the loop delivers it and runs dry, and the second call sets the flag that ends
    // the loop.
    SetIdleHandler([&] {
        if (++step == 1) {
            PostMessage(h, WM_USER, 0, 0);
            return true;
        }
        done = true;
        return true;
    });
    EXPECT_TRUE(RunModalLoop([&] { return done; }));
    EXPECT_EQ(log.Of(h, { WM_USER }).size(), 1u);
}

TEST_F(WindowTest, TimersFireWithoutSleeping)
{
    HWND h = Top();
    PumpMessages();
    // The clock is read before the timer is set: its first tick is due a minute after SetTimer,
    // and a millisecond of real time may pass between the two calls.
    uint32_t before = GetTickCount();
    SetTimer(h, 7, 60000); // a minute of message time
    int ticks = 0;
    Register("TICKS", 0);
    // The condition counts ticks from the log. When the loop has only the timer to wait for,
    // message time moves forward to the due moment, so two minutes pass without a real wait.
    RunModalLoop([&] {
        ticks = int(log.Of(h, { WM_TIMER }).size());
        return ticks >= 2;
    });
    EXPECT_EQ(ticks, 2);
    // Two ticks of 60000 ms make at least 120000. The unsigned difference stays right even if the
    // tick counter wraps.
    EXPECT_GE(GetTickCount() - before, 120000u);
    EXPECT_TRUE(KillTimer(h, 7));
    // The timer is already gone, so a second kill reports false.
    EXPECT_FALSE(KillTimer(h, 7));
}

TEST_F(WindowTest, ScrollBarStateIsClampedToTheRange)
{
    HWND h = Top(0, 0, 100, 100, WS_VISIBLE | WS_VSCROLL);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMin = 0;
    si.nMax = 99;
    si.nPage = 10;
    si.nPos = 500;
    // The last position still shows a full page: 99 - 10 + 1 = 90, so 500 is pulled back to 90.
    EXPECT_EQ(SetScrollInfo(h, SB_VERT, &si, true), 90);
    // Returns the old position, 90. The new one, -5, is clamped to the minimum, 0.
    EXPECT_EQ(SetScrollPos(h, SB_VERT, -5, true), 90);
    EXPECT_EQ(GetScrollPos(h, SB_VERT), 0);
    RECT r;
    GetClientRect(h, &r);
    // The vertical bar takes 16 pixels from the client width.
    EXPECT_EQ(r.right, 100 - 16);
}

TEST_F(WindowTest, SubclassingCallsThePreviousProcedure)
{
    HWND h = Top();
    WNDPROC old = GetWindowProc(h);
    int seen = 0;
    // The old procedure is captured by value because the new one needs it for as long as it is
    // installed. Passing each message on keeps the logging alive, so both counters see the same
    // WM_USER.
    SetWindowProc(h, [&, old](HWND w, uint32_t m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER)
            ++seen;
        return CallWindowProc(old, w, m, wp, lp);
    });
    SendMessage(h, WM_USER, 0, 0);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(log.Of(h, { WM_USER }).size(), 1u);
}

TEST_F(WindowTest, ThePictureOfAWindowHasItsChildrenAndRoundTripsThroughPng)
{
    WNDCLASS wc;
    wc.lpszClassName = "RED";
    wc.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
    wc.lpfnWndProc = DefWindowProc;
    RegisterClass(wc);
    HWND top = Top(0, 0, 64, 48, WS_VISIBLE);
    HWND red = CreateWindowEx(0, "RED", "", WS_CHILD | WS_VISIBLE, 8, 8, 16, 16, top, 1, 0, nullptr);
    // Made without WS_VISIBLE. The point 42, 10 lies inside its area, 40 to 56 across, and must
    // show the parent's white background instead of red.
    HWND hidden = CreateWindowEx(0, "RED", "", WS_CHILD, 40, 8, 16, 16, top, 2, 0, nullptr);
    PumpMessages();
    Picture p = GetWindowPicture(top);
    EXPECT_EQ(p.ColourAt(10, 10), RGB(255, 0, 0));
    EXPECT_EQ(p.ColourAt(42, 10), RGB(255, 255, 255));
    std::string path = (kextest::ScratchDir() / "top.png").string();
    ASSERT_TRUE(SaveWindowPicture(top, path));
    Picture back;
    ASSERT_TRUE(ReadPicturePng(path, &back));
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(back.height, 48);
    // Equal pixels, not just equal sizes: saving and reading back must lose nothing.
    EXPECT_EQ(back.pixels, p.pixels);
    EXPECT_FALSE(SaveWindowPicture(top, (kextest::ScratchDir() / "no/such/dir.png").string()));
    EXPECT_FALSE(ReadPicturePng(path + ".missing", &back));
    (void)red;
    (void)hidden;
}

} // namespace

namespace {

TEST_F(WindowTest, CloseDestroysAndTheTreeCanBeRearranged)
{
    HWND a = Top();
    HWND b = CreateWindowEx(0, "TESTWND", "second", WS_VISIBLE, 0, 0, 50, 50, 0, 0, 0, nullptr);
    HWND c = Child(a, 3, 0, 0, 10, 10);
    EXPECT_EQ(FindWindow("testwnd", "second"), b);
    EXPECT_EQ(FindWindow("", "top"), a);
    EXPECT_EQ(GetAncestor(c, GA_ROOT), a);
    EXPECT_EQ(GetAncestor(c, GA_PARENT), a);
    EXPECT_EQ(GetAncestor(a, GA_PARENT), GetDesktopWindow());
    // Returns the previous parent. From here on c belongs to b, so closing b below takes c along
    // and leaves a standing.
    EXPECT_EQ(SetParent(c, b), a);
    EXPECT_EQ(GetParent(c), b);
    EXPECT_TRUE(IsChild(b, c));
    EXPECT_FALSE(IsChild(a, c));
    EXPECT_EQ(SetParent(b, c), 0u); // a window cannot move below its own child
    EXPECT_TRUE(SetWindowText(b, "renamed"));
    EXPECT_EQ(GetWindowText(b), "renamed");
    EXPECT_EQ(GetWindowTextLength(b), 7);
    // TESTWND has no handler of its own for this, so it is the default procedure that turns
    // WM_CLOSE into destruction.
    SendMessage(b, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(b));
    EXPECT_FALSE(IsWindow(c));
    EXPECT_TRUE(IsWindow(a));
}

TEST_F(WindowTest, PeekMessageFiltersByWindowAndRange)
{
    HWND a = Top();
    HWND b = Top();
    HWND ac = Child(a, 1, 0, 0, 5, 5);
    // Clears the pending paints too; otherwise the last peek, which expects an empty queue, would
    // find one.
    PumpMessages();
    PostMessage(b, WM_USER + 5, 0, 0);
    PostMessage(ac, WM_USER + 1, 0, 0);
    PostMessage(a, WM_USER + 9, 0, 0);
    MSG m;
    // Looks without removing. The message for b is older but fails the window filter, so the one
    // for ac is found and stays queued.
    ASSERT_TRUE(PeekMessage(&m, a, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.hwnd, ac); // a window's filter takes its children too
    // The range filter takes the newest message out of turn. The other two keep their posting
    // order, 5 and then 1.
    ASSERT_TRUE(PeekMessage(&m, 0, WM_USER + 9, WM_USER + 9, PM_REMOVE));
    EXPECT_EQ(m.hwnd, a);
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, uint32_t(WM_USER + 5));
    ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, uint32_t(WM_USER + 1));
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, RedrawAndUpdateWindowPaintAtOnce)
{
    HWND top = Top(0, 0, 100, 100, WS_VISIBLE);
    HWND child = Child(top, 1, 10, 10, 20, 20);
    PumpMessages();
    log.entries.clear();
    RECT r { 1, 2, 3, 4 };
    InvalidateRect(top, &r, true);
    RECT u;
    EXPECT_TRUE(GetUpdateRect(top, &u, false));
    EXPECT_EQ(u, r);
    UpdateWindow(top);
    // No pump is involved: UpdateWindow delivers the paint directly. The erase comes after
    // WM_PAINT because it is done while painting, and only because the rectangle was invalidated
    // with erase set.
    EXPECT_EQ(log.Of(top, { WM_PAINT, WM_ERASEBKGND }), (std::vector<uint32_t> { WM_PAINT, WM_ERASEBKGND }));
    EXPECT_FALSE(GetUpdateRect(top, &u, false));
    log.entries.clear();
    RedrawWindow(top, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    EXPECT_EQ(log.Of(top, { WM_PAINT }).size(), 1u);
    EXPECT_EQ(log.Of(child, { WM_PAINT }).size(), 1u);
    InvalidateRect(top, nullptr, false);
    // Validating withdraws the pending paint, so the pump finds nothing to handle.
    ValidateRect(top, nullptr);
    EXPECT_EQ(PumpMessages(), 0);
}

TEST_F(WindowTest, MinimiseMaximiseAndTheWheel)
{
    // Fixes the screen size first, since a maximised window is expected to fill it exactly.
    SetScreenSize(800, 600);
    HWND h = Top(10, 10, 100, 100, WS_VISIBLE);
    ShowWindow(h, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(h));
    ShowWindow(h, SW_RESTORE);
    EXPECT_FALSE(IsIconic(h));
    ShowWindow(h, SW_MAXIMIZE);
    RECT r;
    GetWindowRect(h, &r);
    EXPECT_EQ(r, (RECT { 0, 0, 800, 600 }));
    HWND child = Child(h, 1, 0, 0, 50, 50);
    SetFocus(child);
    log.entries.clear();
    InjectMouseClient(child, MouseAction::Wheel, { 5, 5 }, 120);
    PumpMessages();
    // The focus gets the wheel; the default procedure hands it up to the parent.
    EXPECT_EQ(log.Of(child, { WM_MOUSEWHEEL }).size(), 1u);
    EXPECT_EQ(log.Of(h, { WM_MOUSEWHEEL }).size(), 1u);
}

} // namespace

namespace {

TEST_F(WindowTest, TheDesktopIsSavedOneFilePerVisibleWindow)
{
    HWND a = Top(0, 0, 20, 10, WS_VISIBLE);
    Top(0, 0, 20, 10, 0); // hidden: not saved
    PumpMessages();
    auto dir = kextest::FreshDir("desktop");
    std::vector<std::string> files = SaveDesktopPictures(dir.string());
    ASSERT_EQ(files.size(), 1u);
    char suffix[32];
    // The file name is the class name, a dash and the handle as eight hex digits, so a handle of
    // 0x1a would give TESTWND-0000001a.png.
    std::snprintf(suffix, sizeof suffix, "TESTWND-%08x.png", unsigned(a));
    EXPECT_EQ(std::filesystem::path(files[0]).filename().string(), suffix);
    Picture p;
    ASSERT_TRUE(ReadPicturePng(files[0], &p));
    EXPECT_EQ(p.width, 20);
}

} // namespace

namespace {

TEST_F(WindowTest, NestedLoopsAllEndOnOneQuit)
{
    HWND h = Top();
    PumpMessages();
    int depth = 0, innerEnded = 0;
    Register("NESTER", 0, [&](HWND, uint32_t m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_USER) {
            ++depth;
            // Posted before the inner loop starts, so it is the inner loop that delivers it and
            // runs into the quit. Each loop that ends on a quit posts it again, which is how one
            // PostQuitMessage unwinds both.
            PostMessage(h, WM_USER + 1, 0, 0);
            bool ok = RunModalLoop([] { return false; }); // a dialog's loop inside the outer one
            innerEnded += ok ? 0 : 1;
            return 0;
        }
        if (m == WM_USER + 1) {
            PostQuitMessage(4);
            return 0;
        }
        return -12345;
    });
    HWND n = CreateWindowEx(0, "NESTER", "", 0, 0, 0, 5, 5, 0, 0, 0, nullptr);
    // The handler captured h by reference, so this makes it post to the NESTER window itself. It
    // must happen before WM_USER is delivered, or the follow-up message would go to a window that
    // does not quit.
    h = n;
    PostMessage(n, WM_USER, 0, 0);
    EXPECT_FALSE(RunModalLoop([] { return false; }));
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(innerEnded, 1);
    EXPECT_TRUE(QuitPending()); // passed on once more for whoever runs the loop outside
    MSG m;
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.wParam, WPARAM(4));
}

TEST_F(WindowTest, AltTurnsKeysIntoSystemKeys)
{
    HWND h = Top();
    SetFocus(h);
    log.entries.clear();
    InjectKey(VK_MENU, true);
    InjectKey('F', true);
    InjectKey('F', false);
    InjectKey(VK_MENU, false);
    PumpMessages();
    // Alt counts as a system key too, hence two of each: Alt down, F down with its WM_SYSCHAR, F
    // up, Alt up. The plain key messages are in the filter to prove that none arrives.
    EXPECT_EQ(log.Of(h, { WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP, WM_SYSCHAR }),
        (std::vector<uint32_t> { WM_SYSKEYDOWN, WM_SYSKEYDOWN, WM_SYSCHAR, WM_SYSKEYUP, WM_SYSKEYUP }));
}

} // namespace
