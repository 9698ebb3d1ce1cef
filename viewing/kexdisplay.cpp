/*
 * Turns the stored monitor settings into a profile, either opened by name or built with Little
 * CMS, and makes it the output of a colour transform. ConfigureDisplayColour must read before it
 * applies, and returns the same shared profile for other views. Separately, a page is tested for
 * whether it needs conversion at all.
 */
#include "viewing/kexdisplay.h"

#include <cmath>
#include <vector>

#include "colour/kexcatalog.h"
#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexpipe.h"
#include "pipes/kexpixel.h"

namespace {

// A tabulated curve of 256 entries with that exponent.
kexlcms::ToneCurvePtr GammaTable(double gamma)
{
    std::vector<cmsUInt16Number> table(256);
    // Rounds to the nearest 16-bit value: with gamma 2.0, entry 51 is 0.2 squared times 65535 =
    // 2621.4, stored as 2621.
    for (int i = 0; i < 256; ++i)
        table[size_t(i)] = cmsUInt16Number(std::lround(std::pow(i / 255.0, gamma) * 65535.0));
    return kexlcms::ToneCurvePtr(cmsBuildTabulatedToneCurve16(kexlcms::Context(), 256, table.data()));
}

} // namespace

kexlcms::ProfilePtr BuildMonitorModelProfile(const KEXMonitorModel& m)
{
    const cmsCIExyY white { m.white_x, m.white_y, 1.0 };
    const cmsCIExyYTRIPLE primaries { { m.red_x, m.red_y, 1.0 }, { m.green_x, m.green_y, 1.0 },
        { m.blue_x, m.blue_y, 1.0 } };
    kexlcms::ToneCurvePtr r = GammaTable(m.gamma_red), g = GammaTable(m.gamma_green),
                          b = GammaTable(m.gamma_blue);
    if (!r || !g || !b)
        KEX_RAISE(-1, "Monitor profile: cannot build the gamma curves");
    // The smart pointers keep ownership; Little CMS copies the curves into the profile.
    cmsToneCurve* curves[3] = { r.get(), g.get(), b.get() };
    kexlcms::ProfilePtr profile(cmsCreateRGBProfileTHR(kexlcms::Context(), &white, &primaries, curves));
    if (!profile)
        KEX_RAISE(-1, "Monitor profile: cannot build the profile of the monitor settings");
    return profile;
}

KEXMonitorProfile ReadMonitorProfile(KEXPropBank& tree)
{
    KEXMonitorProfile out;
    // The names read below are relative to this directory, so the change comes first.
    tree.ChangeDirectory("/sys/dev/monitor/./");
    out.calibrated = tree.GetInt("Calibrated") != 0;
    if (!out.calibrated)
        return out;
    // Any other method returns calibrated as true with a null profile, so callers must test the
    // two separately.
    switch (tree.GetInt("ColorMethod")) {
    case 1: {
        const std::string name = tree.GetString("Profile");
        kexlcms::ProfilePtr p = OpenProfileByName(name);
        if (!p)
            KEX_RAISE(-1, "Monitor profile '%s' cannot be opened", name.c_str());
        out.profile = kexlcms::Share(std::move(p));
        break;
    }
    case 2: {
        KEXMonitorModel m;
        m.white_x = tree.GetDouble("WhitePnt/x");
        m.white_y = tree.GetDouble("WhitePnt/y");
        m.red_x = tree.GetDouble("Primaries/red/x");
        m.red_y = tree.GetDouble("Primaries/red/y");
        m.green_x = tree.GetDouble("Primaries/green/x");
        m.green_y = tree.GetDouble("Primaries/green/y");
        m.blue_x = tree.GetDouble("Primaries/blue/x");
        m.blue_y = tree.GetDouble("Primaries/blue/y");
        m.gamma_red = tree.GetDouble("Gamma/red");
        m.gamma_green = tree.GetDouble("Gamma/green");
        m.gamma_blue = tree.GetDouble("Gamma/blue");
        out.profile = kexlcms::Share(BuildMonitorModelProfile(m));
        break;
    }
    default:
        break;
    }
    return out;
}

void UseMonitorProfile(KEXColorTransform& transform, const kexlcms::SharedProfile& profile)
{
    // Null must still reach the transform: without a call, the profile of an earlier configuration
    // would remain its output.
    if (profile)
        transform.SetOutputProfile(profile);
    else
        transform.SetOutputProfileName("");
}

KEXMonitorProfile ConfigureDisplayColour(KEXPropBank& tree, KEXRenderParams& params)
{
    KEXMonitorProfile monitor = ReadMonitorProfile(tree);
    UseMonitorProfile(params.transform, monitor.profile);
    return monitor;
}

bool PageNeedsColourManagement(KEXImageFile& file, bool manage_untagged)
{
    KEXPipe* pipe = file.GetPipe();
    if (!pipe)
        return false;
    const uint32_t cs = PixelColorSpace(pipe->GetPixelType());
    // Tested before the untagged setting, which therefore cannot bring a grey or bilevel page into
    // colour management.
    if (cs == KEX_CS_GRAY || cs == KEX_CS_MONO)
        return false;
    if (file.RequiresColorManagement() || manage_untagged)
        return true;
    // Fetched last, when neither the file nor the setting has decided; a successful call that
    // yields no bytes counts as no profile.
    std::vector<uint8_t> embedded;
    return file.GetEmbeddedProfile(&embedded) && !embedded.empty();
}
