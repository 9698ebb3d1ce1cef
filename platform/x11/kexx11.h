#pragma once
// libkexx11.so: the X11 presenter. It shows the window layer's top-level windows on an X
// display and feeds the person's input back (see platform/win/kexpresenter.h):
//
//   std::string why;
//   auto presenter = kexplat::x11::OpenX11Presenter(nullptr, &why); // $DISPLAY
//   if (presenter) kexplat::SetPresenter(presenter.get());           // ... and back to nullptr
//
// Each visible top-level window is one X window: the client area of a captioned window (the
// window manager draws the frame), a popup override-redirect, a dialog transient for its owner.
// Damaged rectangles are composed by the window layer and put with MIT-SHM when the display
// shares memory with us, else with XPutImage. Only programs that show windows link this library;
// the library of imaging functions never does.
#include <memory>
#include <string>

#include "platform/win/kexpresenter.h"

#define KEXX11_API __attribute__((visibility("default")))

namespace kexplat::x11 {

class X11Presenter;

// Opens the display (nullptr: $DISPLAY), takes the desktop size and the screen's capabilities
// from its default screen, and returns the presenter (not yet installed). nullptr, with the
// reason in *error, when the display cannot be opened or shows no usable true-colour visual.
KEXX11_API std::unique_ptr<Presenter> OpenX11Presenter(const char* display, std::string* error);

// The X window that shows a top-level window (0: none), for tests and tools.
KEXX11_API unsigned long X11WindowOf(const Presenter& presenter, HWND hwnd);
// Whether damaged rectangles go through shared memory.
KEXX11_API bool X11UsesSharedMemory(const Presenter& presenter);

} // namespace kexplat::x11
