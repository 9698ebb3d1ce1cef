// Until the window layer gives the host a (hidden) window, the host has none and FORM._H is 0.
#include "apps/kexhost/hostwindow.h"

namespace kexhostapp {

uint32_t CreateHostWindow() { return 0; }

void DestroyHostWindow(uint32_t /*window*/) {}

}  // namespace kexhostapp
