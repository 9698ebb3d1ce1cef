#pragma once
// The host's own window, whose handle FORM._H carries: the library parents its windows and
// dialogs to it. The window layer makes it in hostwindow.cpp.
#include <cstdint>

namespace kexhostapp {

// Made before the library starts; 0 while the host has no window.
uint32_t CreateHostWindow();
// At the end of the run, after the library released its objects.
void DestroyHostWindow(uint32_t window);

} // namespace kexhostapp
