// The chart of the virtual scanner.
#include "platform/twain/kexchart.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "platform/twain/kexknowndevice.h"

namespace kexchart {

namespace {

// A patch fills its cell less this fraction at each side.
constexpr double kGap = 0.08;

// Makes 290 patches: 264 in the lettered rows, DMIN, DMAX and 24 greys. Each colour is computed
// from the device value it is stored with, so inverting the device on a patch's XYZ leads back to
// that value. The order made here is the order in which TemplateText and ReferenceText list the
// patches.
std::vector<Patch> Build()
{
    kexsynth::Device device;
    std::vector<Patch> patches;
    auto add = [&](std::string name, int column, int row, double r, double g, double b) {
        Patch p;
        p.name = std::move(name);
        p.column = column;
        p.row = row;
        p.device[0] = r;
        p.device[1] = g;
        p.device[2] = b;
        auto xyz = device.TrueXYZ(p.device);
        for (int k = 0; k < 3; ++k)
            p.xyz[k] = xyz[k] * 100.0;
        auto lab = kexsynth::XYZToLabD50(xyz.data());
        for (int k = 0; k < 3; ++k)
            p.lab[k] = lab[k];
        patches.push_back(p);
    };
    // Rows A to L: a 6 x 6 x 6 cube of device values, then 48 more spread by a fixed sequence.
    const double lo = 12.0, hi = 243.0;
    std::vector<std::array<double, 3>> values;
    // The last channel varies fastest: the second entry is (12, 12, 58.2), which becomes patch A2
    // with 58 after rounding.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 6; ++k)
                values.push_back(
                    { lo + (hi - lo) * i / 5.0, lo + (hi - lo) * j / 5.0, lo + (hi - lo) * k / 5.0 });
    for (int n = 0; n < 48; ++n) {
        // The additive recurrence of the plastic number: evenly spread, never repeating.
        double a = std::fmod(0.5 + (n + 1) * 0.8191725134, 1.0);
        double b = std::fmod(0.5 + (n + 1) * 0.6710436067, 1.0);
        double c = std::fmod(0.5 + (n + 1) * 0.5497004779, 1.0);
        // For n = 0 the fractions are about 0.319, 0.171 and 0.050, which round to the device
        // value (86, 52, 23). It is entry 216, so it lands in row 9, column 18, as patch J19.
        values.push_back({ lo + (hi - lo) * a, lo + (hi - lo) * b, lo + (hi - lo) * c });
    }
    for (int row = 0; row < 12; ++row)
        for (int col = 0; col < 22; ++col) {
            // The 216 cube values and 48 extra ones fill the 12 x 22 cells exactly; a change to
            // either count must keep the sum at 264 or this index leaves the vector.
            const auto& v = values[size_t(row * 22 + col)];
            add(std::string(1, char('A' + row)) + std::to_string(col + 1), col, row, std::round(v[0]),
                std::round(v[1]), std::round(v[2]));
        }
    // The lettered rows end at column 21, so column 22 stays empty beside them and column 23 holds
    // just these two patches.
    add("DMIN", 23, 0, 250, 250, 250);
    add("DMAX", 23, 11, 4, 4, 4);
    for (int i = 0; i < 24; ++i) {
        // The steps fall evenly from 245 to 10, about 10.2 apart before rounding: GS0 is 245, GS1
        // is 235 and GS23 is 10.
        double v = std::round(245.0 - (245.0 - 10.0) * i / 23.0);
        add("GS" + std::to_string(i), i, 12, v, v, v);
    }
    return patches;
}

std::string Fmt(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

} // namespace

// Built at the first call and not changed afterwards, which keeps the pointers that PatchAt hands
// out valid.
const std::vector<Patch>& ChartPatches()
{
    static const std::vector<Patch> patches = Build();
    return patches;
}

const Patch* PatchAt(double u, double v)
{
    // One pointer for each of the 312 cells, in row order; the 22 cells without a patch stay null.
    static const std::vector<const Patch*> grid = [] {
        std::vector<const Patch*> g(size_t(kColumns * kRows), nullptr);
        for (const Patch& p : ChartPatches())
            g[size_t(p.row * kColumns + p.column)] = &p;
        return g;
    }();
    // Excluding 1 itself keeps the column at most 23 and the row at most 12, inside the grid.
    if (u < 0 || u >= 1 || v < 0 || v >= 1)
        return nullptr;
    // The whole part picks the cell and the fraction is the place within it. With u = 0.52 and v =
    // 0.5, cu is 12.48 and cv is 6.5, so the result is column 12, row 6, patch G13. With u = 0.5
    // the fraction is 0, which lies in the gap.
    double cu = u * kColumns, cv = v * kRows;
    int col = int(cu), row = int(cv);
    double fu = cu - col, fv = cv - row;
    if (fu < kGap || fu > 1 - kGap || fv < kGap || fv > 1 - kGap)
        return nullptr;
    return grid[size_t(row * kColumns + col)];
}

const double* PaperDeviceValue()
{
    static const double paper[3] = { 250, 250, 250 };
    return paper;
}

std::string TemplateText()
{
    const auto& patches = ChartPatches();
    std::string t = "TEMPLATE\nORIGINATOR\t\"KEX\"\nDESCRIPTOR\t\"KEX synthetic IT8.7-like target\"\n"
                    "NUMBER_OF_FIELDS\t5\nBEGIN_DATA_FORMAT\nSAMPLE_ID\tPOS_X\tPOS_Y\tSIZE_X\tSIZE_Y\n"
                    "END_DATA_FORMAT\nNUMBER_OF_SETS\t"
        + std::to_string(patches.size()) + "\nBEGIN_DATA\n";
    for (const Patch& p : patches) {
        // A patch's lower left corner and size, y from the grid's bottom edge.
        double x0 = (p.column + kGap) / kColumns, w = (1 - 2 * kGap) / kColumns;
        // Rows count from the top but the template's y runs upwards, so the row is flipped: row 12
        // starts at 0.08 / 13, written as 403, and row 0 at 12.08 / 13, written as 60897.
        double y0 = (kRows - 1 - p.row + kGap) / kRows, h = (1 - 2 * kGap) / kRows;
        t += p.name + "\t" + std::to_string(long(std::lround(x0 * 65535))) + "\t"
            + std::to_string(long(std::lround(y0 * 65535))) + "\t"
            + std::to_string(long(std::lround(w * 65535))) + "\t"
            + std::to_string(long(std::lround(h * 65535))) + "\n";
    }
    return t + "END_DATA\n";
}

std::string ReferenceText()
{
    const auto& patches = ChartPatches();
    std::string t
        = "IT8.7/2\nORIGINATOR\t\"KEX\"\nDESCRIPTOR\t\"KEX synthetic IT8.7-like target: reference colours\"\n"
          "MANUFACTURER\t\"KEX virtual scanner's known device\"\n"
          "NUMBER_OF_FIELDS\t7\nBEGIN_DATA_FORMAT\nSAMPLE_ID\tXYZ_X\tXYZ_Y\tXYZ_Z\tLAB_L\tLAB_A\tLAB_B\n"
          "END_DATA_FORMAT\nNUMBER_OF_SETS\t"
        + std::to_string(patches.size()) + "\nBEGIN_DATA\n";
    for (const Patch& p : patches)
        t += p.name + "\t" + Fmt(p.xyz[0]) + "\t" + Fmt(p.xyz[1]) + "\t" + Fmt(p.xyz[2]) + "\t"
            + Fmt(p.lab[0]) + "\t" + Fmt(p.lab[1]) + "\t" + Fmt(p.lab[2]) + "\n";
    return t + "END_DATA\n";
}

} // namespace kexchart
