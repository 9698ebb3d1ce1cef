#pragma once
// The appliers: the tools of a viewer window (kexviewer.h). The viewer hands every button,
// move, scroll and context-menu event to its current applier, and the applier renders the
// displayed pipe into the viewer's DIB. A viewport owns five, selected by index:
//
//   0 KEXHandApplier    pans by dragging or with the scroll bars      "ZOOMPOPUP"
//   1 KEXZoomApplier    zooms by click, by rectangle or by the slider "ZOOMPOPUP"
//   2 KEXMarkupApplier  draws, selects, moves and resizes marks       "ANNOPOPUP"
//   3 KEXPickerApplier  lays the patch picker's grid over a target    "PICKERPOPUP"
//   4 KEXZoneApplier    one OCR zone, written to "ABBYY.INI"
//
// Each is made with the viewer window, the owner's render parameters (not owned) and the
// property tree (may be null: then the y-correction is 1); the annotation tools also take the
// owner's mark list, the picker the owner's window. SetSource gives a tool the displayed pipe.
// The tools never keep the viewer's DIB: each render takes the one the viewer has then, so a
// DIB replaced by VWM_SETGREY or InstallViewerDib is never drawn into after it is gone.
//
// Rendering: the DIB is cleared and the source converted into it with the parameters' filters,
// offsets and zoom and the y-correction as aspect, through the parameters' colour transform when
// it is active. A source of the DIB's type without a transform (copy mode) is resampled straight
// into the DIB; any other source (direct mode: a file's page, possibly a pyramid) is resampled in
// its own type first, reading only the part of the nearest level that the view shows, and then
// converted. A render that differs from what the DIB shows only by whole-pixel offsets shifts the
// DIB and renders only the strips it uncovers; the result equals a full render bit for bit.
#include <cstdint>
#include <memory>
#include <string>

#include "colour/kexrender.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"

class KEXPipe;
class KEXPropBank;
class KEXMark;
class MarkList;
class KEXPickerApplier;

// The pointer rectangle of a gesture: where the pointer is now and where the drag began
// (viewer client pixels, y downwards).
struct KEXDragRect {
    int32_t x = 0, y = 0, start_x = 0, start_y = 0;
};

// The zoom a view may take for a source: a positive minimum (the whole image in about one pixel)
// and a maximum that keeps the zoomed image and its offsets within 32-bit coordinates.
struct KEXZoomRange {
    double lowest = 0, highest = 0;
    double Clamp(double z) const { return z < lowest ? lowest : z > highest ? highest : z; }
};
KEXZoomRange KEXZoomBounds(const KEXPipe* source);

class KEXApplier {
public:
    // Raises KEXError -1 "Tried to get a NULL pipe" for a viewer without DIB. scrollbars: bit 0
    // horizontal, bit 1 vertical.
    KEXApplier(kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank, uint32_t scrollbars);
    virtual ~KEXApplier();
    KEXApplier(const KEXApplier&) = delete;
    KEXApplier& operator=(const KEXApplier&) = delete;

    // Becomes the viewer's tool: enables the scroll bars of the switch (a render with flags 1
    // when any is enabled).
    virtual void Activate(kexplat::HDC dc);
    virtual void Deactivate();
    virtual void ButtonDown(uint32_t keys, int32_t x, int32_t y);
    virtual void Drag(const KEXDragRect& current, const KEXDragRect& previous);
    virtual void ButtonUp(const KEXDragRect& current, const KEXDragRect& previous);
    virtual void ScrollBegin();
    virtual void Scroll(double h, double v);
    virtual void ScrollEnd(double h, double v);
    virtual void Hover(int32_t x, int32_t y);
    // Shows the tool's popup menu at the client point, owned by the viewer's parent.
    virtual void ContextMenu(kexplat::HWND viewer, int32_t x, int32_t y, uint32_t keys);
    virtual void UpdateMenu(int32_t x, int32_t y, uint32_t keys);
    virtual void Properties(kexplat::HWND owner, int32_t x, int32_t y);
    // Re-reads "/sys/dev/monitor/./yCorrection".
    virtual void SettingsChanged();
    // Renders the source into the viewer's DIB with p (null: the owner's parameters) and
    // refreshes the viewer with the flags.
    virtual void Render(KEXRenderParams* p, uint32_t flags);
    // VWM_NOTIFY to the viewer, which passes the code to its parent.
    virtual void Notify(int code);

    // Runs command `index` of the tool's table; nothing outside it.
    void RunCommand(int index);
    int CommandCount() const;

    void SetSource(KEXPipe* source);
    KEXPipe* Source() const { return source_; }
    kexplat::HWND Viewer() const { return viewer_; }
    KEXRenderParams* Params() const { return params_; }
    double YCorrection() const { return y_correction_; }
    kexplat::HCURSOR IdleCursor() const { return idle_cursor_; }
    kexplat::HCURSOR DragCursor() const { return drag_cursor_; }
    kexplat::HMENU Menu() const { return menu_; }
    uint32_t ScrollBars() const { return scrollbars_; }
    // The module of the tool's dialogs and the settings it reads (grids and dialogs of other
    // subsystems behind a tool use them too).
    kexplat::HINSTANCE Module() const { return module_; }
    KEXPropBank* Bank() const { return bank_; }

protected:
    using Command = void (*)(KEXApplier&);
    void SetCommands(std::initializer_list<Command> commands);
    void SetCursors(const char* idle, const char* drag);
    void SetMenu(const char* name);
    // The viewer's DIB now (null when it has none).
    KEXPipe* Dib() const;

private:
    KEXPropBank* bank_;
    kexplat::HINSTANCE module_ = 0;
    kexplat::HDC dc_ = 0;
    KEXPipe* source_ = nullptr;
    uint64_t source_serial_ = 0;
    KEXRenderParams* params_;
    double y_correction_ = 1.0;
    kexplat::HCURSOR idle_cursor_ = 0, drag_cursor_ = 0;
    kexplat::HMENU menu_ = 0;
    kexplat::HWND viewer_;
    uint32_t scrollbars_;
    Command commands_[4] = {};
    int command_count_ = 0;
};

class KEXHandApplier : public KEXApplier {
public:
    KEXHandApplier(kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank);
    void ButtonDown(uint32_t keys, int32_t x, int32_t y) override;
    void Drag(const KEXDragRect& current, const KEXDragRect& previous) override;
    void ButtonUp(const KEXDragRect& current, const KEXDragRect& previous) override;
    void ScrollBegin() override;
    void Scroll(double h, double v) override;
    void ScrollEnd(double h, double v) override;
    void UpdateMenu(int32_t x, int32_t y, uint32_t keys) override;
    void Render(KEXRenderParams* p, uint32_t flags) override;

private:
    KEXRenderParams copy_;
};

class KEXZoomApplier : public KEXApplier {
public:
    KEXZoomApplier(kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank);
    void ButtonDown(uint32_t keys, int32_t x, int32_t y) override;
    void Drag(const KEXDragRect& current, const KEXDragRect& previous) override;
    void ButtonUp(const KEXDragRect& current, const KEXDragRect& previous) override;
    void ScrollBegin() override;
    void Scroll(double h, double v) override;
    void ScrollEnd(double h, double v) override;
    void UpdateMenu(int32_t x, int32_t y, uint32_t keys) override;
    void Render(KEXRenderParams* p, uint32_t flags) override;

    // The slider position of a zoom: trunc(50 × (1 − log10(zoom / base))), 0 … 100.
    static int SliderPosition(double zoom, double base);
    // The zoom of a slider position: base × 10^(1 − 0.02 × position).
    static double SliderZoom(double position, double base);

private:
    void ZoomAbout(double px, double py, double zoom);
    KEXRenderParams copy_;
    double cx_ = 0, cy_ = 0;
    double step_ = 0.1;
};

// Base of the markup, picker and zone tools: marks in the owner's list.
class KEXAnnotationApplier : public KEXApplier {
public:
    enum : int32_t { kSelect = 0, kDraw = 1 };
    enum : int32_t { kShapeRectangle = 1, kShapeHighlight = 2 };

    KEXAnnotationApplier(
        kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks, bool multi_select);
    void Activate(kexplat::HDC dc) override;
    void ButtonDown(uint32_t keys, int32_t x, int32_t y) override;
    void Drag(const KEXDragRect& current, const KEXDragRect& previous) override;
    void ButtonUp(const KEXDragRect& current, const KEXDragRect& previous) override;
    void Hover(int32_t x, int32_t y) override;
    void Properties(kexplat::HWND owner, int32_t x, int32_t y) override;
    // Stores the list's display mode, invalidates the viewer and repaints it at once.
    virtual void SetMarkDisplayMode(int32_t mode);

    void SelectMode() { tool_mode_ = kSelect; }
    void DrawMode(int32_t shape)
    {
        tool_mode_ = kDraw;
        shape_ = shape;
    }
    int32_t ToolMode() const { return tool_mode_; }
    int32_t Shape() const { return shape_; }
    int32_t DragState() const { return drag_state_; }
    MarkList* Marks() const { return marks_; }
    // For tests: an unknown tool mode (Hover then raises).
    void SetToolModeForTest(int32_t mode) { tool_mode_ = mode; }

protected:
    bool multi_select_;
    int32_t tool_mode_ = kSelect;
    int32_t drag_state_ = 0;
    MarkList* marks_;
    int32_t last_x_ = 0, last_y_ = 0;
    KEXMark* current_ = nullptr;
    int corner_ = 0;
    int32_t shape_ = kShapeRectangle;
};

class KEXMarkupApplier : public KEXAnnotationApplier {
public:
    KEXMarkupApplier(kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks);
    void UpdateMenu(int32_t x, int32_t y, uint32_t keys) override;
};

// What the patch picker's grid gives the picker tool; the profiling subsystem installs one.
// Without it the tool lays no grid and its commands trace "not available".
class KEXPickerGridProvider {
public:
    virtual ~KEXPickerGridProvider() = default;
    // Makes the grid over corners (image pixels: left, top, right, bottom) as a mark appended
    // to `marks`, with the template and safe-frame settings' paths and the tool as its owner.
    virtual KEXMark* CreateGrid(MarkList& marks, KEXPickerApplier& owner, int32_t left, int32_t top,
        int32_t right, int32_t bottom, const std::string& template_path, const std::string& safe_frame_path)
        = 0;
    // Whether the mark is a grid of this provider.
    virtual bool IsGrid(const KEXMark* mark) const = 0;
    // Samples the source under the grid; true when the measurement ended with OK.
    virtual bool Take(KEXMark& grid, KEXPipe& source) = 0;
    // The scanner profiler dialog.
    virtual void ProfilerDialog(kexplat::HINSTANCE module, KEXPropBank* bank, kexplat::HWND owner) = 0;
};
// Installs the process's provider (null removes it); returns the previous one. Not owned.
KEXPickerGridProvider* SetPickerGridProvider(KEXPickerGridProvider* provider);

class KEXPickerApplier : public KEXAnnotationApplier {
public:
    KEXPickerApplier(kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks,
        kexplat::HWND viewport);
    void Activate(kexplat::HDC dc) override;
    kexplat::HWND Viewport() const { return viewport_; }
    // The name of the image file shown ("" when the page has none).
    const std::string& SourceName() const { return source_name_; }
    void SetSourceName(const std::string& name) { source_name_ = name; }
    // Command 0 (measure) and 1 (the scanner profiler dialog).
    void Measure();
    void ProfilerDialog();

private:
    void BuildGrid();
    kexplat::HWND viewport_;
    std::string source_name_;
};

class KEXZoneApplier : public KEXAnnotationApplier {
public:
    KEXZoneApplier(kexplat::HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks);
    // Command 2: writes the first selected mark as the OCR zone into `file` (the engine's
    // "ABBYY.INI" by default). Raises KEXError when "dir_trabajo" is missing from its section
    // "abbyy" (nothing is written then) or when a write fails.
    void WriteZone(const std::string& file = "ABBYY.INI");
};
