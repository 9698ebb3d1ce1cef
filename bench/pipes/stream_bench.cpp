// A disk-tiled pipe streams a 1 GiB picture: every row written, then every row read. The same
// bytes are written and read as a plain file for comparison. Reported: seconds of each, their
// ratio, and the resident set the stream added beyond the process's start (peak, VmHWM).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/kexfile.h"
#include "pipes/kextilep.h"

namespace {

// 18919 × 18919 RGB = 1.0 GiB.
constexpr int32_t kSide = 18919;

long StatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0)
            v = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return v;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void BM_DiskTiledStream1GiB(benchmark::State& state)
{
    const long rss_start = StatusKiB("VmRSS:");
    double tiled_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            KEXDiskTiledPipe p(KEX_PT_RGB_8, kSide, kSide);
            p.Allocate();
            KEXScanLine line(KEX_PT_RGB_8, kSide);
            for (int32_t y = 0; y < kSide; ++y) {
                std::memset(line.Data(), y & 0xFF, line.Size());
                p.Write(line, 0, y);
            }
            uint64_t check = 0;
            for (int32_t y = 0; y < kSide; ++y) {
                p.Read(line, 0, y);
                check += line.Data()[y % kSide];
            }
            benchmark::DoNotOptimize(check);
        }
        auto t1 = std::chrono::steady_clock::now();
        tiled_s = Seconds(t0, t1);
        state.SetIterationTime(tiled_s);
    }
    const long hwm = StatusKiB("VmHWM:");
    state.counters["rss_added_MiB"] = double(hwm - rss_start) / 1024.0;
    state.counters["seconds"] = tiled_s;
}

void BM_PlainFileStream1GiB(benchmark::State& state)
{
    double plain_s = 0;
    for (auto _ : state) {
        const std::string path = TempFileName();
        auto t0 = std::chrono::steady_clock::now();
        int fd = ::open(path.c_str(), O_RDWR | O_TRUNC);
        std::string row(size_t(kSide) * 3, '\0');
        for (int32_t y = 0; y < kSide; ++y) {
            std::memset(row.data(), y & 0xFF, row.size());
            if (::write(fd, row.data(), row.size()) != ssize_t(row.size()))
                state.SkipWithError("write failed");
        }
        ::lseek(fd, 0, SEEK_SET);
        uint64_t check = 0;
        for (int32_t y = 0; y < kSide; ++y) {
            if (::read(fd, row.data(), row.size()) != ssize_t(row.size()))
                state.SkipWithError("read failed");
            check += uint8_t(row[size_t(y % kSide)]);
        }
        benchmark::DoNotOptimize(check);
        ::close(fd);
        ::unlink(path.c_str());
        auto t1 = std::chrono::steady_clock::now();
        plain_s = Seconds(t0, t1);
        state.SetIterationTime(plain_s);
    }
    state.counters["seconds"] = plain_s;
}

} // namespace

// The tiled stream first: its peak resident set is then measured from a fresh process.
BENCHMARK(BM_DiskTiledStream1GiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFileStream1GiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
