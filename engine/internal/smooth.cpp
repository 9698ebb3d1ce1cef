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

} // namespace

std::array<double, 3> SmoothModel::Cube(double r, double g, double b) const
{
    // Cube roots of the linear channel values.
    auto c = [&](double v) { return std::cbrt(std::pow(std::clamp(v / 255.0, 0.0, 1.5), gamma_)); };
    return { c(r), c(g), c(b) };
}

std::array<double, 3> SmoothModel::TrendLab(double r, double g, double b) const
{
    auto lin = [&](double v) { return std::pow(std::clamp(v / 255.0, 0.0, 1.5), gamma_) * 255.0; };
    return XYZToLab(trend_.Evaluate(lin(r), lin(g), lin(b)));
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
    if (!trend_.Fit(lin, xyz, n >= 60 ? 10 : 4) && !trend_.Fit(lin, xyz, 4))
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
    // The spline solves (K + t I) w + 1 c = y with 1' w = 0. With Q an orthonormal basis of the
    // vectors orthogonal to 1, w = Q z and (Q' K Q + t I) z = Q' y, and one eigendecomposition of
    // Q' K Q gives every t: the residual is t w, and the trace of I - A is t times the sum of
    // 1 / (d + t). The kernel's width and t are chosen together by generalised cross-validation.
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(Eigen::MatrixXd::Ones(m, 1));
    Eigen::MatrixXd q = qr.householderQ() * Eigen::MatrixXd::Identity(m, m);
    const Eigen::MatrixXd basis = q.rightCols(m - 1);
    double bestScore = std::numeric_limits<double>::infinity();
    for (double width : { 0.06, 0.09, 0.13, 0.19, 0.28 }) {
        Eigen::MatrixXd kernel(m, m);
        for (Eigen::Index i = 0; i < m; ++i)
            for (Eigen::Index j = 0; j <= i; ++j)
                kernel(i, j) = kernel(j, i)
                    = Kernel(centres_[static_cast<size_t>(i)], centres_[static_cast<size_t>(j)], width);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(basis.transpose() * kernel * basis);
        if (eig.info() != Eigen::Success)
            continue;
        const Eigen::VectorXd d = eig.eigenvalues().cwiseMax(0.0);
        const Eigen::MatrixXd proj = eig.eigenvectors().transpose() * (basis.transpose() * y);
        const double scale = std::max(d.mean(), 1e-12);
        for (int s = 0; s <= 100; ++s) {
            const double t = scale * std::pow(10.0, -8.0 + s * 0.08);
            double rss = 0, trace = 0;
            for (Eigen::Index i = 0; i < m - 1; ++i) {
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
            for (Eigen::Index i = 0; i < m - 1; ++i)
                z.row(i) /= d(i) + t;
            weights_ = basis * (eig.eigenvectors() * z);
            constant_ = (y - kernel * weights_ - t * weights_).colwise().mean();
            width_ = width;
            smoothing_ = t / scale;
            dof_ = static_cast<double>(m) - trace;
        }
    }
    if (!std::isfinite(bestScore))
        return false;
    valid_ = weights_.allFinite() && constant_.allFinite();
    return valid_;
}

std::array<double, 3> SmoothModel::Lab(double r, double g, double b) const
{
    auto out = TrendLab(r, g, b);
    if (!valid_)
        return out;
    const auto u = Cube(r, g, b);
    Eigen::RowVector3d corr = constant_;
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
