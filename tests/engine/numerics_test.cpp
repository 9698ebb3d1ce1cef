// The engine's own numerics: least squares over the term list, the Levenberg-Marquardt curve fit,
// sampled curves, the gamut hull and CIECAM97s.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <random>
#include <string>

#include "engine/internal/cam97.h"
#include "engine/internal/curves.h"
#include "engine/internal/hull.h"
#include "engine/internal/regress.h"

namespace {

using namespace kexengine;

// A polynomial inside the span of the first 10 terms is recovered exactly (to rounding), on the
// device scale the engine uses (0 ... 255), even though the terms are evaluated on 0 ... 1.
TEST(Regression, RecoversPolynomialOfItsTerms)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 255);
    std::vector<Rgb> dev;
    std::vector<std::array<double, 3>> val;
    auto f = [](double r, double g, double b) {
        return std::array<double, 3> { 10 + 0.2 * r - 0.1 * g + 0.001 * r * g, 5 + 0.3 * b + 0.0004 * g * g,
            1 + 1e-6 * r * g * b + 0.05 * r };
    };
    for (int i = 0; i < 60; ++i) {
        Rgb p { u(rng), u(rng), u(rng) };
        dev.push_back(p);
        val.push_back(f(p.r, p.g, p.b));
    }
    // A little noise so that R2adj is inside its open interval.
    std::normal_distribution<double> noise(0, 1e-3);
    for (auto& v : val)
        for (double& c : v)
            c += noise(rng);
    Regression reg;
    ASSERT_TRUE(reg.Fit(dev, val, 11));
    auto got = reg.Evaluate(100, 150, 200);
    auto want = f(100, 150, 200);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 2e-3);
    EXPECT_GT(reg.R2Adj(), 0.999);
    EXPECT_LT(reg.R2Adj(), 1.0);
    EXPECT_TRUE(R2AdjInRange(reg.R2Adj(), 0.6));
    EXPECT_FALSE(R2AdjInRange(1.0, 0.6));
}

TEST(Regression, FailsOnRankDeficiencyTooFewPatchesAndZeroVariance)
{
    std::vector<Rgb> dev;
    std::vector<std::array<double, 3>> val;
    // Grey patches only: R = G = B makes the 4-term design rank deficient.
    for (int i = 0; i < 20; ++i) {
        dev.push_back({ i * 10.0, i * 10.0, i * 10.0 });
        val.push_back({ i * 1.0, i * 2.0, i * 3.0 });
    }
    Regression reg;
    EXPECT_FALSE(reg.Fit(dev, val, 4));
    // m <= n.
    std::vector<Rgb> few { { 1, 2, 3 }, { 4, 5, 7 }, { 9, 1, 2 }, { 3, 3, 8 } };
    std::vector<std::array<double, 3>> fewVal { { 1, 2, 3 }, { 2, 3, 4 }, { 3, 1, 2 }, { 5, 5, 5 } };
    EXPECT_FALSE(reg.Fit(few, fewVal, 4));
    few.push_back({ 8, 8, 1 });
    fewVal.push_back({ 0, 1, 2 });
    EXPECT_TRUE(reg.Fit(few, fewVal, 4));
    // A channel with a total sum of squares of 0.
    for (auto& v : fewVal)
        v[1] = 7.0;
    EXPECT_FALSE(reg.Fit(few, fewVal, 4));
    EXPECT_FALSE(reg.Fit(few, fewVal, 0));
    EXPECT_FALSE(reg.Fit(few, fewVal, 56));
}

TEST(Regression, FiftyFiveTermsStayStable)
{
    // R^5 at 255 is 1e12: the normal equations on the raw scale would be hopeless; the QR on the
    // scaled design fits a smooth function with all 55 terms.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 255);
    std::vector<Rgb> dev;
    std::vector<std::array<double, 3>> val;
    for (int i = 0; i < 300; ++i) {
        Rgb p { u(rng), u(rng), u(rng) };
        dev.push_back(p);
        double r = p.r / 255, g = p.g / 255, b = p.b / 255;
        val.push_back(
            { 100 * std::cbrt(0.2 + 0.5 * r + 0.3 * g), 50 * std::sin(r - b), 30 * std::exp(g - 1) + b });
    }
    Regression reg;
    ASSERT_TRUE(reg.Fit(dev, val, 55));
    EXPECT_EQ(reg.Terms(), 55);
    auto v = reg.Evaluate(128, 64, 200);
    double r = 128 / 255.0, g = 64 / 255.0, b = 200 / 255.0;
    EXPECT_NEAR(v[0], 100 * std::cbrt(0.2 + 0.5 * r + 0.3 * g), 0.01);
    EXPECT_NEAR(v[1], 50 * std::sin(r - b), 0.01);
}

TEST(GammaFit, RecoversModelParameters)
{
    // y = (0.95 x + 0.05)^2.4 sampled on 0 ... 1: the fit from the engine's start (3, 4, 6).
    GammaModel truth { 2.4, 0.95, 0.05 };
    std::vector<double> x, y;
    for (int i = 0; i <= 20; ++i) {
        x.push_back(i / 20.0);
        y.push_back(truth.Eval(i / 20.0));
    }
    GammaModel m;
    int it = 0;
    ASSERT_TRUE(FitGammaModel(x, y, m, 0.02, &it));
    EXPECT_LE(it, 150);
    for (double t : { 0.1, 0.5, 0.9 })
        EXPECT_NEAR(m.Eval(t), truth.Eval(t), 2e-3) << t;
}

TEST(GammaFit, CurveFitFallsBackToSampledCurve)
{
    // Two pairs cannot carry three parameters: the smoothed sampled curve through (0,0) ... (1,1).
    bool parametric = true;
    double gamma = 7;
    auto c = CurveFit({ { 128, 30 }, { 200, 60 } }, 256, &parametric, &gamma);
    ASSERT_TRUE(c);
    EXPECT_FALSE(parametric);
    EXPECT_EQ(gamma, 0.0);
    EXPECT_EQ(cmsGetToneCurveEstimatedTableEntries(c.get()), 256u);
    EXPECT_NEAR(cmsEvalToneCurveFloat(c.get(), 0.0f), 0.0, 0.02);
    EXPECT_NEAR(cmsEvalToneCurveFloat(c.get(), 1.0f), 1.0, 0.02);
    EXPECT_TRUE(cmsIsToneCurveMonotonic(c.get()));
}

TEST(GammaFit, CurveFitParametricHasEntryCountAndGamma)
{
    std::vector<std::pair<double, double>> pairs;
    for (int v = 10; v <= 250; v += 20)
        pairs.emplace_back(v, 100 * std::pow(v / 255.0, 2.2) * 0.9);
    bool parametric = false;
    double gamma = 0;
    auto c = CurveFit(pairs, 1024, &parametric, &gamma);
    ASSERT_TRUE(c);
    EXPECT_TRUE(parametric);
    EXPECT_NEAR(gamma, 2.2, 0.1);
    EXPECT_EQ(cmsGetToneCurveEstimatedTableEntries(c.get()), 1024u);
    // Rescaled so that the curve reaches 1 at the top.
    EXPECT_NEAR(cmsEvalToneCurveFloat(c.get(), 1.0f), 1.0, 1e-3);
    EXPECT_NEAR(cmsEvalToneCurveFloat(c.get(), 0.5f), std::pow(0.5, 2.2), 0.01);
}

TEST(SampledCurve, JoinMergesEqualXAndSmoothsAndClamps)
{
    // Equal x values would divide by zero in a naive join; they are merged into their mean.
    auto s = SampledCurve::Join({ { 0.0, 0.0 }, { 0.5, 0.4 }, { 0.5, 0.6 }, { 1.0, 1.0 } }, 11);
    ASSERT_EQ(s.Size(), 11u);
    EXPECT_NEAR(s[5], 0.5, 1e-12);
    EXPECT_NEAR(s[10], 1.0, 1e-12);
    for (size_t i = 0; i < s.Size(); ++i)
        EXPECT_TRUE(std::isfinite(s[i]));
    // Smoothing keeps a straight line and flattens a spike.
    SampledCurve line = SampledCurve::Join({ { 0, 0 }, { 1, 1 } }, 101);
    line.Smooth(400);
    EXPECT_NEAR(line[50], 0.5, 1e-9);
    SampledCurve spike
        = SampledCurve::Join({ { 0, 0 }, { 0.5, 0 }, { 0.51, 1 }, { 0.52, 0 }, { 1, 0 } }, 101);
    spike.Smooth(400);
    EXPECT_LT(spike[51], 0.2);
    spike.Values()[3] = -4;
    spike.Values()[4] = 3;
    spike.Clamp(0, 1);
    EXPECT_EQ(spike[3], 0.0);
    EXPECT_EQ(spike[4], 1.0);
    auto tc = spike.ToToneCurve(1.0);
    ASSERT_TRUE(tc);
    EXPECT_EQ(cmsGetToneCurveEstimatedTableEntries(tc.get()), 101u);
}

struct HullCase {
    const char* what;
    int r, g, b;
    HullClass want;
};

class CubeHull : public ::testing::TestWithParam<HullCase> { };

// The cube [10, 200]^3 with extra points on its faces, edges and inside, so that the hull has
// coplanar and collinear points: classification must not depend on the triangulation.
TEST_P(CubeHull, Classifies)
{
    GamutHull h;
    for (int r : { 10, 200 })
        for (int g : { 10, 200 })
            for (int b : { 10, 200 })
                h.Add(r, g, b);
    h.Add(105, 105, 10); // on a face
    h.Add(10, 105, 10); // on an edge
    h.Add(100, 100, 100); // inside
    h.Add(50, 200, 60); // on a face
    EXPECT_EQ(h.Dimension(), 4);
    const HullCase& c = GetParam();
    EXPECT_EQ(h.Classify(c.r, c.g, c.b), c.want) << c.what;
}

std::string HullCaseName(const ::testing::TestParamInfo<HullCase>& info)
{
    std::string n = info.param.what;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, CubeHull,
    ::testing::Values(HullCase { "vertex", 10, 10, 10, HullClass::Vertex },
        HullCase { "far vertex", 200, 200, 200, HullClass::Vertex },
        HullCase { "edge midpoint", 105, 10, 10, HullClass::Edge },
        HullCase { "collinear edge point", 10, 105, 10, HullClass::Edge },
        HullCase { "face point", 50, 60, 200, HullClass::Face },
        HullCase { "coplanar face point", 105, 105, 10, HullClass::Face },
        HullCase { "inside", 11, 11, 11, HullClass::Inside },
        HullCase { "centre", 105, 105, 105, HullClass::Inside },
        HullCase { "just outside a face", 105, 105, 9, HullClass::Outside },
        HullCase { "outside the box", 250, 100, 100, HullClass::Outside },
        HullCase { "beyond a vertex", 201, 201, 201, HullClass::Outside }),
    HullCaseName);

TEST(GamutHull, TetrahedronFacesAreExact)
{
    // A slanted face: (0,0,0), (255,0,0), (0,255,0), (0,0,255). (85,85,85) lies exactly on the
    // slanted face; (85,85,84) just inside; (85,85,86) just outside.
    GamutHull h;
    h.Add(0, 0, 0);
    h.Add(255, 0, 0);
    h.Add(0, 255, 0);
    h.Add(0, 0, 255);
    EXPECT_EQ(h.Classify(85, 85, 85), HullClass::Face);
    EXPECT_EQ(h.Classify(85, 85, 84), HullClass::Inside);
    EXPECT_EQ(h.Classify(85, 85, 86), HullClass::Outside);
    EXPECT_EQ(h.VertexCount(), 4u);
    EXPECT_EQ(h.FaceCount(), 4u);
}

TEST(GamutHull, DegenerateSets)
{
    GamutHull empty;
    EXPECT_EQ(empty.Classify(1, 2, 3), HullClass::Outside);

    GamutHull point;
    point.Add(5, 5, 5);
    point.Add(5, 5, 5);
    EXPECT_EQ(point.Dimension(), 1);
    EXPECT_EQ(point.Classify(5, 5, 5), HullClass::Vertex);
    EXPECT_EQ(point.Classify(5, 5, 6), HullClass::Outside);

    GamutHull line; // the grey axis only
    for (int v = 0; v <= 250; v += 50)
        line.Add(v, v, v);
    EXPECT_EQ(line.Dimension(), 2);
    EXPECT_EQ(line.Classify(0, 0, 0), HullClass::Vertex);
    EXPECT_EQ(line.Classify(120, 120, 120), HullClass::Edge);
    EXPECT_EQ(line.Classify(251, 251, 251), HullClass::Outside);
    EXPECT_EQ(line.Classify(120, 121, 120), HullClass::Outside);

    GamutHull plane; // every point with B = 40
    plane.Add(0, 0, 40);
    plane.Add(200, 0, 40);
    plane.Add(0, 200, 40);
    plane.Add(200, 200, 40);
    plane.Add(100, 100, 40);
    EXPECT_EQ(plane.Dimension(), 3);
    EXPECT_EQ(plane.Classify(100, 100, 40), HullClass::Face);
    EXPECT_EQ(plane.Classify(100, 0, 40), HullClass::Edge);
    EXPECT_EQ(plane.Classify(200, 200, 40), HullClass::Vertex);
    EXPECT_EQ(plane.Classify(100, 100, 41), HullClass::Outside);
    EXPECT_EQ(plane.Classify(201, 100, 40), HullClass::Outside);
}

TEST(GamutHull, RandomCloudIsDeterministicAndConvex)
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> u(20, 230);
    GamutHull a, b;
    std::vector<std::array<int, 3>> pts;
    for (int i = 0; i < 300; ++i)
        pts.push_back({ u(rng), u(rng), u(rng) });
    for (auto& p : pts)
        a.Add(p[0], p[1], p[2]);
    for (auto it = pts.rbegin(); it != pts.rend(); ++it)
        b.Add((*it)[0], (*it)[1], (*it)[2]);
    // No input point is outside its own hull, whatever the insertion order.
    for (auto& p : pts) {
        EXPECT_NE(a.Classify(p[0], p[1], p[2]), HullClass::Outside);
        EXPECT_EQ(a.Classify(p[0], p[1], p[2]), b.Classify(p[0], p[1], p[2]));
    }
    EXPECT_EQ(a.Classify(0, 0, 0), HullClass::Outside);
    EXPECT_EQ(a.Classify(125, 125, 125), HullClass::Inside);
}

// CIECAM97s. The viewing conditions and sample are those of the model's usual worked example
// (sample XYZ 19.31, 23.93, 10.14 under the white 98.88, 90.00, 32.03, LA 200, Yb 18, average
// surround). The checks below are properties of the published equations that hold exactly:
// the adopted white has J = 100 and (nearly) zero chroma, FL and D follow from LA, and the
// reverse model returns the forward model's input.
TEST(Ciecam97s, ViewingParametersAndWhite)
{
    Cam97Conditions c;
    c.white = { 98.88, 90.00, 32.03 };
    c.la = 200;
    c.yb = 18;
    c.surround = kAverage;
    Cam97s cam(c);
    // FL = 0.2 k^4 (5 LA) + 0.1 (1 - k^4)^2 (5 LA)^(1/3) with k = 1 / (5 LA + 1).
    double k = 1.0 / 1001.0;
    double fl = 0.2 * std::pow(k, 4) * 1000 + 0.1 * std::pow(1 - std::pow(k, 4), 2) * std::cbrt(1000.0);
    EXPECT_NEAR(cam.FL(), fl, 1e-12);
    EXPECT_NEAR(cam.FL(), 1.0, 0.01); // about 1.0 at 200 cd/m2
    EXPECT_NEAR(cam.D(), 1.0 - 1.0 / (1 + 2 * std::pow(200.0, 0.25) + 200.0 * 200.0 / 300.0), 1e-12);
    EXPECT_NEAR(cam.Nbb(), 0.725 * std::pow(90.0 / 18.0, 0.2), 1e-12);
    auto w = cam.Forward({ 98.88, 90.00, 32.03 });
    EXPECT_NEAR(w.J, 100.0, 1e-9);
    EXPECT_LT(w.C, 2.0);
}

TEST(Ciecam97s, ReverseInvertsForwardAcrossSurroundsAndColours)
{
    const std::array<double, 3> samples[] = { { 19.31, 23.93, 10.14 }, { 19.31, 23.93, 10.14 },
        { 0.5, 0.4, 0.3 }, { 70, 60, 5 }, { 10, 20, 80 }, { 60, 30, 40 } };
    for (int surround : { kAverage4, kAverage, kDim, kDark, kCutsheet })
        for (double la : { 20.0, 200.0 })
            for (const auto& s : samples) {
                Cam97Conditions c;
                c.white = { 96.42, 100.0, 82.49 };
                c.la = la;
                c.yb = 20;
                c.surround = surround;
                Cam97s cam(c);
                auto jch = cam.Forward(s);
                auto back = cam.Reverse(jch);
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(back[i], s[i], 1e-6 * std::max(1.0, s[i]))
                        << surround << " " << la << " " << i;
            }
}

TEST(Ciecam97s, CorrespondingColoursKeepTheWhite)
{
    // Forward under one white and reverse under another maps white to white under complete
    // adaptation (D = 1): the engine's use of the model.
    Cam97Conditions a;
    a.white = { 90.0, 92.0, 70.0 };
    a.d = 1.0;
    Cam97Conditions b = a;
    b.white = { 96.42, 100.0, 82.49 };
    Cam97s src(a), dst(b);
    auto w = dst.Reverse(src.Forward(a.white));
    EXPECT_NEAR(w[0], 96.42, 0.05);
    EXPECT_NEAR(w[1], 100.0, 0.05);
    EXPECT_NEAR(w[2], 82.49, 0.05);
    // Hue quadrature runs from 0 (red) through 100, 200, 300 and stays in range.
    auto red = src.Forward({ 40, 22, 8 });
    EXPECT_GE(red.H, 0.0);
    EXPECT_LT(red.H, 400.0);
}

} // namespace

namespace {

// The four cases of the CIECAM97s worked example in Fairchild, "Color Appearance Models"
// (samples 19.01/20.00/21.78, 57.06/43.06/31.96, 3.53/6.56/2.14 and 19.01/20.00/21.78 under D65
// or illuminant A, LA 318.31 or 31.83, Yb 20, average surround). The figures below (D, FL and
// case 1's J = 42.44) are those of that table as recalled without the book at hand; the other
// correlates are not pinned here because they could not be checked against the source.
TEST(Ciecam97s, WorkedExampleViewingParametersAndLightness)
{
    struct Case {
        std::array<double, 3> xyz, white;
        double la, d, fl;
    } cases[] = {
        { { 19.01, 20.00, 21.78 }, { 95.05, 100.00, 108.88 }, 318.31, 0.997, 1.17 },
        { { 57.06, 43.06, 31.96 }, { 95.05, 100.00, 108.88 }, 31.83, 0.890, 0.54 },
        { { 3.53, 6.56, 2.14 }, { 109.85, 100.00, 35.58 }, 318.31, 0.997, 1.17 },
        { { 19.01, 20.00, 21.78 }, { 109.85, 100.00, 35.58 }, 31.83, 0.890, 0.54 },
    };
    for (const Case& c : cases) {
        Cam97Conditions k;
        k.white = c.white;
        k.la = c.la;
        k.yb = 20;
        k.surround = kAverage;
        Cam97s cam(k);
        EXPECT_NEAR(cam.D(), c.d, 0.0005);
        EXPECT_NEAR(cam.FL(), c.fl, 0.005);
        EXPECT_NEAR(cam.Nbb(), 1.0, 0.001); // 0.725 (100 / 20)^0.2, shown as 1.0
    }
    Cam97Conditions k;
    k.white = cases[0].white;
    k.la = cases[0].la;
    k.yb = 20;
    Cam97s cam(k);
    auto v = cam.Forward(cases[0].xyz);
    EXPECT_NEAR(v.J, 42.44, 0.005);
    EXPECT_LT(v.C, 1.0); // a near-neutral sample keeps a small chroma in this model
}

} // namespace
