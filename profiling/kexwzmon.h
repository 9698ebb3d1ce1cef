#pragma once
// The monitor calibration wizard: with a colorimeter it measures a series of patches shown on
// the calibration screen and has the engine build a display profile; without one it runs the
// visual adjustments (brightness, geometry, primaries, gamma, white point) and stores them as the
// user calibration. Its results go to "/sys/dev/monitor/./" only when it finishes. Also the
// MONITORPROPS dialog, the monitor page of the configuration sheet, KEXGetMonitorName and
// CommonControl, which saves a user calibration as an ICC profile.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "platform/win/kexwin.h"

// Registers the wizard's dialog templates, the calibration screen's class and its bitmaps.
void AddMonitorWizardResources(kexplat::HINSTANCE module);

// Runs the wizard over the owner; 1 when finished, 0 when cancelled.
int MonitorWizard(kexplat::HINSTANCE instance, kexplat::HWND owner, KEXPropBank& bank);

// The monitor's name from the first readable EDID under /sys/class/drm (its monitor name
// descriptor), else "(Unknown monitor)". An override (tests) or KEX_MONITOR_NAME comes first.
std::string KEXGetMonitorName();
void SetMonitorNameOverride(std::optional<std::string> name);
// The monitor name descriptor of a base EDID block ("" when the block or the descriptor is not
// there).
std::string MonitorNameFromEdid(const std::vector<uint8_t>& edid);

// Saves the user calibration of the settings as an ICC profile after asking for its texts and a
// file; 1 when a profile was saved.
int CommonControl(kexplat::HWND owner, KEXPropBank& bank);

// The MONITORPROPS dialog.
intptr_t MonitorPropertiesDialog(kexplat::HINSTANCE instance, kexplat::HWND owner, KEXPropBank& bank);

// The monitor page of the configuration sheet (dialog 10000).
class KEXMonitorPage : public KEXPropertyPage {
public:
    enum : int { kTemplate = 10000, kInfo = 250, kCalibrate = 230, kAdvanced = 240 };
    KEXMonitorPage(kexplat::HINSTANCE instance, KEXPropBank& bank);
    int OnInit() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;

private:
    void Refresh();
    KEXPropBank& bank_;
};

// A measured patch: name and 8-bit device values.
struct KEXMonitorPatch {
    std::string name;
    uint8_t r = 0, g = 0, b = 0;
};
// The short set (27 patches) or the extended set (rows A to L of 19, then the short set).
const std::vector<KEXMonitorPatch>& MonitorPatchSet(bool extended);

// The name of a new monitor profile: "M<yyyy><mm><dd>.icm" in the colour directory, or when that
// exists the first free "M<date>-2.icm", "M<date>-3.icm", ...
std::string ProposedMonitorProfileName(int year, int month, int day);

// The wizard's state, kept for the process.
struct KEXMonitorWizardState {
    double gamma[3] = { 2.4, 2.4, 2.4 };
    int gammaType = 0;
    double primaries[9] = { 0.64, 0.33, 1.0, 0.29, 0.6, 1.0, 0.15, 0.06, 1.0 };
    double white[3] = { 0.2831, 0.29711, 1.0 };
    double ycorrection = 1.0;
    std::string profile; // built by the colorimeter path
    bool flatPanel = false;
    int preset = 0;
    std::string manufacturer, model = "(monitor)", description = "(no description)", copyright;
};
KEXMonitorWizardState& MonitorWizardState();

// The primaries presets of the primaries page: name and x, y of red, green and blue.
struct KEXPrimariesPreset {
    const char* name;
    double xy[6];
};
const std::vector<KEXPrimariesPreset>& PrimariesPresets();
