#pragma once
// Synthetic scanner targets from the known device (platform/twain/kexknowndevice.h, the one the
// virtual scanner uses), shared by the engine's tests and its comparison with ArgyllCMS;
// measurements carry Gaussian noise in Lab.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/twain/kexknowndevice.h"

namespace kexsynth {

struct Sample {
    std::string name;
    double rgb[3]; // device values, 0 ... 255
    double lab[3]; // measured (noisy) Lab, D50
    double xyz[3]; // measured (noisy) XYZ, 0 ... 100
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
