#include "engine/internal/smooth.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kexengine {

namespace {

// A Gaussian of the distance: positive definite, smooth, and 0 far from the patches, so that the
// correction fades into the trend beyond the target.
double Kernel(const std::array<double, 3>& a, const std::array<double, 3>& b, double width)
{
    const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return std::exp(-(d0 * d0 + d1 * d1 + d2 * d2) / (2.0 * width * width));
}

std::array<double, 3> XYZToLab(const std::array<double, 3>& x)
{
    cmsCIEXYZ xyz { x[0] / 100.0, x[1] / 100.0, x[2] / 100.0 };
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
    return { lab.L, lab.a, lab.b };
}

// The weighted least-squares residual of XYZ = M lin + c under the given shapers.
double ShaperCost(const std::vector<Rgb>& device, const std::vector<std::array<double, 3>>& xyz,
    const std::array<std::pair<double, double>, 3>& p)
{
    const Eigen::Index m = static_cast<Eigen::Index>(device.size());
    Eigen::MatrixXd a(m, 4), y(m, 3);
    for (Eigen::Index i = 0; i < m; ++i) {
        const Rgb& d = device[static_cast<size_t>(i)];
        const auto& x = xyz[static_cast<size_t>(i)];
        const double w = 1.0 / std::pow(std::max(x[1], 0.5), 2.0 / 3.0);
        a(i, 0) = w;
        a(i, 1) = GogCurve(d.r / 255.0, p[0].first, p[0].second) * w;
        a(i, 2) = GogCurve(d.g / 255.0, p[1].first, p[1].second) * w;
        a(i, 3) = GogCurve(d.b / 255.0, p[2].first, p[2].second) * w;
        for (int k = 0; k < 3; ++k)
            y(i, k) = x[static_cast<size_t>(k)] * w;
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
    return (a * qr.solve(y) - y).squaredNorm();
}

} // namespace

double GogCurve(double x, double g, double b)
{
    auto p = [&](double v) { return v > 0 ? std::pow(v, g) : 0.0; };
    const double lo = p(b), span = p(1.0 + b) - lo;
    return span > 0 ? std::clamp((p(x + b) - lo) / span, 0.0, 1.5) : x;
}

std::array<std::pair<double, double>, 3> FitShapers(
    const std::vector<Rgb>& device, const std::vector<std::array<double, 3>>& xyz)
{
    std::array<std::pair<double, double>, 3> p { { { 2.2, 0.0 }, { 2.2, 0.0 }, { 2.2, 0.0 } } };
    if (device.size() < 8 || xyz.size() != device.size())
        return p;
    // Coordinate search over each channel's gamma and offset, the steps halving once no move
    // lowers the cost.
    double best = ShaperCost(device, xyz, p);
    double dg = 0.4, db = 0.1;
    for (int round = 0; round < 60 && dg > 0.002; ++round) {
        bool moved = false;
        for (int k = 0; k < 3; ++k)
            for (auto [sg, sb] : { std::pair { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 } }) {
                auto q = p;
                q[static_cast<size_t>(k)].first
                    = std::clamp(q[static_cast<size_t>(k)].first + sg * dg, 0.5, 5.0);
                q[static_cast<size_t>(k)].second
                    = std::clamp(q[static_cast<size_t>(k)].second + sb * db, -0.3, 1.0);
                double c = ShaperCost(device, xyz, q);
                if (c < best) {
                    best = c;
                    p = q;
                    moved = true;
                }
            }
        if (!moved) {
            dg *= 0.5;
            db *= 0.5;
        }
    }
    return p;
}

std::array<double, 3> SmoothModel::Cube(double r, double g, double b) const
{
    // Cube roots of the linear channel values.
    auto c = [&](double v) { return std::cbrt(std::pow(std::clamp(v / 255.0, 0.0, 1.5), gamma_)); };
    return { c(r), c(g), c(b) };
}

std::array<double, 3> SmoothModel::TrendLab(double r, double g, double b) const
{
    auto lin = [&](double v) { return std::pow(std::clamp(v / 255.0, 0.0, 1.5), gamma_); };
    double t[kMaxTerms];
    EvaluateTerms(lin(r), lin(g), lin(b), static_cast<int>(trend_.rows()), t);
    Eigen::Map<const Eigen::RowVectorXd> row(t, trend_.rows());
    Eigen::RowVector3d x = row * trend_;
    return XYZToLab({ x(0), x(1), x(2) });
}

bool SmoothModel::FitTrend(
    const std::vector<Rgb>& lin, const std::vector<std::array<double, 3>>& xyz, int terms)
{
    const Eigen::Index m = static_cast<Eigen::Index>(lin.size());
    if (m <= terms)
        return false;
    Eigen::MatrixXd a(m, terms), y(m, 3);
    double t[kMaxTerms];
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto& l = lin[static_cast<size_t>(i)];
        const auto& x = xyz[static_cast<size_t>(i)];
        EvaluateTerms(l.r / 255.0, l.g / 255.0, l.b / 255.0, terms, t);
        const double w = 1.0 / std::pow(std::max(x[1], 0.5), 2.0 / 3.0);
        for (int k = 0; k < terms; ++k)
            a(i, k) = t[k] * w;
        for (int k = 0; k < 3; ++k)
            y(i, k) = x[static_cast<size_t>(k)] * w;
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
    if (qr.rank() < terms)
        return false;
    trend_ = qr.solve(y);
    return trend_.allFinite();
}

bool SmoothModel::Fit(
    const std::vector<Rgb>& shaped, const std::vector<std::array<double, 3>>& lab, double gamma)
{
    valid_ = false;
    gamma_ = gamma;
    const size_t n = shaped.size();
    if (n < 8 || lab.size() != n)
        return false;

    // The trend: XYZ on the linear channel values, constant and first-order terms.
    std::vector<Rgb> lin(n);
    std::vector<std::array<double, 3>> xyz(n);
    for (size_t i = 0; i < n; ++i) {
        auto l = [&](double v) { return std::pow(std::clamp(v / 255.0, 0.0, 1.5), gamma) * 255.0; };
        lin[i] = { l(shaped[i].r), l(shaped[i].g), l(shaped[i].b) };
        cmsCIELab c { lab[i][0], lab[i][1], lab[i][2] };
        cmsCIEXYZ x;
        cmsLab2XYZ(cmsD50_XYZ(), &x, &c);
        xyz[i] = { x.X * 100.0, x.Y * 100.0, x.Z * 100.0 };
    }
    // Ten terms (the products and squares of the channels as well) where the target can carry
    // them: dye and filter overlaps mix the channels, and a matrix alone leaves that to the spline.
    // Weighted so that each patch counts by its error in lightness rather than in XYZ (L* goes with
    // the cube root of Y): an unweighted fit leaves the darks to the bright patches' noise.
    if (!FitTrend(lin, xyz, n >= 60 ? 10 : 4) && !FitTrend(lin, xyz, 4))
        return false;

    // The departure from the trend, in Lab.
    const Eigen::Index m = static_cast<Eigen::Index>(n);
    centres_.resize(n);
    Eigen::MatrixXd y(m, 3);
    for (size_t i = 0; i < n; ++i) {
        centres_[i] = Cube(shaped[i].r, shaped[i].g, shaped[i].b);
        auto t = TrendLab(shaped[i].r, shaped[i].g, shaped[i].b);
        for (int k = 0; k < 3; ++k)
            y(static_cast<Eigen::Index>(i), k) = lab[i][k] - t[k];
    }
    // The fit solves (K + t I) w = y, and one eigendecomposition of K gives every t: the residual
    // is t w, and the trace of I - A is t times the sum of 1 / (d + t). The kernel's width and t
    // are chosen together by generalised cross-validation.
    double bestScore = std::numeric_limits<double>::infinity();
    for (double width : { 0.09, 0.13, 0.19, 0.28, 0.4, 0.6 }) {
        Eigen::MatrixXd kernel(m, m);
        for (Eigen::Index i = 0; i < m; ++i)
            for (Eigen::Index j = 0; j <= i; ++j)
                kernel(i, j) = kernel(j, i)
                    = Kernel(centres_[static_cast<size_t>(i)], centres_[static_cast<size_t>(j)], width);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(kernel);
        if (eig.info() != Eigen::Success)
            continue;
        const Eigen::VectorXd d = eig.eigenvalues().cwiseMax(0.0);
        const Eigen::MatrixXd proj = eig.eigenvectors().transpose() * y;
        const double scale = std::max(d.mean(), 1e-12);
        for (int s = 0; s <= 100; ++s) {
            const double t = scale * std::pow(10.0, -8.0 + s * 0.08);
            double rss = 0, trace = 0;
            for (Eigen::Index i = 0; i < m; ++i) {
                const double f = 1.0 / (d(i) + t);
                trace += t * f;
                rss += t * t * f * f * proj.row(i).squaredNorm();
            }
            if (!(trace > 0))
                continue;
            const double score = static_cast<double>(m) * rss / (trace * trace);
            if (!(score < bestScore))
                continue;
            bestScore = score;
            Eigen::MatrixXd z = proj;
            for (Eigen::Index i = 0; i < m; ++i)
                z.row(i) /= d(i) + t;
            weights_ = eig.eigenvectors() * z;
            width_ = width;
            smoothing_ = t / scale;
            dof_ = static_cast<double>(m) - trace;
        }
    }
    if (!std::isfinite(bestScore))
        return false;
    valid_ = weights_.allFinite();
    return valid_;
}

std::array<double, 3> SmoothModel::Lab(double r, double g, double b) const
{
    auto out = TrendLab(r, g, b);
    if (!valid_)
        return out;
    const auto u = Cube(r, g, b);
    Eigen::RowVector3d corr = Eigen::RowVector3d::Zero();
    for (size_t i = 0; i < centres_.size(); ++i)
        corr += Kernel(u, centres_[i], width_) * weights_.row(static_cast<Eigen::Index>(i));
    for (int k = 0; k < 3; ++k)
        out[static_cast<size_t>(k)] += corr(k);
    return out;
}

std::array<double, 3> SmoothModel::XYZ(double r, double g, double b) const
{
    auto l = Lab(r, g, b);
    cmsCIELab c { l[0], l[1], l[2] };
    cmsCIEXYZ x;
    cmsLab2XYZ(cmsD50_XYZ(), &x, &c);
    return { x.X * 100.0, x.Y * 100.0, x.Z * 100.0 };
}

} // namespace kexengine
