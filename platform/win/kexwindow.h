#pragma once
// KEXWindow: the base of the library's windows (viewport, viewer, browser, picker, calibration
// screen, device dialogs).
//
// A window class registered through RegisterWindowClass makes one state object per window: the
// class's factory builds it on WM_NCCREATE, the window's user-data slot holds it, and it is
// deleted after the window's last message (WM_NCDESTROY), once every handler that is still
// running on it has returned. Every message goes through one dispatch (Dispatch) to a virtual
// handler: creation and destruction, size, paint, mouse, keys, timers, scroll bars, commands,
// notifications and the class's private messages. A handler that does not handle its message
// leaves it to the default procedure. Mouse and key input reaching a disabled window is dropped;
// paint, timers and everything else still arrive.
//
// No exception ever leaves a window procedure: whatever a handler throws (an error object, a
// pointer to one, anything at all) is caught at the procedure, handed to the window's OnFault
// and so to the fault handler the library installs (SetWindowFaultHandler), and the message
// returns 1. The window and its loop go on.
//
//   class Counter : public KEXWindow {
//       bool OnMouseDown(const MouseEvent& e) override { ++clicks; return true; }
//       std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM, LPARAM) override
//       { return msg == CM_GETCLICKS ? std::optional<LRESULT>(clicks) : std::nullopt; }
//       int clicks = 0;
//   };
//   WNDCLASS wc; wc.lpszClassName = "COUNTER";
//   RegisterWindowClass<Counter>(wc);
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/win/kexwin.h"

namespace kexplat {

struct NMHDR;

// ---- faults ---------------------------------------------------------------------------------
// An exception that reached a window procedure.
struct WindowFault {
    HWND hwnd = 0;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // The error as thrown (by value or as a pointer, which the procedure deletes after the
    // report); null for an exception that is not a std::exception.
    const std::exception* error = nullptr;
    std::string what; // the error's text, or "unknown exception"
};
// The library installs one at load to hand the error to its reporter. Without one a fault is
// written to the debugger output. Returns the previous handler; ResetWindowSystem forgets it.
using WindowFaultHandler = std::function<void(const WindowFault&)>;
KEXPLAT_API WindowFaultHandler SetWindowFaultHandler(WindowFaultHandler handler);
// Delivers a fault to the installed handler (or the debugger output). A handler that throws in
// turn is traced and ignored.
KEXPLAT_API void ReportWindowFault(const WindowFault& fault);
// Runs body (a window procedure's work) so that no exception leaves it: an exception is reported
// through report (default: ReportWindowFault) and the result is 1.
KEXPLAT_API LRESULT GuardWindowMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l,
    const std::function<LRESULT()>& body, const std::function<void(const WindowFault&)>& report = {});

// ---- events handed to the handlers ---------------------------------------------------------
struct MouseEvent {
    enum class Button : uint8_t { None, Left, Right, Middle };
    uint32_t message = 0;
    Button button = Button::None; // the button pressed, released or double-clicked
    POINT point; // client coordinates (screen coordinates for the wheel, as its message has them)
    uint32_t keys = 0; // MK_ flags
    int wheelDelta = 0;
};
struct KeyEvent {
    uint32_t message = 0;
    uint32_t key = 0; // virtual key; the character for OnChar
    LPARAM flags = 0; // repeat count and key flags as the message gives them
    bool system = false; // WM_SYSKEYDOWN, WM_SYSKEYUP, WM_SYSCHAR (Alt held)
};

// ---- the base ------------------------------------------------------------------------------
class KEXPLAT_API KEXWindow {
public:
    KEXWindow() = default;
    virtual ~KEXWindow();
    KEXWindow(const KEXWindow&) = delete;
    KEXWindow& operator=(const KEXWindow&) = delete;

    // The window; 0 once its last message has been handled.
    HWND Handle() const { return hwnd_; }
    // The state of a window made by a class of RegisterWindowClass, or null.
    static KEXWindow* FromHandle(HWND hwnd);
    template <class T> static T* FromHandleAs(HWND hwnd) { return dynamic_cast<T*>(FromHandle(hwnd)); }

    // The one dispatch: the message to its handler, unhandled ones to DefaultProc, input of a
    // disabled window dropped. Exceptions pass through here; the class procedure catches them.
    LRESULT Dispatch(uint32_t msg, WPARAM w, LPARAM l);
    // The default procedure (DefWindowProc unless overridden, e.g. by a dialog-like window).
    virtual LRESULT DefaultProc(uint32_t msg, WPARAM w, LPARAM l);

    // Whether a message is mouse or key input (dropped while the window is disabled).
    static bool IsInputMessage(uint32_t msg);

    // How windows make their state: a factory per class.
    using Factory = std::function<std::unique_ptr<KEXWindow>(const CREATESTRUCT&)>;
    // The procedure of a class whose windows are made by factory (for RegisterClass).
    static WNDPROC ClassProcedure(Factory factory);

protected:
    // Creation: false fails CreateWindowEx (WM_CREATE returns -1).
    virtual bool OnCreate(const CREATESTRUCT& /*cs*/) { return true; }
    // WM_DESTROY; the state lives on until after WM_NCDESTROY.
    virtual void OnDestroy() { }
    // Each handler returns whether it handled its message; false leaves it to DefaultProc.
    virtual bool OnSize(uint32_t /*type*/, int /*width*/, int /*height*/) { return false; }
    // Inside BeginPaint and EndPaint (EndPaint runs even when the handler throws).
    virtual void OnPaint(HDC /*hdc*/, const PAINTSTRUCT& /*ps*/) { }
    virtual bool OnEraseBackground(HDC /*hdc*/) { return false; }
    virtual bool OnMouseDown(const MouseEvent& /*e*/) { return false; }
    virtual bool OnMouseUp(const MouseEvent& /*e*/) { return false; }
    virtual bool OnDoubleClick(const MouseEvent& /*e*/) { return false; }
    virtual bool OnMouseMove(const MouseEvent& /*e*/) { return false; }
    virtual bool OnMouseWheel(const MouseEvent& /*e*/) { return false; }
    // WM_CONTEXTMENU: the point is in screen coordinates (-1, -1 from the keyboard).
    virtual bool OnContextMenu(HWND /*target*/, POINT /*screen*/) { return false; }
    virtual bool OnKeyDown(const KeyEvent& /*e*/) { return false; }
    virtual bool OnKeyUp(const KeyEvent& /*e*/) { return false; }
    virtual bool OnChar(const KeyEvent& /*e*/) { return false; }
    virtual bool OnTimer(uintptr_t /*id*/) { return false; }
    // WM_HSCROLL / WM_VSCROLL: bar SB_HORZ or SB_VERT (SB_CTL for a scroll-bar control).
    virtual bool OnScroll(int /*bar*/, int /*request*/, int /*position*/, HWND /*control*/) { return false; }
    virtual bool OnFocus(bool /*gained*/, HWND /*other*/) { return false; }
    virtual bool OnClose() { return false; }
    // WM_COMMAND: the identifier, the notification code, the control (0 for menus and
    // accelerators). A result replaces the default procedure's.
    virtual std::optional<LRESULT> OnCommand(int /*id*/, int /*code*/, HWND /*control*/)
    {
        return std::nullopt;
    }
    // WM_NOTIFY from a child.
    virtual std::optional<LRESULT> OnNotify(const NMHDR& /*header*/) { return std::nullopt; }
    // Messages from WM_USER on: the class's private family.
    virtual std::optional<LRESULT> OnPrivateMessage(uint32_t /*msg*/, WPARAM, LPARAM) { return std::nullopt; }
    // Any other message.
    virtual std::optional<LRESULT> OnOtherMessage(uint32_t /*msg*/, WPARAM, LPARAM) { return std::nullopt; }
    // An exception escaped a handler of this window; the default hands it to ReportWindowFault.
    // A window with a reporter of its own overrides this.
    virtual void OnFault(const WindowFault& fault);

private:
    friend struct WindowProcedure;
    HWND hwnd_ = 0;
    int running_ = 0; // handlers of this window on the call stack
    bool finished_ = false; // WM_NCDESTROY has been handled
};

// Registers a class whose windows are T, made with T(cs) when T has that constructor, else T().
// wc.lpfnWndProc is replaced by the class procedure. Returns the atom, 0 as RegisterClass does.
KEXPLAT_API uint16_t RegisterWindowClass(WNDCLASS wc, KEXWindow::Factory factory);
template <class T> uint16_t RegisterWindowClass(WNDCLASS wc)
{
    static_assert(std::is_base_of_v<KEXWindow, T>);
    return RegisterWindowClass(std::move(wc), [](const CREATESTRUCT& cs) -> std::unique_ptr<KEXWindow> {
        if constexpr (std::is_constructible_v<T, const CREATESTRUCT&>)
            return std::make_unique<T>(cs);
        else
            return std::make_unique<T>();
    });
}

// ---- private message families ---------------------------------------------------------------
// A message with its parameters packed, as the header of a message family makes it. Each family
// header holds an enum of its numbers and, per message, a function that packs the parameters into
// a KEXMessage and one that unpacks them in the handler, so both sides agree in one place.
struct KEXMessage {
    uint32_t msg = 0;
    WPARAM w = 0;
    LPARAM l = 0;
    LRESULT Send(HWND hwnd) const { return SendMessage(hwnd, msg, w, l); }
    bool Post(HWND hwnd) const { return PostMessage(hwnd, msg, w, l); }
};
// Pointers (objects, buffers, functions) travel in either parameter as integers.
template <class T> inline WPARAM PointerWParam(T* p)
{
    return reinterpret_cast<WPARAM>(p);
}
template <class T> inline LPARAM PointerLParam(T* p)
{
    return reinterpret_cast<LPARAM>(p);
}
template <class T> inline T* WParamPointer(WPARAM w)
{
    return reinterpret_cast<T*>(w);
}
template <class T> inline T* LParamPointer(LPARAM l)
{
    return reinterpret_cast<T*>(l);
}

// Live window states (leak checks in tests).
KEXPLAT_API size_t LiveWindowStateCount();

} // namespace kexplat
