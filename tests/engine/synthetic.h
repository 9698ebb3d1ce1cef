#pragma once
// Synthetic scanner targets from a known device, shared by the engine's tests and its comparison
// with ArgyllCMS. The device is a matrix-shaper RGB device (Adobe RGB-like primaries, adapted to
// D50) with per-channel gammas, a smooth cross-channel nonlinearity, a paper white below the
// illuminant and a tinted black; measurements carry Gaussian noise in Lab.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kexsynth {

struct Sample {
    std::string name;
    double rgb[3]; // device values, 0 ... 255
    double lab[3]; // measured (noisy) Lab, D50
    double xyz[3]; // measured (noisy) XYZ, 0 ... 100
};

struct Device {
    double gamma[3] = { 2.0, 2.2, 1.9 };
    double crosstalk = 0.06; // strength of the cross-channel term
    double noise = 0.25; // standard deviation of the Lab noise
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
};

enum class Layout {
    Large, // about 290 patches, like an IT8.7/2 target
    Small, // about 100 patches
    HeldOut // 150 patches spread at random, never used for fitting
};

std::vector<Sample> MakeTarget(const Device& device, Layout layout, uint32_t seed);
// One sample of a device value, with the device's noise drawn from `rng`.
Sample Measure(const Device& device, const std::string& name, const double rgb[3], uint32_t seed);

// Our measurement (RGB) and reference (Lab) sheets.
std::string MeasurementText(const std::vector<Sample>& s);
std::string ReferenceText(const std::vector<Sample>& s, bool withXYZ = false);
// ArgyllCMS's .ti3 (device values 0 ... 100, XYZ 0 ... 100).
std::string Ti3Text(const std::vector<Sample>& s);

} // namespace kexsynth
