// Build time of a 17^3 scanner profile from a 288-patch synthetic target (the comparison with
// colprof is compare-argyll.sh; this keeps the figure visible in every benchmark run).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "engine/kexengine.h"
#include "engine/synthetic.h"

namespace {

// Times BuildScannerProfile on one synthetic target under different presets. The constructor
// writes both sheets to a temporary directory, each build gets their paths and the same out.icc,
// and the destructor removes the directory.
struct Files {
    std::filesystem::path dir;
    Files()
    {
        dir = std::filesystem::temp_directory_path() / "kex-engine-bench";
        std::filesystem::create_directories(dir);
        kexsynth::Device d;
        auto t = kexsynth::MakeTarget(d, kexsynth::Layout::Large, 7);
        // The unnamed stream closes when this statement ends, so the sheet is written out before a
        // build opens it.
        std::ofstream(dir / "m.it8") << kexsynth::MeasurementText(t);
        std::ofstream(dir / "r.it8") << kexsynth::ReferenceText(t);
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

void BuildScanner(benchmark::State& state, const char* preset)
{
    // Static, so the sheets are made once, outside the timed loop, and last until the program
    // exits.
    static Files files;
    for (auto _ : state) {
        int ok = BuildScannerProfile((files.dir / "m.it8").string(), (files.dir / "r.it8").string(), preset,
            (files.dir / "out.icc").string(), nullptr, nullptr);
        if (!ok)
            state.SkipWithError("build failed");
    }
}

BENCHMARK_CAPTURE(BuildScanner, defaults_17, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BuildScanner, local_17, "PRESET\nINTENT \"RELATIVE\"\nLOCALCONVERGENCE 1\n")
    ->Unit(benchmark::kMillisecond);
// Differs from local_17 only in CLUTPOINTS, so comparing the two shows what that setting costs.
BENCHMARK_CAPTURE(BuildScanner, local_33, "PRESET\nINTENT \"RELATIVE\"\nLOCALCONVERGENCE 1\nCLUTPOINTS 33\n")
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
