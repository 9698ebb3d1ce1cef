// The viewport scripted object. Until the viewport window exists in this build, the
// constructor takes its seven arguments and fails with a script error that says so.
#include "host/kexstart.h"

namespace kexhost {

void NewViewportObject()
{
    for (int i = 0; i < 7; ++i)
        PopInteger();
    KEX_RAISE(-1, "KEXVIEWPORTNEW: viewport windows are not available in this build");
}

} // namespace kexhost
