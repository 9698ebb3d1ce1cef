// Arbitrary bytes as an input profile: opening it must give a profile or null (errors go through
// the colour library's action, here "ignore"), and a transform from it into sRGB over a small
// pipe of the matching pixel type must convert or raise KEXError, never crash.
#include <cstddef>
#include <cstdint>

#include "colour/kexcolor.h"
#include "colour/kexlcms.h"
#include "colour/kexlcms1.h"
#include "foundation/kexerror.h"
#include "pipes/kexmemp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    kexlcms::ProfilePtr p(cmsOpenProfileFromMemTHR(kexlcms::Context(), data, cmsUInt32Number(size)));
    if (!p)
        return 0;
    const cmsColorSpaceSignature space = cmsGetColorSpace(p.get());
    const uint32_t code = kexlcms::ColorSpaceCodeOf(space);
    const uint32_t channels = cmsChannelsOf(space);
    if (code == 0 || channels == 0 || channels > 15)
        return 0;
    const KEXPixelType in_type = MakePixelType(code, channels, (size & 1) ? 2 : 1);
    try {
        KEXMemoryPipe in(in_type, 5, 3), out(KEX_PT_RGB_8, 5, 3);
        in.Allocate();
        out.Allocate();
        KEXColorTransform t;
        t.SetInputProfile(kexlcms::Share(std::move(p)));
        t.SetIntent(int32_t(size % 4));
        in.ApplyCMS(out, &t);
    } catch (const KEXError&) {
    }
    return 0;
}
