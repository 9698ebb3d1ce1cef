// Saving n listed pages: all through one open writer (KEXTiffSaveSession, what VPM_SAVE does)
// against appending page by page (WriteTiff per page, each append copying the growing file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/kextiff.h"
#include "imagefiles/kextiffsession.h"
#include "pipes/kexfactory.h"
#include "pipes/kexpipe.h"
#include "pipes/kexscan.h"

namespace {

namespace fs = std::filesystem;

// Measures two ways of saving the same pages into one TIFF file, at 4 and at 16 pages. Pages
// builds the pictures and a scratch folder before the timed loop and removes the folder when the
// benchmark function ends. Both functions save from such pipes, so picture generation stays out of
// the times.
struct Pages {
    std::vector<std::unique_ptr<KEXPipe>> pipes;
    fs::path dir;
    explicit Pages(int count)
    {
        // The process id keeps simultaneous runs out of each other's folder.
        dir = fs::temp_directory_path() / ("kex-save-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        for (int i = 0; i < count; ++i) {
            auto pipe = CreatePipe(KEX_PT_RGB_8, 1500, 1000);
            KEXScanLine line(KEX_PT_RGB_8, 1500);
            pipe->BeginWrite();
            for (int32_t y = 0; y < 1000; ++y) {
                uint8_t* p = static_cast<uint8_t*>(line.Data());
                // The i * 11 term makes the pages differ: i = 1, y = 2, x = 100 gives 717, stored
                // as 205.
                for (int32_t x = 0; x < 1500 * 3; ++x)
                    p[x] = uint8_t((x * 7 + y * 3 + i * 11) & 0xFF);
                pipe->Write(line, 0, y);
            }
            pipe->EndWrite();
            pipes.push_back(std::move(pipe));
        }
    }
    ~Pages() { fs::remove_all(dir); }
};

void OneWriter(benchmark::State& state)
{
    Pages pages(int(state.range(0)));
    const std::string target = (pages.dir / "session.tif").string();
    for (auto _ : state) {
        // Opening the session and committing it both belong to the measured time.
        KEXTiffSaveSession session(nullptr, target);
        for (auto& p : pages.pipes)
            session.AddPipe(*p);
        session.Commit();
    }
    state.counters["pages"] = double(pages.pipes.size());
}

void AppendPerPage(benchmark::State& state)
{
    Pages pages(int(state.range(0)));
    const std::string target = (pages.dir / "append.tif").string();
    for (auto _ : state) {
        // Without this, each iteration would append to the pages of the one before. On the first
        // pass there is no file, which remove accepts.
        fs::remove(target);
        for (auto& p : pages.pipes)
            WriteTiff(target, *p, static_cast<KEXPropBank*>(nullptr)); // the same settings as the session
    }
    state.counters["pages"] = double(pages.pipes.size());
}

} // namespace

BENCHMARK(OneWriter)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
// If each append copies the pages already there, 4 pages cost 0 + 1 + 2 + 3 = 6 page copies and 16
// cost 120.
BENCHMARK(AppendPerPage)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
