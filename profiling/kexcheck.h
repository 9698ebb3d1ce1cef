#pragma once
// The profile checker: runs a target's device RGB values through an input profile into L*a*b*
// (D50, absolute colorimetric), compares them with the target's reference colours and writes the
// differences as an IT8 report of sheet type "LCMS_ERROR_REPORT".
#include <string>
#include <vector>

struct KEXCheckSummary {
    int patches = 0;
    double meanDE = 0, maxDE = 0, minDE = 0, stdDE = 0; // CIE 1976 dE*ab
    double meanDE2000 = 0, maxDE2000 = 0;
    // What the check found worth telling about the sheets (a sample name given twice).
    std::vector<std::string> notes;
    // Why no report was written ("" after a check that gave one).
    std::string failure;
};

// 1 when the report was written, 0 otherwise (the profile cannot be read, no patch carries both
// RGB and XYZ, no measurement is given and the profile holds no target, or the report cannot be
// written). The reference sheet defines the patches and the measurement sheet is merged into it by
// sample name; either may be empty, and with both empty the profile's own 'targ' tag is used.
// The profile converts by absolute colorimetry, or relative colorimetry when `relative` (for a
// reference relative to the device's own white, adapted to D50).
int CheckProfile(const std::string& profile, const std::string& measurement, const std::string& reference,
    const std::string& report, KEXCheckSummary* summary = nullptr, bool relative = false);
