// The known device and its inverse.
#include "platform/twain/kexknowndevice.h"

#include <algorithm>
#include <cmath>

namespace kexsynth {

namespace {
// Both Lab conversions and the device share this white, so an XYZ equal to it gives Lab (100, 0,
// 0).
constexpr double kD50[3] = { 0.9642, 1.0, 0.8249 };

// The cube root of CIE Lab, with a straight line below about 0.008856, where the root would grow
// too steep. Both pieces give 24/116 at the limit, and F(0) is 16/116, so black comes out at L =
// 0.
double F(double t)
{
    const double limit = (24.0 / 116.0) * (24.0 / 116.0) * (24.0 / 116.0);
    if (t <= limit)
        return (841.0 / 108.0) * t + (16.0 / 116.0);
    return std::pow(t, 1.0 / 3.0);
}

// The limit here is on F's result (24/116), not on its argument, so each value goes back through
// the piece it came from.
double FInverse(double t)
{
    const double limit = 24.0 / 116.0;
    if (t <= limit)
        return (108.0 / 841.0) * (t - (16.0 / 116.0));
    return t * t * t;
}
} // namespace

std::array<double, 3> XYZToLabD50(const double xyz[3])
{
    double fx = F(xyz[0] / kD50[0]), fy = F(xyz[1] / kD50[1]), fz = F(xyz[2] / kD50[2]);
    return { 116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz) };
}

std::array<double, 3> LabToXYZD50(const double lab[3])
{
    double fy = (lab[0] + 16.0) / 116.0;
    double fx = fy + 0.002 * lab[1];
    double fz = fy - 0.005 * lab[2];
    return { FInverse(fx) * kD50[0], FInverse(fy) * kD50[1], FInverse(fz) * kD50[2] };
}

std::array<double, 3> Device::TrueXYZ(const double rgb[3]) const
{
    double lin[3];
    // The clamp comes before the power, since a negative base with a fractional exponent would
    // give NaN.
    for (int k = 0; k < 3; ++k)
        lin[k] = std::pow(std::clamp(rgb[k] / 255.0, 0.0, 1.0), gamma[k]);
    // A smooth interaction between channels, as dye and filter overlaps give.
    double r = lin[0], g = lin[1], b = lin[2];
    // The terms cancel when the three linear values are equal, so black and full white are
    // unaffected. Full red and green without blue give (0.94, 1, 0.036) at the default strength.
    double mixed[3] = { r + crosstalk * (g * b - r * g), g + crosstalk * (r * b - g * b) * 0.8,
        b + crosstalk * (r * g - r * b) * 0.6 };
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i) {
        double v = 0;
        for (int k = 0; k < 3; ++k)
            v += matrix[i][k] * std::clamp(mixed[k], 0.0, 1.2);
        // With no drive v is 0 and the result is the black; at full drive v is close to D50 itself
        // and the result is the paper white, for X about 0.9642 * 0.88 = 0.8485.
        out[i] = kD50[i] * black[i] + (paper[i] - black[i]) * v;
    }
    return out;
}

// Each y must be non-zero and the three primaries must not lie on one line, because the y values
// and the determinant are divisors.
void Device::SetPrimaries(const double xy[3][2])
{
    // Columns (x / y, 1, z / y) scaled so that full drive on all channels gives D50.
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
        p[0][k] = xy[k][0] / xy[k][1];
        p[1][k] = 1.0;
        p[2][k] = (1.0 - xy[k][0] - xy[k][1]) / xy[k][1];
    }
    // Cramer's rule for p s = w.
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
            - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
            + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(p);
    for (int k = 0; k < 3; ++k) {
        double q[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                q[i][j] = j == k ? kD50[i] : p[i][j];
        // Replacing column k by the white gives that primary's scale. After scaling, each matrix
        // row sums to its D50 component, which TrueXYZ relies on to reach the paper white at full
        // drive.
        const double sk = det(q) / d;
        for (int i = 0; i < 3; ++i)
            matrix[i][k] = p[i][k] * sk;
    }
}

std::array<double, 3> Device::TrueLab(const double rgb[3]) const
{
    auto x = TrueXYZ(rgb);
    return XYZToLabD50(x.data());
}

// Takes XYZ on a scale of 0 to 1, whereas a chart patch stores 0 to 100. When the tolerance is not
// reached within 40 rounds, the last estimate is returned.
std::array<double, 3> Device::DeviceValue(const double xyz[3]) const
{
    // Newton's method on the device response with a numerical Jacobian, from mid grey; each step
    // is kept inside 0 ... 255.
    double d[3] = { 128, 128, 128 };
    for (int iteration = 0; iteration < 40; ++iteration) {
        auto f = TrueXYZ(d);
        double e[3] = { f[0] - xyz[0], f[1] - xyz[1], f[2] - xyz[2] };
        if (std::fabs(e[0]) + std::fabs(e[1]) + std::fabs(e[2]) < 1e-9)
            break;
        double J[3][3];
        for (int k = 0; k < 3; ++k) {
            // TrueXYZ clamps at 255, so a forward difference near the top would be flattened by
            // the clamp; above 254 the difference is taken backwards.
            double h = d[k] > 254 ? -0.5 : 0.5;
            double dk[3] = { d[0], d[1], d[2] };
            dk[k] += h;
            auto fk = TrueXYZ(dk);
            for (int i = 0; i < 3; ++i)
                J[i][k] = (fk[i] - f[i]) / h;
        }
        double det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1])
            - J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0])
            + J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
        // A nearly singular Jacobian gives no usable direction, so the current estimate stands.
        if (std::fabs(det) < 1e-18)
            break;
        double step[3];
        for (int k = 0; k < 3; ++k) {
            double q[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    q[i][j] = j == k ? e[i] : J[i][j];
            // Solves J * step = error by Cramer's rule, with the error in place of column k.
            step[k] = (q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1])
                          - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0])
                          + q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]))
                / det;
        }
        // A channel moves at most 64 in one round, so from 128 the first step ends between 64 and
        // 192; this keeps a poor early slope from throwing the estimate to the far end.
        for (int k = 0; k < 3; ++k)
            d[k] = std::clamp(d[k] - std::clamp(step[k], -64.0, 64.0), 0.0, 255.0);
    }
    return { d[0], d[1], d[2] };
}

} // namespace kexsynth
