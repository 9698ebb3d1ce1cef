// Presenters: what the window layer tells one, what it composes on request, and input that a
// presenter feeds back while a loop waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dlg/kexuser.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexpresenter.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"

using namespace kexplat;

namespace {

// Keeps every call as one line, damage as rectangles, and runs a test's input at each wait.
class RecordingPresenter : public Presenter {
public:
    // Damage is kept apart in its own list, so the exact comparisons of events don't depend on how
    // often or in what pieces windows paint.
    std::vector<std::string> events;
    std::vector<std::pair<HWND, RECT>> damage;
    std::vector<int> waits; // the timeouts asked for
    // Its result becomes that of WaitForInput: true makes the waiting loop look at its queue
    // again, false says that no input can come and lets the loop end.
    std::function<bool(int)> onWait; // what the person does; default: nothing can arrive
    int flushes = 0;

    static std::string Rect(const RECT& r)
    {
        return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + ","
            + std::to_string(r.bottom);
    }
    void WindowShown(const PresentedWindow& w) override
    {
        // A role other than Main and Dialog is written as popup.
        const char* role = w.role == PresentedRole::Main ? "main"
            : w.role == PresentedRole::Dialog            ? "dialog"
                                                         : "popup";
        // The owner is added only when there is one, so a line reads "shown 3 popup 5,6,45,36 T
        // owner 1". The spaces around the role matter: the menu test searches the events for "
        // popup ".
        events.push_back("shown " + std::to_string(w.hwnd) + " " + role + " " + Rect(w.screen) + " " + w.title
            + (w.owner ? " owner " + std::to_string(w.owner) : ""));
    }
    void WindowHidden(HWND h) override { events.push_back("hidden " + std::to_string(h)); }
    void WindowMoved(HWND h, POINT p) override
    {
        events.push_back(
            "moved " + std::to_string(h) + " " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void WindowResized(HWND h, SIZE s) override
    {
        events.push_back(
            "resized " + std::to_string(h) + " " + std::to_string(s.cx) + "x" + std::to_string(s.cy));
    }
    void WindowRetitled(HWND h, const std::string& t) override
    {
        events.push_back("retitled " + std::to_string(h) + " " + t);
    }
    void WindowDestroyed(HWND h) override { events.push_back("destroyed " + std::to_string(h)); }
    void Damaged(HWND h, const RECT& r) override { damage.emplace_back(h, r); }
    void CursorChanged(HCURSOR c) override { events.push_back("cursor " + CursorName(c)); }
    void CaptureChanged(HWND h) override { events.push_back("capture " + std::to_string(h)); }
    void Flush() override { ++flushes; }
    bool WaitForInput(int timeoutMs) override
    {
        // Recorded before onWait runs, so the wait that ends a loop with false is in the list too.
        waits.push_back(timeoutMs);
        return onWait ? onWait(timeoutMs) : false;
    }
    // Starts a fresh recording between the steps of a test. The flush count and onWait are left as
    // they are.
    void Clear()
    {
        events.clear();
        damage.clear();
        waits.clear();
    }
    // The bounding box of the damage reported for a window.
    RECT DamageBox(HWND h) const
    {
        RECT box {};
        bool any = false;
        for (auto& [w, r] : damage) {
            if (w != h)
                continue;
            // The first rectangle is taken as it is. Joined with the empty starting box it would
            // stretch to the origin: { 25, 35, 35, 40 } would come out as { 0, 0, 35, 40 }. A
            // window without damage gives the empty box, which the tests compare with RECT {}.
            box = any ? RECT { std::min(box.left, r.left), std::min(box.top, r.top),
                std::max(box.right, r.right), std::max(box.bottom, r.bottom) }
                      : r;
            any = true;
        }
        return box;
    }
};

struct Message {
    HWND hwnd;
    uint32_t msg;
    WPARAM w;
    LPARAM l;
};

class PresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test registers the window class anew, so it has to start from a window system that
        // holds nothing of the previous test.
        ResetWindowSystem();
        WNDCLASS wc;
        wc.lpszClassName = "PRESENTED";
        wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
        // The procedure captures the fixture and writes to its got list, so the windows must not
        // outlive the fixture; TearDown resets the window system while the members still exist.
        wc.lpfnWndProc = [this](HWND h, uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_PAINT) {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(h, &ps);
                // Child windows paint red and top-level ones blue, which lets a composed pixel
                // tell whose it is. The style is tested as well because in the Win32 API GetParent
                // also returns the owner of an owned popup.
                HBRUSH b = CreateSolidBrush(GetParent(h) && (GetWindowLong(h, GWL_STYLE) & WS_CHILD)
                        ? RGB(200, 0, 0)
                        : RGB(0, 0, 200));
                RECT all;
                GetClientRect(h, &all);
                // The fill spans the whole client area even when a small part is invalid. The
                // confined boxes that the damage test expects therefore rest on BeginPaint
                // clipping the drawing to the invalid part.
                FillRect(dc, &all, b);
                DeleteObject(b);
                EndPaint(h, &ps);
                return 0;
            }
            // Recorded messages still go on to DefWindowProc. The loop test needs that: it is the
            // default handling of WM_CLOSE that destroys the window and so fulfils the loop's
            // condition.
            if ((m >= WM_MOUSEMOVE && m <= WM_MOUSEWHEEL) || m == WM_KEYDOWN || m == WM_CHAR || m == WM_CLOSE)
                got.push_back({ h, m, w, l });
            return DefWindowProc(h, m, w, l);
        };
        ASSERT_NE(RegisterClass(wc), 0);
        SetPresenter(&presenter);
    }
    void TearDown() override
    {
        // The presenter is a member of the fixture and is handed over as a plain pointer, so it is
        // taken out before the windows go and before it is destroyed itself.
        SetPresenter(nullptr);
        ResetWindowSystem();
    }
    // For a style without WS_CHILD the parent argument makes the new window an owned one, which is
    // how the dialog and popup in these tests get their owner.
    HWND Make(uint32_t style, int x, int y, int w, int h, HWND parent = 0, const char* title = "T")
    {
        return CreateWindowEx(0, "PRESENTED", title, style, x, y, w, h, parent, 0, 0, nullptr);
    }
    RecordingPresenter presenter;
    std::vector<Message> got;
};

TEST_F(PresenterTest, TopLevelWindowsAreShownMovedResizedRetitledHiddenAndDestroyed)
{
    HWND main = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 300, 200, 0, "Main");
    RECT client;
    GetClientRect(main, &client);
    const int mainWidth = client.right;
    POINT o {};
    ClientToScreen(main, &o);
    // For a framed window the presented area is the client area in screen coordinates, without
    // caption and frame. The expected text is computed from the window layer's own answers, so it
    // doesn't depend on the frame's thickness.
    std::string mainArea = RecordingPresenter::Rect({ o.x, o.y, o.x + client.right, o.y + client.bottom });
    HWND dialog = Make(WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 10, 10, 120, 80, main, "Dialog");
    HWND popup = Make(WS_POPUP | WS_BORDER | WS_VISIBLE, 5, 6, 40, 30, main);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, main);
    (void)child; // children are not presented
    GetClientRect(dialog, &client);
    POINT d {};
    ClientToScreen(dialog, &d);
    // One line per top-level window in order of creation; the child adds none. The popup has no
    // frame taken off: at 5,6 with size 40x30 it is presented as 5,6,45,36 although it has a
    // border.
    std::vector<std::string> expected {
        "shown " + std::to_string(main) + " main " + mainArea + " Main",
        "shown " + std::to_string(dialog) + " dialog "
            + RecordingPresenter::Rect({ d.x, d.y, d.x + client.right, d.y + client.bottom })
            + " Dialog owner " + std::to_string(main),
        "shown " + std::to_string(popup) + " popup 5,6,45,36 T owner " + std::to_string(main),
    };
    EXPECT_EQ(presenter.events, expected);

    presenter.Clear();
    // Gives an empty string when nothing was reported, so that a missing event fails the
    // comparison instead of calling back() on an empty vector.
    auto last = [&] { return presenter.events.empty() ? std::string() : presenter.events.back(); };
    std::string m = std::to_string(main), p = std::to_string(popup);
    // The window goes from 100,50 to 120,60, and its client origin, which is what gets reported,
    // shifts by the same 20 and 10.
    SetWindowPos(main, 0, 120, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(last(), "moved " + m + " " + std::to_string(o.x + 20) + "," + std::to_string(o.y + 10));
    // The width grows from 300 to 320 while the frame stays the same, so the client width must
    // grow by exactly 20.
    SetWindowPos(main, 0, 0, 0, 320, 210, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(main, &client);
    EXPECT_EQ(
        last(), "resized " + m + " " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
    EXPECT_EQ(client.right, mainWidth + 20);
    SetWindowText(main, "Renamed");
    EXPECT_EQ(last(), "retitled " + m + " Renamed");
    SetWindowPos(popup, 0, 7, 8, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(last(), "moved " + p + " 7,8");
    ShowWindow(popup, SW_HIDE);
    EXPECT_EQ(last(), "hidden " + p);
    // The text and the position of the hidden popup do change here, but the number of events has
    // to stay the same.
    size_t before = presenter.events.size();
    SetWindowText(popup, "hidden windows are not retitled");
    SetWindowPos(popup, 0, 9, 9, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(presenter.events.size(), before);
    presenter.Clear();
    DestroyWindow(main); // takes the dialog and the popup with it
    // The owner is reported first, then the windows it owned in order of creation. The popup is
    // hidden by now and still gets its line, unlike the new title and position it was given while
    // hidden.
    EXPECT_EQ(presenter.events,
        (std::vector<std::string> {
            "destroyed " + m, "destroyed " + std::to_string(dialog), "destroyed " + p }));
}

// Damage is what was painted, in the presented area's coordinates, and the composed rectangle
// is what the window shows there.
TEST_F(PresenterTest, DamageIsConfinedToWhatChangedAndComposesAsTheWindowShows)
{
    HWND main = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 300, 200);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 20, 30, 50, 40, main);
    HWND hidden = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
    // Painting happens while messages are pumped, so the damage can only be checked after this.
    PumpMessages();
    RECT client;
    GetClientRect(main, &client);
    EXPECT_EQ(presenter.DamageBox(main), (RECT { 0, 0, client.right, client.bottom }));
    EXPECT_GE(presenter.flushes, 1);

    struct Case {
        const char* what;
        std::function<void()> change;
        RECT damaged;
    };
    // The cases build on each other and must keep their order. The move takes the child from { 20,
    // 30, 70, 70 } to { 30, 30, 80, 70 }, and the damage is the box around both places, { 20, 30,
    // 80, 70 }. The next case hides the child at its new place, so only { 30, 30, 80, 70 } is
    // damaged.
    const Case cases[] = {
        { "a child's rectangle",
            [&] {
                // In the child's own coordinates. The child sits at 20,30 in the parent, so the
                // presenter hears of { 25, 35, 35, 40 } in the parent's area.
                RECT r { 5, 5, 15, 10 };
                InvalidateRect(child, &r, true);
            },
            { 25, 35, 35, 40 } },
        { "the parent's rectangle",
            [&] {
                RECT r { 100, 60, 130, 70 };
                InvalidateRect(main, &r, false);
            },
            { 100, 60, 130, 70 } },
        { "a moved child", [&] { MoveWindow(child, 30, 30, 50, 40, true); }, { 20, 30, 80, 70 } },
        { "a hidden child", [&] { ShowWindow(child, SW_HIDE); }, { 30, 30, 80, 70 } },
        { "a window that nobody sees",
            [&] {
                InvalidateRect(hidden, nullptr, true);
                // Even an update asked for directly must not report damage for a window that isn't
                // shown.
                UpdateWindowTree(hidden);
            },
            {} },
    };
    for (const Case& c : cases) {
        presenter.Clear();
        c.change();
        PumpMessages();
        EXPECT_EQ(presenter.DamageBox(main), c.damaged) << c.what;
        EXPECT_EQ(presenter.DamageBox(hidden), RECT {}) << c.what;
    }

    ShowWindow(child, SW_SHOW);
    PumpMessages();
    Picture whole = GetWindowPicture(main, true);
    // Chosen to cut across the child, which is at { 30, 30, 80, 70 } since the move: the part
    // holds pixels of both windows and is 90 - 25 = 65 wide and 80 - 25 = 55 high.
    RECT part { 25, 25, 90, 80 };
    Picture composed = ComposePresented(main, part);
    ASSERT_EQ(composed.width, 65);
    ASSERT_EQ(composed.height, 55);
    // Pixel x,y of the part is pixel 25 + x, 25 + y of the whole. The assertion stops at the first
    // difference, where an expectation could report up to 3575 of them.
    for (int y = 0; y < composed.height; ++y)
        for (int x = 0; x < composed.width; ++x)
            ASSERT_EQ(composed.At(x, y), whole.At(part.left + x, part.top + y)) << x << "," << y;
    // Point 40,40 of the area lies inside the child, while the part's corner, 25,25 of the area,
    // is still left of and above it.
    EXPECT_EQ(composed.ColourAt(40 - 25, 40 - 25), RGB(200, 0, 0)); // the child
    EXPECT_EQ(composed.ColourAt(0, 0), RGB(0, 0, 200)); // the parent
    // Clipped to the area; nothing of a child window or a bad handle.
    EXPECT_EQ(ComposePresented(main, { -10, -10, 5, 5 }).width, 5);
    EXPECT_EQ(ComposePresented(child, { 0, 0, 5, 5 }).width, 0);
    EXPECT_EQ(ComposePresented(0xDEAD, { 0, 0, 5, 5 }).width, 0);

    // A frameless popup is presented whole, border included.
    HWND popup = Make(WS_POPUP | WS_BORDER | WS_VISIBLE, 5, 6, 40, 30);
    PumpMessages();
    Picture framed = GetWindowPicture(popup, false);
    Picture shown = ComposePresented(popup, { 0, 0, 40, 30 });
    EXPECT_EQ(shown.pixels, framed.pixels);
}

// A loop with nothing queued asks the presenter to wait (until the next timer) instead of
// ending, and input the presenter feeds in reaches the windows.
TEST_F(PresenterTest, LoopsWaitForInputThatThePresenterFeedsBack)
{
    HWND main = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 300, 200);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 20, 30, 50, 40, main);
    PumpMessages();
    RECT area;
    ASSERT_TRUE(GetPresentedRect(main, &area));
    int step = 0;
    // Each call is one wait of the loop, and step picks what happens during it. The four steps
    // that return true must bring the loop to its end; the default would be reached only if the
    // window were still there after WM_CLOSE.
    presenter.onWait = [&](int) {
        switch (step++) {
        case 0: // a click in the child, at presented (30, 40)
            // The mouse is injected in screen coordinates, hence the area's origin is added.
            // Presented 30,40 less the child's position 20,30 is 10,10, the point expected in the
            // message below.
            InjectMouse(MouseAction::LeftDown, { area.left + 30, area.top + 40 });
            InjectMouse(MouseAction::LeftUp, { area.left + 30, area.top + 40 });
            return true;
        // Returning true without any input has to lead to another wait, not to the end of the
        // loop.
        case 1: // nothing yet
            return true;
        case 2:
            InjectKey('A', true);
            return true;
        case 3:
            PostMessage(main, WM_CLOSE, 0, 0);
            return true;
        default:
            return false;
        }
    };
    // Keys go to the window with the focus, so the key of step 2 is expected at the main window
    // although the click before it went to the child.
    SetFocus(main);
    presenter.Clear();
    bool closed = RunModalLoop([&] { return !IsWindow(main); });
    EXPECT_TRUE(closed);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0].hwnd, child);
    EXPECT_EQ(got[0].msg, uint32_t(WM_LBUTTONDOWN));
    EXPECT_EQ(GET_X_LPARAM(got[0].l), 10);
    EXPECT_EQ(GET_Y_LPARAM(got[0].l), 10);
    EXPECT_EQ(got[1].msg, uint32_t(WM_LBUTTONUP));
    EXPECT_EQ(got[2].hwnd, main);
    EXPECT_EQ(got[2].msg, uint32_t(WM_KEYDOWN));
    EXPECT_EQ(got[2].w, WPARAM('A'));
    // Only a key press was injected; the loop's translation adds the character, in lower case
    // because Shift isn't down.
    EXPECT_EQ(got[3].msg, uint32_t(WM_CHAR));
    EXPECT_EQ(got[3].w, WPARAM('a'));
    EXPECT_EQ(got.back().msg, uint32_t(WM_CLOSE));
    // One wait per step, each without a limit (-1) as no timer is running. There is no fifth,
    // since the loop's condition holds once the window is closed.
    EXPECT_EQ(presenter.waits, (std::vector<int> { -1, -1, -1, -1 }));

    // With a timer the wait lasts until it is due; a presenter that has nothing to show ends the
    // loop as a headless one would, after the timer still fired.
    HWND other = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100);
    PumpMessages();
    presenter.Clear();
    // Without onWait each wait returns false at once. While the timer is pending that must not end
    // the loop, or WM_TIMER would never be seen.
    presenter.onWait = nullptr;
    SetTimer(other, 7, 50);
    MSG msg;
    int timers = 0;
    while (GetMessage(&msg, 0, 0, 0)) {
        if (msg.message == WM_TIMER) {
            ++timers;
            // With the timer gone nothing more can arrive, so the next wait has no limit and its
            // false makes GetMessage return 0, which ends this loop.
            KillTimer(other, 7);
        }
        DispatchMessage(&msg);
    }
    EXPECT_EQ(timers, 1);
    ASSERT_GE(presenter.waits.size(), 2u);
    // The first wait may be shorter than 50, as time can pass between setting the timer and
    // waiting for it.
    EXPECT_GE(presenter.waits.front(), 0);
    EXPECT_LE(presenter.waits.front(), 50);
    EXPECT_EQ(presenter.waits.back(), -1);
}

TEST_F(PresenterTest, CursorCaptureAndLateInstallation)
{
    HWND main = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 50, 300, 200, 0, "Late");
    presenter.Clear();
    SetCapture(main);
    SetCapture(main);
    ReleaseCapture();
    SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_HAND)));
    SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_HAND)));
    // Five calls give three lines: setting the same capture or cursor again reports nothing, and
    // releasing the capture is reported as window 0.
    EXPECT_EQ(presenter.events,
        (std::vector<std::string> { "capture " + std::to_string(main), "capture 0", "cursor IDC_HAND" }));

    // A presenter installed late learns of what shows already; removing it ends the reports.
    SetPresenter(nullptr);
    // This presenter is local to the test, so it has to be replaced before the test returns;
    // SetPresenter(&presenter) below does that.
    RecordingPresenter late;
    SetPresenter(&late);
    RECT area;
    GetPresentedRect(main, &area);
    ASSERT_EQ(late.events.size(), 2u);
    EXPECT_EQ(late.events[0],
        "shown " + std::to_string(main) + " main " + RecordingPresenter::Rect(area) + " Late");
    EXPECT_EQ(late.events[1], "cursor IDC_HAND");
    // The whole area is reported as damaged at installation, so a late presenter knows it has
    // everything to draw.
    EXPECT_EQ(late.DamageBox(main), (RECT { 0, 0, area.Width(), area.Height() }));
    SetPresenter(&presenter);
    // Putting the first presenter back reports the window to it again; clearing leaves only what
    // the destruction brings.
    presenter.Clear();
    late.Clear();
    DestroyWindow(main);
    EXPECT_TRUE(late.events.empty());
    EXPECT_EQ(presenter.events, (std::vector<std::string> { "destroyed " + std::to_string(main) }));
    // Without a presenter a loop with nothing to do ends at once.
    SetPresenter(nullptr);
    MSG msg;
    EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));
    EXPECT_TRUE(presenter.waits.empty());
}

} // namespace

// ---- the menu window ----------------------------------------------------------------------------

// A popup menu on screen with nothing queued for it: the window layer draws it and the person's
// click, Esc or click elsewhere decides.
class MenuWindowTest : public PresenterTest {
protected:
    void SetUp() override
    {
        // The base comes first: it resets the window system and registers the class that the owner
        // window is made from.
        PresenterTest::SetUp();
        user_ = std::make_unique<ScriptedUser>(ScriptedUser::Mode::Lenient);
        owner_ = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, 0, "Owner");
        // Entries are counted from 0 with the separator included: First 0, separator 1, Second 2,
        // Grey 3, More 4. Deep is entry 0 of the submenu. Entry() takes these numbers, and its
        // tops table has to match this layout.
        menu_ = LoadMenuFromText("POPUP \"M\"\n"
                                 "  ITEM \"&First\", 101\n"
                                 "  SEPARATOR\n"
                                 "  ITEM \"&Second\\tCtrl-S\", 102\n"
                                 "  ITEM \"Grey\", 103 GRAYED\n"
                                 "  POPUP \"&More\"\n"
                                 "    ITEM \"&Deep\", 104\n"
                                 "  END\n"
                                 "END\n");
        ASSERT_NE(menu_, 0u);
    }
    void TearDown() override
    {
        DestroyMenu(menu_);
        user_.reset();
        PresenterTest::TearDown();
    }
    // The screen point of entry `index` of the open menu window `level` (0: the tracked one).
    POINT Entry(int index, int level = 0)
    {
        std::vector<HWND> menus;
        for (HWND h : GetChildren(0))
            if (GetClassName(h) == "#32768" && IsWindowVisible(h))
                menus.push_back(h);
        // An expectation doesn't leave the function, so the return below is what keeps the index
        // within the list when the menu isn't open.
        EXPECT_GT(menus.size(), size_t(level));
        if (menus.size() <= size_t(level))
            return {};
        // Submenus open later, above their parent menu.
        RECT r;
        // The list is read from its end, as the topmost window comes first. With two menus open,
        // level 0 is index 1 and level 1 is index 0.
        GetWindowRect(menus[menus.size() - 1 - size_t(level)], &r);
        // Where the five entries begin: an item takes 20 pixels, the separator 8 (23 to 31).
        static const int tops[] = { 3, 23, 31, 51, 71 };
        // For entry 2 this gives 1 + 31 + 8 = 40 below the window's top, well inside an item that
        // spans 32 to 52.
        return { r.left + 30, r.top + 1 + tops[index] + 8 };
    }
    // With TPM_RETURNCMD the result is the chosen command, or 0 for none. The call returns only
    // when the menu has ended, so a test must set onWait beforehand to act while it is open. The
    // loaded menu is a bar, hence its first submenu is the one tracked.
    int Track() { return TrackPopupMenu(GetSubMenu(menu_, 0), TPM_RETURNCMD, 150, 150, 0, owner_, nullptr); }
    int MenuWindows() const
    {
        int n = 0;
        for (HWND h : GetChildren(0))
            n += GetClassName(h) == "#32768";
        return n;
    }

    std::unique_ptr<ScriptedUser> user_;
    HWND owner_ = 0;
    HMENU menu_ = 0;
};

TEST_F(MenuWindowTest, AClickChoosesAndEscOrAClickElsewhereDismisses)
{
    int step = 0;
    Picture shown;
    presenter.onWait = [&](int) {
        // Only the first wait acts, when the menu is already open; later ones merely keep the loop
        // going.
        if (step++ > 0)
            return true;
        for (HWND h : GetChildren(0))
            if (GetClassName(h) == "#32768") {
                RECT r;
                GetWindowRect(h, &r);
                // The picture has to be taken during the wait, because the menu's window is gone
                // by the time Track returns.
                shown = ComposePresented(h, { 0, 0, r.Width(), r.Height() });
            }
        POINT p = Entry(2);
        InjectMouse(MouseAction::Move, p);
        InjectMouse(MouseAction::LeftDown, p);
        InjectMouse(MouseAction::LeftUp, p);
        return true;
    };
    EXPECT_EQ(Track(), 102);
    // It was shown as a popup of its own, drawn with text on the menu colour.
    EXPECT_NE(std::find_if(presenter.events.begin(), presenter.events.end(),
                  [](const std::string& e) { return e.find(" popup ") != std::string::npos; }),
        presenter.events.end());
    ASSERT_GT(shown.width, 40);
    std::set<uint32_t> colours(shown.pixels.begin(), shown.pixels.end());
    EXPECT_GE(colours.size(), 3u);
    EXPECT_EQ(MenuWindows(), 0);

    struct Dismissal {
        std::function<void()> person;
    } dismissals[] = {
        { [] {
            InjectKey(VK_ESCAPE, true);
            InjectKey(VK_ESCAPE, false);
        } },
        { [] {
            // 5,5 is outside both the menu, opened at 150,150, and the owner, which begins at
            // 100,100.
            InjectMouse(MouseAction::LeftDown, { 5, 5 });
            InjectMouse(MouseAction::LeftUp, { 5, 5 });
        } },
        { [this] {
            // A greyed item does nothing; Esc then ends the menu.
            POINT p = Entry(3);
            InjectMouse(MouseAction::LeftDown, p);
            InjectMouse(MouseAction::LeftUp, p);
            InjectKey(VK_ESCAPE, true);
        } },
    };
    for (Dismissal& d : dismissals) {
        // The step is set back for each way of dismissal, so that its input is fed in at the first
        // wait of its own Track call.
        step = 0;
        presenter.onWait = [&](int) {
            if (step++ == 0)
                d.person();
            return true;
        };
        EXPECT_EQ(Track(), 0);
        EXPECT_EQ(MenuWindows(), 0);
    }
    // The menu lies over the owner, which spans 100,100 to 500,400, so a click that fell through
    // would be recorded. The list isn't cleared in this test and thus covers the choice as well as
    // the dismissals.
    EXPECT_TRUE(got.empty() || std::none_of(got.begin(), got.end(), [](const Message& m) {
        return m.msg == WM_LBUTTONDOWN; // the owner never saw the clicks that the menu took
    }));
}

TEST_F(MenuWindowTest, SubmenusOpenBesideTheirItemAndKeysMove)
{
    int step = 0;
    presenter.onWait = [&](int) {
        if (step == 0) {
            // Hovering alone must open the submenu; no button is pressed. It is expected to be
            // there at the next wait, where Entry(0, 1) finds it as level 1.
            InjectMouse(MouseAction::Move, Entry(4));
        } else if (step == 1) {
            EXPECT_EQ(MenuWindows(), 2);
            POINT p = Entry(0, 1);
            InjectMouse(MouseAction::Move, p);
            InjectMouse(MouseAction::LeftDown, p);
            InjectMouse(MouseAction::LeftUp, p);
        }
        ++step;
        return true;
    };
    EXPECT_EQ(Track(), 104);
    // Down, Down, Enter: the first item, then the second (the separator is skipped).
    step = 0;
    presenter.onWait = [&](int) {
        // All three keys are queued in a single wait, so the loop has to work through them in
        // order before it asks again.
        if (step++ == 0)
            for (int vk : { VK_DOWN, VK_DOWN, VK_RETURN })
                InjectKey(vk, true);
        return true;
    };
    EXPECT_EQ(Track(), 102);
}

TEST_F(MenuWindowTest, QueuedChoicesAndNoPresenterNeedNoWindow)
{
    // The presenter is still installed here, but the queued choice goes first and answers without
    // a menu window or a click.
    user_->ExpectPopupMenu().Command(101);
    EXPECT_EQ(Track(), 101);
    SetPresenter(nullptr);
    EXPECT_EQ(Track(), 0); // nothing queued, nobody to ask: none
    EXPECT_EQ(MenuWindows(), 0);
}
