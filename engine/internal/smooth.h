#pragma once
// The smooth model (FITMODEL "SMOOTH"): a regularised scattered-data fit of a target's colours over
// the whole device cube.
//
// The device values come through the table's per-channel shaper curves, which linearise each
// channel to the cube root of luminance. The trend is the polynomial regression of XYZ on the
// linear channel values (its first ten terms: a matrix with an offset, the channels' products and
// squares; four on small targets), weighted as lightness errors, which carries the device's own primaries and
// black beyond the target. The colours' departure from that trend is fitted in L*a*b* by a regularised radial
// fit (a Gaussian kernel in cube-root channel coordinates, near-uniform in lightness); the kernel's width and
// the smoothness are chosen from the data by generalised cross-validation, so reading noise is not fitted.
// Away from the patches the correction fades and the trend continues.
#include <array>
#include <vector>

#include <Eigen/Dense>

#include "engine/internal/regress.h"

namespace kexengine {

// y = ((x + b)^g - b^g) / ((1 + b)^g - b^g) on 0 ... 1 (a base below 0 counts as 0): a device's
// gain-offset-gamma response with its black removed, 0 at x = 0 and 1 at x = 1.
double GogCurve(double x, double g, double b);

// Per-channel shaper curves (GogCurve parameters, gamma and offset per channel) of a device: the
// ones under which a matrix with an offset (the black) takes the linear channel values to the
// measured XYZ best, errors weighted as lightness errors. Device values 0 ... 255, XYZ 0 ... 100.
std::array<std::pair<double, double>, 3> FitShapers(
    const std::vector<Rgb>& device, const std::vector<std::array<double, 3>>& xyz);

class SmoothModel {
public:
    // Fits the model to shaped device values (0 ... 255) and their measured Lab (D50). `gamma` is
    // the exponent that takes a shaped value back to linear light: 1 for shapers to luminance,
    // 3 for shapers to its cube root. False when the target cannot carry the model (fewer than
    // eight patches, a singular trend).
    bool Fit(const std::vector<Rgb>& shaped, const std::vector<std::array<double, 3>>& lab, double gamma);
    // Lab (D50) at a shaped device value (0 ... 255).
    std::array<double, 3> Lab(double r, double g, double b) const;
    // XYZ (0 ... 100, D50) at a shaped device value.
    std::array<double, 3> XYZ(double r, double g, double b) const;

    bool Valid() const { return valid_; }
    // The smoothing chosen (as a fraction of the kernel's mean eigenvalue), the kernel's width and
    // the effective number of parameters they leave.
    double Smoothing() const { return smoothing_; }
    double Width() const { return width_; }
    double EffectiveParameters() const { return dof_; }

private:
    std::array<double, 3> Cube(double r, double g, double b) const;
    std::array<double, 3> TrendLab(double r, double g, double b) const;

    bool valid_ = false;
    double gamma_ = 1.0;
    double smoothing_ = 0, dof_ = 0, width_ = 0.1;
    bool FitTrend(const std::vector<Rgb>& lin, const std::vector<std::array<double, 3>>& xyz, int terms);

    Eigen::MatrixXd trend_; // terms x 3: XYZ from the first terms of the regression list
    std::vector<std::array<double, 3>> centres_; // cube-root channel coordinates of the patches
    Eigen::MatrixXd weights_; // n x 3
};

} // namespace kexengine
