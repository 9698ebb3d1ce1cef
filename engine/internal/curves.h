#pragma once
// Device curves: a Levenberg-Marquardt fit of y = (a x + b)^gamma, sampled curves (join, smoothing,
// clamping, conversion to a tone curve) as the fallback, and the curve fit that combines them.
#include <array>
#include <vector>

#include "colour/kexlcms.h"

namespace kexengine {

// The parameters of y = (a x + b)^gamma (0 where a x + b is not positive).
struct GammaModel {
    double gamma = 3.0, a = 4.0, b = 6.0;
    double Eval(double x) const;
};

// Levenberg-Marquardt fit of the model to (x[i], y[i]) with the weight sigma. Starts from `model`,
// lambda 0.001; lambda grows tenfold after a step that does not lower chi-squared and shrinks
// tenfold after one that does; ends when an accepted step lowers chi-squared by less than 5e-5 or
// after 150 iterations. False when the normal equations become singular or the result is not a
// usable curve (non-finite parameters, gamma not positive).
bool FitGammaModel(const std::vector<double>& x, const std::vector<double>& y, GammaModel& model,
    double sigma = 0.02, int* iterations = nullptr);

// A curve sampled at n equally spaced positions on 0 ... 1.
class SampledCurve {
public:
    explicit SampledCurve(size_t n = 0)
        : v_(n, 0.0)
    {
    }
    // The piecewise-linear curve through the pairs (sorted here), sampled at n points; pairs with
    // equal x are merged into their mean so that no slope divides by zero. Values left of the first
    // pair and right of the last take the end values. Needs at least one pair and n >= 2.
    static SampledCurve Join(std::vector<std::pair<double, double>> pairs, size_t n);
    // Whittaker smoothing with second differences: minimises |z - y|^2 + lambda |D2 z|^2.
    void Smooth(double lambda);
    void Clamp(double lo, double hi);
    // A tabulated tone curve with as many entries; `max` maps to 65535.
    kexlcms::ToneCurvePtr ToToneCurve(double max = 1.0) const;

    size_t Size() const { return v_.size(); }
    double operator[](size_t i) const { return v_[i]; }
    std::vector<double>& Values() { return v_; }

private:
    std::vector<double> v_;
};

// The curve fit of pairs (x on 0 ... 255, y on 0 ... 100) into a tone curve of `entries` entries:
// the parametric model (IEC 61966-2.1 form) when both fits succeed, else the smoothed sampled
// curve. `parametric` tells which one was used; `gamma` receives the fitted exponent (0 if none).
kexlcms::ToneCurvePtr CurveFit(const std::vector<std::pair<double, double>>& pairs, int entries,
    bool* parametric = nullptr, double* gamma = nullptr);

// A tone curve tabulated with `entries` entries from any tone curve.
kexlcms::ToneCurvePtr Tabulate(const cmsToneCurve* curve, int entries);

} // namespace kexengine
