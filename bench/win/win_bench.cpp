// Drawing speed of the window system: a full-HD 32-bit DIB section blitted into a window's
// framebuffer against memcpy of the same bytes (target: within 2x), and StretchDIBits at
// arbitrary scales in megapixels per second (target: at least 100 on one core).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

using namespace kexplat;

namespace {

constexpr int W = 1920, H = 1080;

struct Scene {
    HWND hwnd = 0;
    HDC windowDC = 0;
    Scene()
    {
        ResetWindowSystem();
        WNDCLASS wc;
        wc.lpszClassName = "BENCH";
        wc.lpfnWndProc = DefWindowProc;
        RegisterClass(wc);
        hwnd = CreateWindowEx(0, "BENCH", "", WS_POPUP | WS_VISIBLE, 0, 0, W, H, 0, 0, 0, nullptr);
        windowDC = GetDC(hwnd);
    }
    ~Scene()
    {
        ReleaseDC(hwnd, windowDC);
        ResetWindowSystem();
    }
};

struct Dib {
    BITMAPINFO info {};
    HBITMAP bm = 0;
    void* bits = nullptr;
    Dib(int w, int h, int bpp, bool topDown = false)
    {
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = topDown ? -h : h; // bottom-up, as the viewer's section
        info.bmiHeader.biBitCount = uint16_t(bpp);
        bm = CreateDIBSection(0, &info, DIB_RGB_COLORS, &bits);
        auto* p = static_cast<uint8_t*>(bits);
        for (uint64_t i = 0; i < DibStride(w, bpp) * uint64_t(h); ++i)
            p[i] = uint8_t(i * 31);
    }
    ~Dib() { DeleteObject(bm); }
};

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> a(size_t(W) * H * 4, 1), b(size_t(W) * H * 4);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The viewer's paint: the DIB's bits to the window, rows counted from the bottom.
void BM_DibBitsToWindow(benchmark::State& state)
{
    Scene scene;
    Dib dib(W, H, 32);
    for (auto _ : state) {
        SetDIBitsToDevice(scene.windowDC, 0, 0, W, H, 0, 0, 0, H, dib.bits, &dib.info, DIB_RGB_COLORS);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(W) * H * 4);
}
BENCHMARK(BM_DibBitsToWindow)->Unit(benchmark::kMillisecond);

// The same through a memory DC holding the section (argument 1: a top-down section).
void BM_BitBltSectionToWindow(benchmark::State& state)
{
    Scene scene;
    Dib dib(W, H, 32, state.range(0) != 0);
    HDC mem = CreateCompatibleDC(scene.windowDC);
    HGDIOBJ old = SelectObject(mem, dib.bm);
    for (auto _ : state) {
        BitBlt(scene.windowDC, 0, 0, W, H, mem, 0, 0, SRCCOPY);
        benchmark::ClobberMemory();
    }
    SelectObject(mem, old);
    DeleteDC(mem);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(W) * H * 4);
}
BENCHMARK(BM_BitBltSectionToWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// StretchDIBits from a source of (sw x sh) pixels at bpp bits to the whole window.
void BM_StretchDIBits(benchmark::State& state)
{
    const int sw = int(state.range(0)), sh = int(state.range(1)), bpp = int(state.range(2));
    Scene scene;
    Dib dib(sw, sh, bpp);
    for (auto _ : state) {
        StretchDIBits(scene.windowDC, 0, 0, W, H, 0, 0, sw, sh, dib.bits, &dib.info, DIB_RGB_COLORS, SRCCOPY);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(W) * H);
    state.counters["MP/s"]
        = benchmark::Counter(double(state.iterations()) * W * H / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StretchDIBits)
    ->Args({ 1000, 750, 32 }) // up by 1.92 x 1.44
    ->Args({ 4000, 3000, 32 }) // down by 2.08 x 2.78
    ->Args({ 1333, 777, 24 }) // 24-bit source, odd scale
    ->Args({ 700, 500, 8 }) // 8-bit palette source
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
