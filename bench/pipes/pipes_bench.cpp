// Row copies through a memory pipe against memcpy, and ResizeTo with the named filters.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pipes/kexfilter.h"
#include "pipes/kexformat.h"
#include "pipes/kexmemp.h"

namespace {

// An RGB row is 4096 * 3 = 12288 bytes.
constexpr int32_t kRowPixels = 4096;
constexpr int32_t kRows = 2048; // 24 MiB of RGB per picture: larger than the caches

// Allocate comes first because the benchmarks go straight to Block and StorageRow.
std::unique_ptr<KEXMemoryPipe> MakePipe(KEXPixelType t, int32_t w, int32_t h)
{
    auto p = std::make_unique<KEXMemoryPipe>(t, w, h);
    p->Allocate();
    return p;
}

// Copy the same bytes row by row with memcpy: the bandwidth a pipe row copy is held against.
void BM_MemcpyRows(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows), b = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    // Only the pixel bytes are copied and counted; the fill below goes by Stride, which also
    // covers any padding between rows.
    const size_t row = size_t(kRowPixels) * 3;
    // Writing the whole source block before the loop keeps first-touch page faults on it out of
    // the timing.
    std::memset(a->Block(), 1, size_t(a->Stride()) * kRows);
    for (auto _ : state) {
        for (int32_t y = 0; y < kRows; ++y)
            std::memcpy(b->StorageRow(y), a->StorageRow(y), row);
        // Makes the compiler assume that all memory is observed here, so it cannot drop copies
        // whose result nobody reads.
        benchmark::ClobberMemory();
    }
    // Each copied byte counts once, not once for the load and once for the store, and the other
    // row benchmarks count the same way. Their figures can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(row) * kRows);
}
BENCHMARK(BM_MemcpyRows)->Unit(benchmark::kMillisecond);

// The row access itself: every row of a pipe copied out into one row buffer, with memcpy from
// the block and with Read (bounds check, row table, one block copy), and back in with Write.
void BM_MemcpyRowsOut(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    std::memset(a->Block(), 1, size_t(a->Stride()) * kRows);
    KEXScanLine line(KEX_PT_RGB_8, kRowPixels);
    for (auto _ : state) {
        for (int32_t y = 0; y < kRows; ++y) {
            std::memcpy(line.Data(), a->StorageRow(y), line.Size());
            // Every row lands in the same buffer, so without this the compiler could discard all
            // copies but the last.
            benchmark::DoNotOptimize(line.Data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.Size()) * kRows);
}
BENCHMARK(BM_MemcpyRowsOut)->Unit(benchmark::kMillisecond);

// Matches BM_MemcpyRowsOut in buffers, fill and loop, with Read in place of memcpy. The gap
// between the two figures is the cost of Read's own work.
void BM_MemoryPipeRead(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    std::memset(a->Block(), 1, size_t(a->Stride()) * kRows);
    KEXScanLine line(KEX_PT_RGB_8, kRowPixels);
    for (auto _ : state) {
        for (int32_t y = 0; y < kRows; ++y) {
            a->Read(line, 0, y);
            benchmark::DoNotOptimize(line.Data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.Size()) * kRows);
}
BENCHMARK(BM_MemoryPipeRead)->Unit(benchmark::kMillisecond);

void BM_MemcpyRowsIn(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    KEXScanLine line(KEX_PT_RGB_8, kRowPixels);
    // One source row is reused for all 2048 destination rows. It is small enough to stay in cache,
    // so the figure mostly reflects storing to the large block.
    std::memset(line.Data(), 3, line.Size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kRows; ++y)
            std::memcpy(a->StorageRow(y), line.Data(), line.Size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.Size()) * kRows);
}
BENCHMARK(BM_MemcpyRowsIn)->Unit(benchmark::kMillisecond);

// The counterpart of BM_MemcpyRowsIn with Write in place of memcpy; keep the two loops alike, or
// their difference no longer shows the cost of Write.
void BM_MemoryPipeWrite(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    KEXScanLine line(KEX_PT_RGB_8, kRowPixels);
    std::memset(line.Data(), 3, line.Size());
    for (auto _ : state) {
        for (int32_t y = 0; y < kRows; ++y)
            a->Write(line, 0, y);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.Size()) * kRows);
}
BENCHMARK(BM_MemoryPipeWrite)->Unit(benchmark::kMillisecond);

// Pipe to pipe through one scanline: Read then Write per row (what Copy does).
void BM_MemoryPipeRowCopy(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows), b = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    std::memset(a->Block(), 1, size_t(a->Stride()) * kRows);
    KEXScanLine line(KEX_PT_RGB_8, kRowPixels);
    for (auto _ : state) {
        for (int32_t y = 0; y < kRows; ++y) {
            // The scanline carries each row across, so every byte is moved twice while the total
            // below counts it once. BM_MemcpyRows moves it directly, and the gap includes that
            // second copy.
            a->Read(line, 0, y);
            b->Write(line, 0, y);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.Size()) * kRows);
}
BENCHMARK(BM_MemoryPipeRowCopy)->Unit(benchmark::kMillisecond);

// KEXPipe::Copy itself (with its progress bookkeeping).
void BM_MemoryPipeCopy(benchmark::State& state)
{
    auto a = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows), b = MakePipe(KEX_PT_RGB_8, kRowPixels, kRows);
    std::memset(a->Block(), 1, size_t(a->Stride()) * kRows);
    for (auto _ : state) {
        a->Copy(*b);
        benchmark::ClobberMemory();
    }
    // No scanline exists here to give the row size, so it is computed as 3 bytes per pixel.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRowPixels) * 3 * kRows);
}
BENCHMARK(BM_MemoryPipeCopy)->Unit(benchmark::kMillisecond);

// Format-only conversion of a 4096-pixel row: RGB into the 32-bit display layout, and 8-bit RGB
// into 16-bit BGR (the general path).
void BM_FormatRow(benchmark::State& state, KEXPixelType in, KEXPixelType out)
{
    // Each line is sized by its own pixel type, so the two may differ in bytes while holding the
    // same 4096 pixels.
    KEXScanLine a(in, kRowPixels), b(out, kRowPixels);
    // Fills with the repeating values 0 to 255, so the channels of a pixel differ.
    for (size_t i = 0; i < a.Size(); ++i)
        a.Data()[i] = uint8_t(i);
    for (auto _ : state) {
        ConvertRowFormat(a.Data(), in, b.Data(), out, kRowPixels);
        benchmark::DoNotOptimize(b.Data());
    }
    // kIsRate only divides by the time, so the iterations are multiplied in here: 1000000 rows in
    // 2 seconds give 4096 / 2 = 2048.
    state.counters["MPps"]
        = benchmark::Counter(double(state.iterations()) * kRowPixels / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_FormatRow, rgb_to_bgrx, KEX_PT_RGB_8, KEX_PT_BGRX_8);
BENCHMARK_CAPTURE(BM_FormatRow, rgb8_to_bgr16, KEX_PT_RGB_8, KEX_PT_BGR_16);

// A smooth picture with detail, so that no filter meets a trivial case.
void FillPicture(KEXMemoryPipe& p)
{
    // The loop writes three bytes per pixel, so the pipe must hold 8-bit samples in three
    // channels.
    KEXScanLine line(p.RowType(), p.Width());
    for (int32_t y = 0; y < p.Height(); ++y) {
        uint8_t* d = line.Data();
        for (int32_t x = 0; x < p.Width(); ++x) {
            // Multiplying before dividing keeps the ramp's steps: at width 8000, x = 4000 gives
            // 127 and the last column 254. The third channel wraps at 256 for the detail: x = 100,
            // y = 3 gives 103 * 7 = 721, stored as 209.
            d[x * 3 + 0] = uint8_t((x * 255) / p.Width());
            d[x * 3 + 1] = uint8_t((y * 255) / p.Height());
            d[x * 3 + 2] = uint8_t((x ^ y) * 7);
        }
        p.Write(line, 0, y);
    }
}

// Pictures are built on first use and kept until exit, so the filters share them and filling is
// never timed. Every size other than 8000 shares one slot, which keeps the size it was first made
// with. The registrations below use only 1000 besides; a third size would need a slot of its own.
KEXMemoryPipe& Source(int32_t size)
{
    static std::unique_ptr<KEXMemoryPipe> big, small;
    std::unique_ptr<KEXMemoryPipe>& slot = size == 8000 ? big : small;
    if (!slot) {
        slot = MakePipe(KEX_PT_RGB_8, size, size);
        FillPicture(*slot);
    }
    return *slot;
}

void BM_ResizeTo(benchmark::State& state, const char* filter, int32_t from, int32_t to)
{
    KEXMemoryPipe& src = Source(from);
    auto dst = MakePipe(KEX_PT_RGB_8, to, to);
    // Looked up once outside the loop, so the search by name is not timed. The same filter is
    // passed for both filter arguments.
    const KEXFilter* f = CreateFilter(filter);
    for (auto _ : state) {
        // The scale is target over source: 2000 / 8000 = 0.25 for the reductions and 4000 / 1000 =
        // 4 for the enlargements. The target pipe is reused, so its allocation is not timed.
        src.ResizeTo(*dst, f, f, 1.0, 0.0, 0.0, double(to) / from, 0);
        benchmark::ClobberMemory();
    }
    const double n = double(state.iterations());
    // Two rates, because the work may follow either side: a reduction takes in 64 megapixels and
    // puts out 4 per iteration, an enlargement takes in 1 and puts out 16.
    state.counters["src_MPps"]
        = benchmark::Counter(n * from * double(from) / 1e6, benchmark::Counter::kIsRate);
    state.counters["dst_MPps"] = benchmark::Counter(n * to * double(to) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ResizeTo, mitchell_down, "mitchell", 8000, 2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResizeTo, lanczos_down, "lanczos", 8000, 2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResizeTo, box_down, "box", 8000, 2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResizeTo, mitchell_up, "mitchell", 1000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResizeTo, lanczos_up, "lanczos", 1000, 4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResizeTo, box_up, "box", 1000, 4000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
