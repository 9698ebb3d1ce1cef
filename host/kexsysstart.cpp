// The system object "KEXSYS". The configuration subsystem builds the KEXSystem instance here:
// create the host object with the owner, make the instance (module instance, owner window,
// "KEX32.INI"), declare its twelve methods, SetObjectAttribute(object, 3) and
// RegisterGlobal("KEXSYS", object). host/kexsystem.cpp does it.
#include "host/kexstart.h"
#include "host/kexsystem.h"

namespace kexhost {

void CreateSystemObject(Object owner, uint32_t owner_window)
{
    CreateKEXSystemObject(owner, owner_window);
}

} // namespace kexhost
