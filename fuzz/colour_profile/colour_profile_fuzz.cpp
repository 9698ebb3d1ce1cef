// Arbitrary bytes as an input profile: opening it must give a profile or null (errors go through
// the colour library's action, here "ignore"), and a transform from it into sRGB over a small
// pipe of the matching pixel type must convert or raise KEXError, never crash. The names the
// profile combos show (Little CMS 1's product name and info, the raw calibration tag included)
// are read from it first.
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
    if (kexlcms::TakeProductName(p.get()).size() + kexlcms::TakeProductInfo(p.get()).size() == 0)
        return 0; // never: the info always names a white point
    // The colour space as the header holds it: any 32-bit value, which an enumeration may not
    // hold, so it becomes one only when it names a colour space we know.
    if (size < 20)
        return 0;
    const uint32_t field
        = uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 | uint32_t(data[18]) << 8 | data[19];
    const uint32_t code = kexlcms::ColorSpaceCodeOfField(field);
    if (code == 0)
        return 0;
    const uint32_t channels = cmsChannelsOf(static_cast<cmsColorSpaceSignature>(field));
    if (channels == 0 || channels > 15)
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
