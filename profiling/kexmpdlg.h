#pragma once
// The picker's dialogs: the statistics dialog "PICKERDLG" that shows how well the grid fits
// before a take is accepted, and the scanner profiler "PROFILER" that builds an input profile
// from the measurement, a reference and a preset.
#include <string>

#include "platform/win/kexwin.h"

class KEXPipe;
class KEXPropBank;
class KEXPickerGrid;

// Registers the dialog templates of the profilers in a module.
void AddProfilingResources(kexplat::HINSTANCE module);

// A take: samples the image, shows PICKERDLG with the figures and the verdict, and when the user
// presses "OK - Take" writes the measurement set to "/sys/cms/Profilers/Input/Measurement" (when
// it is set). True when the take was accepted. An image the picker cannot read raises KEXError
// "Unsupported color space" before anything is shown; a measurement that cannot be written
// raises KEXError, and the take is not accepted.
bool TakeMeasurement(kexplat::HINSTANCE instance, kexplat::HWND owner, KEXPropBank& bank, KEXPickerGrid& grid,
    KEXPipe& image, const std::string& imageName);

// The picker's template dialog (10070 "Picker template"), run modally: the template among the
// templates of its directory (or browsed for), the safe frame, the picker's settings, and a
// preview of the grid. On OK "Selected" and "SafeFrame" of "/sys/cms/Profilers/Input/Picker/"
// hold the choice (also returned through templ and safeFrame) and the settings are stored;
// returns IDOK, IDCANCEL, or -1 when it cannot be shown.
intptr_t RunPickerTemplateDialog(kexplat::HINSTANCE instance, kexplat::HWND owner, KEXPropBank& bank,
    std::string* templ, int32_t* safeFrame);

// The scanner profiler dialog, run modally: IDOK after profiling was attempted, IDCANCEL when
// cancelled, -1 when it cannot be shown.
intptr_t RunScannerProfiler(kexplat::HINSTANCE instance, kexplat::HWND owner, KEXPropBank& bank);

// The profile name the profiler proposes for a preset without ICCPROFILE: "S<yyyy><mm><dd>.icm"
// of the local date in the colour directory, or, when that file exists, the first of
// "S<date>-2.icm", "S<date>-3.icm", ... that does not.
std::string ProposedScannerProfileName(int year, int month, int day);
// The same for today.
std::string ProposedScannerProfileName();
