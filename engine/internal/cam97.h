#pragma once
// The CIECAM97s colour appearance model, forward (XYZ to J, C, h) and reverse, written from the
// model's published equations (CIE 131-1998, the revised form with the Bradford adaptation and the
// exponent p on the blue channel). The reverse solves for the sample's luminance exactly (a
// one-dimensional Newton iteration) instead of the approximate closed form sometimes given.
#include <array>

namespace kexengine {

// Viewing surrounds, numbered as Little CMS numbers them.
enum Cam97Surround { kAverage4 = 0, kAverage = 1, kDim = 2, kDark = 3, kCutsheet = 4 };

struct Cam97Conditions {
    std::array<double, 3> white { 95.05, 100.0, 108.88 }; // XYZ of the adopted white (Y 100 scale)
    double la = 20.0; // adapting luminance, cd/m2
    double yb = 20.0; // relative luminance of the background
    int surround = kAverage;
    double d = -1.0; // degree of adaptation; negative: computed from F and LA
};

struct Cam97JCh {
    double J = 0, C = 0, h = 0;
    // Secondary correlates, for reports and tests.
    double Q = 0, s = 0, M = 0, H = 0;
};

class Cam97s {
public:
    explicit Cam97s(const Cam97Conditions& c);
    Cam97JCh Forward(const std::array<double, 3>& xyz) const;
    std::array<double, 3> Reverse(const Cam97JCh& jch) const;

    // Parameters of the viewing conditions, for tests.
    double FL() const { return fl_; }
    double D() const { return d_; }
    double Aw() const { return aw_; }
    double Nbb() const { return nbb_; }
    double Z() const { return z_; }

private:
    struct Adapted {
        double rc, gc, bc; // adapted cone responses times Y
    };
    Adapted Adapt(const std::array<double, 3>& xyz) const;
    std::array<double, 3> Compress(const Adapted& a) const; // post-adaptation responses Ra', Ga', Ba'

    Cam97Conditions cond_;
    double f_, c_, nc_, fll_;
    double d_, p_, fl_, n_, nbb_, ncb_, z_, aw_;
    std::array<double, 3> rgbw_; // Bradford responses of the white over Yw
};

} // namespace kexengine
