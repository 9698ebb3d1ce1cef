#pragma once
// A known scanner device: a matrix-shaper RGB device (Adobe RGB-like primaries, adapted to D50)
// with per-channel gammas, a smooth cross-channel nonlinearity, a paper white below the
// illuminant and a tinted black. The virtual scanner turns the colours of its chart into device
// values by inverting it; the engine's tests and benchmarks build targets from it.
#include <array>

#include "platform/kexplat.h"

namespace kexsynth {

struct KEXPLAT_API Device {
    double gamma[3] = { 2.0, 2.2, 1.9 };
    double crosstalk = 0.06; // strength of the cross-channel term
    double noise = 0.25; // standard deviation of the Lab noise of measurements
    double paper[3] = { 0.88, 0.885, 0.86 }; // paper white relative to D50, slightly warm
    // The linear mixing (XYZ of each channel at full drive, relative to D50, as columns): Adobe RGB
    // (1998) primaries adapted to D50 unless set.
    double matrix[3][3] = {
        { 0.6097559, 0.2052401, 0.1492240 },
        { 0.3111242, 0.6256560, 0.0632197 },
        { 0.0194811, 0.0608902, 0.7448387 },
    };
    double black[3] = { 0.011, 0.012, 0.010 }; // black relative to D50
    // Sets the matrix from the primaries' chromaticities (x, y), white D50.
    void SetPrimaries(const double xy[3][2]);
    // The true colour (XYZ, 0 ... 1, D50) of a device value (0 ... 255).
    std::array<double, 3> TrueXYZ(const double rgb[3]) const;
    std::array<double, 3> TrueLab(const double rgb[3]) const;
    // The device value (0 ... 255) whose true colour is nearest to xyz (0 ... 1, D50): the
    // response inverted by Newton's method, kept inside the device's range.
    std::array<double, 3> DeviceValue(const double xyz[3]) const;
};

// CIE Lab of XYZ relative to the D50 white (X 0.9642, Y 1, Z 0.8249), and back.
KEXPLAT_API std::array<double, 3> XYZToLabD50(const double xyz[3]);
KEXPLAT_API std::array<double, 3> LabToXYZD50(const double lab[3]);

} // namespace kexsynth
