#pragma once
// The colour of the display: the monitor profile that every view converts to, read from the
// monitor settings "/sys/dev/monitor/./" (Calibrated, ColorMethod, Profile, WhitePnt,
// Primaries, Gamma).
//
// The viewport reads it at every configuration and hands the one profile, by shared ownership,
// to its render parameters (the viewer's transform) and to its thumbnail browser; either may go
// first, the profile lives as long as its last holder.
//
//     KEXMonitorProfile monitor = ConfigureDisplayColour(tree, params);   // VPM_CONFIGURE
//     SetThumbMonitorProfile(browser, monitor.profile);                   // kexthumb.h
//
// A null profile means the transform's default output: the built-in profile of the display's
// colourspace (sRGB for the viewers' BGR and BGRA bitmaps).
#include "colour/kexlcms.h"
#include "colour/kexrender.h"

class KEXImageFile;
class KEXPropBank;

struct KEXMonitorProfile {
    bool calibrated = false; // "Calibrated" is not 0
    kexlcms::SharedProfile profile; // null: the default output
};

// Reads the monitor settings. ColorMethod 1 opens the profile file named by "Profile" (a file
// that does not open raises KEXError -1 "Monitor profile '%s' cannot be opened"); 2 builds an
// RGB profile from the white point, the three primaries (each with Y = 1) and three 256-entry
// gamma curves; any other method, and an uncalibrated monitor, give no profile.
KEXMonitorProfile ReadMonitorProfile(KEXPropBank& tree);

// The profile of ColorMethod 2 from explicit values (chromaticities x, y; gamma exponents).
struct KEXMonitorModel {
    double white_x = 0.2831, white_y = 0.29711;
    double red_x = 0.64, red_y = 0.33, green_x = 0.29, green_y = 0.6, blue_x = 0.15, blue_y = 0.06;
    double gamma_red = 2.4, gamma_green = 2.4, gamma_blue = 2.4;
};
kexlcms::ProfilePtr BuildMonitorModelProfile(const KEXMonitorModel& model);

// Makes the profile the output of the transform (null: the default output).
void UseMonitorProfile(KEXColorTransform& transform, const kexlcms::SharedProfile& profile);

// The colour steps of a viewport's configuration: the monitor is read and its profile becomes
// the output of the parameters' transform (an uncalibrated monitor, or a method without a
// profile, gives the default output). Returns what was read, to be handed to the browser.
KEXMonitorProfile ConfigureDisplayColour(KEXPropBank& tree, KEXRenderParams& params);

// Whether a page of an opened file is converted to the display: grey pages never; others when
// the file asks for it, when the page carries a profile of its own (a tagged page stays managed
// whatever the untagged setting says), or when untagged pages are managed too.
bool PageNeedsColourManagement(KEXImageFile& file, bool manage_untagged);
