// Speed of KEXColorTransform::Convert (through KEXPipe::ApplyCMS) against one cmsDoTransform
// call over the same buffers, for a 6000 x 6000 RGB image from sRGB to a matrix-shaper profile
// and to a lookup-table profile at 8 bits, and to the matrix-shaper at 16 bits. Each benchmark
// reports megapixels per second ("MP/s"); transform_bench.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "colour/kexcatalog.h"
#include "colour/kexcolor.h"
#include "pipes/kexfmap.h"
#include "pipes/kexmemp.h"

namespace {

constexpr int32_t kSide = 6000;

// A matrix-shaper RGB profile other than sRGB: wide-gamut primaries, gamma 2.2, D65.
kexlcms::SharedProfile MatrixShaper()
{
    cmsCIExyY white = { 0.3127, 0.3290, 1.0 };
    cmsCIExyYTRIPLE primaries = { { 0.64, 0.33, 1.0 }, { 0.21, 0.71, 1.0 }, { 0.15, 0.06, 1.0 } };
    kexlcms::ToneCurvePtr g(cmsBuildGamma(kexlcms::Context(), 2.2));
    cmsToneCurve* curves[3] = { g.get(), g.get(), g.get() };
    return kexlcms::Share(
        kexlcms::ProfilePtr(cmsCreateRGBProfileTHR(kexlcms::Context(), &white, &primaries, curves)));
}

kexlcms::SharedProfile Named(const char* name)
{
    return kexlcms::Share(OpenProfileByName(name));
}

struct Images {
    std::unique_ptr<KEXMemoryPipe> in, out;
};

Images Make(KEXPixelType in_type, KEXPixelType out_type)
{
    Images im { std::make_unique<KEXMemoryPipe>(in_type, kSide, kSide),
        std::make_unique<KEXMemoryPipe>(out_type, kSide, kSide) };
    im.in->Allocate();
    im.out->Allocate();
    // A smooth ramp with some noise, so that no cache shortcut helps.
    uint32_t seed = 12345;
    const size_t bytes = size_t(im.in->Stride()) * kSide;
    uint8_t* p = im.in->Block();
    for (size_t i = 0; i < bytes; ++i) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = uint8_t((i / 7) + (seed >> 28));
    }
    return im;
}

enum Target { kMatrix8, kLut8, kMatrix16 };

void Setup(Target target, KEXPixelType* in_type, KEXPixelType* out_type, kexlcms::SharedProfile* out)
{
    switch (target) {
    case kMatrix8:
        *in_type = 0x40019;
        *out_type = 0x40019;
        *out = MatrixShaper();
        break;
    case kLut8:
        *in_type = 0x40019;
        *out_type = 0x60021;
        *out = Named("CMYK.ICM");
        break;
    case kMatrix16:
        *in_type = 0x4001A;
        *out_type = 0x4001A;
        *out = MatrixShaper();
        break;
    }
}

void BM_ApplyCMS(benchmark::State& state)
{
    KEXPixelType in_type, out_type;
    kexlcms::SharedProfile out_profile;
    Setup(Target(state.range(0)), &in_type, &out_type, &out_profile);
    Images im = Make(in_type, out_type);
    KEXColorTransform t;
    t.SetInputProfile(Named("sRGB.ICM"));
    t.SetOutputProfile(out_profile);
    // Unbound: every call makes and releases its transform, as ApplyCMS does for a view.
    for (auto _ : state)
        im.in->ApplyCMS(*im.out, &t);
    state.counters["MP/s"]
        = benchmark::Counter(double(kSide) * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The row path: file-mapped pipes are converted row by row through Read and Write (the
// storage path is only for plain memory pipes).
void BM_ApplyCMSRows(benchmark::State& state)
{
    KEXPixelType in_type, out_type;
    kexlcms::SharedProfile out_profile;
    Setup(Target(state.range(0)), &in_type, &out_type, &out_profile);
    Images mem = Make(in_type, out_type);
    KEXFileMappedPipe in(in_type, kSide, kSide), out(out_type, kSide, kSide);
    in.Allocate();
    out.Allocate();
    mem.in->Copy(in);
    KEXColorTransform t;
    t.SetInputProfile(Named("sRGB.ICM"));
    t.SetOutputProfile(out_profile);
    for (auto _ : state)
        in.ApplyCMS(out, &t);
    state.counters["MP/s"]
        = benchmark::Counter(double(kSide) * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DirectLcms(benchmark::State& state)
{
    KEXPixelType in_type, out_type;
    kexlcms::SharedProfile out_profile;
    Setup(Target(state.range(0)), &in_type, &out_type, &out_profile);
    Images im = Make(in_type, out_type);
    kexlcms::SharedProfile srgb = Named("sRGB.ICM");
    // lcms's own format words for these pixel types (TYPE_RGB_8, TYPE_CMYK_8, TYPE_RGB_16).
    cmsUInt32Number in_fmt = in_type, out_fmt = out_type;
    for (auto _ : state) {
        // The transform is made in the loop too, as the wrapper makes it in every call.
        kexlcms::TransformPtr x(
            cmsCreateTransformTHR(kexlcms::Context(), srgb.get(), in_fmt, out_profile.get(), out_fmt, 0, 0));
        cmsDoTransform(x.get(), im.in->Block(), im.out->Block(), cmsUInt32Number(kSide) * kSide);
    }
    state.counters["MP/s"]
        = benchmark::Counter(double(kSide) * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The wrapper and the direct call alternately over the same buffers, best of seven each, so
// that a change of load on the machine hits both alike. Reports both rates and their ratio.
void BM_Alternating(benchmark::State& state)
{
    KEXPixelType in_type, out_type;
    kexlcms::SharedProfile out_profile;
    Setup(Target(state.range(0)), &in_type, &out_type, &out_profile);
    Images im = Make(in_type, out_type);
    kexlcms::SharedProfile srgb = Named("sRGB.ICM");
    KEXColorTransform t;
    t.SetInputProfile(srgb);
    t.SetOutputProfile(out_profile);
    using Clock = std::chrono::steady_clock;
    double best_ours = 1e30, best_lcms = 1e30;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            auto t0 = Clock::now();
            im.in->ApplyCMS(*im.out, &t);
            auto t1 = Clock::now();
            kexlcms::TransformPtr x(cmsCreateTransformTHR(
                kexlcms::Context(), srgb.get(), in_type, out_profile.get(), out_type, 0, 0));
            cmsDoTransform(x.get(), im.in->Block(), im.out->Block(), cmsUInt32Number(kSide) * kSide);
            auto t2 = Clock::now();
            best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
            best_lcms = std::min(best_lcms, std::chrono::duration<double>(t2 - t1).count());
        }
    }
    const double mp = double(kSide) * kSide / 1e6;
    state.counters["ApplyCMS_MP/s"] = mp / best_ours;
    state.counters["lcms_MP/s"] = mp / best_lcms;
    state.counters["ratio"] = best_lcms / best_ours;
}

} // namespace

BENCHMARK(BM_Alternating)
    ->Arg(kMatrix8)
    ->Arg(kLut8)
    ->Arg(kMatrix16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ApplyCMS)
    ->Arg(kMatrix8)
    ->Arg(kLut8)
    ->Arg(kMatrix16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ApplyCMSRows)
    ->Arg(kMatrix8)
    ->Arg(kLut8)
    ->Arg(kMatrix16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DirectLcms)
    ->Arg(kMatrix8)
    ->Arg(kLut8)
    ->Arg(kMatrix16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
