/*
 * Builds sets of colour patches with simulated readings and writes them as text sheets. Device
 * values come first, then pass through the device's TrueLab; noise is added in Lab, and XYZ is
 * worked out from the noisy Lab, so both describe the same reading. In a target, one seeded
 * generator supplies positions and noise in turn, so adding or reordering a draw changes the
 * values after it. The text functions format finished samples and draw nothing.
 */
#include "engine/synthetic.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace kexsynth {

namespace {

double Gauss(std::mt19937& rng)
{
    // Box-Muller over the engine's own generator, so the numbers do not depend on the library.
    std::uniform_real_distribution<double> u(1e-12, 1.0);
    // The lower bound of 1e-12 keeps log(a) finite. The sine half of the pair is dropped, so each
    // call needs two new draws for one value.
    double a = u(rng), b = u(rng);
    return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
}

std::string Fmt(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

} // namespace

std::vector<Sample> MakeTarget(const Device& device, Layout layout, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 3>> rgb;
    // Scanned targets never reach the device's ends: the paper and the darkest dye set the range.
    const double lo = 10.0, hi = 245.0;
    auto at = [&](double t) { return lo + (hi - lo) * t; };
    if (layout == Layout::HeldOut) {
        for (int i = 0; i < 150; ++i)
            rgb.push_back({ at(u(rng)), at(u(rng)), at(u(rng)) });
    } else {
        // Large gives 6*6*6 + 24 + 48 = 288 patches, Small 4*4*4 + 16 + 16 = 96.
        int levels = layout == Layout::Large ? 6 : 4;
        for (int i = 0; i < levels; ++i)
            for (int j = 0; j < levels; ++j)
                for (int k = 0; k < levels; ++k) {
                    // A patch shifts by at most 17.5% of the grid step to either side. With 4
                    // levels the step is 1/3 and the shift up to 0.058, so neighbouring levels
                    // stay apart.
                    double jit = 0.35 / (levels - 1);
                    auto c = [&](int n) {
                        double t = static_cast<double>(n) / (levels - 1) + (u(rng) - 0.5) * jit;
                        return at(std::clamp(t, 0.0, 1.0));
                    };
                    // Braces evaluate from left to right, so the three channels take their draws
                    // in a fixed order.
                    rgb.push_back({ c(i), c(j), c(k) });
                }
        int greys = layout == Layout::Large ? 24 : 16;
        for (int i = 0; i < greys; ++i) {
            double t = static_cast<double>(i) / (greys - 1);
            // The channels take unequal shares of d, which gives greys a slight cast: at t = 0, d
            // = 2 yields 12, 11 and 9.4.
            double d = (u(rng) - 0.5) * 4.0;
            rgb.push_back({ at(t) + d, at(t) + d * 0.5, at(t) - d * 0.3 });
        }
        int extra = layout == Layout::Large ? 48 : 16;
        for (int i = 0; i < extra; ++i)
            rgb.push_back({ at(u(rng)), at(u(rng)), at(u(rng)) });
    }
    std::vector<Sample> out;
    for (size_t i = 0; i < rgb.size(); ++i) {
        Sample s;
        s.name = (layout == Layout::HeldOut ? "H" : "P") + std::to_string(i + 1);
        // Rounding comes before the TrueLab call, so the Lab belongs to the whole device values
        // that are stored.
        for (int k = 0; k < 3; ++k)
            s.rgb[k] = std::clamp(std::round(rgb[i][k]), 0.0, 255.0);
        auto lab = device.TrueLab(s.rgb);
        for (int k = 0; k < 3; ++k)
            s.lab[k] = lab[k] + device.noise * Gauss(rng);
        cmsCIELab l { s.lab[0], s.lab[1], s.lab[2] };
        cmsCIEXYZ x;
        cmsLab2XYZ(cmsD50_XYZ(), &x, &l);
        // LittleCMS's D50 white has Y = 1, while samples hold XYZ on a scale to 100.
        s.xyz[0] = x.X * 100.0;
        s.xyz[1] = x.Y * 100.0;
        s.xyz[2] = x.Z * 100.0;
        out.push_back(s);
    }
    return out;
}

Sample Measure(const Device& device, const std::string& name, const double rgb[3], uint32_t seed)
{
    // The generator starts afresh here, so one seed gives the same three noise values for any
    // colour; independent readings need different seeds. The device values are kept as given,
    // neither rounded nor clamped.
    std::mt19937 rng(seed);
    Sample s;
    s.name = name;
    for (int k = 0; k < 3; ++k)
        s.rgb[k] = rgb[k];
    auto lab = device.TrueLab(s.rgb);
    for (int k = 0; k < 3; ++k)
        s.lab[k] = lab[k] + device.noise * Gauss(rng);
    cmsCIELab l { s.lab[0], s.lab[1], s.lab[2] };
    cmsCIEXYZ x;
    cmsLab2XYZ(cmsD50_XYZ(), &x, &l);
    s.xyz[0] = x.X * 100.0;
    s.xyz[1] = x.Y * 100.0;
    s.xyz[2] = x.Z * 100.0;
    return s;
}

std::string MeasurementText(const std::vector<Sample>& s)
{
    // The field count includes SAMPLE_ID, so it changes with the column list.
    std::string t = "LCMS/MEASUREMENT\nORIGINATOR \"synthetic\"\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\n"
                    "SAMPLE_ID RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\nNUMBER_OF_SETS "
        + std::to_string(s.size()) + "\nBEGIN_DATA\n";
    for (const Sample& p : s)
        t += p.name + " " + Fmt(p.rgb[0]) + " " + Fmt(p.rgb[1]) + " " + Fmt(p.rgb[2]) + "\n";
    return t + "END_DATA\n";
}

std::string ReferenceText(const std::vector<Sample>& s, bool withXYZ)
{
    std::string t
        = std::string("IT8.7/2\nORIGINATOR \"synthetic\"\nNUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nSAMPLE_ID ")
        + (withXYZ ? "XYZ_X XYZ_Y XYZ_Z" : "LAB_L LAB_A LAB_B") + "\nEND_DATA_FORMAT\nNUMBER_OF_SETS "
        + std::to_string(s.size()) + "\nBEGIN_DATA\n";
    for (const Sample& p : s) {
        // The flag that chose the column names above also picks the values, so the two must change
        // together.
        const double* v = withXYZ ? p.xyz : p.lab;
        t += p.name + " " + Fmt(v[0]) + " " + Fmt(v[1]) + " " + Fmt(v[2]) + "\n";
    }
    return t + "END_DATA\n";
}

std::string Ti3Text(const std::vector<Sample>& s)
{
    std::string t = "CTI3\n\nDESCRIPTOR \"synthetic\"\nORIGINATOR \"kex\"\nDEVICE_CLASS \"INPUT\"\n"
                    "COLOR_REP \"XYZ_RGB\"\n\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\n"
                    "SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS "
        + std::to_string(s.size()) + "\nBEGIN_DATA\n";
    // Dividing by 2.55 takes 0 ... 255 to 0 ... 100, so 51 is written as 20.0000.
    for (const Sample& p : s)
        t += p.name + " " + Fmt(p.rgb[0] / 2.55) + " " + Fmt(p.rgb[1] / 2.55) + " " + Fmt(p.rgb[2] / 2.55)
            + " " + Fmt(p.xyz[0]) + " " + Fmt(p.xyz[1]) + " " + Fmt(p.xyz[2]) + "\n";
    return t + "END_DATA\n";
}

} // namespace kexsynth
