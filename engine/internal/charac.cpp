#include "engine/internal/charac.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/internal/cam97.h"
#include "engine/internal/curves.h"
#include "foundation/kexerror.h"

namespace kexengine {

namespace {

constexpr double kXYZLimit = 199.996; // largest XYZ component (0 ... 100 scale) the engine keeps
constexpr double kEncodedXYZMax = 1.99997;

double DeviceDistance(const double* c, double r, double g, double b)
{
    double dr = (c[0] - r) / 255.0, dg = (c[1] - g) / 255.0, db = (c[2] - b) / 255.0;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

KeyPatch Nearest(const KEXPatchCollection& pc, double r, double g, double b)
{
    KeyPatch k;
    double best = 1e30;
    const auto& p = pc.Patches();
    for (size_t i = 0; i < p.size(); ++i) {
        if (!pc.Selected()[i])
            continue;
        double d = DeviceDistance(p[i].colorant, r, g, b);
        if (d < best) {
            best = d;
            k.index = static_cast<int>(i);
        }
    }
    if (k.index >= 0)
        k.distance = static_cast<int>(std::lround(best * 255.0));
    return k;
}

KeyPatch Named(const KEXPatchCollection& pc, const char* name, bool white)
{
    const auto& p = pc.Patches();
    for (size_t i = 0; i < p.size(); ++i) {
        if (!pc.Selected()[i] || p[i].name != name)
            continue;
        const double* c = p[i].colorant;
        bool ok = white ? (c[0] > 200 && c[1] > 200 && c[2] > 200) : (c[0] < 80 && c[1] < 80 && c[2] < 80);
        if (ok)
            return KeyPatch { static_cast<int>(i), 0 };
    }
    return KeyPatch {};
}

cmsCIExyY ToxyY(const double xyz[3])
{
    cmsCIEXYZ x { xyz[0], xyz[1], xyz[2] };
    cmsCIExyY out;
    cmsXYZ2xyY(&out, &x);
    return out;
}

double Limit(double v)
{
    return std::min(v, kXYZLimit);
}

std::array<double, 3> ToLab(const std::array<double, 3>& v, bool isLab)
{
    if (isLab)
        return v;
    cmsCIEXYZ xyz { v[0] / 100.0, v[1] / 100.0, v[2] / 100.0 };
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
    return { lab.L, lab.a, lab.b };
}

} // namespace

double LabExcess(double a, double b)
{
    auto over = [](double v) { return std::max({ -128.0 - v, v - 127.9961, 0.0 }); };
    return std::max(over(a), over(b));
}

void Characterisation::NoteNodeLab(double a, double b)
{
    double e = LabExcess(a, b);
    if (e <= 0)
        return;
    clipExcess = std::max(clipExcess, e);
    if (!nodeClipped_) {
        ++clippedNodes;
        if (nodeNear_)
            ++clippedNearNodes;
    }
    nodeClipped_ = true;
}

KeyPatches FindKeyPatches(const KEXPatchCollection& pc)
{
    KeyPatches k;
    k.white = Named(pc, "DMIN", true);
    if (k.white.index < 0)
        k.white = Nearest(pc, 255, 255, 255);
    k.black = Named(pc, "DMAX", false);
    if (k.black.index < 0)
        k.black = Nearest(pc, 0, 0, 0);
    k.red = Nearest(pc, 255, 0, 0);
    k.green = Nearest(pc, 0, 255, 0);
    k.blue = Nearest(pc, 0, 0, 255);
    return k;
}

std::vector<Rgb> Characterisation::SelectedDevice() const
{
    std::vector<Rgb> out;
    const auto& p = patches_.Patches();
    for (size_t i = 0; i < p.size(); ++i)
        if (patches_.Selected()[i])
            out.push_back({ p[i].colorant[0], p[i].colorant[1], p[i].colorant[2] });
    return out;
}

std::vector<std::array<double, 3>> Characterisation::SelectedValues(bool lab) const
{
    std::vector<std::array<double, 3>> out;
    const auto& p = patches_.Patches();
    for (size_t i = 0; i < p.size(); ++i)
        if (patches_.Selected()[i]) {
            const double* v = lab ? p[i].lab : p[i].xyz;
            out.push_back({ v[0], v[1], v[2] });
        }
    return out;
}

bool Characterisation::Characterise(bool cornerSwitch)
{
    if (patches_.SelectedCount() == 0)
        return false;
    keys_ = FindKeyPatches(patches_);
    bool all = keys_.white.Counts() && keys_.black.Counts() && keys_.red.Counts() && keys_.green.Counts()
        && keys_.blue.Counts();
    measuredPath = all && MeasuredPath(keys_);
    if (!measuredPath)
        EstimatedPath(cornerSwitch);
    return true;
}

bool Characterisation::MeasuredPath(const KeyPatches& keys)
{
    auto& p = patches_.Patches();
    const double* bk = p[static_cast<size_t>(keys.black.index)].xyz;
    const double black0[3] = { bk[0], bk[1], bk[2] };
    Eigen::Matrix3d m;
    const int cols[3] = { keys.red.index, keys.green.index, keys.blue.index };
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            m(r, c) = p[static_cast<size_t>(cols[c])].xyz[r] - black0[r];
    Eigen::FullPivLU<Eigen::Matrix3d> lu(m);
    if (lu.rank() < 3 || std::fabs(m.determinant()) < 1e-12)
        return false;
    Eigen::Matrix3d inv = lu.inverse();
    // The white, less the black, becomes the profile's white point and every colour is taken
    // relative to it: a white patch that is not brighter than the black in X, Y and Z gave a
    // white point of 0 (non-finite Lab, a display profile with no white) and a success.
    const double* wp0 = p[static_cast<size_t>(keys.white.index)].xyz;
    const double w0[3] = { wp0[0], wp0[1], wp0[2] };
    for (int k = 0; k < 3; ++k)
        if (!(w0[k] - black0[k] > 0.0))
            return false;

    // The black patch's colour is the device's zero: subtract it from every patch.
    for (KEXPatch& q : p)
        if (q.flags & kPatchXYZ)
            for (int k = 0; k < 3; ++k)
                q.xyz[k] -= black0[k];
    const double* w = p[static_cast<size_t>(keys.white.index)].xyz;
    cmsCIEXYZ whiteXYZ { w[0] / 100.0, w[1] / 100.0, w[2] / 100.0 };
    for (KEXPatch& q : p) {
        if (!(q.flags & kPatchXYZ))
            continue;
        cmsCIEXYZ xyz { q.xyz[0] / 100.0, q.xyz[1] / 100.0, q.xyz[2] / 100.0 };
        cmsCIELab lab;
        cmsXYZ2Lab(&whiteXYZ, &lab, &xyz);
        q.lab[0] = lab.L;
        q.lab[1] = lab.a;
        q.lab[2] = lab.b;
        q.flags |= kPatchLab;
    }

    // Near-neutral patches: device values close to the grey axis.
    std::vector<size_t> neutral;
    for (double thr = 0.05; thr < 256.0; thr += 0.01) {
        neutral.clear();
        for (size_t i = 0; i < p.size(); ++i) {
            if (!patches_.Selected()[i])
                continue;
            const double* c = p[i].colorant;
            double d = std::sqrt(std::pow(std::fabs(c[1] - c[2]) / 255.0, 2)
                + std::pow(std::fabs(c[0] - c[2]) / 255.0, 2) + std::pow(std::fabs(c[0] - c[1]) / 255.0, 2));
            if (d < thr)
                neutral.push_back(i);
        }
        if (neutral.size() > 15 || neutral.size() == patches_.SelectedCount())
            break;
    }
    std::vector<std::pair<double, double>> pairs[3];
    for (size_t i : neutral) {
        Eigen::Vector3d lin = inv * Eigen::Vector3d(p[i].xyz[0], p[i].xyz[1], p[i].xyz[2]);
        for (int k = 0; k < 3; ++k)
            pairs[k].emplace_back(p[i].colorant[k], std::max(lin(k), 0.0) * 100.0);
    }
    gammaKnown = true;
    for (int k = 0; k < 3; ++k) {
        bool param = false;
        curves[k] = CurveFit(pairs[k], job_.prelinPoints, &param, &gamma[k]);
        gammaKnown &= param;
    }
    white = whiteXYZ;
    black = { 0, 0, 0 };
    if (keepMeasuredBlack || displayCurves) {
        // The black patch is the device's black, not its zero: the profile's white and black
        // points are the measured ones.
        white = { w0[0] / 100.0, w0[1] / 100.0, w0[2] / 100.0 };
        black = { black0[0] / 100.0, black0[1] / 100.0, black0[2] / 100.0 };
    }
    if (displayCurves)
        DisplayCurves(neutral, black0);
    primaries.Red = ToxyY(p[static_cast<size_t>(keys.red.index)].xyz);
    primaries.Green = ToxyY(p[static_cast<size_t>(keys.green.index)].xyz);
    primaries.Blue = ToxyY(p[static_cast<size_t>(keys.blue.index)].xyz);
    return true;
}

namespace {

// The gamma and offset of GogCurve that fit the pairs best in cube roots (near-uniform in L*), so
// that the dark end weighs as much as it shows: a coarse grid, then three finer ones around the best.
std::pair<double, double> FitGog(const std::vector<std::pair<double, double>>& pairs)
{
    auto cost = [&](double g, double b) {
        double c = 0;
        for (const auto& [x, y] : pairs) {
            double d = std::cbrt(GogCurve(x, g, b)) - std::cbrt(std::max(y, 0.0));
            c += d * d;
        }
        return c;
    };
    double bestG = 2.2, bestB = 0.0, best = cost(bestG, bestB);
    double g0 = 0.6, g1 = 4.0, b0 = -0.3, b1 = 0.6;
    for (int level = 0; level < 4; ++level) {
        const int steps = 24;
        for (int i = 0; i <= steps; ++i)
            for (int j = 0; j <= steps; ++j) {
                double g = g0 + (g1 - g0) * i / steps, b = b0 + (b1 - b0) * j / steps;
                double c = cost(g, b);
                if (c < best) {
                    best = c;
                    bestG = g;
                    bestB = b;
                }
            }
        double dg = (g1 - g0) / steps * 2, db = (b1 - b0) / steps * 2;
        g0 = std::max(0.3, bestG - dg);
        g1 = bestG + dg;
        b0 = bestB - db;
        b1 = bestB + db;
    }
    return { bestG, bestB };
}

} // namespace

// The display's tone curves with its black kept: the matrix of the profile (the measured white and
// the primaries less the black) takes the black to channel values o, and each curve runs from o at
// drive 0 to 1 at full drive, o + (1 - o) f(x), with f fitted to the near-neutral patches in cube
// roots. The black is then the measured one, and dark greys keep their hue.
void Characterisation::DisplayCurves(const std::vector<size_t>& neutral, const double black0[3])
{
    const auto& p = patches_.Patches();
    const int idx[3] = { keys_.red.index, keys_.green.index, keys_.blue.index };
    Eigen::Matrix3d prim;
    for (int c = 0; c < 3; ++c) {
        cmsCIExyY q = ToxyY(p[static_cast<size_t>(idx[c])].xyz);
        if (!(q.y > 0))
            return;
        prim(0, c) = q.x / q.y;
        prim(1, c) = 1.0;
        prim(2, c) = (1.0 - q.x - q.y) / q.y;
    }
    const Eigen::Vector3d w(white.X * 100.0, white.Y * 100.0, white.Z * 100.0);
    Eigen::FullPivLU<Eigen::Matrix3d> plu(prim);
    if (plu.rank() < 3)
        return;
    Eigen::Vector3d scale = plu.solve(w);
    Eigen::Matrix3d m = prim * scale.asDiagonal();
    Eigen::FullPivLU<Eigen::Matrix3d> lu(m);
    if (lu.rank() < 3)
        return;
    Eigen::Vector3d o = lu.solve(Eigen::Vector3d(black0[0], black0[1], black0[2]));
    std::vector<std::pair<double, double>> pairs[3];
    for (size_t i : neutral) {
        // The patches hold their colour less the black.
        Eigen::Vector3d v = lu.solve(
            Eigen::Vector3d(p[i].xyz[0] + black0[0], p[i].xyz[1] + black0[1], p[i].xyz[2] + black0[2]));
        for (int k = 0; k < 3; ++k) {
            double ok = std::clamp(o(k), 0.0, 0.5);
            pairs[k].emplace_back(p[i].colorant[k] / 255.0, (v(k) - ok) / (1.0 - ok));
        }
    }
    const size_t n = static_cast<size_t>(std::max(job_.prelinPoints, 2));
    for (int k = 0; k < 3; ++k) {
        if (pairs[k].size() < 2)
            continue;
        auto [g, b] = FitGog(pairs[k]);
        const double ok = std::clamp(o(k), 0.0, 0.5);
        SampledCurve s(n);
        for (size_t i = 0; i < n; ++i)
            s.Values()[i] = ok + (1.0 - ok) * GogCurve(static_cast<double>(i) / (n - 1), g, b);
        if (kexlcms::ToneCurvePtr t = s.ToToneCurve(1.0)) {
            curves[k] = std::move(t);
            gamma[k] = g;
        }
    }
}

// The smooth model's shapers: each channel's own curve (FitShapers) to the cube root of its linear
// value, so that the table's nodes are spaced near-uniformly in lightness along every axis.
void Characterisation::SmoothShapers()
{
    auto fit = FitShapers(SelectedDevice(), SelectedValues(false));
    const size_t n = static_cast<size_t>(std::max(job_.prelinPoints, 2));
    for (int k = 0; k < 3; ++k) {
        SampledCurve c(n);
        for (size_t i = 0; i < n; ++i)
            c.Values()[i] = std::cbrt(
                std::min(GogCurve(static_cast<double>(i) / (n - 1), fit[static_cast<size_t>(k)].first,
                             fit[static_cast<size_t>(k)].second),
                    1.0));
        prelin[k] = c.ToToneCurve(1.0);
    }
    job_.Report(KexFormat(
        "Shapers: gamma [Red: %.2f] [Green: %.2f] [Blue: %.2f]", fit[0].first, fit[1].first, fit[2].first));
}

void Characterisation::BuildHull()
{
    hull_.Clear();
    const auto& p = patches_.Patches();
    for (size_t i = 0; i < p.size(); ++i)
        if (patches_.Selected()[i])
            hull_.Add(static_cast<int>(std::lround(p[i].colorant[0])),
                static_cast<int>(std::lround(p[i].colorant[1])),
                static_cast<int>(std::lround(p[i].colorant[2])));
    hull_.Build();
}

void Characterisation::LuminanceCurves(double g, kexlcms::ToneCurvePtr out[3], double* gammas, bool* known)
{
    const auto& p = patches_.Patches();
    std::vector<size_t> candidates;
    for (size_t i = 0; i < p.size(); ++i) {
        if (!patches_.Selected()[i])
            continue;
        const double* c = p[i].colorant;
        if (hull_.Classify(static_cast<int>(std::lround(c[0])), static_cast<int>(std::lround(c[1])),
                static_cast<int>(std::lround(c[2])))
            == HullClass::Inside)
            candidates.push_back(i);
    }
    // A small target may have almost no patch strictly inside its hull; then every selected
    // patch is a candidate rather than none.
    if (candidates.size() < 3)
        for (size_t i = 0; i < p.size(); ++i)
            if (patches_.Selected()[i]
                && std::find(candidates.begin(), candidates.end(), i) == candidates.end())
                candidates.push_back(i);

    std::vector<size_t> neutral;
    for (double thr = 1.0;; thr += 0.2) {
        neutral.clear();
        for (size_t i : candidates) {
            double chroma = std::hypot(p[i].lab[1], p[i].lab[2]);
            if (chroma < thr)
                neutral.push_back(i);
        }
        if (neutral.size() > 15 || thr >= 10.0)
            break;
    }
    kexlcms::ToneCurvePtr gammaCurve(cmsBuildGamma(kexlcms::Context(), g));
    if (known)
        *known = true;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::pair<double, double>> pairs;
        for (size_t i : neutral)
            pairs.emplace_back(p[i].colorant[k], p[i].xyz[1]);
        bool param = false;
        double gm = 0;
        kexlcms::ToneCurvePtr fitted = CurveFit(pairs, job_.prelinPoints, &param, &gm);
        if (gammas)
            gammas[k] = gm;
        if (known)
            *known &= param;
        if (!fitted) {
            out[k] = Tabulate(gammaCurve.get(), job_.prelinPoints);
            continue;
        }
        if (g == 1.0) {
            out[k] = std::move(fitted);
            continue;
        }
        kexlcms::ToneCurvePtr joined(cmsJoinToneCurve(kexlcms::Context(), fitted.get(), gammaCurve.get(),
            static_cast<cmsUInt32Number>(job_.prelinPoints)));
        out[k] = joined ? Tabulate(joined.get(), job_.prelinPoints) : std::move(fitted);
    }
}

void Characterisation::ApplyCurves(kexlcms::ToneCurvePtr const c[3])
{
    localCache_.valid = false;
    auto& p = patches_.Patches();
    for (size_t i = 0; i < p.size(); ++i) {
        if (!patches_.Selected()[i])
            continue;
        for (int k = 0; k < 3; ++k)
            p[i].colorant[k]
                = cmsEvalToneCurveFloat(c[k].get(),
                      static_cast<cmsFloat32Number>(std::clamp(p[i].colorant[k] / 255.0, 0.0, 1.0)))
                * 255.0;
    }
}

void Characterisation::DeselectNearKeys()
{
    localCache_.valid = false;
    keys_ = FindKeyPatches(patches_);
    auto& p = patches_.Patches();
    const double limit = std::sqrt(0.01 / 255.0);
    for (const KeyPatch& k : { keys_.white, keys_.black }) {
        if (k.index < 0)
            continue;
        const double* c = p[static_cast<size_t>(k.index)].colorant;
        for (size_t i = 0; i < p.size(); ++i)
            if (static_cast<int>(i) != keys_.white.index && static_cast<int>(i) != keys_.black.index
                && patches_.Selected()[i] && DeviceDistance(p[i].colorant, c[0], c[1], c[2]) < limit)
                patches_.Selected()[i] = 0;
    }
}

std::optional<std::array<double, 3>> Characterisation::LocalRegression(
    const Rgb& at, bool pcsLab, int terms, int neighbours)
{
    // The selected patches change only between the steps of the characterisation; the grid
    // sampling asks for many local regressions over the same set.
    if (!localCache_.valid || localCache_.lab != pcsLab) {
        localCache_.dev = SelectedDevice();
        localCache_.val = SelectedValues(pcsLab);
        localCache_.lab = pcsLab;
        localCache_.valid = true;
    }
    const std::vector<Rgb>& dev = localCache_.dev;
    const std::vector<std::array<double, 3>>& val = localCache_.val;
    const size_t total = dev.size();
    if (total == 0)
        return std::nullopt;
    std::vector<std::pair<double, size_t>> order(total);
    for (size_t i = 0; i < total; ++i) {
        const double c[3] = { dev[i].r, dev[i].g, dev[i].b };
        order[i] = { DeviceDistance(c, at.r, at.g, at.b), i };
    }
    std::stable_sort(
        order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The neighbours: the patches within the radius sqrt(r / 255), r = 1, 2, ... 255, for the
    // first radius that holds more than k of them.
    const size_t k = static_cast<size_t>(std::max(neighbours, terms + 1));
    size_t count = total;
    for (int r = 1; r <= 255; ++r) {
        double radius = std::sqrt(r / 255.0);
        size_t inside = static_cast<size_t>(std::upper_bound(order.begin(), order.end(), radius,
                                                [](double v, const auto& e) { return v < e.first; })
            - order.begin());
        if (inside > k) {
            count = inside;
            break;
        }
    }
    std::vector<Rgb> d;
    std::vector<std::array<double, 3>> v;
    d.reserve(total);
    v.reserve(total);
    for (size_t i = 0; i < count; ++i) {
        d.push_back(dev[order[i].second]);
        v.push_back(val[order[i].second]);
    }
    Regression reg;
    bool ok = reg.Fit(d, v, terms);
    while ((!ok || reg.R2Adj() < 0.95 || reg.R2Adj() > 1.0) && count < total) {
        d.push_back(dev[order[count].second]);
        v.push_back(val[order[count].second]);
        ++count;
        ok = reg.Fit(d, v, terms);
    }
    if (!ok)
        return std::nullopt;
    return reg.Evaluate(at.r, at.g, at.b);
}

void Characterisation::EstimatedPath(bool cornerSwitch)
{
    BuildHull();
    LuminanceCurves(1.0, curves, gamma, &gammaKnown);
    ApplyCurves(curves);
    DeselectNearKeys();

    auto& p = patches_.Patches();
    auto through = [&](int k, double v) {
        return cmsEvalToneCurveFloat(curves[k].get(), static_cast<cmsFloat32Number>(v)) * 255.0;
    };
    Rgb whiteDev { through(0, 1.0), through(1, 1.0), through(2, 1.0) };
    Rgb blackDev { through(0, 0.0), through(1, 0.0), through(2, 0.0) };
    if (!cornerSwitch && keys_.white.Counts()) {
        const double* c = p[static_cast<size_t>(keys_.white.index)].colorant;
        whiteDev = { c[0], c[1], c[2] };
    }
    if (!cornerSwitch && keys_.black.Counts()) {
        const double* c = p[static_cast<size_t>(keys_.black.index)].colorant;
        blackDev = { c[0], c[1], c[2] };
    }

    std::array<double, 3> bp { 0, 0, 0 };
    if (auto v = LocalRegression(blackDev, false, 4, 10))
        bp = *v;
    std::array<double, 3> wp { cmsD50_XYZ()->X * 100.0, cmsD50_XYZ()->Y * 100.0, cmsD50_XYZ()->Z * 100.0 };
    if (auto v = LocalRegression(whiteDev, false, 4, 10); v && (*v)[0] > 0 && (*v)[1] > 0 && (*v)[2] > 0)
        wp = *v;
    for (int k = 0; k < 3; ++k) {
        bp[k] = Limit(bp[k]);
        wp[k] = Limit(wp[k]);
    }
    // The black point keeps its luminance but takes the white's chromaticity.
    {
        cmsCIExyY wxyY = ToxyY(wp.data());
        cmsCIExyY bxyY { wxyY.x, wxyY.y, std::max(bp[1], 0.0) };
        cmsCIEXYZ b;
        cmsxyY2XYZ(&b, &bxyY);
        bp = { b.X, b.Y, b.Z };
    }

    // Primaries from fits along each device axis.
    bool primariesOk = true;
    cmsCIExyY prim[3];
    const size_t selected = patches_.SelectedCount();
    for (int k = 0; k < 3 && primariesOk; ++k) {
        std::vector<Rgb> dev;
        std::vector<std::array<double, 3>> val;
        for (double thr = 0.05;; thr += 0.01) {
            dev.clear();
            val.clear();
            for (size_t i = 0; i < p.size(); ++i) {
                if (!patches_.Selected()[i])
                    continue;
                const double* c = p[i].colorant;
                double o1 = c[(k + 1) % 3] / 255.0, o2 = c[(k + 2) % 3] / 255.0;
                if (std::sqrt(o1 * o1 + o2 * o2) < thr) {
                    dev.push_back({ c[0], c[1], c[2] });
                    val.push_back({ p[i].xyz[0], p[i].xyz[1], p[i].xyz[2] });
                }
            }
            if (dev.size() > 32 || dev.size() >= selected || thr > 1.5)
                break;
        }
        Regression reg;
        if (!reg.Fit(dev, val, 4)) {
            primariesOk = false;
            break;
        }
        double at[3] = { through(0, 0.0), through(1, 0.0), through(2, 0.0) };
        at[k] = through(k, 1.0);
        std::array<double, 3> xyz = reg.Evaluate(at[0], at[1], at[2]);
        for (double& v : xyz)
            v = Limit(v);
        prim[k] = ToxyY(xyz.data());
        if (!std::isfinite(prim[k].x) || !std::isfinite(prim[k].y) || !(xyz[0] + xyz[1] + xyz[2] > 0))
            primariesOk = false;
    }
    if (primariesOk) {
        // Primaries of one chromaticity, or on one line (a device that measures neutral, a grey
        // scanner), span no colour space: no matrix-shaper model can be made of them, and the
        // table's white came out black. They count as not estimated. The tolerance is the one
        // the colour library applies when it builds the model.
        Eigen::Matrix3d m;
        for (int k = 0; k < 3; ++k) {
            m(0, k) = prim[k].x;
            m(1, k) = prim[k].y;
            m(2, k) = 1.0 - prim[k].x - prim[k].y;
        }
        if (!(std::fabs(m.determinant()) >= 1e-4))
            primariesOk = false;
    }
    if (primariesOk) {
        primaries.Red = prim[0];
        primaries.Green = prim[1];
        primaries.Blue = prim[2];
    } else {
        primaries.Red = { 0.64, 0.33, 1.0 };
        primaries.Green = { 0.30, 0.60, 1.0 };
        primaries.Blue = { 0.15, 0.06, 1.0 };
    }
    white = { wp[0] * 0.01, wp[1] * 0.01, wp[2] * 0.01 };
    black = { bp[0] * 0.01, bp[1] * 0.01, bp[2] * 0.01 };
}

void Characterisation::ComputeBlackScaling(const cmsCIEXYZ& wp, const cmsCIEXYZ& bp, bool perceptual)
{
    for (int k = 0; k < 3; ++k) {
        scaleK[k] = 1.0;
        scaleO[k] = 0.0;
    }
    if (!perceptual)
        return;
    cmsCIEXYZ adapted;
    if (!cmsAdaptToIlluminant(&adapted, &wp, cmsD50_XYZ(), &bp))
        return;
    const double d50[3] = { cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z };
    const double b[3] = { adapted.X, adapted.Y, adapted.Z };
    for (int k = 0; k < 3; ++k) {
        double span = d50[k] - b[k];
        if (!(span > 1e-6))
            continue;
        scaleK[k] = d50[k] / span;
        scaleO[k] = -b[k] * d50[k] / span;
    }
}

void Characterisation::FitRegressions()
{
    std::vector<Rgb> dev = SelectedDevice();
    std::vector<std::array<double, 3>> val = SelectedValues(pcsLab_);
    std::vector<std::array<double, 3>> measuredLab = SelectedValues(true);
    double best = 1000.0;
    int kept = 0;
    for (int n = kMinTerms; n <= kMaxTerms; ++n) {
        job_.Raw("Trying regression", kMinTerms, kMaxTerms, n);
        Regression r;
        if (!r.Fit(dev, val, n) || !R2AdjInRange(r.R2Adj(), 0.6))
            continue;
        double sum = 0, sum2 = 0, maxDe = 0;
        for (size_t i = 0; i < dev.size(); ++i) {
            std::array<double, 3> lab = ToLab(r.Evaluate(dev[i].r, dev[i].g, dev[i].b), pcsLab_);
            cmsCIELab a { lab[0], lab[1], lab[2] };
            cmsCIELab b { measuredLab[i][0], measuredLab[i][1], measuredLab[i][2] };
            double de = cmsDeltaE(&a, &b);
            sum += de;
            sum2 += de * de;
            maxDe = std::max(maxDe, de);
        }
        double m = static_cast<double>(dev.size());
        double var = m > 1 ? (sum2 - sum * sum / m) / (m - 1) : 0.0;
        double sd = std::sqrt(std::max(var, 0.0));
        if (sd < best && maxDe < 50.0) {
            best = sd;
            kept = n;
        }
    }
    warned_ = kept == 0;
    if (warned_) {
        job_.Report("*** WARNING: Inconsistence found, profile may be wrong. Check the target!");
        kept = kMinTerms;
    }
    global_.Fit(dev, val, kept);
    job_.Report(KexFormat("Global regression: %d terms, R2Adj = %g", kept, global_.R2Adj()));
    extrap_.Fit(dev, val, std::min(kept, 10));
    job_.Report(KexFormat("Extrapolation: R2Adj = %g\n", extrap_.R2Adj()));
}

bool Characterisation::PrepareTable(bool pcsLab)
{
    localCache_.valid = false;
    pcsLab_ = pcsLab;
    if (patches_.SelectedCount() == 0)
        return false;
    BuildHull();
    // The smooth model's grid is spaced in cube roots of luminance in either PCS: with linear
    // shapers the darks get a few nodes only, whatever the model.
    const bool smooth = job_.fitModel == KEXFitModel::Smooth;
    if (smooth)
        SmoothShapers();
    else
        LuminanceCurves(pcsLab ? 3.0 : 1.0, prelin, nullptr, nullptr);
    ApplyCurves(prelin);
    DeselectNearKeys();
    BuildHull();

    int inside = 0, outside = 0, boundary = 0;
    const auto& p = patches_.Patches();
    for (size_t i = 0; i < p.size(); ++i) {
        if (!patches_.Selected()[i])
            continue;
        const double* c = p[i].colorant;
        HullClass hc = hull_.Classify(static_cast<int>(std::lround(c[0])),
            static_cast<int>(std::lround(c[1])), static_cast<int>(std::lround(c[2])));
        if (hc == HullClass::Inside)
            ++inside;
        else if (hc == HullClass::Outside)
            ++outside;
        else
            ++boundary;
    }
    job_.Report(
        KexFormat("Gamut hull: %d inside, %d outside, %d on boundaries.\n", inside, outside, boundary));

    FitRegressions();

    smooth_ = SmoothModel {};
    if (smooth) {
        if (smooth_.Fit(SelectedDevice(), SelectedValues(true), 3.0))
            job_.Report(KexFormat("Smooth model: %zu patches, width %.2f, smoothing %.3g, %.1f effective "
                                  "parameters",
                patches_.SelectedCount(), smooth_.Width(), smooth_.Smoothing(),
                smooth_.EffectiveParameters()));
        else
            job_.Report("*** WARNING: The smooth model cannot be fitted; the regressions are used");
    }

    clippedPatches = clippedNodes = clippedNearNodes = 0;
    clipExcess = 0;
    if (pcsLab) {
        for (size_t i = 0; i < p.size(); ++i) {
            if (!patches_.Selected()[i])
                continue;
            double e = LabExcess(p[i].lab[1], p[i].lab[2]);
            if (e > 0) {
                ++clippedPatches;
                clipExcess = std::max(clipExcess, e);
            }
        }
    }

    if (keys_.white.index >= 0) {
        const double* c = p[static_cast<size_t>(keys_.white.index)].colorant;
        whiteDevice_ = { c[0], c[1], c[2] };
    }
    if (keys_.black.index >= 0) {
        const double* c = p[static_cast<size_t>(keys_.black.index)].colorant;
        blackDevice_ = { c[0], c[1], c[2] };
    }

    // The matrix-shaper model for the nodes beyond the white and the black patch.
    cmsCIExyY wp;
    cmsXYZ2xyY(&wp, &white);
    kexlcms::ToneCurvePtr g(cmsBuildGamma(kexlcms::Context(), pcsLab ? 3.0 : 1.0));
    kexlcms::ToneCurvePtr t = Tabulate(g.get(), 4096);
    cmsToneCurve* trc[3] = { t.get(), t.get(), t.get() };
    kexlcms::ProfilePtr rgb(cmsCreateRGBProfileTHR(kexlcms::Context(), &wp, &primaries, trc));
    kexlcms::ProfilePtr pcs(pcsLab ? cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr)
                                   : cmsCreateXYZProfileTHR(kexlcms::Context()));
    if (rgb && pcs)
        model_.reset(cmsCreateTransformTHR(kexlcms::Context(), rgb.get(), TYPE_RGB_DBL, pcs.get(),
            pcsLab ? TYPE_Lab_DBL : TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
            cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
    if (!model_) {
        // The nodes beyond the white and the black patch would have no colour.
        job_.Report("No matrix-shaper profile can be made from these primaries and this white point");
        return false;
    }
    // The black the regressions keep (taken to D50 and scaled as the nodes are).
    modelBlack_ = false;
    if (white.X > 0 && white.Y > 0 && white.Z > 0) {
        cmsCIEXYZ ab = MediaRelative(black);
        // The black point has the white's chromaticity. Colorimetric tables keep the device's
        // own black instead: its luminance, with the chromaticity of the darkest patch measured,
        // so that a tinted black is not rendered neutral next to the regressions' tinted darks.
        // A black point given by a preset is kept as it is.
        if (job_.intent != 0 && !job_.blackPoint && keys_.black.index >= 0) {
            const KEXPatch& bp = patches_.Patches()[static_cast<size_t>(keys_.black.index)];
            cmsCIEXYZ m = MediaRelative(cmsCIEXYZ { bp.xyz[0] * 0.01, bp.xyz[1] * 0.01, bp.xyz[2] * 0.01 });
            if (m.X > 0 && m.Y > 0 && m.Z > 0)
                ab = { m.X / m.Y * ab.Y, ab.Y, m.Z / m.Y * ab.Y };
        }
        const double b[3] = { ab.X, ab.Y, ab.Z };
        for (int k = 0; k < 3; ++k) {
            adaptedBlack_[k] = std::clamp(scaleK[k] * b[k] + scaleO[k], 0.0, 0.5);
            modelBlack_ |= adaptedBlack_[k] > 1e-6;
        }
    }
    nodeCount_ = 0;
    return true;
}

void Characterisation::EncodeModel(const double d[3], cmsUInt16Number out[3])
{
    double in[3] = { d[0] / 255.0, d[1] / 255.0, d[2] / 255.0 };
    double v[3] = { 0, 0, 0 };
    cmsDoTransform(model_.get(), in, v, 1);
    if (modelBlack_) {
        // Without black-point scaling the regressions keep the device's black; the model, whose
        // black is 0, is lifted to the same black so that the table has no step at the black patch.
        cmsCIEXYZ xyz { v[0], v[1], v[2] };
        if (pcsLab_) {
            cmsCIELab lab { v[0], v[1], v[2] };
            cmsLab2XYZ(cmsD50_XYZ(), &xyz, &lab);
        }
        const double d50[3] = { cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z };
        double c[3] = { xyz.X, xyz.Y, xyz.Z };
        for (int k = 0; k < 3; ++k)
            c[k] = adaptedBlack_[k] + c[k] * (1.0 - adaptedBlack_[k] / d50[k]);
        if (pcsLab_) {
            cmsCIEXYZ x { c[0], c[1], c[2] };
            cmsCIELab lab;
            cmsXYZ2Lab(cmsD50_XYZ(), &lab, &x);
            v[0] = lab.L;
            v[1] = lab.a;
            v[2] = lab.b;
        } else {
            v[0] = c[0];
            v[1] = c[1];
            v[2] = c[2];
        }
    }
    if (pcsLab_) {
        NoteNodeLab(v[1], v[2]);
        cmsCIELab lab { std::clamp(v[0], 0.0, 100.0), std::clamp(v[1], -128.0, 127.9961),
            std::clamp(v[2], -128.0, 127.9961) };
        cmsFloat2LabEncodedV2(out, &lab);
    } else {
        cmsCIEXYZ xyz { std::clamp(v[0], 0.0, kEncodedXYZMax), std::clamp(v[1], 0.0, kEncodedXYZMax),
            std::clamp(v[2], 0.0, kEncodedXYZMax) };
        cmsFloat2XYZEncoded(out, &xyz);
    }
}

// The table is read back through the profile's 'wtpt': for a version 2 input profile the colour
// library (as the ICC's media-relative colorimetry) returns to absolute colours by scaling XYZ with
// wtpt / D50, so colours go into the table with the inverse scaling. A Bradford adaptation here
// would not be undone there and would shift every saturated colour on a paper away from D50.
std::array<double, 3> Characterisation::ModelBlack() const
{
    // The node (0, 0, 0) of the table, in the shaped values the model takes.
    double d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = cmsEvalToneCurveFloat(prelin[k].get(), 0.0f) * 255.0;
    auto v = smooth_.XYZ(d[0], d[1], d[2]);
    for (double& c : v)
        c = std::clamp(c, 0.0, kXYZLimit);
    return v;
}

cmsCIEXYZ Characterisation::MediaRelative(const cmsCIEXYZ& xyz) const
{
    const cmsCIEXYZ* d50 = cmsD50_XYZ();
    return { xyz.X * d50->X / white.X, xyz.Y * d50->Y / white.Y, xyz.Z * d50->Z / white.Z };
}

std::array<double, 3> Characterisation::ToFinalPCS(std::array<double, 3> v)
{
    cmsCIEXYZ xyz;
    if (pcsLab_) {
        NoteNodeLab(v[1], v[2]);
        cmsCIELab lab { v[0], std::clamp(v[1], -128.0, 127.9961), std::clamp(v[2], -128.0, 127.9961) };
        cmsLab2XYZ(cmsD50_XYZ(), &xyz, &lab);
    } else {
        xyz = { v[0] * 0.01, v[1] * 0.01, v[2] * 0.01 };
    }
    const bool whiteOk = white.X > 0 && white.Y > 0 && white.Z > 0;
    cmsCIEXYZ adapted = whiteOk ? MediaRelative(xyz) : xyz;
    if (job_.useCiecam) {
        Cam97Conditions src;
        src.white = { white.X * 100.0, white.Y * 100.0, white.Z * 100.0 };
        src.la = job_.la;
        src.yb = job_.yb;
        src.surround = job_.surround;
        Cam97Conditions dst = src;
        dst.white = { cmsD50_XYZ()->X * 100.0, cmsD50_XYZ()->Y * 100.0, cmsD50_XYZ()->Z * 100.0 };
        Cam97s a(src), b(dst);
        std::array<double, 3> r = b.Reverse(a.Forward({ xyz.X * 100.0, xyz.Y * 100.0, xyz.Z * 100.0 }));
        // A colour the appearance model cannot take (non-finite) keeps the plain scaling.
        if (std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))
            adapted = { r[0] / 100.0, r[1] / 100.0, r[2] / 100.0 };
    }
    double c[3] = { adapted.X, adapted.Y, adapted.Z };
    for (int k = 0; k < 3; ++k)
        c[k] = std::clamp(scaleK[k] * c[k] + scaleO[k], 0.0, kEncodedXYZMax);
    if (!pcsLab_)
        return { c[0], c[1], c[2] };
    cmsCIEXYZ x { c[0], c[1], c[2] };
    cmsCIELab lab;
    cmsXYZ2Lab(cmsD50_XYZ(), &lab, &x);
    NoteNodeLab(lab.a, lab.b);
    return { lab.L, std::clamp(lab.a, -128.0, 127.9961), std::clamp(lab.b, -128.0, 127.9961) };
}

// The table interpolates every colour from the eight nodes of its cell, so a node outside the
// hull still shapes the colours inside the hull wherever one of its cells reaches into it. Those
// nodes take the global regression like the inside ones: the 10-term extrapolation (or a local
// regression) there differs from it by several dE, and the patches the profile was built from
// would come back up to 20 dE off. Only nodes whose cells lie wholly outside the hull take the
// extrapolation. The cells are probed at half a grid step.
bool Characterisation::CellsReachGamut(const double d[3])
{
    const double step = 255.0 / std::max(job_.clutPoints - 1, 1);
    for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j)
            for (int k = -2; k <= 2; ++k) {
                const int offset[3] = { i, j, k };
                int q[3];
                for (int c = 0; c < 3; ++c)
                    q[c] = static_cast<int>(
                        std::lround(std::clamp(d[c] + offset[c] * step * 0.5, 0.0, 255.0)));
                if (hull_.Classify(q[0], q[1], q[2]) != HullClass::Outside)
                    return true;
            }
    return false;
}

void Characterisation::SampleNode(const cmsUInt16Number in[3], cmsUInt16Number out[3])
{
    const int n = job_.clutPoints;
    const long long total = static_cast<long long>(n) * n * n;
    ++nodeCount_;
    nodeClipped_ = nodeNear_ = false;
    job_.Progress(static_cast<int>(static_cast<long long>(nodeCount_ - 1) * 100 / std::max(total, 1LL)));

    double d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = std::min(in[k] / 257.0, 255.0);
    if (smooth_.Valid()) {
        // One model over the whole grid: inside the target it follows the patches, beyond it the
        // device's trend continues.
        nodeNear_ = CellsReachGamut(d);
        std::array<double, 3> v = pcsLab_ ? smooth_.Lab(d[0], d[1], d[2]) : smooth_.XYZ(d[0], d[1], d[2]);
        std::array<double, 3> f = ToFinalPCS(v);
        if (pcsLab_) {
            cmsCIELab lab { std::clamp(f[0], 0.0, 100.0), f[1], f[2] };
            cmsFloat2LabEncodedV2(out, &lab);
        } else {
            cmsCIEXYZ xyz { f[0], f[1], f[2] };
            cmsFloat2XYZEncoded(out, &xyz);
        }
        return;
    }
    bool belowBlack = d[0] <= blackDevice_.r && d[1] <= blackDevice_.g && d[2] <= blackDevice_.b;
    bool aboveWhite = d[0] >= whiteDevice_.r && d[1] >= whiteDevice_.g && d[2] >= whiteDevice_.b;
    const bool origin = in[0] == 0 && in[1] == 0 && in[2] == 0;
    if (aboveWhite || !global_.Valid() || (belowBlack && origin)) {
        EncodeModel(d, out);
        return;
    }
    HullClass hc = hull_.Classify(static_cast<int>(std::lround(d[0])), static_cast<int>(std::lround(d[1])),
        static_cast<int>(std::lround(d[2])));
    const bool global = hc == HullClass::Inside || CellsReachGamut(d);
    nodeNear_ = global;
    // Below the black patch the model takes over, except where a node's cells hold the darkest
    // patches: the model's black has the white's chromaticity, and a tinted black would come
    // back neutral. The darkest node always keeps the model's black.
    if (belowBlack && !global) {
        EncodeModel(d, out);
        return;
    }
    std::array<double, 3> v;
    if (global) {
        v = global_.Evaluate(d[0], d[1], d[2]);
    } else if (hc == HullClass::Outside && !job_.localConvergence) {
        v = extrap_.Valid() ? extrap_.Evaluate(d[0], d[1], d[2]) : global_.Evaluate(d[0], d[1], d[2]);
    } else {
        auto local = LocalRegression({ d[0], d[1], d[2] }, pcsLab_, 10, pcsLab_ ? 50 : 30);
        v = local ? *local : global_.Evaluate(d[0], d[1], d[2]);
    }
    std::array<double, 3> f = ToFinalPCS(v);
    if (pcsLab_) {
        cmsCIELab lab { std::clamp(f[0], 0.0, 100.0), f[1], f[2] };
        cmsFloat2LabEncodedV2(out, &lab);
    } else {
        cmsCIEXYZ xyz { f[0], f[1], f[2] };
        cmsFloat2XYZEncoded(out, &xyz);
    }
}

} // namespace kexengine
