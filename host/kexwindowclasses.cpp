// Window classes of the library. The window layer registers KEXVIW, KEXTHUMB, KEXPORT and
// KEXSCPRF here, in this order; until it exists there is nothing to register.
#include "host/kexstart.h"

namespace kexhost {

void RegisterWindowClasses(uintptr_t /*instance*/) {}

}  // namespace kexhost
