// The IT8 data object.
#include "host/kexstart.h"

namespace kexhost {

void NewIT8Object()
{
    PopString();
    KEX_RAISE(-1, "KEXIT8NEW: IT8 objects are not available in this build yet");
}

}  // namespace kexhost
