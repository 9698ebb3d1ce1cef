// Side-by-side helper for the comparison with ArgyllCMS (compare-argyll.sh drives it):
//   engine_compare gen DIR                 synthetic targets: our sheets and Argyll's .ti3
//   engine_compare build DIR SET OUT.icc   builds our profile (prints the build time in ms)
//   engine_compare eval PROFILE DIR SET    mean / max dE76 and dE2000: fit, held-out, dense grid
#include <lcms2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/kexengine.h"
#include "engine/synthetic.h"

namespace {

void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

const kexsynth::Device& Dev()
{
    static kexsynth::Device d;
    return d;
}

std::vector<kexsynth::Sample> Target(const std::string& set)
{
    using kexsynth::Layout;
    if (set == "large")
        return kexsynth::MakeTarget(Dev(), Layout::Large, 7);
    if (set == "small")
        return kexsynth::MakeTarget(Dev(), Layout::Small, 11);
    return kexsynth::MakeTarget(Dev(), Layout::HeldOut, 13);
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

int Eval(const char* profile, const std::string& set)
{
    cmsHPROFILE in = cmsOpenProfileFromFile(profile, "r");
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", profile);
        return 1;
    }
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_ABSOLUTE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    auto lookup = [&](const double rgb[3]) {
        double in3[3] = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0}, out[3];
        cmsDoTransform(t, in3, out, 1);
        return cmsCIELab{out[0], out[1], out[2]};
    };
    // Fit: against the measured (noisy) values the profile was built from; held-out and grid:
    // against the device's true colour.
    Stats fit, held, grid;
    for (const auto& s : Target(set)) {
        cmsCIELab m{s.lab[0], s.lab[1], s.lab[2]};
        fit.Add(lookup(s.rgb), m);
    }
    for (const auto& s : Target("heldout")) {
        auto tl = Dev().TrueLab(s.rgb);
        held.Add(lookup(s.rgb), cmsCIELab{tl[0], tl[1], tl[2]});
    }
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j)
            for (int k = 0; k < 11; ++k) {
                double rgb[3] = {12 + i * 23.1, 12 + j * 23.1, 12 + k * 23.1};
                auto tl = Dev().TrueLab(rgb);
                grid.Add(lookup(rgb), cmsCIELab{tl[0], tl[1], tl[2]});
            }
    fit.Print("fit");
    held.Print("heldout");
    grid.Print("grid");
    cmsDeleteTransform(t);
    cmsCloseProfile(lab);
    cmsCloseProfile(in);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && !std::strcmp(argv[1], "gen")) {
        std::string dir = argv[2];
        for (const char* set : {"large", "small", "heldout"}) {
            auto t = Target(set);
            Write(dir + "/" + set + ".meas.it8", kexsynth::MeasurementText(t));
            Write(dir + "/" + set + ".ref.it8", kexsynth::ReferenceText(t));
            Write(dir + "/" + set + ".ti3", kexsynth::Ti3Text(t));
        }
        Write(dir + "/colorimetric.preset", "PRESET\nINTENT \"RELATIVE\"\n");
        return 0;
    }
    if (argc >= 5 && !std::strcmp(argv[1], "build")) {
        std::string dir = argv[2], set = argv[3];
        std::string preset = argc >= 6 ? argv[5] : "";
        auto t0 = std::chrono::steady_clock::now();
        int ok = BuildScannerProfile(dir + "/" + set + ".meas.it8", dir + "/" + set + ".ref.it8", preset, argv[4], nullptr,
                                     nullptr, [](const std::string& text, int, int, int) {
                                         if (!text.empty() && text != "Trying regression" && std::getenv("KEX_VERBOSE"))
                                             std::fprintf(stderr, "%s\n", text.c_str());
                                     });
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s %.1f\n", ok ? "ok" : "failed", ms);
        return ok ? 0 : 1;
    }
    if (argc >= 5 && !std::strcmp(argv[1], "eval"))
        return Eval(argv[2], argv[4]);
    std::fprintf(stderr, "usage: engine_compare gen DIR | build DIR SET OUT.icc [PRESET] | eval PROFILE DIR SET\n");
    return 2;
}
