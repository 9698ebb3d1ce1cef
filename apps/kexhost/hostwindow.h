#pragma once
// The host's own window, whose handle FORM._H carries: the library parents its windows and
// dialogs to it. The window layer makes it in hostwindow.cpp.
#include <cstdint>

namespace kexhostapp {

// Made before the library starts; 0 while the host has no window.
uint32_t CreateHostWindow();
// At the end of the run, after the library released its objects.
void DestroyHostWindow(uint32_t window);

// presenting.cpp: shows the windows on the X display when DISPLAY is set and KEX_HEADLESS is not
// 1 (a display that cannot be opened is one line on standard error; the run stays headless),
// and takes the presenter down at the end of the run.
void StartPresenter();
void StopPresenter();

} // namespace kexhostapp
