// A 1000 x 1000 viewer over a 4000 x 3000 page: a whole render of the view against a 50-pixel
// pan step (the DIB shifted, the uncovered strips rendered), in copy mode (a working pipe of the
// DIB's type) and in direct mode (the page's own type, converted at each render). With
// KEX_BENCH_PYRAMID naming a tiled pyramid TIFF, the same in direct mode over its first page at
// natural size, mid-image (the tiles it reads cached after the first render).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "colour/kexrender.h"
#include "imagefiles/keximage.h"
#include "pipes/kexfilter.h"
#include "pipes/kexmemp.h"
#include "platform/win/kexwin.h"
#include "viewing/kextools.h"
#include "viewing/kexviewer.h"

using namespace kexplat;

namespace {

constexpr int kView = 1000;

std::unique_ptr<KEXMemoryPipe> Page(KEXPixelType type)
{
    auto page = std::make_unique<KEXMemoryPipe>(type, 4000, 3000);
    page->Allocate();
    const int step = PixelBytesPerStep(type);
    KEXScanLine line(type, page->Width());
    for (int32_t y = 0; y < page->Height(); ++y) {
        for (int32_t x = 0; x < page->Width(); ++x) {
            uint8_t* p = line.Data() + size_t(x) * size_t(step);
            p[0] = uint8_t(x ^ y);
            p[1] = uint8_t(x * 3 + y);
            p[2] = uint8_t(y * 5 - x);
        }
        page->Write(line, 0, y);
    }
    return page;
}

struct Scene {
    HWND viewer = 0;
    std::unique_ptr<KEXMemoryPipe> page;
    KEXRenderParams params;
    std::unique_ptr<KEXZoomApplier> tool;

    std::unique_ptr<KEXImageFile> file;

    // file: a pyramid TIFF shown in direct mode from its first page, or null for the made page.
    Scene(bool direct, const char* filter, double zoom, const char* file_name = nullptr)
    {
        ResetWindowSystem();
        HINSTANCE module = RegisterModule("KEXSYS.DLL");
        RegisterViewerClass(module);
        viewer = CreateViewerWindow(0, 0, 0, kView, kView, module, 100, KEX_VIEWER_POPUP);
        KEXPipe* source = nullptr;
        if (file_name) {
            file = OpenImageFile(nullptr, file_name);
            if (!file)
                return;
            file->SelectPage(1);
            source = file->GetPipe();
        } else {
            page = Page(direct ? KEX_PT_RGB_8 : ViewerDefaultDibType());
            source = page.get();
        }
        params.zoom = zoom;
        params.offset_x = kView / 2 - source->Width() * zoom / 2;
        params.offset_y = kView / 2 - source->Height() * zoom / 2;
        params.filter_x = params.filter_y = CreateFilter(filter);
        params.transform_active = direct ? 1 : 0;
        tool = std::make_unique<KEXZoomApplier>(viewer, &params, nullptr);
        tool->SetSource(source);
        vwm::SetTool(tool.get()).Send(viewer);
    }
    ~Scene()
    {
        if (!tool) {
            DestroyWindow(viewer);
            return;
        }
        vwm::SetTool(nullptr).Send(viewer);
        tool.reset();
        DestroyWindow(viewer);
    }
};

void FullRender(benchmark::State& state, bool direct, const char* filter, double zoom)
{
    Scene s(direct, filter, zoom);
    for (auto _ : state) {
        KEXPipe* dib = nullptr;
        vwm::GetDib(&dib).Send(s.viewer); // what the DIB shows is forgotten: a whole render
        s.tool->Render(&s.params, 3);
    }
    state.SetItemsProcessed(state.iterations() * kView * kView);
}

void PanStep(benchmark::State& state, bool direct, const char* filter, double zoom)
{
    Scene s(direct, filter, zoom);
    s.tool->Render(&s.params, 3);
    int sign = 1;
    for (auto _ : state) {
        s.params.offset_x += 50 * sign;
        s.tool->Render(&s.params, 3);
        sign = -sign;
    }
    state.SetItemsProcessed(state.iterations() * kView * kView);
}

// The pyramid of KEX_BENCH_PYRAMID, mid-image at natural size: a whole render and a pan step.
void PyramidRender(benchmark::State& state, bool pan)
{
    const char* name = std::getenv("KEX_BENCH_PYRAMID");
    if (!name || !*name) {
        state.SkipWithError("KEX_BENCH_PYRAMID names no pyramid TIFF");
        return;
    }
    Scene s(true, "point", 1.0, name);
    if (!s.tool) {
        state.SkipWithError("KEX_BENCH_PYRAMID is not an image file");
        return;
    }
    s.tool->Render(&s.params, 3);
    int sign = 1;
    for (auto _ : state) {
        if (pan) {
            s.params.offset_x += 50 * sign;
            sign = -sign;
        } else {
            KEXPipe* dib = nullptr;
            vwm::GetDib(&dib).Send(s.viewer);
        }
        s.tool->Render(&s.params, 3);
    }
    state.SetItemsProcessed(state.iterations() * kView * kView);
}
BENCHMARK_CAPTURE(PyramidRender, full, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PyramidRender, pan, true)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(FullRender, copy_natural, false, "point", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PanStep, copy_natural, false, "point", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FullRender, copy_mitchell, false, "mitchell", 0.73)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PanStep, copy_mitchell, false, "mitchell", 0.73)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FullRender, direct_natural, true, "point", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PanStep, direct_natural, true, "point", 1.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
