#include "engine/internal/cam97.h"

#include <Eigen/Dense>

#include <cmath>

namespace kexengine {

namespace {

constexpr double kPi = 3.14159265358979323846;

const Eigen::Matrix3d& Bradford()
{
    static const Eigen::Matrix3d m = (Eigen::Matrix3d() << 0.8951, 0.2664, -0.1614, //
        -0.7502, 1.7135, 0.0367, //
        0.0389, -0.0685, 1.0296)
                                         .finished();
    return m;
}

const Eigen::Matrix3d& HuntPointerEstevez()
{
    static const Eigen::Matrix3d m = (Eigen::Matrix3d() << 0.38971, 0.68898, -0.07868, //
        -0.22981, 1.18340, 0.04641, //
        0.0, 0.0, 1.0)
                                         .finished();
    return m;
}

// Signed power, so that negative responses stay negative.
double SPow(double x, double e)
{
    return x < 0 ? -std::pow(-x, e) : std::pow(x, e);
}

double CompressOne(double v, double fl)
{
    double t = std::pow(fl * std::fabs(v) / 100.0, 0.73);
    double r = 40.0 * t / (t + 2.0);
    return (v < 0 ? -r : r) + 1.0;
}

double ExpandOne(double va, double fl)
{
    double r = va - 1.0;
    double ar = std::fabs(r);
    if (ar >= 40.0)
        ar = 39.9999; // the compression's asymptote; no real response reaches it
    double t = 2.0 * ar / (40.0 - ar);
    double v = 100.0 / fl * std::pow(t, 1.0 / 0.73);
    return r < 0 ? -v : v;
}

// The unique hue data of the model: hue angle, eccentricity and hue quadrature.
struct Unique {
    double h, e, H;
};
constexpr Unique kUnique[5] = { { 20.14, 0.8, 0.0 }, { 90.00, 0.7, 100.0 }, { 164.25, 1.0, 200.0 },
    { 237.53, 1.2, 300.0 }, { 380.14, 0.8, 400.0 } };

void HueData(double h, double& e, double& H)
{
    double hh = h < kUnique[0].h ? h + 360.0 : h;
    int i = 0;
    while (i < 3 && hh >= kUnique[i + 1].h)
        ++i;
    const Unique& u1 = kUnique[i];
    const Unique& u2 = kUnique[i + 1];
    e = u1.e + (u2.e - u1.e) * (hh - u1.h) / (u2.h - u1.h);
    double t1 = (hh - u1.h) / u1.e;
    double t2 = (u2.h - hh) / u2.e;
    H = u1.H + 100.0 * t1 / (t1 + t2);
}

} // namespace

Cam97s::Cam97s(const Cam97Conditions& c)
    : cond_(c)
{
    switch (c.surround) {
    case kAverage4:
        f_ = 1.0;
        c_ = 0.69;
        fll_ = 0.0;
        nc_ = 1.0;
        break;
    case kDim:
        f_ = 0.9;
        c_ = 0.59;
        fll_ = 1.0;
        nc_ = 1.1;
        break;
    case kDark:
        f_ = 0.9;
        c_ = 0.525;
        fll_ = 1.0;
        nc_ = 0.8;
        break;
    case kCutsheet:
        f_ = 0.9;
        c_ = 0.41;
        fll_ = 1.0;
        nc_ = 0.8;
        break;
    case kAverage:
    default:
        f_ = 1.0;
        c_ = 0.69;
        fll_ = 1.0;
        nc_ = 1.0;
        break;
    }
    const double la = c.la;
    d_ = c.d >= 0 ? c.d : f_ - f_ / (1.0 + 2.0 * std::pow(la, 0.25) + la * la / 300.0);
    double k = 1.0 / (5.0 * la + 1.0);
    double k4 = k * k * k * k;
    fl_ = 0.2 * k4 * (5.0 * la) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * la);
    n_ = c.yb / c.white[1];
    nbb_ = ncb_ = 0.725 * std::pow(1.0 / n_, 0.2);
    z_ = 1.0 + fll_ * std::sqrt(n_);

    Eigen::Vector3d w(c.white[0], c.white[1], c.white[2]);
    Eigen::Vector3d rgbw = Bradford() * (w / w(1));
    rgbw_ = { rgbw(0), rgbw(1), rgbw(2) };
    p_ = std::pow(rgbw_[2], 0.0834);
    std::array<double, 3> wa = Compress(Adapt(c.white));
    aw_ = (2.0 * wa[0] + wa[1] + wa[2] / 20.0 - 2.05) * nbb_;
}

Cam97s::Adapted Cam97s::Adapt(const std::array<double, 3>& xyz) const
{
    const double y = xyz[1];
    Eigen::Vector3d v(xyz[0], xyz[1], xyz[2]);
    Eigen::Vector3d rgb = y != 0.0 ? Eigen::Vector3d(Bradford() * (v / y)) : Eigen::Vector3d::Zero();
    Adapted a;
    a.rc = (d_ / rgbw_[0] + 1.0 - d_) * rgb(0) * y;
    a.gc = (d_ / rgbw_[1] + 1.0 - d_) * rgb(1) * y;
    a.bc = (d_ / std::pow(rgbw_[2], p_) + 1.0 - d_) * SPow(rgb(2), p_) * y;
    return a;
}

std::array<double, 3> Cam97s::Compress(const Adapted& a) const
{
    Eigen::Vector3d prime = HuntPointerEstevez() * Bradford().inverse() * Eigen::Vector3d(a.rc, a.gc, a.bc);
    return { CompressOne(prime(0), fl_), CompressOne(prime(1), fl_), CompressOne(prime(2), fl_) };
}

Cam97JCh Cam97s::Forward(const std::array<double, 3>& xyz) const
{
    std::array<double, 3> ra = Compress(Adapt(xyz));
    double a = ra[0] - 12.0 * ra[1] / 11.0 + ra[2] / 11.0;
    double b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
    Cam97JCh out;
    out.h = std::atan2(b, a) * 180.0 / kPi;
    if (out.h < 0)
        out.h += 360.0;
    double e, H;
    HueData(out.h, e, H);
    out.H = H;
    double A = (2.0 * ra[0] + ra[1] + ra[2] / 20.0 - 2.05) * nbb_;
    out.J = 100.0 * std::pow(std::max(A / aw_, 0.0), c_ * z_);
    out.Q = (1.24 / c_) * std::pow(out.J / 100.0, 0.67) * std::pow(aw_ + 3.0, 0.9);
    out.s = 50.0 * std::hypot(a, b) * 100.0 * e * (10.0 / 13.0) * nc_ * ncb_
        / (ra[0] + ra[1] + 21.0 / 20.0 * ra[2]);
    out.C = 2.44 * std::pow(out.s, 0.69) * std::pow(out.J / 100.0, 0.67 * n_) * (1.64 - std::pow(0.29, n_));
    out.M = out.C * std::pow(fl_, 0.15);
    return out;
}

std::array<double, 3> Cam97s::Reverse(const Cam97JCh& in) const
{
    // Achromatic response and saturation from lightness and chroma.
    double A = aw_ * std::pow(std::max(in.J, 0.0) / 100.0, 1.0 / (c_ * z_));
    double s = 0.0;
    if (in.C > 0.0 && in.J > 0.0)
        s = std::pow(
            in.C / (2.44 * std::pow(in.J / 100.0, 0.67 * n_) * (1.64 - std::pow(0.29, n_))), 1.0 / 0.69);
    double e, H;
    HueData(in.h, e, H);
    double hr = in.h * kPi / 180.0;

    // (T, a, b) with T = A / Nbb + 2.05 is a linear map of (Ra', Ga', Ba'); invert it.
    Eigen::Matrix3d m;
    m << 2.0, 1.0, 1.0 / 20.0, 1.0, -12.0 / 11.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 9.0, -2.0 / 9.0;
    Eigen::Matrix3d inv = m.inverse();
    double t = A / nbb_ + 2.05;
    // The saturation's denominator Ra' + Ga' + 21/20 Ba' is linear in (T, a, b) as well.
    Eigen::RowVector3d den = Eigen::RowVector3d(1.0, 1.0, 21.0 / 20.0) * inv;
    double k = 50.0 * 100.0 * e * (10.0 / 13.0) * nc_ * ncb_;
    // With a = r cos h and b = r sin h: s (den0 T + r (den1 cos h + den2 sin h)) = k r.
    double r = 0.0;
    double q = k - s * (den(1) * std::cos(hr) + den(2) * std::sin(hr));
    if (s > 0.0 && q != 0.0)
        r = s * den(0) * t / q;
    Eigen::Vector3d ra = inv * Eigen::Vector3d(t, r * std::cos(hr), r * std::sin(hr));

    Eigen::Vector3d prime(ExpandOne(ra(0), fl_), ExpandOne(ra(1), fl_), ExpandOne(ra(2), fl_));
    Eigen::Vector3d cy = Bradford() * HuntPointerEstevez().inverse() * prime; // (Rc Y, Gc Y, Bc Y)

    // Undo the adaptation. R and G are linear in 1 / Y, B is not (exponent p): solve
    // Y = m0 Rc Y / kr + m1 Gc Y / kg + m2 Y^(1 - 1/p) (Bc Y / kb)^(1/p) for Y.
    const double kr = d_ / rgbw_[0] + 1.0 - d_;
    const double kg = d_ / rgbw_[1] + 1.0 - d_;
    const double kb = d_ / std::pow(rgbw_[2], p_) + 1.0 - d_;
    Eigen::Matrix3d binv = Bradford().inverse();
    double c1 = binv(1, 0) * cy(0) / kr + binv(1, 1) * cy(1) / kg;
    double bterm = SPow(cy(2) / kb, 1.0 / p_);
    double c2 = binv(1, 2) * bterm;
    double ex = 1.0 - 1.0 / p_;
    double y = std::max(c1 + c2, 1e-9);
    for (int i = 0; i < 50; ++i) {
        double g = c1 + c2 * std::pow(y, ex) - y;
        double dg = c2 * ex * std::pow(y, ex - 1.0) - 1.0;
        double next = y - g / dg;
        if (!(next > 0.0))
            next = y / 2.0;
        if (std::fabs(next - y) < 1e-13 * std::max(1.0, y)) {
            y = next;
            break;
        }
        y = next;
    }
    if (!(A > 0.0))
        return { 0.0, 0.0, 0.0 };
    Eigen::Vector3d rgb(cy(0) / (kr * y), cy(1) / (kg * y), SPow(cy(2) / (kb * y), 1.0 / p_));
    // cy(2) / y = kb * B^p  =>  B = (cy(2) / (kb y))^(1/p); with Y folded in: Bc Y = kb B^p Y.
    Eigen::Vector3d xyz = binv * rgb * y;
    return { xyz(0), xyz(1), xyz(2) };
}

} // namespace kexengine
