#pragma once
// Polynomial regressions of device RGB onto three colour channels, fitted by least squares.
//
// A regression with n terms uses the first n entries of a fixed list of 55 monomials in R, G and B
// (device values on the 0 ... 255 scale, after prelinearisation). The order of the list matters: the
// term search tries 4, 5, ... 55 terms and so grows the model along it.
//
// The fit is the least-squares solution of the normal equations, but computed from a rank-revealing
// QR factorisation of the design matrix, with the device values scaled to 0 ... 1. Scaling a device
// value multiplies each monomial by a constant, so the column space and the fitted function are
// unchanged while the condition number drops by many orders of magnitude (R^5 at 255 is 1e12).
#include <array>
#include <vector>

namespace kexengine {

inline constexpr int kMaxTerms = 55;
inline constexpr int kMinTerms = 4;

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// The first n terms at (r, g, b), each value on the 0 ... 1 scale (term 0 is the constant 1).
void EvaluateTerms(double r, double g, double b, int n, double* out);

// Statistics of one output channel of a fit.
struct FitStats {
    double sse = 0, mse = 0, sst = 0, ssr = 0, r2 = 0, r2adj = 0;
};

class Regression {
public:
    // Fits n terms to the pairs (device[i], value[i]); false when the fit fails: fewer patches than
    // or as many as terms, a rank-deficient design, a total sum of squares of 0 in any channel, or
    // n outside 1 ... 55.
    bool Fit(const std::vector<Rgb>& device, const std::vector<std::array<double, 3>>& value, int n);
    // The fitted value at a device value (0 ... 255 scale).
    std::array<double, 3> Evaluate(double r, double g, double b) const;

    bool Valid() const { return terms_ > 0; }
    int Terms() const { return terms_; }
    // The statistics of the output channel whose |R2adj| is largest.
    const FitStats& Stats() const { return stats_; }
    double R2Adj() const { return stats_.r2adj; }

private:
    int terms_ = 0;
    std::vector<double> coef_[3];
    FitStats stats_;
};

// The adjusted coefficient of determination of a fit counts when it lies in the open interval
// (low, 1): a perfect fit (R2adj exactly 1) is taken for a degenerate one.
inline bool R2AdjInRange(double r2adj, double low)
{
    return r2adj > low && r2adj < 1.0;
}

} // namespace kexengine
