// KEXWindow: window state made with the window, one dispatch to virtual handlers, and no
// exception across a window procedure.
#include "platform/win/kexwindow.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

namespace kexplat {

namespace {

// The states of live windows by handle: the user-data slot holds the same pointer, but only a
// window of ours may be read back through it.
std::unordered_map<HWND, KEXWindow*>& States()
{
    // Function-local, so the map is built on its first use, even by a window made during static
    // initialisation. No lock guards it, so all use has to come from one thread.
    static std::unordered_map<HWND, KEXWindow*> states;
    return states;
}

// An empty handler means that none is installed, and ReportWindowFault then writes to the debug
// output.
WindowFaultHandler& FaultHandler()
{
    static WindowFaultHandler handler;
    return handler;
}

std::string Hex(uint32_t v)
{
    // The format pads to four digits but never cuts: 0xF gives 0x000F and 0x12345 keeps its five
    // digits. The longest result is ten characters plus the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(v));
    return text;
}

// Ends the painting that BeginPaint started, whatever the handler did.
class PaintScope {
public:
    explicit PaintScope(HWND hwnd)
        : hwnd_(hwnd)
    {
        // BeginPaint also validates the update region; without it Windows would keep sending
        // WM_PAINT.
        BeginPaint(hwnd_, &ps_);
    }
    ~PaintScope() { EndPaint(hwnd_, &ps_); }
    // A copy would call EndPaint a second time for the same painting.
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    const PAINTSTRUCT& ps() const { return ps_; }

private:
    HWND hwnd_;
    PAINTSTRUCT ps_;
};

// The coordinates are read as signed words, so a low word of 0xFFFF gives x = -1, as happens with
// a captured mouse or a monitor left of the primary one. For WM_MOUSEWHEEL the point is in screen
// coordinates, for the other mouse messages in client coordinates.
MouseEvent Mouse(uint32_t msg, MouseEvent::Button button, WPARAM w, LPARAM l)
{
    MouseEvent e;
    e.message = msg;
    e.button = button;
    e.point = { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
    e.keys = LOWORD(w);
    return e;
}

// For WM_CHAR and WM_SYSCHAR the key is a character code, for the up and down messages a virtual
// key. The flags are the untouched LPARAM, with repeat count and transition bits.
KeyEvent Key(uint32_t msg, WPARAM w, LPARAM l, bool system)
{
    KeyEvent e;
    e.message = msg;
    e.key = uint32_t(w);
    e.flags = l;
    e.system = system;
    return e;
}

} // namespace

// ---- faults ---------------------------------------------------------------------------------

WindowFaultHandler SetWindowFaultHandler(WindowFaultHandler handler)
{
    // Returns the previous handler so that a caller can put it back later; passing an empty one
    // restores the debug output.
    return std::exchange(FaultHandler(), std::move(handler));
}

void ReportWindowFault(const WindowFault& fault)
{
    try {
        if (FaultHandler()) {
            // A copy: the handler may install another while it runs.
            WindowFaultHandler handler = FaultHandler();
            handler(fault);
            return;
        }
        DebugOutput("KEXWindow: " + GetClassName(fault.hwnd) + " message " + Hex(fault.message) + ": "
            + fault.what + "\n");
    } catch (...) {
        DebugOutput("KEXWindow: the report of a window fault failed (" + fault.what + ")\n");
    }
}

// Runs the body and turns whatever it throws into a report and the answer 1. A throwing report is
// caught as well, so callers can rely on the code after this call being reached. The error pointer
// in the fault is valid only while the report runs.
LRESULT GuardWindowMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l, const std::function<LRESULT()>& body,
    const std::function<void(const WindowFault&)>& report)
{
    auto deliver = [&](const std::exception* error, std::string what) {
        WindowFault fault { hwnd, msg, w, l, error, std::move(what) };
        try {
            if (report)
                report(fault);
            else
                ReportWindowFault(fault);
        } catch (...) {
            DebugOutput("KEXWindow: the report of a window fault failed (" + fault.what + ")\n");
        }
    };
    try {
        return body();
    } catch (std::exception* error) {
        // Thrown by pointer: the handler that catches it deletes it.
        std::unique_ptr<std::exception> owned(error);
        deliver(error, error ? error->what() : "null error");
    } catch (const std::exception& error) {
        deliver(&error, error.what());
    } catch (...) {
        deliver(nullptr, "unknown exception");
    }
    return 1;
}

// ---- the base ------------------------------------------------------------------------------

KEXWindow::~KEXWindow() = default;

// Returns null for a foreign window, for one before its WM_NCCREATE and for one past its
// WM_NCDESTROY.
KEXWindow* KEXWindow::FromHandle(HWND hwnd)
{
    auto it = States().find(hwnd);
    return it == States().end() ? nullptr : it->second;
}

bool KEXWindow::IsInputMessage(uint32_t msg)
{
    // The ranges also take in messages that Dispatch has no case for, such as WM_DEADCHAR between
    // WM_KEYDOWN and WM_SYSCHAR.
    return (msg >= WM_KEYDOWN && msg <= WM_SYSCHAR) || (msg >= WM_MOUSEMOVE && msg <= WM_MOUSEWHEEL)
        || msg == WM_CONTEXTMENU;
}

LRESULT KEXWindow::DefaultProc(uint32_t msg, WPARAM w, LPARAM l)
{
    return DefWindowProc(hwnd_, msg, w, l);
}

void KEXWindow::OnFault(const WindowFault& fault)
{
    ReportWindowFault(fault);
}

LRESULT KEXWindow::Dispatch(uint32_t msg, WPARAM w, LPARAM l)
{
    // A disabled window drops input entirely: neither a handler nor the default procedure sees it.
    if (IsInputMessage(msg) && !IsWindowEnabled(hwnd_))
        return 0;
    // The default procedure runs only after the handler has declined, never before it.
    auto handled = [&](bool done) { return done ? LRESULT(0) : DefaultProc(msg, w, l); };
    // An empty optional means not handled; a contained 0 is a real answer and stops the default
    // procedure.
    auto result = [&](std::optional<LRESULT> r) { return r ? *r : DefaultProc(msg, w, l); };
    using Button = MouseEvent::Button;
    switch (msg) {
    case WM_CREATE:
        // An answer of -1 makes Windows destroy the window and fail its creation.
        return OnCreate(*reinterpret_cast<const CREATESTRUCT*>(l)) ? 0 : -1;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_SIZE:
        return handled(OnSize(uint32_t(w), LOWORD(uint64_t(l)), HIWORD(uint64_t(l))));
    case WM_PAINT: {
        // If OnPaint throws, unwinding ends the painting before the guard reports the fault.
        PaintScope paint(hwnd_);
        OnPaint(paint.ps().hdc, paint.ps());
        return 0;
    }
    case WM_ERASEBKGND:
        return OnEraseBackground(HDC(w)) ? 1 : DefaultProc(msg, w, l);
    case WM_LBUTTONDOWN:
        return handled(OnMouseDown(Mouse(msg, Button::Left, w, l)));
    case WM_RBUTTONDOWN:
        return handled(OnMouseDown(Mouse(msg, Button::Right, w, l)));
    case WM_MBUTTONDOWN:
        return handled(OnMouseDown(Mouse(msg, Button::Middle, w, l)));
    case WM_LBUTTONUP:
        return handled(OnMouseUp(Mouse(msg, Button::Left, w, l)));
    case WM_RBUTTONUP:
        return handled(OnMouseUp(Mouse(msg, Button::Right, w, l)));
    case WM_MBUTTONUP:
        return handled(OnMouseUp(Mouse(msg, Button::Middle, w, l)));
    case WM_LBUTTONDBLCLK:
        return handled(OnDoubleClick(Mouse(msg, Button::Left, w, l)));
    case WM_RBUTTONDBLCLK:
        return handled(OnDoubleClick(Mouse(msg, Button::Right, w, l)));
    case WM_MBUTTONDBLCLK:
        return handled(OnDoubleClick(Mouse(msg, Button::Middle, w, l)));
    case WM_MOUSEMOVE:
        return handled(OnMouseMove(Mouse(msg, Button::None, w, l)));
    case WM_MOUSEWHEEL: {
        MouseEvent e = Mouse(msg, Button::None, w, l);
        // The high word is signed: 0xFF88 becomes -120, one notch towards the user.
        e.wheelDelta = int16_t(HIWORD(uint64_t(w)));
        return handled(OnMouseWheel(e));
    }
    case WM_CONTEXTMENU:
        // A menu asked for by keyboard arrives with the point (-1, -1).
        return handled(OnContextMenu(HWND(w), POINT { GET_X_LPARAM(l), GET_Y_LPARAM(l) }));
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        // A handler that returns true for a system key keeps it from the default procedure, which
        // would otherwise turn Alt+F4 into a close.
        return handled(OnKeyDown(Key(msg, w, l, msg == WM_SYSKEYDOWN)));
    case WM_KEYUP:
    case WM_SYSKEYUP:
        return handled(OnKeyUp(Key(msg, w, l, msg == WM_SYSKEYUP)));
    case WM_CHAR:
    case WM_SYSCHAR:
        return handled(OnChar(Key(msg, w, l, msg == WM_SYSCHAR)));
    case WM_TIMER:
        return handled(OnTimer(uintptr_t(w)));
    case WM_HSCROLL:
    case WM_VSCROLL: {
        // A nonzero LPARAM is the handle of a scroll bar control; a window's own bars send 0 and
        // are told apart by the message.
        int bar = l != 0 ? SB_CTL : msg == WM_HSCROLL ? SB_HORZ : SB_VERT;
        return handled(OnScroll(bar, LOWORD(w), int16_t(HIWORD(w)), HWND(l)));
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        return handled(OnFocus(msg == WM_SETFOCUS, HWND(w)));
    case WM_CLOSE:
        // Returning true keeps the window open, because the default procedure is what destroys it
        // on WM_CLOSE.
        return handled(OnClose());
    case WM_COMMAND:
        return result(OnCommand(LOWORD(w), int16_t(HIWORD(w)), HWND(l)));
    case WM_NOTIFY:
        return result(l != 0 ? OnNotify(*reinterpret_cast<const NMHDR*>(l)) : std::nullopt);
    default:
        return result(msg >= WM_USER ? OnPrivateMessage(msg, w, l) : OnOtherMessage(msg, w, l));
    }
}

// The class procedure: makes the state on WM_NCCREATE, guards every message and deletes the
// state after WM_NCDESTROY, once no handler of the window is running any more.
struct WindowProcedure {
    static LRESULT Run(const KEXWindow::Factory& factory, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l)
    {
        KEXWindow* self = KEXWindow::FromHandle(hwnd);
        if (!self && msg == WM_NCCREATE && l != 0) {
            std::unique_ptr<KEXWindow> made;
            // No state exists yet whose OnFault could be called. The guard's result is ignored; a
            // null pointer afterwards marks the failure.
            GuardWindowMessage(hwnd, msg, w, l, [&] {
                made = factory(*reinterpret_cast<const CREATESTRUCT*>(l));
                return LRESULT(0);
            });
            if (!made)
                return 0; // the creation fails (and was reported when the factory threw)
            // From here the window owns the state, and the delete at the end of this function
            // frees it.
            self = made.release();
            self->hwnd_ = hwnd;
            States()[hwnd] = self;
            SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(self));
        }
        if (!self)
            return DefWindowProc(hwnd, msg, w, l);

        bool faulted = false;
        // Counts nested calls for this window. If a handler destroys its window, WM_NCDESTROY
        // arrives while the count is 1 and raises it to 2; the inner call leaves it at 1, so the
        // state survives until the outer handler has returned and the count is 0.
        ++self->running_;
        LRESULT r = GuardWindowMessage(
            hwnd, msg, w, l, [&] { return self->Dispatch(msg, w, l); },
            [&](const WindowFault& fault) {
                faulted = true;
                self->OnFault(fault);
            });
        --self->running_;
        if (faulted) {
            // A creation that failed fails the window; everything else answers 1.
            if (msg == WM_NCCREATE)
                r = 0;
            else if (msg == WM_CREATE)
                r = -1;
        }
        if (msg == WM_NCDESTROY && !self->finished_) {
            self->finished_ = true;
            States().erase(hwnd);
            // The slot is cleared only while it still holds this state, so a value that other code
            // stored there is left alone.
            if (GetWindowLongPtr(hwnd, GWLP_USERDATA) == reinterpret_cast<intptr_t>(self))
                SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
            self->hwnd_ = 0;
        }
        // The deleting call may be an outer one for a quite different message, hence the flag
        // instead of a test for WM_NCDESTROY.
        if (self->finished_ && self->running_ == 0)
            delete self;
        return r;
    }
};

WNDPROC KEXWindow::ClassProcedure(Factory factory)
{
    // The procedure and its copies share one factory, which lives as long as the last of them.
    auto shared = std::make_shared<const Factory>(std::move(factory));
    return [shared](HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
        return WindowProcedure::Run(*shared, hwnd, msg, w, l);
    };
}

uint16_t RegisterWindowClass(WNDCLASS wc, KEXWindow::Factory factory)
{
    // Replaces any procedure the caller had set in the structure.
    wc.lpfnWndProc = KEXWindow::ClassProcedure(std::move(factory));
    return RegisterClass(wc);
}

// ---- the host's window ------------------------------------------------------------------------

namespace {

// The hidden window of a host's own object: nothing of its own to do, every message is the
// default procedure's.
class HostFormWindow final : public KEXWindow { };

} // namespace

HWND CreateHiddenHostWindow(std::string_view title, int controlId)
{
    uint32_t lastError = GetLastError(); // probing for the class is no failure of the caller's
    bool registered = GetClassInfo(0, "KEXHOSTFORM", nullptr);
    SetLastError(lastError);
    if (!registered) {
        WNDCLASS wc;
        wc.lpszClassName = "KEXHOSTFORM";
        // A system colour used as a class brush is given as its index plus one, so that index 0 is
        // not taken for no brush.
        wc.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
        RegisterWindowClass<HostFormWindow>(wc);
    }
    // The style lacks WS_VISIBLE, so the window is created without being shown.
    return CreateWindowEx(0, "KEXHOSTFORM", title, WS_OVERLAPPED | WS_CAPTION, CW_USEDEFAULT, CW_USEDEFAULT,
        CW_USEDEFAULT, CW_USEDEFAULT, 0, uint32_t(controlId), 0, nullptr);
}

// A state leaves the count at WM_NCDESTROY, even if its deletion still waits for an outer handler.
size_t LiveWindowStateCount()
{
    return States().size();
}

} // namespace kexplat
