// The window base: state made on creation and deleted once after the last message, one dispatch
// to the handlers, input dropped while disabled, and no exception across the window procedure.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"
#include "platform/win/kexwindow.h"

using namespace kexplat;

namespace {

// What the probe windows did, in order, and how many of their states are alive.
std::vector<std::string> calls;
// Probe's constructor and destructor keep these two counts: alive goes up and down, while deleted
// only grows until SetUp clears it, so a double delete would show.
int alive = 0;
int deleted = 0;

// The message a probe throws on, and how.
enum class Throw { Nothing, Value, Pointer, Other };
// A probe throws only if the message matches and throwHow is not Nothing, so a value of 0 here
// does no harm by itself.
uint32_t throwOn = 0;
Throw throwHow = Throw::Nothing;

// An error thrown by pointer; counts its deletions so that the procedure's delete is seen.
int pointerErrorsDeleted = 0;
// It derives from std::runtime_error so that a handler catching a standard exception pointer can
// read its text. The destructor is the only evidence that the caught object was freed.
struct PointerError : std::runtime_error {
    using std::runtime_error::runtime_error;
    ~PointerError() override { ++pointerErrorsDeleted; }
};

// Both numbers lie above WM_USER, where messages belong to the window class, and they reach
// OnPrivateMessage.
constexpr uint32_t PM_DESTROYSELF = WM_USER + 7;
constexpr uint32_t PM_ECHO = WM_USER + 8;

// Moves and wheel turns carry no button and come out as "-".
std::string Button(MouseEvent::Button b)
{
    switch (b) {
    case MouseEvent::Button::Left:
        return "L";
    case MouseEvent::Button::Right:
        return "R";
    case MouseEvent::Button::Middle:
        return "M";
    default:
        return "-";
    }
}

// Each handler writes one line of text to calls, with the decoded arguments in it, so a test can
// compare what arrived and in what order. Some handlers then call Maybe, which throws if the test
// asked for it on that message.
class Probe : public KEXWindow {
public:
    explicit Probe(const CREATESTRUCT& cs)
        : param(reinterpret_cast<intptr_t>(cs.lpCreateParams))
    {
        ++alive;
        calls.push_back("construct " + std::to_string(param));
    }
    ~Probe() override
    {
        --alive;
        ++deleted;
        calls.push_back("delete");
    }
    intptr_t param;
    // Written after the window has been destroyed, so that the handler really uses its object's
    // memory at that point.
    int touched = 0;

private:
    // Most handlers call this after recording themselves, so calls shows that they ran even when
    // they threw. OnPrivateMessage calls it first, so a throwing echo leaves no entry.
    void Maybe(uint32_t msg)
    {
        if (msg != throwOn)
            return;
        switch (throwHow) {
        case Throw::Value:
            throw std::runtime_error("thrown by value");
        case Throw::Pointer:
            // Whoever catches the pointer owns it and has to delete it.
            throw new PointerError("thrown by pointer");
        case Throw::Other:
            // An int has no what(), so this takes the path for exceptions that are not standard
            // ones.
            throw 42;
        case Throw::Nothing:
            break;
        }
    }
    bool OnCreate(const CREATESTRUCT& cs) override
    {
        calls.push_back(std::string("create ") + cs.lpszName);
        Maybe(WM_CREATE);
        // A creation parameter of -1 makes the window refuse its own creation.
        return param != -1;
    }
    void OnDestroy() override { calls.push_back("destroy"); }
    bool OnSize(uint32_t type, int width, int height) override
    {
        calls.push_back(
            "size " + std::to_string(type) + " " + std::to_string(width) + "x" + std::to_string(height));
        return true;
    }
    void OnPaint(HDC hdc, const PAINTSTRUCT& ps) override
    {
        // The DC passed in must be the one in the paint structure. Otherwise the entry reads
        // "paint without dc" and the comparison fails.
        calls.push_back(std::string("paint") + (hdc != 0 && ps.hdc == hdc ? "" : " without dc"));
        Maybe(WM_PAINT);
    }
    // Gives for example "down R -3,9 keys 6". The delta is added for wheel messages only, since no
    // other mouse message has one.
    std::string Mouse(const char* what, const MouseEvent& e)
    {
        std::string s = std::string(what) + " " + Button(e.button) + " " + std::to_string(e.point.x) + ","
            + std::to_string(e.point.y) + " keys " + std::to_string(e.keys);
        if (e.message == WM_MOUSEWHEEL)
            s += " delta " + std::to_string(e.wheelDelta);
        return s;
    }
    bool OnMouseDown(const MouseEvent& e) override
    {
        calls.push_back(Mouse("down", e));
        Maybe(e.message);
        return true;
    }
    bool OnMouseUp(const MouseEvent& e) override
    {
        calls.push_back(Mouse("up", e));
        return true;
    }
    bool OnDoubleClick(const MouseEvent& e) override
    {
        calls.push_back(Mouse("double", e));
        return true;
    }
    bool OnMouseMove(const MouseEvent& e) override
    {
        calls.push_back(Mouse("move", e));
        return true;
    }
    bool OnMouseWheel(const MouseEvent& e) override
    {
        calls.push_back(Mouse("wheel", e));
        return true;
    }
    bool OnContextMenu(HWND target, POINT p) override
    {
        // The comparison prints as 1 when the message names this window itself as the target.
        calls.push_back("context " + std::to_string(target == Handle()) + " " + std::to_string(p.x) + ","
            + std::to_string(p.y));
        return true;
    }
    std::string Key(const char* what, const KeyEvent& e)
    {
        return std::string(what) + " " + std::to_string(e.key) + (e.system ? " sys" : "");
    }
    bool OnKeyDown(const KeyEvent& e) override
    {
        calls.push_back(Key("keydown", e));
        Maybe(e.message);
        return true;
    }
    bool OnKeyUp(const KeyEvent& e) override
    {
        calls.push_back(Key("keyup", e));
        return true;
    }
    bool OnChar(const KeyEvent& e) override
    {
        calls.push_back(Key("char", e));
        return true;
    }
    bool OnTimer(uintptr_t id) override
    {
        calls.push_back("timer " + std::to_string(id));
        Maybe(WM_TIMER);
        return true;
    }
    bool OnScroll(int bar, int request, int position, HWND control) override
    {
        // " ctl" marks a scroll that came from a control; a window's own scroll bar passes no
        // control handle.
        calls.push_back("scroll " + std::to_string(bar) + " " + std::to_string(request) + " "
            + std::to_string(position) + (control ? " ctl" : ""));
        return true;
    }
    bool OnFocus(bool gained, HWND) override
    {
        calls.push_back(gained ? "focus" : "blur");
        return true;
    }
    std::optional<LRESULT> OnCommand(int id, int code, HWND control) override
    {
        calls.push_back(
            "command " + std::to_string(id) + " " + std::to_string(code) + (control ? " ctl" : ""));
        Maybe(WM_COMMAND);
        // 5 here and 6 in OnNotify differ from the usual 0 and from the 1 given after a fault, so
        // a test can tell that the handler's own result came back to the sender.
        return 5;
    }
    std::optional<LRESULT> OnNotify(const NMHDR& h) override
    {
        calls.push_back("notify " + std::to_string(h.idFrom) + " " + std::to_string(h.code));
        return 6;
    }
    std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l) override
    {
        // Private messages have no handler of their own, so the message number itself decides
        // whether to throw.
        Maybe(msg);
        if (msg == PM_ECHO) {
            calls.push_back("echo " + std::to_string(w));
            return LRESULT(w) + l;
        }
        if (msg == PM_DESTROYSELF) {
            // The window goes while this handler runs: the state must outlive the handler.
            DestroyWindow(Handle());
            touched = 1;
            // The handle is already 0 here while the object still lives, so code that runs after
            // DestroyWindow must not count on Handle().
            calls.push_back("after destroy, handle " + std::to_string(Handle()));
            return 3;
        }
        // An empty result means not handled, and the message goes on to the default procedure.
        return std::nullopt;
    }
};

// Every test gets the PROBE class, cleared records and a fault handler that writes each report as
// text, for example "thrown by value @273" for WM_COMMAND.
class WindowBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes first because it may delete states left over from before, and their
        // destructors write to calls and the counters cleared below.
        ResetWindowSystem();
        calls.clear();
        alive = deleted = 0;
        throwOn = 0;
        throwHow = Throw::Nothing;
        pointerErrorsDeleted = 0;
        WNDCLASS wc;
        wc.lpszClassName = "PROBE";
        // Win32 takes a system colour number plus one as a class brush, so that colour 0 is not
        // mistaken for no brush.
        wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
        ASSERT_NE(RegisterWindowClass<Probe>(wc), 0);
        SetWindowFaultHandler([this](const WindowFault& f) {
            // The error pointer is null when the thrown object was not a standard exception.
            faults.push_back(f.what + " @" + std::to_string(f.message) + (f.error ? "" : " (not std)"));
        });
    }
    void TearDown() override
    {
        ResetWindowSystem();
        // Checked after the reset, which destroys the windows a test left open; a state still
        // counted now has no window to delete it.
        EXPECT_EQ(alive, 0) << "a window state outlived its window";
    }
    HWND Make(intptr_t param = 0, uint32_t style = WS_VISIBLE)
    {
        return CreateWindowEx(
            0, "PROBE", "probe", style, 10, 10, 120, 80, 0, 0, 0, reinterpret_cast<void*>(param));
    }
    std::vector<std::string> faults;
};

TEST_F(WindowBase, StateIsMadeOnCreationAndDeletedOnceAfterTheLastMessage)
{
    HWND h = Make(17);
    ASSERT_NE(h, 0u);
    auto* p = KEXWindow::FromHandleAs<Probe>(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->param, 17);
    EXPECT_EQ(p->Handle(), h);
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), reinterpret_cast<intptr_t>(p));
    // Only the first two entries are fixed. Creation may send further messages, such as a size,
    // after them.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "construct 17");
    EXPECT_EQ(calls[1], "create probe");
    EXPECT_EQ(GetWindowText(h), "probe"); // WM_NCCREATE still reached the default procedure
    EXPECT_EQ(LiveWindowStateCount(), 1u);

    calls.clear();
    EXPECT_TRUE(DestroyWindow(h));
    // OnDestroy still runs on a living object; the delete follows once the window has had its last
    // message.
    EXPECT_EQ(calls, (std::vector<std::string> { "destroy", "delete" }));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(KEXWindow::FromHandle(h), nullptr);
    EXPECT_EQ(LiveWindowStateCount(), 0u);
    // A stale handle is refused, and the state is not deleted a second time.
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(deleted, 1);
}

TEST_F(WindowBase, AWindowDestroyedInsideItsOwnHandlerIsDeletedWhenTheHandlerReturns)
{
    HWND h = Make();
    calls.clear();
    // The handler's result reaches the sender although its window went away halfway through.
    EXPECT_EQ(SendMessage(h, PM_DESTROYSELF, 0, 0), 3);
    // "destroy" comes from the nested DestroyWindow call. "delete" has to stay behind the
    // handler's own entry, or the handler would have been running on freed memory.
    EXPECT_EQ(calls, (std::vector<std::string> { "destroy", "after destroy, handle 0", "delete" }));
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowBase, StatesGoWithTheirParentsAndWithAReset)
{
    HWND top = Make(1);
    // For a child window the menu argument holds the control number, here 3.
    HWND child = CreateWindowEx(0, "PROBE", "child", WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, top, 3, 0, nullptr);
    ASSERT_NE(child, 0u);
    Make(2);
    EXPECT_EQ(alive, 3);
    DestroyWindow(top);
    // Destroying the first window takes its child along, so three states drop to one; the reset
    // then removes the unrelated window.
    EXPECT_EQ(alive, 1);
    ResetWindowSystem();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(deleted, 3);
}

TEST_F(WindowBase, FailedCreationsLeaveNoState)
{
    // OnCreate saying no, OnCreate throwing and the constructor throwing all fail the window.
    EXPECT_EQ(Make(-1), 0u);
    throwOn = WM_CREATE;
    throwHow = Throw::Value;
    EXPECT_EQ(Make(5), 0u);
    // 1 is the number of WM_CREATE.
    EXPECT_EQ(faults, (std::vector<std::string> { "thrown by value @1" }));

    WNDCLASS wc;
    wc.lpszClassName = "BROKEN";
    RegisterWindowClass(
        wc, [](const CREATESTRUCT&) -> std::unique_ptr<KEXWindow> { throw std::runtime_error("no state"); });
    EXPECT_EQ(CreateWindowEx(0, "BROKEN", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr), 0u);
    ASSERT_EQ(faults.size(), 2u);
    // The state is made during WM_NCCREATE, so a throwing factory is reported with that message.
    EXPECT_EQ(faults[1], "no state @" + std::to_string(WM_NCCREATE));
    EXPECT_EQ(alive, 0);
    // Two probes were built, for -1 and for 5, and both were deleted. The broken class never got
    // as far as having a state.
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(LiveWindowCount(), 0u);
}

TEST_F(WindowBase, OnlyWindowsOfTheBaseGiveTheirState)
{
    WNDCLASS wc;
    wc.lpszClassName = "PLAIN";
    wc.lpfnWndProc = DefWindowProc;
    RegisterClass(wc);
    HWND plain = CreateWindowEx(0, "PLAIN", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    // Any window may keep a number of its own in its user data. FromHandle must not take 12345 for
    // a state pointer.
    SetWindowLongPtr(plain, GWLP_USERDATA, 12345);
    EXPECT_EQ(KEXWindow::FromHandle(plain), nullptr);
    EXPECT_EQ(KEXWindow::FromHandle(0), nullptr);
}

// One message, how it is sent, and what the handler saw.
struct DispatchCase {
    uint32_t message;
    WPARAM w;
    LPARAM l;
    // Also used as the label when the check on the result fails.
    std::string seen;
    LRESULT result;
};

TEST_F(WindowBase, OneDispatchDecodesEachMessageForItsHandler)
{
    HWND h = Make();
    // WM_NOTIFY carries only a pointer, so the header has to live until the loop is done.
    NMHDR header;
    header.hwndFrom = h;
    header.idFrom = 44;
    header.code = -2;
    // Coordinates and wheel deltas are signed 16-bit halves: -3 travels as 0xFFFD and -120 as
    // 0xFF88, and both must come back negative. Keys are summed flags: MK_RBUTTON 2 plus MK_SHIFT
    // 4 gives 6. Commands and scrolls split the WPARAM in the same way, so 0x300 in the upper half
    // is read as code 768 and SB_THUMBTRACK 5 comes with position 33.
    const DispatchCase cases[] = {
        { WM_SIZE, SIZE_RESTORED, MAKELPARAM(30, 40), "size 0 30x40", 0 },
        { WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 7), "down L 5,7 keys 1", 0 },
        { WM_RBUTTONDOWN, MK_RBUTTON | MK_SHIFT, MAKELPARAM(-3, 9), "down R -3,9 keys 6", 0 },
        { WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(1, 2), "down M 1,2 keys 16", 0 },
        { WM_LBUTTONUP, 0, MAKELPARAM(6, 8), "up L 6,8 keys 0", 0 },
        { WM_RBUTTONUP, 0, MAKELPARAM(6, 8), "up R 6,8 keys 0", 0 },
        { WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(2, 3), "double L 2,3 keys 1", 0 },
        { WM_RBUTTONDBLCLK, MK_RBUTTON, MAKELPARAM(2, 3), "double R 2,3 keys 2", 0 },
        { WM_MOUSEMOVE, MK_CONTROL, MAKELPARAM(11, 12), "move - 11,12 keys 8", 0 },
        { WM_MOUSEWHEEL, MAKEWPARAM(0, -120), MAKELPARAM(100, 200), "wheel - 100,200 keys 0 delta -120", 0 },
        { WM_CONTEXTMENU, h, MAKELPARAM(-1, -1), "context 1 -1,-1", 0 },
        { WM_KEYDOWN, VK_LEFT, 1, "keydown 37", 0 },
        { WM_SYSKEYDOWN, 'F', 1, "keydown 70 sys", 0 },
        { WM_KEYUP, VK_LEFT, 1, "keyup 37", 0 },
        { WM_CHAR, 'a', 1, "char 97", 0 },
        { WM_TIMER, 9, 0, "timer 9", 0 },
        { WM_HSCROLL, MAKEWPARAM(SB_THUMBTRACK, 33), 0, "scroll 0 5 33", 0 },
        { WM_VSCROLL, SB_LINEDOWN, 0, "scroll 1 1 0", 0 },
        { WM_VSCROLL, SB_PAGEUP, LPARAM(h), "scroll 2 2 0 ctl", 0 },
        { WM_SETFOCUS, 0, 0, "focus", 0 },
        { WM_KILLFOCUS, 0, 0, "blur", 0 },
        { WM_COMMAND, MAKEWPARAM(1205, 0), 0, "command 1205 0", 5 },
        { WM_COMMAND, MAKEWPARAM(7, 0x300), LPARAM(h), "command 7 768 ctl", 5 },
        { WM_NOTIFY, 44, reinterpret_cast<LPARAM>(&header), "notify 44 -2", 6 },
        { PM_ECHO, 40, 2, "echo 40", 42 },
    };
    for (const auto& c : cases) {
        calls.clear();
        EXPECT_EQ(SendMessage(h, c.message, c.w, c.l), c.result) << c.seen;
        // The whole list is compared, so a message that reached two handlers, or one handler
        // twice, would fail here.
        EXPECT_EQ(calls, std::vector<std::string> { c.seen }) << "message " << c.message;
    }
    // Paint runs inside BeginPaint/EndPaint: the window is valid afterwards.
    InvalidateRect(h, nullptr, true);
    calls.clear();
    UpdateWindow(h);
    EXPECT_EQ(calls, std::vector<std::string> { "paint" });
    RECT r;
    EXPECT_FALSE(GetUpdateRect(h, &r, false));
    // Unhandled messages reach the default procedure: the text is kept, WM_CLOSE destroys.
    calls.clear();
    // Probe does not know this number and returns no value, so the 0 comes from the default
    // procedure.
    EXPECT_EQ(SendMessage(h, WM_USER + 99, 1, 2), 0);
    SetWindowText(h, "renamed");
    EXPECT_EQ(GetWindowText(h), "renamed");
    SendMessage(h, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(deleted, 1);
}

TEST_F(WindowBase, ADisabledWindowDropsInputButStillPaintsAndTimes)
{
    HWND h = Make();
    EnableWindow(h, false);
    const uint32_t input[] = { WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_MOUSEMOVE,
        WM_MOUSEWHEEL, WM_CONTEXTMENU, WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_SYSKEYDOWN };
    calls.clear();
    for (uint32_t m : input)
        EXPECT_EQ(SendMessage(h, m, 0, 0), 0) << m;
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(calls.empty()) << calls.front();
    // Input queued as a person would give it is dropped too.
    InjectClick(h, { 5, 5 });
    PumpMessages();
    // Only button presses are ruled out here; other entries may appear while the queue is pumped.
    // rfind with position 0 tests whether the entry starts with "down".
    for (const auto& c : calls)
        EXPECT_EQ(c.rfind("down", 0), std::string::npos) << c;

    calls.clear();
    SetTimer(h, 4, 10);
    InvalidateRect(h, nullptr, false);
    PumpMessages();
    UpdateWindow(h);
    // The message is sent directly, so the test does not depend on the 10 ms timer having run out
    // by now.
    SendMessage(h, WM_TIMER, 4, 0);
    // A command is not input from the mouse or keyboard, so it still reaches a disabled window.
    SendMessage(h, WM_COMMAND, 9, 0);
    // The pump may add entries of its own, so these checks look for each one without fixing order
    // or number.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "paint"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "timer 4"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "command 9 0"), calls.end());

    EnableWindow(h, true);
    // Cleared after enabling, so that the list holds just the key.
    calls.clear();
    SendMessage(h, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(calls, std::vector<std::string> { "keydown 13" });
}

// Each way of throwing, at each kind of handler: reported once, the message answers 1, the
// window and the loop carry on.
struct FaultCase {
    uint32_t message;
    Throw how;
    std::string report;
};

TEST_F(WindowBase, AnExceptionInAHandlerIsReportedAndTheLoopGoesOn)
{
    HWND h = Make();
    // Reports give the message in decimal: WM_COMMAND 0x111 is 273, WM_LBUTTONDOWN 0x201 is 513,
    // WM_KEYDOWN 0x100 is 256 and WM_TIMER 0x113 is 275.
    const FaultCase cases[] = {
        { WM_COMMAND, Throw::Value, "thrown by value @273" },
        { WM_LBUTTONDOWN, Throw::Pointer, "thrown by pointer @513" },
        { WM_KEYDOWN, Throw::Other, "unknown exception @256 (not std)" },
        { PM_ECHO, Throw::Value, "thrown by value @" + std::to_string(PM_ECHO) },
        { WM_TIMER, Throw::Pointer, "thrown by pointer @275" },
    };
    for (const auto& c : cases) {
        faults.clear();
        throwOn = c.message;
        throwHow = c.how;
        // The 1 stands in for the handler's result; OnCommand would have answered 5.
        EXPECT_EQ(SendMessage(h, c.message, 0, 0), 1) << c.report;
        EXPECT_EQ(faults, std::vector<std::string> { c.report });
    }
    // Two rows of the table throw by pointer, the mouse press and the timer.
    EXPECT_EQ(pointerErrorsDeleted, 2); // each error thrown by pointer deleted after its report

    // Posted through the loop: the throwing message is reported and the next one still arrives.
    UpdateWindow(h);
    faults.clear();
    throwOn = WM_COMMAND;
    throwHow = Throw::Value;
    PostMessage(h, WM_COMMAND, 1, 0);
    PostMessage(h, PM_ECHO, 2, 0);
    calls.clear();
    EXPECT_EQ(PumpMessages(), 2);
    EXPECT_EQ(faults.size(), 1u);
    // The command was recorded before it threw, and the echo proves that the loop carried on.
    EXPECT_EQ(calls, (std::vector<std::string> { "command 1 0", "echo 2" }));

    // A painter that throws still ends its painting.
    throwOn = WM_PAINT;
    InvalidateRect(h, nullptr, false);
    UpdateWindow(h);
    RECT r;
    // An update region left behind would make the window ask for the same failing paint again and
    // again.
    EXPECT_FALSE(GetUpdateRect(h, &r, false));
    // The paint's report joins the one from the posted command, as the list was not cleared in
    // between.
    EXPECT_EQ(faults.size(), 2u);
    EXPECT_TRUE(IsWindow(h));
}

TEST_F(WindowBase, FaultsGoToTheDebuggerWithoutAHandlerAndAThrowingReporterIsContained)
{
    HWND h = Make();
    throwOn = WM_COMMAND;
    throwHow = Throw::Value;
    std::string out;
    // The sink writes to a local string, so the previous one has to be put back before the test
    // returns. Only EXPECT checks are used in between, as a failing ASSERT would return early and
    // skip that.
    auto previousSink = SetDebugSink([&](std::string_view s) { out += s; });
    SetWindowFaultHandler(nullptr);
    EXPECT_EQ(SendMessage(h, WM_COMMAND, 1, 0), 1);
    // Without a handler the line names the window class and gives the message as four hex digits.
    EXPECT_EQ(out, "KEXWindow: PROBE message 0x0111: thrown by value\n");

    out.clear();
    SetWindowFaultHandler([](const WindowFault&) { throw std::runtime_error("reporter broke"); });
    // The second exception must not leave the window procedure either, and the first fault still
    // reaches the debug output.
    EXPECT_EQ(SendMessage(h, WM_COMMAND, 1, 0), 1);
    EXPECT_NE(out.find("thrown by value"), std::string::npos);
    SetDebugSink(previousSink);
}

// A window with a reporter of its own: its faults go there, not to the installed handler.
class OwnReporter : public KEXWindow {
public:
    // Static, so the test can read the reports without holding a pointer to a state that the
    // window owns.
    static inline std::vector<std::string> reported;

private:
    std::optional<LRESULT> OnCommand(int, int, HWND) override { throw std::logic_error("own fault"); }
    // This override takes the place of the default reporting, which is why the fixture's list
    // stays empty below.
    void OnFault(const WindowFault& f) override { reported.push_back(f.what); }
};

TEST_F(WindowBase, AWindowWithItsOwnReporterReportsItsFaults)
{
    WNDCLASS wc;
    wc.lpszClassName = "OWNREPORTER";
    ASSERT_NE(RegisterWindowClass<OwnReporter>(wc), 0);
    HWND h = CreateWindowEx(0, "OWNREPORTER", "", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    OwnReporter::reported.clear();
    EXPECT_EQ(SendMessage(h, WM_COMMAND, 1, 0), 1);
    EXPECT_EQ(OwnReporter::reported, std::vector<std::string> { "own fault" });
    EXPECT_TRUE(faults.empty());
}

// Paints its client area in one colour, counting its paints.
class Painter : public KEXWindow {
public:
    // Shared by all painters, so the test can change the colour of a window that already exists,
    // before its next paint.
    static inline COLORREF colour = RGB(10, 200, 30);
    static inline int paints = 0;

private:
    void OnPaint(HDC hdc, const PAINTSTRUCT&) override
    {
        ++paints;
        RECT r;
        GetClientRect(Handle(), &r);
        HBRUSH b = CreateSolidBrush(colour);
        FillRect(hdc, &r, b);
        DeleteObject(b);
    }
};

// There is no fixture here, so the test resets the window system itself at both ends.
TEST(WindowSnapshot, PicturesShowWhatTheWindowPaintsVisibleOrHidden)
{
    ResetWindowSystem();
    WNDCLASS wc;
    wc.lpszClassName = "PAINTER";
    ASSERT_NE(RegisterWindowClass<Painter>(wc), 0);
    const std::string dir = ::testing::TempDir();
    // A hidden window has never painted: its picture asks it to.
    HWND hidden = CreateWindowEx(0, "PAINTER", "", WS_POPUP, 0, 0, 40, 30, 0, 0, 0, nullptr);
    // Zeroed after creation, so that only paints caused by the snapshot are counted.
    Painter::paints = 0;
    ASSERT_TRUE(SnapshotWindow(hidden, dir + "hidden.png"));
    EXPECT_EQ(Painter::paints, 1);
    Picture p;
    ASSERT_TRUE(ReadPicturePng(dir + "hidden.png", &p));
    ASSERT_EQ(p.width, 40);
    EXPECT_EQ(p.ColourAt(20, 15), Painter::colour);
    // A visible window with a pending paint is painted before its picture; one that is up to
    // date is not painted again.
    HWND shown = CreateWindowEx(0, "PAINTER", "", WS_POPUP | WS_VISIBLE, 50, 0, 40, 30, 0, 0, 0, nullptr);
    // Changed while the window's first paint is still pending. Finding the new colour in the
    // picture shows that the paint ran during the snapshot.
    Painter::colour = RGB(200, 0, 90);
    Painter::paints = 0;
    ASSERT_TRUE(SnapshotWindow(shown, dir + "shown.png", true));
    EXPECT_EQ(Painter::paints, 1);
    ASSERT_TRUE(ReadPicturePng(dir + "shown.png", &p));
    EXPECT_EQ(p.ColourAt(0, 0), Painter::colour);
    ASSERT_TRUE(SnapshotWindow(shown, dir + "shown.png", true));
    // Still 1: the second picture was taken from what had already been painted.
    EXPECT_EQ(Painter::paints, 1);
    // Cleared first, so that the code read below can only come from the failed snapshot.
    SetLastError(0);
    EXPECT_FALSE(SnapshotWindow(0xBAD, dir + "none.png"));
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_WINDOW_HANDLE));
    ResetWindowSystem();
}

TEST(HostFormWindow, IsAWindowOfTheBase)
{
    ResetWindowSystem();
    SetLastError(0);
    HWND form = CreateHiddenHostWindow("FORM", 12);
    ASSERT_NE(form, 0u);
    // A successful creation must leave the last error as it was.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_NE(KEXWindow::FromHandle(form), nullptr);
    EXPECT_EQ(GetClassName(form), "KEXHOSTFORM");
    EXPECT_EQ(GetWindowText(form), "FORM");
    EXPECT_EQ(GetDlgCtrlID(form), 12);
    EXPECT_FALSE(IsWindowVisible(form));
    HWND second = CreateHiddenHostWindow("OTHER");
    EXPECT_NE(second, 0u);
    // Each host window has a state of its own, so destroying the first leaves exactly one, and the
    // reset removes that.
    EXPECT_EQ(LiveWindowStateCount(), 2u);
    DestroyWindow(form);
    EXPECT_EQ(LiveWindowStateCount(), 1u);
    ResetWindowSystem();
    EXPECT_EQ(LiveWindowStateCount(), 0u);
}

} // namespace
