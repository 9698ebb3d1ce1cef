#pragma once
// The viewport window (class KEXPORT): the container behind every viewport object. It holds an
// image viewer (KEXVIW, identifier 100) and, unless left out, a thumbnail browser (KEXTHUMB,
// identifier 110) separated by a splitter bar; it owns the display state of the viewer (offsets,
// zoom, intent, filters, the colour transform to the monitor), loads the selected page, owns the
// five tools, saves the listed pages to one TIFF file and prints them. Its whole interface is
// the private messages of kexvpm.h.
//
//   KEXViewPortSystem sys { &bank, &template_params };
//   HWND vp = CreateViewPortWindow(form, 0, 0, 800, 600, module, 7, 0, &sys);
//   vpm::Open(true, "scan.tif").Send(vp);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/kexwin.h"

class KEXApplier;
class KEXPipe;
class KEXPropBank;
class KEXRenderParams;
class MarkList;

// What a viewport takes from the system it belongs to: the property tree every setting is read
// from and the render parameters its own are copied from. Neither is owned.
struct KEXViewPortSystem {
    KEXPropBank* bank = nullptr;
    const KEXRenderParams* render_template = nullptr;
};

// The creation parameter of a KEXPORT window.
struct KEXViewPortCreate {
    uint32_t flags = 0;
    KEXViewPortSystem system;
};

// Window flags.
enum : uint32_t {
    KEX_VIEWPORT_BORDER = 0x2,
    KEX_VIEWPORT_POPUP = 0x4,
    KEX_VIEWPORT_NOBROWSER = 0x1000,
};

// Control identifiers of the children.
inline constexpr int kViewerId = 100, kBrowserId = 110;

// A window created without a creation parameter (a control of a dialog template) belongs to the
// process's system: the provider answers it. The host installs it; without one such a window
// is not created.
using KEXViewPortSystemProvider = std::function<KEXViewPortSystem()>;
KEXViewPortSystemProvider SetViewPortSystemProvider(KEXViewPortSystemProvider provider);

// Registers KEXPORT once per process (a second call does nothing) with the module instance.
bool RegisterViewPortClass(kexplat::HINSTANCE module);
// Creates a viewport window: WS_POPUP for flag 4, else WS_CHILD; WS_BORDER for flag 2; not shown.
// Null `system` asks the provider. Returns the window or 0.
kexplat::HWND CreateViewPortWindow(kexplat::HWND parent, int32_t x, int32_t y, int32_t width, int32_t height,
    kexplat::HINSTANCE module, int id, uint32_t flags, const KEXViewPortSystem* system);
// The viewport windows that exist now (in creation order).
std::vector<kexplat::HWND> LiveViewPorts();
// Destroys every viewport window (before the system they read goes).
void DestroyLiveViewPorts();

// ---- display modes ---------------------------------------------------------------------------
// Pages of more pixel data than this are shown from the file (direct mode); others are
// converted once into a working pipe (copy mode).
inline constexpr uint64_t kDirectModeBytes = 314572800; // 300 MiB
enum class KEXDisplayMode { Copy, Direct };
// The mode for a page of `bytes` (bytes per row x rows); forcing always gives direct mode.
KEXDisplayMode ChooseDisplayMode(uint64_t bytes, bool force_direct);

// ---- layout ----------------------------------------------------------------------------------
// The rectangles of the children and of the splitter bar for a split mode and position in a
// client rectangle (right and bottom exclusive, as window rectangles are).
struct KEXSplitLayout {
    bool browser_shown = false;
    kexplat::RECT viewer, browser, bar;
};
KEXSplitLayout ComputeSplitLayout(int mode, int position, const kexplat::RECT& client, bool has_browser);

// ---- tools -----------------------------------------------------------------------------------
// The five tools of a viewport (hand, zoom, markup, picker, zone), as the viewport drives them.
class KEXViewPortTools {
public:
    virtual ~KEXViewPortTools();
    // The tool of an index 0-4, or null when it does not exist.
    virtual KEXApplier* Tool(int index) = 0;
    virtual void SetSource(KEXPipe* pipe) = 0;
    // The name of the file the source was read from ("" for a page of no file), for what the
    // tools write about it.
    virtual void SetSourceName(const std::string&) { }
    virtual void SetDestination(KEXPipe* dib) = 0;
    virtual void SettingsChanged() = 0;
    virtual void Render(int index, KEXRenderParams& params, uint32_t flags) = 0;
    virtual void Properties(int index, kexplat::HWND owner, int32_t x, int32_t y) = 0;
};
struct KEXViewPortToolsArgs {
    kexplat::HWND viewer = 0;
    kexplat::HWND viewport = 0;
    KEXRenderParams* params = nullptr;
    KEXPropBank* bank = nullptr;
    MarkList* marks = nullptr;
};
// Makes the tools of a new viewport. The default makes the appliers of kextools.h; tests may
// install their own (null restores the default). Returns the previous maker.
using KEXViewPortToolsMaker = std::function<std::unique_ptr<KEXViewPortTools>(const KEXViewPortToolsArgs&)>;
KEXViewPortToolsMaker SetViewPortToolsMaker(KEXViewPortToolsMaker maker);

// ---- printing --------------------------------------------------------------------------------
// Prints one page of a file on a printer's device context with render parameters (output
// profile, intent, manage untagged); 1 when the page was printed, 0 when it failed. Errors may
// also be raised. The printing layer installs its own; without one a print job fails.
using KEXPagePrinter = std::function<int(
    uint32_t dc, const std::string& file, int page, KEXPropBank* bank, KEXRenderParams& params)>;
KEXPagePrinter SetViewPortPagePrinter(KEXPagePrinter printer);
