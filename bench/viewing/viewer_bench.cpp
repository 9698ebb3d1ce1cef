// A 1000 x 1000 viewer over a 4000 x 3000 page: a whole render of the view against a 50-pixel
// pan step (the DIB shifted, the uncovered strips rendered), in copy mode (a working pipe of the
// DIB's type) and in direct mode (the page's own type, converted at each render).
#include <benchmark/benchmark.h>

#include <memory>

#include "colour/kexrender.h"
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

    Scene(bool direct, const char* filter, double zoom)
    {
        ResetWindowSystem();
        HINSTANCE module = RegisterModule("KEXSYS.DLL");
        RegisterViewerClass(module);
        viewer = CreateViewerWindow(0, 0, 0, kView, kView, module, 100, KEX_VIEWER_POPUP);
        page = Page(direct ? KEX_PT_RGB_8 : ViewerDefaultDibType());
        params.zoom = zoom;
        params.offset_x = kView / 2 - page->Width() * zoom / 2;
        params.offset_y = kView / 2 - page->Height() * zoom / 2;
        params.filter_x = params.filter_y = CreateFilter(filter);
        params.transform_active = direct ? 1 : 0;
        tool = std::make_unique<KEXZoomApplier>(viewer, &params, nullptr);
        tool->SetSource(page.get());
        vwm::SetTool(tool.get()).Send(viewer);
    }
    ~Scene()
    {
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

BENCHMARK_CAPTURE(FullRender, copy_natural, false, "point", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PanStep, copy_natural, false, "point", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FullRender, copy_mitchell, false, "mitchell", 0.73)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PanStep, copy_mitchell, false, "mitchell", 0.73)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FullRender, direct_natural, true, "point", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PanStep, direct_natural, true, "point", 1.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
