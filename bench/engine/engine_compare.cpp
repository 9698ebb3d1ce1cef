// Side-by-side helper for the comparison with ArgyllCMS (compare-argyll.sh drives it):
//   engine_compare gen DIR [DEVICE [NOISE]]  synthetic targets of a device (usual, wide, tinted)
//                                          with reading noise (default 0.25): our sheets, .ti3
//   engine_compare table PROFILE DIR SET   one row of compare-devices.sh's table (see Table)
//   engine_compare gen-display DIR | build-display DIR OUT.icc x | table-display PROFILE
//                                          the display of compare-devices.sh (see DisplayXYZ)
//   engine_compare build DIR SET OUT.icc   builds our profile (prints the build time in ms)
//   engine_compare eval PROFILE DIR SET    mean / max dE76 and dE2000: fit, held-out, dense grid
//   engine_compare worst PROFILE DIR SET [N]  the N patches of SET (or heldout, grid) it misses most
//   engine_compare sources DIR SET         where the table's error comes from (see Sources)
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/internal/charac.h"
#include "engine/internal/job.h"
#include "engine/kexengine.h"
#include "engine/synthetic.h"

#include <Eigen/Dense>

namespace {

void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The device the data directory was made for ("device.txt": name and noise; the engine tests'
// device when there is none).
kexsynth::Device g_device;

kexsynth::Device MakeDevice(const std::string& name, double noise)
{
    kexsynth::Device d;
    d.noise = noise;
    if (name == "wide") {
        // Wide-gamut primaries: the green reaches a* below -140.
        const double xy[3][2] = { { 0.7347, 0.2653 }, { 0.1152, 0.8264 }, { 0.1566, 0.0177 } };
        d.SetPrimaries(xy);
    } else if (name == "tinted") {
        // A warm black of L* 3 and strong mixing between the channels.
        d.black[0] = 0.0042;
        d.black[1] = 0.0033;
        d.black[2] = 0.0020;
        d.crosstalk = 0.15;
        d.gamma[0] = 1.8;
        d.gamma[1] = 2.3;
        d.gamma[2] = 2.0;
    }
    return d;
}

void LoadDevice(const std::string& dir)
{
    std::ifstream in(dir + "/device.txt");
    std::string name = "usual";
    double noise = 0.25;
    if (in)
        in >> name >> noise;
    g_device = MakeDevice(name, noise);
}

const kexsynth::Device& Dev()
{
    return g_device;
}

// KEX_COMPARE_SEED draws other jitter and noise for the same layouts (default 0: the sets the
// figures in the notes come from).
uint32_t SeedOffset()
{
    const char* s = std::getenv("KEX_COMPARE_SEED");
    return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) * 1000u : 0u;
}

std::vector<kexsynth::Sample> Target(const std::string& set)
{
    using kexsynth::Layout;
    if (set == "large")
        return kexsynth::MakeTarget(Dev(), Layout::Large, 7 + SeedOffset());
    if (set == "small")
        return kexsynth::MakeTarget(Dev(), Layout::Small, 11 + SeedOffset());
    return kexsynth::MakeTarget(Dev(), Layout::HeldOut, 13 + SeedOffset());
}

struct Stats {
    double sum76 = 0, max76 = 0, sum00 = 0, max00 = 0;
    int n = 0;
    void Add(const cmsCIELab& a, const cmsCIELab& b)
    {
        double d76 = cmsDeltaE(&a, &b), d00 = cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
        sum76 += d76;
        sum00 += d00;
        max76 = std::max(max76, d76);
        max00 = std::max(max00, d00);
        ++n;
    }
    void Print(const char* what) const
    {
        std::printf("%s %.3f %.3f %.3f %.3f\n", what, sum76 / n, max76, sum00 / n, max00);
    }
};

// Samples with their true colours in place of the measured ones.
std::vector<kexsynth::Sample> WithTrueColours(std::vector<kexsynth::Sample> t)
{
    for (auto& s : t) {
        auto lab = Dev().TrueLab(s.rgb);
        auto xyz = Dev().TrueXYZ(s.rgb);
        for (int k = 0; k < 3; ++k) {
            s.lab[k] = lab[k];
            s.xyz[k] = xyz[k] * 100.0;
        }
    }
    return t;
}

// The 11^3 grid the evaluation uses, with true colours.
std::vector<kexsynth::Sample> TrueGrid()
{
    std::vector<kexsynth::Sample> grid;
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j)
            for (int k = 0; k < 11; ++k)
                grid.push_back({ "G" + std::to_string(grid.size() + 1),
                    { 12 + i * 23.1, 12 + j * 23.1, 12 + k * 23.1 }, {}, {} });
    return WithTrueColours(grid);
}

// Lab through a profile under the absolute colorimetric intent, device values 0 ... 255.
class ProfileLookup {
public:
    explicit ProfileLookup(const char* profile)
        : in_(cmsOpenProfileFromFile(profile, "r"))
        , lab_(cmsCreateLab4Profile(nullptr))
    {
        if (in_ && lab_)
            t_.reset(cmsCreateTransform(in_.get(), TYPE_RGB_DBL, lab_.get(), TYPE_Lab_DBL,
                INTENT_ABSOLUTE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
        if (!t_)
            std::fprintf(stderr, "cannot use %s\n", profile);
    }
    explicit operator bool() const { return static_cast<bool>(t_); }
    cmsCIELab operator()(const double rgb[3]) const
    {
        double in3[3] = { rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0 }, out[3];
        cmsDoTransform(t_.get(), in3, out, 1);
        return cmsCIELab { out[0], out[1], out[2] };
    }

private:
    kexlcms::ProfilePtr in_, lab_;
    kexlcms::TransformPtr t_;
};

int Eval(const char* profile, const std::string& set)
{
    ProfileLookup lookup(profile);
    if (!lookup)
        return 1;
    // Fit: against the measured (noisy) values the profile was built from; held-out and grid:
    // against the device's true colour.
    auto score = [&](const std::vector<kexsynth::Sample>& samples) {
        Stats st;
        for (const auto& s : samples)
            st.Add(lookup(s.rgb), cmsCIELab { s.lab[0], s.lab[1], s.lab[2] });
        return st;
    };
    score(Target(set)).Print("fit");
    score(WithTrueColours(Target("heldout"))).Print("heldout");
    score(TrueGrid()).Print("grid");
    return 0;
}

// The patches a profile misses most, by dE2000, with their device values, the measured, the
// profile's and the true colour. SET is a fit set, "heldout" or "grid" (these two against the
// true colour).
int Worst(const char* profile, const std::string& set, int count)
{
    ProfileLookup lookup(profile);
    if (!lookup)
        return 1;
    struct Row {
        double d00, d76;
        const kexsynth::Sample* s;
        cmsCIELab got;
    };
    auto target = set == "grid" ? TrueGrid() : set == "heldout" ? WithTrueColours(Target(set)) : Target(set);
    std::vector<Row> rows;
    for (const auto& s : target) {
        cmsCIELab got = lookup(s.rgb), m { s.lab[0], s.lab[1], s.lab[2] };
        rows.push_back({ cmsCIE2000DeltaE(&got, &m, 1, 1, 1), cmsDeltaE(&got, &m), &s, got });
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.d00 > b.d00; });
    for (int i = 0; i < count && i < static_cast<int>(rows.size()); ++i) {
        const Row& r = rows[static_cast<size_t>(i)];
        auto tl = Dev().TrueLab(r.s->rgb);
        std::printf("%-6s rgb %3.0f %3.0f %3.0f  measured %6.2f %7.2f %7.2f  profile %6.2f %7.2f %7.2f  true "
                    "%6.2f %7.2f %7.2f"
                    "  dE00 %.2f dE76 %.2f\n",
            r.s->name.c_str(), r.s->rgb[0], r.s->rgb[1], r.s->rgb[2], r.s->lab[0], r.s->lab[1], r.s->lab[2],
            r.got.L, r.got.a, r.got.b, tl[0], tl[1], tl[2], r.d00, r.d76);
    }
    return 0;
}

// The table's error by the source of its nodes. The colorimetric lookup-table sequence runs on
// the target (prelinearisation, hull, regressions); then 17^3 tables are sampled in Lab straight
// from the regressions (before white adaptation, so they compare with the measured Lab as they
// are), with the nodes taken from: the device's true colour (the floor of the grid and its
// interpolation), inside the hull the global regression and every other node the 10-term
// extrapolation regression (boundary: local), the same with local regressions outside, the
// global regression everywhere, and the table's rule (the global regression wherever a node's
// cells reach into the hull, the extrapolation beyond). Each is evaluated through the prelinearisation curves
// and the grid's interpolation against the measured fit patches and the true held-out patches.
int Sources(const std::string& dir, const std::string& set)
{
    using namespace kexengine;
    auto target = Target(set);
    ProfileJob job;
    job.intent = 1;
    job.reference = dir + "/" + set + ".ref.it8";
    job.measurement = dir + "/" + set + ".meas.it8";
    KEXPatchCollection first, patches;
    if (!first.Load(job.reference, job.measurement, kSelectLabRGB)
        || !patches.Load(job.reference, job.measurement, kSelectLabRGB)) {
        std::fprintf(stderr, "cannot read the %s sheets in %s\n", set.c_str(), dir.c_str());
        return 1;
    }
    Characterisation ch(job, first);
    ch.Characterise(true);
    Characterisation tb(job, patches);
    tb.white = ch.white;
    tb.black = ch.black;
    tb.primaries = ch.primaries;
    if (!tb.PrepareTable(true))
        return 1;

    auto prelin = [&](const double rgb[3], double d[3]) {
        for (int k = 0; k < 3; ++k)
            d[k] = cmsEvalToneCurveFloat(tb.prelin[k].get(), static_cast<cmsFloat32Number>(rgb[k] / 255.0))
                * 255.0;
    };
    // The regressions' own errors on the patches they were fitted on, and the noise itself (no
    // model that is not fitted to the noise scores below it on the fit patches).
    Stats global, extrap, noise;
    for (const auto& s : target) {
        double d[3];
        prelin(s.rgb, d);
        auto g = tb.Global().Evaluate(d[0], d[1], d[2]);
        auto e = tb.Extrapolation().Evaluate(d[0], d[1], d[2]);
        cmsCIELab m { s.lab[0], s.lab[1], s.lab[2] };
        global.Add(cmsCIELab { g[0], g[1], g[2] }, m);
        extrap.Add(cmsCIELab { e[0], e[1], e[2] }, m);
        auto t = Dev().TrueLab(s.rgb);
        noise.Add(cmsCIELab { t[0], t[1], t[2] }, m);
    }
    std::printf("measurement noise (measured against true colour): dE76 mean %.2f max %.2f\n",
        noise.sum76 / noise.n, noise.max76);
    std::printf("in-sample, %d-term global regression: dE76 mean %.2f max %.2f\n", tb.GlobalTerms(),
        global.sum76 / global.n, global.max76);
    std::printf("in-sample, %d-term extrapolation regression: dE76 mean %.2f max %.2f\n",
        tb.Extrapolation().Terms(), extrap.sum76 / extrap.n, extrap.max76);

    kexlcms::ToneCurvePtr inverse[3];
    for (int k = 0; k < 3; ++k)
        inverse[k].reset(cmsReverseToneCurve(tb.prelin[k].get()));
    auto held = Target("heldout");
    const char* names[] = { "true colour at every node", "extrapolation at every outside node",
        "local regression at every outside node", "global regression at every node",
        "the table's rule (cells in the hull: global)" };
    for (int mode = 0; mode < 5; ++mode) {
        struct Cargo {
            int mode;
            Characterisation* tb;
            kexlcms::ToneCurvePtr* inverse;
        } cargo { mode, &tb, inverse };
        cmsStage* clut = cmsStageAllocCLutFloat(nullptr, 17, 3, 3, nullptr);
        cmsStageSampleCLutFloat(
            clut,
            [](const cmsFloat32Number in[], cmsFloat32Number out[], void* p) -> cmsInt32Number {
                auto* c = static_cast<Cargo*>(p);
                double d[3] = { in[0] * 255.0, in[1] * 255.0, in[2] * 255.0 };
                HullClass hc = c->tb->Hull().Classify(static_cast<int>(std::lround(d[0])),
                    static_cast<int>(std::lround(d[1])), static_cast<int>(std::lround(d[2])));
                std::array<double, 3> v;
                if (c->mode == 0) {
                    double rgb[3];
                    for (int k = 0; k < 3; ++k)
                        rgb[k] = cmsEvalToneCurveFloat(c->inverse[k].get(), in[k]) * 255.0;
                    v = Dev().TrueLab(rgb);
                } else if (c->mode == 3 || hc == HullClass::Inside
                    || (c->mode == 4 && c->tb->CellsReachGamut(d))) {
                    v = c->tb->Global().Evaluate(d[0], d[1], d[2]);
                } else if (hc == HullClass::Outside && (c->mode == 1 || c->mode == 4)) {
                    v = c->tb->Extrapolation().Evaluate(d[0], d[1], d[2]);
                } else {
                    auto local = c->tb->LocalRegression({ d[0], d[1], d[2] }, true, 10, 50);
                    v = local ? *local : c->tb->Global().Evaluate(d[0], d[1], d[2]);
                }
                out[0] = static_cast<cmsFloat32Number>(v[0] / 100.0);
                out[1] = static_cast<cmsFloat32Number>((v[1] + 128.0) / 255.0);
                out[2] = static_cast<cmsFloat32Number>((v[2] + 128.0) / 255.0);
                return TRUE;
            },
            &cargo, 0);
        cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
        cmsToneCurve* pre[3] = { tb.prelin[0].get(), tb.prelin[1].get(), tb.prelin[2].get() };
        cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, pre));
        cmsPipelineInsertStage(lut, cmsAT_END, clut);
        auto lookup = [&](const double rgb[3]) {
            cmsFloat32Number in[3], out[3];
            for (int k = 0; k < 3; ++k)
                in[k] = static_cast<cmsFloat32Number>(rgb[k] / 255.0);
            cmsPipelineEvalFloat(in, out, lut);
            return cmsCIELab { out[0] * 100.0, out[1] * 255.0 - 128.0, out[2] * 255.0 - 128.0 };
        };
        Stats fit, out;
        for (const auto& s : target)
            fit.Add(lookup(s.rgb), cmsCIELab { s.lab[0], s.lab[1], s.lab[2] });
        for (const auto& s : held) {
            auto t = Dev().TrueLab(s.rgb);
            out.Add(lookup(s.rgb), cmsCIELab { t[0], t[1], t[2] });
        }
        std::printf("17^3 nodes from %-44s fit dE76 %5.2f %5.2f | held-out %5.2f %5.2f\n", names[mode],
            fit.sum76 / fit.n, fit.max76, out.sum76 / out.n, out.max76);
        cmsPipelineFree(lut);
    }
    return 0;
}

// 1000 quasi-random device values over the whole cube (Halton, bases 2, 3, 5), true colours.
std::vector<kexsynth::Sample> HaltonHeldOut()
{
    auto halton = [](int i, int base) {
        double f = 1, r = 0;
        for (; i > 0; i /= base) {
            f /= base;
            r += f * (i % base);
        }
        return r;
    };
    std::vector<kexsynth::Sample> out;
    for (int i = 1; i <= 1000; ++i)
        out.push_back({ "Q" + std::to_string(i),
            { std::round(halton(i, 2) * 255), std::round(halton(i, 3) * 255),
                std::round(halton(i, 5) * 255) },
            {}, {} });
    return WithTrueColours(out);
}

// The whole device cube, corners included: a 9^3 grid over 0 ... 255, true colours.
std::vector<kexsynth::Sample> Cube()
{
    std::vector<kexsynth::Sample> out;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            for (int k = 0; k < 9; ++k)
                out.push_back({ "C" + std::to_string(out.size() + 1),
                    { std::min(i * 32.0, 255.0), std::min(j * 32.0, 255.0), std::min(k * 32.0, 255.0) }, {},
                    {} });
    return WithTrueColours(out);
}

// The device value whose true colour is nearest (in Lab) to `lab`, within the cube: Gauss-Newton
// with a numerical Jacobian, steps kept inside 0 ... 255.
std::array<double, 3> Invert(const std::array<double, 3>& lab)
{
    std::array<double, 3> x { 128, 128, 128 };
    for (int it = 0; it < 40; ++it) {
        auto f = Dev().TrueLab(x.data());
        Eigen::Matrix3d j;
        for (int k = 0; k < 3; ++k) {
            auto y = x;
            const double h = y[k] > 250 ? -0.5 : 0.5;
            y[k] += h;
            auto g = Dev().TrueLab(y.data());
            for (int r = 0; r < 3; ++r)
                j(r, k) = (g[r] - f[r]) / h;
        }
        Eigen::Vector3d e(lab[0] - f[0], lab[1] - f[1], lab[2] - f[2]);
        Eigen::Vector3d step
            = (j.transpose() * j + 1e-6 * Eigen::Matrix3d::Identity()).ldlt().solve(j.transpose() * e);
        for (int k = 0; k < 3; ++k)
            x[k] = std::clamp(x[k] + std::clamp(step(k), -40.0, 40.0), 0.0, 255.0);
        if (step.norm() < 1e-3)
            break;
    }
    return x;
}

// An ArgyllCMS reference target's colorimetry (XYZ or Lab columns), inverse-simulated through
// the device: each colour's device value, with the device's true colour there.
std::vector<kexsynth::Sample> ReferenceTarget(const std::string& file)
{
    std::vector<kexsynth::Sample> out;
    kexlcms::IT8Ptr it8(cmsIT8LoadFromFile(nullptr, file.c_str()));
    if (!it8)
        return out;
    const int n = static_cast<int>(cmsIT8GetPropertyDbl(it8.get(), "NUMBER_OF_SETS"));
    const bool xyz = cmsIT8FindDataFormat(it8.get(), "XYZ_X") >= 0;
    for (int i = 0; i < n; ++i) {
        double v[3];
        const char* f[3] = { xyz ? "XYZ_X" : "LAB_L", xyz ? "XYZ_Y" : "LAB_A", xyz ? "XYZ_Z" : "LAB_B" };
        for (int k = 0; k < 3; ++k)
            v[k] = cmsIT8GetDataRowColDbl(it8.get(), i, cmsIT8FindDataFormat(it8.get(), f[k]));
        cmsCIELab lab { v[0], v[1], v[2] };
        if (xyz) {
            cmsCIEXYZ x { v[0] / 100, v[1] / 100, v[2] / 100 };
            cmsXYZ2Lab(cmsD50_XYZ(), &lab, &x);
        }
        auto rgb = Invert({ lab.L, lab.a, lab.b });
        out.push_back({ "R" + std::to_string(i + 1), { rgb[0], rgb[1], rgb[2] }, {}, {} });
    }
    return WithTrueColours(out);
}

const char* const kReferenceTargets[]
    = { "i1_RGB_Scan_1.4.ti2", "CMP_Digital_Target-4.cie", "ColorCheckerSG.ti2", "ColorChecker.cie" };

std::string ReferenceDir()
{
    const char* d = std::getenv("KEX_ARGYLL_REF");
    return d ? d : "/usr/share/color/argyll/ref";
}

// One row of the per-device table: dE76 mean max, dE2000 mean max for the fit against the
// readings, the fit against the truth, held-out, each reference target and the cube.
int Table(const char* profile, const std::string& set)
{
    ProfileLookup lookup(profile);
    if (!lookup)
        return 1;
    auto score = [&](const std::vector<kexsynth::Sample>& samples) {
        Stats st;
        for (const auto& s : samples)
            st.Add(lookup(s.rgb), cmsCIELab { s.lab[0], s.lab[1], s.lab[2] });
        if (st.n == 0)
            std::printf(" %5s %5s %5s %5s |", "-", "-", "-", "-");
        else
            std::printf(" %5.2f %5.2f %5.2f %5.2f |", st.sum76 / st.n, st.max76, st.sum00 / st.n, st.max00);
    };
    score(Target(set));
    score(WithTrueColours(Target(set)));
    score(HaltonHeldOut());
    for (const char* t : kReferenceTargets)
        score(ReferenceTarget(ReferenceDir() + "/" + t));
    score(Cube());
    std::printf("\n");
    return 0;
}

// A display of gain-offset-gamma channels with unequal gammas and a raised black (0.2 % of the
// white, slightly blue), sRGB primaries in the D50 connection space, white D50.
std::array<double, 3> DisplayXYZ(const double rgb[3])
{
    static const double gamma[3] = { 2.05, 2.2, 2.45 };
    static const double m[3][3]
        = { { 0.4361, 0.3851, 0.1431 }, { 0.2225, 0.7169, 0.0606 }, { 0.0139, 0.0971, 0.7141 } };
    static const double black[3] = { 0.0019, 0.0020, 0.0022 };
    std::array<double, 3> xyz;
    for (int i = 0; i < 3; ++i) {
        double v = black[i];
        for (int k = 0; k < 3; ++k)
            v += m[i][k] * (1.0 - black[i] / (m[i][0] + m[i][1] + m[i][2]))
                * std::pow(std::clamp(rgb[k] / 255.0, 0.0, 1.0), gamma[k]);
        xyz[i] = v;
    }
    return xyz;
}

// The display's measurement: a 6^3 grid and a grey ramp, as our sheet and as a .ti3.
int GenDisplay(const std::string& dir)
{
    std::vector<std::array<double, 3>> rgb;
    for (int r = 0; r <= 255; r += 51)
        for (int g = 0; g <= 255; g += 51)
            for (int b = 0; b <= 255; b += 51)
                rgb.push_back({ double(r), double(g), double(b) });
    for (int v = 8; v < 255; v += 16)
        rgb.push_back({ double(v), double(v), double(v) });
    std::string ours
        = "LCMS_MEASUREMENT\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\nSAMPLE_ID RGB_R RGB_G RGB_B XYZ_X "
          "XYZ_Y XYZ_Z\nEND_DATA_FORMAT\nNUMBER_OF_SETS "
        + std::to_string(rgb.size()) + "\nBEGIN_DATA\n";
    std::string ti3
        = "CTI3\n\nDESCRIPTOR \"synthetic display\"\nORIGINATOR \"kex\"\nDEVICE_CLASS \"DISPLAY\"\n"
          "COLOR_REP \"RGB_XYZ\"\n\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\n"
          "SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n\nNUMBER_OF_SETS "
        + std::to_string(rgb.size()) + "\nBEGIN_DATA\n";
    for (size_t i = 0; i < rgb.size(); ++i) {
        auto x = DisplayXYZ(rgb[i].data());
        char line[256];
        std::snprintf(line, sizeof line, "M%zu %.0f %.0f %.0f %.5f %.5f %.5f\n", i + 1, rgb[i][0], rgb[i][1],
            rgb[i][2], x[0] * 100, x[1] * 100, x[2] * 100);
        ours += line;
        std::snprintf(line, sizeof line, "M%zu %.5f %.5f %.5f %.5f %.5f %.5f\n", i + 1, rgb[i][0] / 2.55,
            rgb[i][1] / 2.55, rgb[i][2] / 2.55, x[0] * 100, x[1] * 100, x[2] * 100);
        ti3 += line;
    }
    Write(dir + "/display.it8", ours + "END_DATA\n");
    Write(dir + "/display.ti3", ti3 + "END_DATA\n");
    return 0;
}

// A display profile on 1000 quasi-random drive values and on the 64 darkest greys' neighbourhood
// (drives up to 64), against the display's truth: dE76 mean max, dE2000 mean max.
int TableDisplay(const char* profile)
{
    ProfileLookup lookup(profile);
    if (!lookup)
        return 1;
    auto truth = [](const double rgb[3]) {
        auto x = DisplayXYZ(rgb);
        cmsCIEXYZ xyz { x[0], x[1], x[2] };
        cmsCIELab lab;
        cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
        return lab;
    };
    Stats held, dark;
    for (const auto& s : HaltonHeldOut()) {
        held.Add(lookup(s.rgb), truth(s.rgb));
        if (s.rgb[0] <= 64 && s.rgb[1] <= 64 && s.rgb[2] <= 64)
            dark.Add(lookup(s.rgb), truth(s.rgb));
    }
    std::printf(" %5.2f %5.2f %5.2f %5.2f | %5.2f %5.2f %5.2f %5.2f |\n", held.sum76 / held.n, held.max76,
        held.sum00 / held.n, held.max00, dark.sum76 / dark.n, dark.max76, dark.sum00 / dark.n, dark.max00);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && !std::strcmp(argv[1], "gen")) {
        std::string dir = argv[2];
        // gen DIR [DEVICE [NOISE]]: usual (the engine tests'), wide or tinted.
        std::string device = argc >= 4 ? argv[3] : "usual";
        double noise = argc >= 5 ? std::atof(argv[4]) : 0.25;
        if (device != "usual" && device != "wide" && device != "tinted") {
            std::fprintf(stderr, "unknown device %s\n", device.c_str());
            return 2;
        }
        Write(dir + "/device.txt", device + " " + std::to_string(noise) + "\n");
        g_device = MakeDevice(device, noise);
        for (const char* set : { "large", "small", "heldout" }) {
            auto t = Target(set);
            Write(dir + "/" + set + ".meas.it8", kexsynth::MeasurementText(t));
            Write(dir + "/" + set + ".ref.it8", kexsynth::ReferenceText(t));
            Write(dir + "/" + set + ".ti3", kexsynth::Ti3Text(t));
        }
        // The held-out patches and the 11^3 grid with their true colours, for the checkers.
        for (auto [name, t] : { std::pair { "heldout-true", WithTrueColours(Target("heldout")) },
                 std::pair { "grid-true", TrueGrid() } }) {
            Write(dir + "/" + name + ".meas.it8", kexsynth::MeasurementText(t));
            Write(dir + "/" + name + ".ref.it8", kexsynth::ReferenceText(t));
            Write(dir + "/" + name + ".ti3", kexsynth::Ti3Text(t));
        }
        Write(dir + "/colorimetric.preset", "PRESET\nINTENT \"RELATIVE\"\n");
        return 0;
    }
    if (argc >= 5 && !std::strcmp(argv[1], "build")) {
        std::string dir = argv[2], set = argv[3];
        std::string preset = argc >= 6 ? argv[5] : "";
        auto t0 = std::chrono::steady_clock::now();
        int ok = BuildScannerProfile(dir + "/" + set + ".meas.it8", dir + "/" + set + ".ref.it8", preset,
            argv[4], nullptr, nullptr, [](const std::string& text, int, int, int) {
                if (!text.empty() && text != "Trying regression" && std::getenv("KEX_VERBOSE"))
                    std::fprintf(stderr, "%s\n", text.c_str());
            });
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s %.1f\n", ok ? "ok" : "failed", ms);
        return ok ? 0 : 1;
    }
    if (argc >= 3 && !std::strcmp(argv[1], "gen-display"))
        return GenDisplay(argv[2]);
    if (argc >= 3 && !std::strcmp(argv[1], "table-display"))
        return TableDisplay(argv[2]);
    if (argc >= 5 && !std::strcmp(argv[1], "build-display")) {
        auto t0 = std::chrono::steady_clock::now();
        int ok = BuildMonitorProfile(
            std::string(argv[2]) + "/display.it8", nullptr, argv[3], nullptr, nullptr, {});
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s %.1f\n", ok ? "ok" : "failed", ms);
        return ok ? 0 : 1;
    }
    if (argc >= 3)
        LoadDevice(argc >= 5 && std::strcmp(argv[1], "build") && std::strcmp(argv[1], "sources") ? argv[3]
                                                                                                 : argv[2]);
    if (argc >= 5 && !std::strcmp(argv[1], "table"))
        return Table(argv[2], argv[4]);
    if (argc >= 4 && !std::strcmp(argv[1], "sources"))
        return Sources(argv[2], argv[3]);
    if (argc >= 5 && !std::strcmp(argv[1], "worst"))
        return Worst(argv[2], argv[4], argc >= 6 ? std::atoi(argv[5]) : 10);
    if (argc >= 5 && !std::strcmp(argv[1], "eval"))
        return Eval(argv[2], argv[4]);
    std::fprintf(stderr,
        "usage: engine_compare gen DIR [DEVICE [NOISE]] | build DIR SET OUT.icc [PRESET] | eval PROFILE DIR "
        "SET | "
        "table PROFILE DIR SET | worst PROFILE DIR SET [N] | sources DIR SET\n");
    return 2;
}
