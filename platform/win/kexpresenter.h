#pragma once
// Presenters: what shows the window layer's top-level windows to a person.
//
// The window layer stays the owner of every window, its framebuffer and its messages; a
// presenter only mirrors the top-level windows somewhere (an X display, a recording in a test)
// and feeds the person's input back through the ordinary injection calls (InjectMouse,
// InjectKey, PostMessage). The window layer tells the installed presenter of each change it must
// mirror, and asks it to wait for input when a loop has nothing queued. Without a presenter
// nothing changes: a loop with nothing to do ends as it always has.
//
// What a presenter shows of a top-level window is its presented area: the client area of a
// captioned window (a window manager draws the frame and the title), the whole window of any
// other (popups, menus, frameless windows). Damage and composed pictures are in the presented
// area's coordinates, (0, 0) at its top-left.
#include <string>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

namespace kexplat {

enum class PresentedRole {
    Main, // an unowned window with a caption
    Dialog, // an owned window with a caption: transient for its owner
    Popup, // a window without a caption (menus, tips): placed by the program, no frame
};

struct PresentedWindow {
    HWND hwnd = 0;
    HWND owner = 0; // the top-level owner, or 0
    PresentedRole role = PresentedRole::Main;
    RECT screen; // the presented area on the screen
    std::string title;
};

class KEXPLAT_API Presenter {
public:
    virtual ~Presenter();
    // A top-level window became visible (or is visible when the presenter is installed).
    virtual void WindowShown(const PresentedWindow& window) = 0;
    virtual void WindowHidden(HWND hwnd) = 0;
    // The presented area moved on the screen (its top-left, screen coordinates).
    virtual void WindowMoved(HWND hwnd, POINT screen) = 0;
    // The presented area changed size; its whole area is damaged as well.
    virtual void WindowResized(HWND hwnd, SIZE size) = 0;
    virtual void WindowRetitled(HWND hwnd, const std::string& title) = 0;
    // The window is about to go (a visible one is not reported hidden first).
    virtual void WindowDestroyed(HWND hwnd) = 0;
    // Pixels of a visible top-level window's presented area changed.
    virtual void Damaged(HWND hwnd, const RECT& area) = 0;
    // The cursor the window layer shows now (0: none).
    virtual void CursorChanged(HCURSOR cursor) = 0;
    // The window that captures the mouse now (0: none).
    virtual void CaptureChanged(HWND hwnd) = 0;
    // Put what was damaged on screen now (a loop is about to wait, a pump has ended).
    virtual void Flush() = 0;
    // Waits until input may have arrived or timeoutMs passed (-1: no limit; 0: look only), feeding
    // what arrived into the window layer. Returns false when nothing can arrive from the person
    // any more (no window is shown, the display is gone): the loop then ends as a headless one.
    virtual bool WaitForInput(int timeoutMs) = 0;
};

// Installs a presenter (not owned; nullptr removes it) and returns the previous one. A new
// presenter is told at once of every visible top-level window.
KEXPLAT_API Presenter* SetPresenter(Presenter* presenter);
KEXPLAT_API Presenter* GetPresenter();

// The presented area of a top-level window on the screen; false for a child or an invalid handle.
KEXPLAT_API bool GetPresentedRect(HWND hwnd, RECT* screen);
KEXPLAT_API PresentedWindow DescribePresented(HWND hwnd);
// One rectangle of a top-level window's presented area as it shows now (the framebuffers of
// the window and its visible children composed), top-down 0x00RRGGBB; the rectangle is clipped
// to the area. Nothing is painted: the pending paints of a loop come first.
KEXPLAT_API Picture ComposePresented(HWND hwnd, const RECT& area);

} // namespace kexplat
