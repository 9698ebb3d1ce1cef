/*
 * Turns measured device values into tone curves, by a fitted power law where that works and by a
 * smoothed table otherwise. CurveFit scales and sorts the pairs, runs FitGammaModel twice, and
 * tabulates the resulting parametric curve through Tabulate. If a fit fails, the same scaled pairs
 * go through SampledCurve in a fixed order: Join, Smooth, Clamp, ToToneCurve. Both routes end in a
 * 16-bit table with the requested number of entries.
 */
#include "engine/internal/curves.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>

namespace kexengine {

double GammaModel::Eval(double x) const
{
    // A negative base with a fractional exponent would give NaN, so the model is cut to 0 there.
    double u = a * x + b;
    return u > 0.0 ? std::pow(u, gamma) : 0.0;
}

namespace {

// Value and analytic partials with respect to (gamma, a, b).
double EvalWithPartials(const GammaModel& m, double x, double d[3])
{
    // Where the base is not positive the model is flat at 0, so the sample adds its residual to
    // chi-squared but nothing to the normal equations. This also keeps log(u) defined.
    double u = m.a * x + m.b;
    if (!(u > 0.0)) {
        d[0] = d[1] = d[2] = 0.0;
        return 0.0;
    }
    double y = std::pow(u, m.gamma);
    double dydu = m.gamma * std::pow(u, m.gamma - 1.0);
    d[0] = y * std::log(u);
    d[1] = dydu * x;
    d[2] = dydu;
    return y;
}

double ChiSquared(const std::vector<double>& x, const std::vector<double>& y, const GammaModel& m, double w)
{
    double chi = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        double r = y[i] - m.Eval(x[i]);
        chi += r * r * w;
    }
    return chi;
}

} // namespace

bool FitGammaModel(const std::vector<double>& x, const std::vector<double>& y, GammaModel& model,
    double sigma, int* iterations)
{
    if (x.size() != y.size() || x.size() < 3 || !(sigma > 0.0))
        return false;
    // Every sample has the same weight; the default sigma of 0.02 gives 1 / 0.0004 = 2500.
    const double w = 1.0 / (sigma * sigma);
    double lambda = 0.001;
    GammaModel cur = model;
    double chi = ChiSquared(x, y, cur, w);
    if (!std::isfinite(chi))
        return false;

    int it = 0;
    for (; it < 150; ++it) {
        Eigen::Matrix3d alpha = Eigen::Matrix3d::Zero();
        Eigen::Vector3d beta = Eigen::Vector3d::Zero();
        for (size_t i = 0; i < x.size(); ++i) {
            double d[3];
            double r = y[i] - EvalWithPartials(cur, x[i], d);
            for (int k = 0; k < 3; ++k) {
                beta(k) += w * r * d[k];
                for (int l = 0; l < 3; ++l)
                    alpha(k, l) += w * d[k] * d[l];
            }
        }
        // Damping scales the diagonal instead of adding a constant, so it follows the differing
        // magnitudes of gamma, a and b. A small lambda gives nearly a Gauss-Newton step, a large
        // one a short step down the gradient.
        Eigen::Matrix3d aug = alpha;
        for (int k = 0; k < 3; ++k)
            aug(k, k) *= 1.0 + lambda;
        // Rank falls below 3 when the samples cannot separate the three parameters, for example
        // when a x + b is not positive for all of them and alpha is zero.
        Eigen::FullPivLU<Eigen::Matrix3d> lu(aug);
        if (lu.rank() < 3)
            return false;
        Eigen::Vector3d delta = lu.solve(beta);
        if (!delta.allFinite())
            return false;

        GammaModel trial { cur.gamma + delta(0), cur.a + delta(1), cur.b + delta(2) };
        double chiTrial = ChiSquared(x, y, trial, w);
        // A non-finite trial counts as a rejected step: `cur` stays as it was, and the next pass
        // solves the same equations with ten times the damping.
        if (std::isfinite(chiTrial) && chiTrial < chi) {
            double drop = chi - chiTrial;
            cur = trial;
            chi = chiTrial;
            lambda *= 0.1;
            // The convergence test applies only after a step that was taken.
            if (drop < 0.00005)
                break;
        } else {
            lambda *= 10.0;
            if (!std::isfinite(lambda) || lambda > 1e30)
                return false;
        }
    }
    if (iterations)
        *iterations = it;
    if (!std::isfinite(cur.gamma) || !std::isfinite(cur.a) || !std::isfinite(cur.b) || !(cur.gamma > 0.0))
        return false;
    // The caller's model is written only on success; every failing return leaves it as it was
    // passed in.
    model = cur;
    return true;
}

SampledCurve SampledCurve::Join(std::vector<std::pair<double, double>> pairs, size_t n)
{
    SampledCurve out(n);
    if (pairs.empty() || n < 2)
        return out;
    std::stable_sort(
        pairs.begin(), pairs.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    // Merge equal x into their mean.
    std::vector<std::pair<double, double>> merged;
    for (size_t i = 0; i < pairs.size();) {
        size_t j = i;
        double sum = 0.0;
        // Exact comparison is enough to keep the later span above zero. Pairs (0.5, 0.2) and (0.5,
        // 0.4) merge into (0.5, 0.3).
        while (j < pairs.size() && pairs[j].first == pairs[i].first)
            sum += pairs[j++].second;
        merged.emplace_back(pairs[i].first, sum / static_cast<double>(j - i));
        i = j;
    }
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / static_cast<double>(n - 1);
        if (t <= merged.front().first) {
            out.v_[i] = merged.front().second;
            continue;
        }
        if (t >= merged.back().first) {
            out.v_[i] = merged.back().second;
            continue;
        }
        // t rises with i, so k only moves forward and one pass serves all samples. t lies strictly
        // between the first and last x here, so merged[k + 1] exists.
        while (k + 1 < merged.size() && merged[k + 1].first < t)
            ++k;
        const auto& p0 = merged[k];
        const auto& p1 = merged[k + 1];
        double span = p1.first - p0.first; // > 0 after merging
        out.v_[i] = p0.second + (p1.second - p0.second) * (t - p0.first) / span;
    }
    return out;
}

void SampledCurve::Smooth(double lambda)
{
    const int n = static_cast<int>(v_.size());
    if (n < 3 || !(lambda > 0.0))
        return;
    // (I + lambda D'D) z = y, D the (n-2) x n second-difference matrix: a banded SPD system.
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(static_cast<size_t>(n) * 5);
    std::vector<double> diag(n, 1.0);
    for (int i = 0; i + 2 < n; ++i) {
        const int idx[3] = { i, i + 1, i + 2 };
        const double c[3] = { 1.0, -2.0, 1.0 };
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q)
                t.emplace_back(idx[p], idx[q], lambda * c[p] * c[q]);
    }
    for (int i = 0; i < n; ++i)
        t.emplace_back(i, i, 1.0);
    Eigen::SparseMatrix<double> a(n, n);
    // setFromTriplets sums entries at the same position, which the overlapping differences rely
    // on. An interior row becomes lambda times (1, -4, 6, -4, 1), plus 1 on the diagonal.
    a.setFromTriplets(t.begin(), t.end());
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(a);
    if (solver.info() != Eigen::Success)
        return;
    // y maps v_ itself, so the assignment below overwrites the samples in place. If the solve
    // fails, they stay unsmoothed.
    Eigen::Map<Eigen::VectorXd> y(v_.data(), n);
    Eigen::VectorXd z = solver.solve(y);
    if (solver.info() == Eigen::Success && z.allFinite())
        y = z;
}

void SampledCurve::Clamp(double lo, double hi)
{
    for (double& v : v_)
        v = std::clamp(v, lo, hi);
}

kexlcms::ToneCurvePtr SampledCurve::ToToneCurve(double max) const
{
    if (v_.size() < 2 || !(max > 0.0))
        return nullptr;
    std::vector<cmsUInt16Number> table(v_.size());
    // Clamping before the cast keeps values beyond 0 ... max from wrapping in 16 bits. With max 1,
    // 0.5 becomes 32767.5 and rounds to 32768.
    for (size_t i = 0; i < v_.size(); ++i)
        table[i] = static_cast<cmsUInt16Number>(std::lround(std::clamp(v_[i] / max, 0.0, 1.0) * 65535.0));
    return kexlcms::ToneCurvePtr(cmsBuildTabulatedToneCurve16(
        kexlcms::Context(), static_cast<cmsUInt32Number>(table.size()), table.data()));
}

kexlcms::ToneCurvePtr Tabulate(const cmsToneCurve* curve, int entries)
{
    if (!curve || entries < 2)
        return nullptr;
    std::vector<cmsUInt16Number> table(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        double v = cmsEvalToneCurveFloat(
            curve, static_cast<cmsFloat32Number>(static_cast<double>(i) / (entries - 1)));
        table[static_cast<size_t>(i)]
            = static_cast<cmsUInt16Number>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
    }
    return kexlcms::ToneCurvePtr(cmsBuildTabulatedToneCurve16(
        kexlcms::Context(), static_cast<cmsUInt32Number>(entries), table.data()));
}

kexlcms::ToneCurvePtr CurveFit(
    const std::vector<std::pair<double, double>>& pairs, int entries, bool* parametric, double* gamma)
{
    // Both outputs are reset first, so an early return or the fallback reports no parametric fit
    // and gamma 0.
    if (parametric)
        *parametric = false;
    if (gamma)
        *gamma = 0.0;
    if (entries < 2)
        return nullptr;
    std::vector<std::pair<double, double>> sorted;
    sorted.reserve(pairs.size());
    for (const auto& p : pairs)
        sorted.emplace_back(p.first / 255.0, p.second / 100.0);
    std::stable_sort(
        sorted.begin(), sorted.end(), [](const auto& l, const auto& r) { return l.first < r.first; });

    if (sorted.size() >= 3) {
        std::vector<double> x(sorted.size()), y(sorted.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            x[i] = sorted[i].first;
            y[i] = sorted[i].second;
        }
        // Each sequence is made non-decreasing by lowering every value above a later one.
        for (size_t i = x.size() - 1; i-- > 0;) {
            // x is already ascending, so only y can change: 0.2, 0.5, 0.4, 0.9 becomes 0.2, 0.4,
            // 0.4, 0.9. This works on copies; the fallback still sees the values in `sorted`.
            x[i] = std::min(x[i], x[i + 1]);
            y[i] = std::min(y[i], y[i + 1]);
        }
        GammaModel m;
        if (FitGammaModel(x, y, m)) {
            double top = m.Eval(1.0);
            if (top > 0.0 && std::isfinite(top)) {
                // Dividing by the model's value at 1 scales the data so that full device input
                // comes out near 1. The second fit starts from the parameters of the first.
                for (double& v : y)
                    v /= top;
                if (FitGammaModel(x, y, m)) {
                    // Type 4 is (a x + b)^gamma from d upwards and c x below it. Taking c = fd / d
                    // makes the two parts meet at d: with d = 0.04045 and fd = 0.003, c is about
                    // 0.074. The lower limit on d also keeps this division away from zero.
                    double d = std::max(x.front(), 0.04045);
                    double fd = m.Eval(d);
                    const cmsFloat64Number params[5] = { m.gamma, m.a, m.b, fd / d, d };
                    kexlcms::ToneCurvePtr param(cmsBuildParametricToneCurve(kexlcms::Context(), 4, params));
                    if (param) {
                        if (parametric)
                            *parametric = true;
                        if (gamma)
                            *gamma = m.gamma;
                        return Tabulate(param.get(), entries);
                    }
                }
            }
        }
    }

    // The fallback: the sampled curve through the pairs, pinned at (0, 0) and (1, 1).
    std::vector<std::pair<double, double>> all;
    all.reserve(sorted.size() + 2);
    // Join averages these end pairs with measured ones at the same x, so a measured (1, 0.9) gives
    // an end value of 0.95 before smoothing.
    all.emplace_back(0.0, 0.0);
    all.insert(all.end(), sorted.begin(), sorted.end());
    all.emplace_back(1.0, 1.0);
    SampledCurve s = SampledCurve::Join(all, static_cast<size_t>(entries));
    // The strength grows with the table size, 4096 for 1024 entries, because second differences
    // between neighbours shrink as the spacing gets finer. Smoothing can overshoot the range,
    // hence the clamp after it.
    s.Smooth(4.0 * entries);
    s.Clamp(0.0, 1.0);
    return s.ToToneCurve(1.0);
}

} // namespace kexengine
