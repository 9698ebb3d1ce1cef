// The host's object FORM owns a hidden top-level window of the window layer, so that the
// library's windows and dialogs have a real owner and FORM._H holds a real window handle.
#include "hostwindow.h"

#include "platform/win/kexwin.h"

namespace kexhostapp {

uint32_t CreateHostWindow()
{
    return kexplat::CreateHiddenHostWindow("FORM");
}

void DestroyHostWindow(uint32_t window)
{
    if (window != 0)
        kexplat::DestroyWindow(window);
}

} // namespace kexhostapp
