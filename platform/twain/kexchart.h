#pragma once
// The virtual scanner's target: an IT8.7-like chart of 12 rows (A to L) of 22 patches, a row of
// 24 grey steps (GS0, the lightest, to GS23) and the paper white DMIN and darkest black DMAX, on a
// grid of 24 columns and 13 rows. Each patch is a device value of the known device
// (kexknowndevice.h) whose colour is the patch's reference; the scanner finds the device value
// again by inverting the device. examples/data/synthetic-target.itx lays the chart out for the
// picker (a "TEMPLATE"), examples/data/synthetic-target.it8 holds its reference colours.
#include <string>
#include <vector>

#include "platform/kexplat.h"

namespace kexchart {

inline constexpr int kColumns = 24, kRows = 13;

struct Patch {
    std::string name;
    int column = 0, row = 0; // the grid cell, rows counted from the top
    double device[3] = {}; // 0 ... 255
    double xyz[3] = {}; // 0 ... 100, D50
    double lab[3] = {};
};

KEXPLAT_API const std::vector<Patch>& ChartPatches();
// The patch at chart coordinates (u across, v down, 0 ... 1 over the grid), or null over the
// paper between patches.
KEXPLAT_API const Patch* PatchAt(double u, double v);
// The paper's device value (also DMIN's).
KEXPLAT_API const double* PaperDeviceValue();
// The chart's files: the template (positions in units of 1/65535 of the grid, y upwards) and
// the reference colours.
KEXPLAT_API std::string TemplateText();
KEXPLAT_API std::string ReferenceText();

} // namespace kexchart
