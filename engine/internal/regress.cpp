#include "engine/internal/regress.h"

#include <Eigen/Dense>

#include <cmath>

namespace kexengine {

namespace {

// One monomial as exponents of R, G and B; the list order is the order of the term search.
struct Term {
    unsigned char r, g, b;
};

constexpr Term kTerms[kMaxTerms] = {
    { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, // 0 constant, R, G, B
    { 1, 1, 0 }, { 1, 0, 1 }, { 0, 1, 1 }, // 4 RG, RB, GB
    { 2, 0, 0 }, { 0, 2, 0 }, { 0, 0, 2 }, // 7 R2, G2, B2
    { 1, 1, 1 }, // 10 RGB
    { 3, 0, 0 }, { 0, 3, 0 }, { 0, 0, 3 }, // 11 R3, G3, B3
    { 1, 2, 0 }, { 2, 1, 0 }, { 0, 2, 1 }, { 2, 0, 1 }, { 1, 0, 2 }, // 14 RG2, R2G, G2B, R2B, RB2
    { 2, 2, 0 }, { 0, 2, 2 }, { 2, 0, 2 }, // 19 R2G2, G2B2, R2B2
    { 2, 1, 1 }, { 1, 2, 1 }, { 1, 1, 2 }, // 22 R2GB, RG2B, RGB2
    { 3, 1, 0 }, { 3, 0, 1 }, { 1, 3, 0 }, { 0, 3, 1 }, { 1, 0, 3 },
    { 0, 1, 3 }, // 25 R3G, R3B, RG3, G3B, RB3, GB3
    { 4, 0, 0 }, { 0, 4, 0 }, { 0, 0, 4 }, // 31 R4, G4, B4
    { 2, 2, 1 }, { 1, 2, 2 }, { 2, 1, 2 }, // 34 R2G2B, RG2B2, R2GB2
    { 3, 2, 0 }, { 3, 1, 1 }, { 3, 0, 2 }, { 0, 3, 2 }, { 2, 3, 0 }, // 37 R3G2, R3GB, R3B2, G3B2, R2G3
    { 1, 3, 1 }, { 2, 0, 3 }, { 0, 2, 3 }, { 1, 1, 3 }, // 42 RG3B, R2B3, G2B3, RGB3
    { 4, 1, 0 }, { 4, 0, 1 }, { 1, 4, 0 }, { 0, 4, 1 }, { 1, 0, 4 },
    { 0, 1, 4 }, // 46 R4G, R4B, RG4, G4B, RB4, GB4
    { 5, 0, 0 }, { 0, 5, 0 }, { 0, 0, 5 }, // 52 R5, G5, B5
};

} // namespace

void EvaluateTerms(double r, double g, double b, int n, double* out)
{
    double pr[6], pg[6], pb[6];
    pr[0] = pg[0] = pb[0] = 1.0;
    for (int i = 1; i < 6; ++i) {
        pr[i] = pr[i - 1] * r;
        pg[i] = pg[i - 1] * g;
        pb[i] = pb[i - 1] * b;
    }
    for (int i = 0; i < n; ++i)
        out[i] = pr[kTerms[i].r] * pg[kTerms[i].g] * pb[kTerms[i].b];
}

bool Regression::Fit(const std::vector<Rgb>& device, const std::vector<std::array<double, 3>>& value, int n)
{
    terms_ = 0;
    const size_t m = device.size();
    if (n < 1 || n > kMaxTerms || value.size() != m || m <= static_cast<size_t>(n))
        return false;

    Eigen::MatrixXd x(m, n);
    Eigen::MatrixXd y(m, 3);
    double row[kMaxTerms];
    for (size_t i = 0; i < m; ++i) {
        EvaluateTerms(device[i].r / 255.0, device[i].g / 255.0, device[i].b / 255.0, n, row);
        for (int j = 0; j < n; ++j)
            x(i, j) = row[j];
        for (int c = 0; c < 3; ++c)
            y(i, c) = value[i][c];
    }

    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(x);
    if (qr.rank() < n)
        return false;
    Eigen::MatrixXd coef = qr.solve(y);
    Eigen::MatrixXd residual = y - x * coef;

    FitStats best;
    bool have = false;
    const double md = static_cast<double>(m);
    for (int c = 0; c < 3; ++c) {
        double sum = y.col(c).sum();
        double mean = sum / md;
        double sst = (y.col(c).array() - mean).square().sum();
        if (!(sst > 0.0))
            return false;
        FitStats s;
        s.sst = sst;
        s.sse = residual.col(c).squaredNorm();
        s.mse = s.sse / (md - n);
        s.ssr = sst - s.sse;
        s.r2 = s.ssr / sst;
        s.r2adj = 1.0 - (md - 1.0) / (md - n) * s.sse / sst;
        if (!std::isfinite(s.r2adj))
            return false;
        if (!have || std::fabs(s.r2adj) > std::fabs(best.r2adj)) {
            best = s;
            have = true;
        }
    }

    for (int c = 0; c < 3; ++c) {
        coef_[c].resize(n);
        for (int j = 0; j < n; ++j)
            coef_[c][j] = coef(j, c);
    }
    stats_ = best;
    terms_ = n;
    return true;
}

std::array<double, 3> Regression::Evaluate(double r, double g, double b) const
{
    double row[kMaxTerms];
    EvaluateTerms(r / 255.0, g / 255.0, b / 255.0, terms_, row);
    std::array<double, 3> out { 0, 0, 0 };
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < terms_; ++j)
            out[c] += coef_[c][j] * row[j];
    return out;
}

} // namespace kexengine
