// Start-up of the library's windowing side: the module registers itself with the window layer
// under its classic file name, and its resources (menus, cursors, accelerators) hang off that
// module instance. The viewer, browser, viewport and picker window classes register here as
// they are built.
#include "host/kexstart.h"

#include "platform/win/kexwin.h"
#include "viewing/kexviewres.h"

namespace kexhost {

void RegisterWindowClasses(uintptr_t /*instance*/)
{
    // Registering twice (a second __ZQinit32) gives the same instance; resources are added once.
    if (kexplat::GetModuleHandle("KEXSYS.DLL") != 0)
        return;
    kexplat::HINSTANCE module = kexplat::RegisterModule("KEXSYS.DLL");
    AddViewingResources(module);
}

} // namespace kexhost
