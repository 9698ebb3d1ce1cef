// The viewport window (class KEXPORT): children and splitter, page loading in copy or direct
// mode, the menu commands of the tools and of the browser, configuration, saving and printing.
#include "viewing/kexport.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "colour/kexrender.h"
#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiffsession.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexformat.h"
#include "pipes/kexguard.h"
#include "pipes/kexpipe.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwindow.h"
#include "viewing/kexdisplay.h"
#include "viewing/kexmark.h"
#include "viewing/kexthm.h"
#include "viewing/kexthumb.h"
#include "viewing/kextools.h"
#include "viewing/kexviewer.h"
#include "viewing/kexvpm.h"
#include "viewing/kexvwm.h"

using namespace kexplat;

namespace {

// File names are kept whole or refused: a name cut to fit would name another file.
constexpr size_t kMaxPath = 259;

// The hooks and the window list sit in function statics, so each exists from its first use,
// whatever the order in which other modules initialise.
KEXViewPortSystemProvider& Provider()
{
    static KEXViewPortSystemProvider provider;
    return provider;
}
KEXViewPortToolsMaker& ToolsMaker()
{
    static KEXViewPortToolsMaker maker;
    return maker;
}
KEXPagePrinter& PagePrinter()
{
    static KEXPagePrinter printer;
    return printer;
}
// Holds the windows between the end of OnCreate and the start of OnDestroy; a viewport whose
// creation failed early was never entered.
std::vector<HWND>& Live()
{
    static std::vector<HWND> live;
    return live;
}
// One splitter can be dragged at a time in the whole process.
bool g_splitterDrag = false;
// Loaded by RegisterViewPortClass and 0 before that. WM_SETCURSOR picks the first for the bar of
// mode 1 and the second for that of mode 2.
HCURSOR g_splitH = 0, g_splitV = 0;

// Returns quietly or raises. The limit of 259 characters leaves one byte for the terminator in the
// 260-byte file field of a page record.
void CheckPath(const char* what, const char* path)
{
    if (!path)
        KEX_RAISE(-1, "KEXViewPort: (%s) no file name", what);
    const size_t n = std::strlen(path);
    if (n > kMaxPath)
        KEX_RAISE(-1, "KEXViewPort: (%s) path too long (%zu characters, at most %zu)", what, n, kMaxPath);
}

// Shows a cursor for the life of the object (the application-starting cursor of long work).
class CursorScope {
public:
    explicit CursorScope(int id)
        : old_(SetCursor(LoadCursor(0, MAKEINTRESOURCE(id))))
    {
    }
    ~CursorScope() { SetCursor(old_); }
    CursorScope(const CursorScope&) = delete;
    CursorScope& operator=(const CursorScope&) = delete;

private:
    HCURSOR old_;
};

class ViewPort;

// The five appliers of kextools.h. They take the viewer's DIB at each render, so a new DIB needs
// no handing over.
class Appliers : public KEXViewPortTools {
public:
    explicit Appliers(const KEXViewPortToolsArgs& a)
    {
        // The positions are the applier numbers that VPM_SELECTAPPLIER carries, and the menu
        // command 1070 relies on 0 and 1. Changing the order changes the meaning of these messages
        // and breaks the cast in SetSourceName.
        tools_[0] = std::make_unique<KEXHandApplier>(a.viewer, a.params, a.bank);
        tools_[1] = std::make_unique<KEXZoomApplier>(a.viewer, a.params, a.bank);
        tools_[2] = std::make_unique<KEXMarkupApplier>(a.viewer, a.params, a.bank, a.marks);
        tools_[3] = std::make_unique<KEXPickerApplier>(a.viewer, a.params, a.bank, a.marks, a.viewport);
        tools_[4] = std::make_unique<KEXZoneApplier>(a.viewer, a.params, a.bank, a.marks);
    }
    // Null outside 0 to 4; Render and Properties depend on this to ignore a wrong number.
    KEXApplier* Tool(int i) override { return i >= 0 && i < 5 ? tools_[size_t(i)].get() : nullptr; }
    void SetSource(KEXPipe* pipe) override
    {
        for (auto& t : tools_)
            t->SetSource(pipe);
    }
    void SetSourceName(const std::string& name) override
    {
        // The unchecked cast holds only while slot 3 contains the picker.
        static_cast<KEXPickerApplier*>(tools_[3].get())->SetSourceName(name);
    }
    void SetDestination(KEXPipe*) override { }
    void SettingsChanged() override
    {
        for (auto& t : tools_)
            t->SettingsChanged();
    }
    void Render(int i, KEXRenderParams& params, uint32_t flags) override
    {
        if (KEXApplier* t = Tool(i))
            t->Render(&params, flags);
    }
    void Properties(int i, HWND owner, int32_t x, int32_t y) override
    {
        if (KEXApplier* t = Tool(i))
            t->Properties(owner, x, y);
    }

private:
    std::array<std::unique_ptr<KEXApplier>, 5> tools_;
};

// Copy mode's one conversion of a page into the working pipe (same size). Rows are read top row
// first, the order in which PNG and JPEG pages decode: read from the bottom, a page larger than
// the tile budget would be decoded again from its first row for every band. Pages whose rows
// need more than a pixel conversion (palettes, bilevel, another colourspace without a transform)
// go through ConvertTo.
void CopyPage(KEXPipe& source, KEXPipe& working, KEXColorTransform* transform, const KEXRenderParams& params)
{
    const KEXPixelType in = source.RowType(), out = working.RowType();
    const uint32_t cs = PixelColorSpace(in);
    // Decides whether a row can go straight through a pixel conversion. Without a transform,
    // source and target must share a colourspace, since the format conversion changes the layout
    // of pixels but not their colours.
    const bool plain = source.StorageKind() != KEX_STORAGE_BITMAPPED && cs != KEX_CS_PALETTE
        && cs != KEX_CS_MONO && (transform || cs == PixelColorSpace(out)) && !source.GetPalette();
    if (!plain || source.Width() != working.Width() || source.Height() != working.Height()) {
        source.ConvertTo(working, transform, params.filter_x, params.filter_y, 1.0, 0.0, 0.0, -1.0, 0);
        return;
    }
    // 8-bit RGB into a type with a padding channel (the 32-bit DIB): the transform gives the
    // colours alone, where a large page answers from the transform's table of results for every
    // input value instead of evaluating each pixel, and the pixel conversion adds the padding.
    KEXPixelType colours = out;
    // Applies to interleaved 8-bit sources with three channels and no extra one, going into an
    // interleaved 8-bit type that has an extra one. Clearing the extra-channel count and the
    // swap-first flag leaves the rest of the target's layout as it was.
    if (transform && PixelBytes(in) == 1 && PixelChannels(in) == 3 && PixelExtra(in) == 0 && !PixelPlanar(in)
        && PixelBytes(out) == 1 && PixelExtra(out) > 0 && !PixelPlanar(out))
        colours = out & ~(PixelExtraField(7) | PixelSwapFirstField(true));
    KEXFormatTransform format;
    if (transform) {
        // Both bindings must be in place before the first row: the transform ends in the type held
        // by colours, and the format conversion starts from it.
        transform->BindFormats(in, colours, PipeDataBytes(source));
        format.Bind(colours, out);
    } else {
        format.Bind(in, out);
    }
    const int32_t width = source.Width(), height = source.Height();
    // The middle row is needed only for the two-step path; otherwise it shrinks to one pixel.
    KEXScanLine from(in, width), to(out, width), middle(colours, colours == out ? 1 : width);
    KEXReadGuard reading(source);
    KEXWriteGuard writing(working);
    source.ProgressBegin();
    for (int32_t k = 0; k < height; ++k) {
        // Row 0 is the bottom of the image. For a height of 3 the rows come in the order 2, 1, 0,
        // while k counts upwards for the progress display.
        const int32_t y = height - 1 - k;
        source.Read(from, 0, y);
        if (transform && colours != out) {
            transform->TransformPixels(from.Data(), middle.Data(), uint32_t(width));
            format.ConvertRow(middle.Data(), to.Data(), uint32_t(width));
        } else if (transform) {
            transform->TransformPixels(from.Data(), to.Data(), uint32_t(width));
        } else {
            format.ConvertRow(from.Data(), to.Data(), uint32_t(width));
        }
        working.Write(to, 0, y);
        source.ProgressStep(height, k);
    }
    source.ProgressEnd();
    // Reached only after the last row was copied. An exception in the loop skips both Done calls
    // and leaves the guards to their destructors.
    writing.Done();
    reading.Done();
    // The transform stays bound for the page's own types, as the viewport keeps it; its table
    // goes with the binding for the colours alone.
    if (transform && colours != out)
        transform->BindFormats(in, out, PipeDataBytes(source));
}

class ViewPort : public KEXWindow {
public:
    explicit ViewPort(const CREATESTRUCT&) { }

protected:
    bool OnCreate(const CREATESTRUCT& cs) override;
    void OnDestroy() override;
    bool OnSize(uint32_t type, int width, int height) override;
    void OnPaint(HDC hdc, const PAINTSTRUCT& ps) override;
    // Reports the background as erased without painting: the child windows fill the client area
    // and OnPaint draws the bar between them.
    bool OnEraseBackground(HDC) override { return true; }
    bool OnMouseDown(const MouseEvent& e) override;
    bool OnMouseMove(const MouseEvent& e) override;
    bool OnMouseUp(const MouseEvent& e) override;
    std::optional<LRESULT> OnCommand(int id, int code, HWND control) override;
    std::optional<LRESULT> OnNotify(const NMHDR& header) override;
    std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l) override;
    std::optional<LRESULT> OnOtherMessage(uint32_t msg, WPARAM w, LPARAM l) override;
    void OnFault(const WindowFault& fault) override;

private:
    LRESULT Forward(uint32_t msg, WPARAM w, LPARAM l);
    // loaded_ is never set back to false, so displayed_ is the part that turns this false while
    // LoadViewer exchanges pages and after OnDestroy.
    bool Ready() const { return loaded_ && displayed_ != nullptr; }
    // Zoom commands keep the zoom between a positive minimum and a maximum that keeps window
    // coordinates of the shown page inside 32 bits.
    double Bounded(double zoom) const { return KEXZoomBounds(displayed_).Clamp(zoom); }
    KEXPropBank& Bank() const { return *bank_; }
    void Report(const KEXError& e) { reporter_->Report(e); }
    void Layout();
    void AutoAdjustAndRender();
    void RenderNow();
    void Fit(bool fit_width, KEXPipe& source, double* zoom, double* ox, double* oy);
    double YCorrection();
    KEXPipe* ViewerDib();
    int PageCount();
    PageRecord* Record(int index);
    LRESULT SetSplit(int mode);
    LRESULT SelectApplier(int index, uint32_t flags);
    LRESULT LoadViewer(int page, const char* file);
    LRESULT SetSource(KEXPipe* pipe);
    LRESULT Configure();
    LRESULT Colorimetry(int mode, int intent);
    LRESULT Open(bool replace, const char* pattern);
    LRESULT Save(bool selected_only, const char* target);
    LRESULT Print(const char* document);
    LRESULT GetProp(const char* path, char* buffer, size_t size);
    LRESULT SetProp(const char* path, const char* value);
    void ShowSelected();
    void Event(int first, int second, int third);
    RECT BarRect() const;
    void DrawBarOutline();

    uint32_t flags_ = 0;
    KEXPropBank* bank_ = nullptr;
    int split_mode_ = 0;
    // The browser's extent in pixels: measured from the left edge in mode 2 and from the bottom
    // edge in mode 1.
    int split_pos_ = 150;
    // Where the outline stands during a drag. It replaces split_pos_ only when the button is
    // released, so the windows do not move before that.
    int drag_pos_ = 0;
    HWND viewer_ = 0;
    HWND browser_ = 0;
    KEXRenderParams params_;
    std::unique_ptr<KEXErrorReporter> reporter_;
    bool loaded_ = false;
    std::unique_ptr<KEXImageFile> kept_file_; // direct mode: owns the displayed pipe
    std::unique_ptr<KEXPipe> working_; // copy mode: the displayed pipe
    // Not owned: it points at working_ or into kept_file_ and must be cleared before either is
    // reset.
    KEXPipe* displayed_ = nullptr;
    std::unique_ptr<MarkList> marks_;
    std::unique_ptr<KEXViewPortTools> tools_;
    // File and page of the last successful load, kept so that VPM_RELOAD can load them again.
    std::string file_;
    int page_ = 0;
    // Set by VPM_RELOAD and kept, so it also applies to later loads until another reload changes
    // it.
    bool force_direct_ = false;
    vpm::EventCallback event_ = nullptr;
    int32_t event_object_ = 0;
    // Guards the two saved filters: true between WM_ENTERSIZEMOVE and WM_EXITSIZEMOVE.
    bool filters_saved_ = false;
    const KEXFilter* saved_fx_ = nullptr;
    const KEXFilter* saved_fy_ = nullptr;
    vpm::ProgressCallback progress_ = nullptr;
    bool dragging_ = false;
};

// ---- creation and destruction ----------------------------------------------------------------

bool ViewPort::OnCreate(const CREATESTRUCT& cs)
{
    // Creation order matters here: the viewer and the marks come before the tools, which receive
    // both, and the tools come before the configuration, which notifies them. Returning false
    // refuses the window.
    KEXViewPortSystem system;
    if (const auto* create = static_cast<const KEXViewPortCreate*>(cs.lpCreateParams)) {
        flags_ = create->flags;
        system = create->system;
    }
    // A viewport made from a dialog template has no creation parameter: it belongs to the
    // process's system (a second system would redirect the first one's measurement files).
    if (!system.bank && Provider())
        system = Provider()();
    if (!system.bank) {
        TraceWarning("KEXViewPort", "no system to take the configuration from");
        return false;
    }
    // Kept as a plain pointer, so the bank must outlive the window.
    bank_ = system.bank;
    if (system.render_template)
        params_.CopyFrom(*system.render_template);
    reporter_ = std::make_unique<KEXErrorReporter>(KEXErrorReporter::MessageBox, Handle());
    marks_ = std::make_unique<MarkList>();

    uint32_t viewer_flags = 0;
    // The viewport cannot work without its viewer, so a failure here ends creation. A missing
    // browser is only logged, and the other methods test browser_ for that reason.
    viewer_ = CreateWindowEx(0, "KEXVIW", "", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 16, 16, Handle(), kViewerId,
        cs.hInstance, reinterpret_cast<void*>(uintptr_t(viewer_flags)));
    if (!viewer_) {
        TraceWarning("KEXViewPort", "the viewer window cannot be created");
        return false;
    }
    // The viewer gets a plain pointer while the list stays owned here, which is why OnDestroy
    // destroys the viewer before it resets marks_.
    vwm::SetMarks(marks_.get()).Send(viewer_);
    ShowWindow(viewer_, SW_SHOW);

    if (!(flags_ & KEX_VIEWPORT_NOBROWSER)) {
        // A local is enough, because the window receives its creation parameter before
        // CreateWindowEx returns.
        KEXThumbCreate browser_create { kThumbColumns | kThumbDragDrop, bank_ };
        browser_ = CreateWindowEx(
            0, "KEXTHUMB", "", WS_CHILD, 0, 0, 16, 16, Handle(), kBrowserId, cs.hInstance, &browser_create);
        if (browser_) {
            if (HMENU menu = LoadMenu(cs.hInstance, "THUMBMENU"))
                thm::SetMenu(menu).Send(browser_);
            ShowWindow(browser_, SW_SHOW);
            split_mode_ = 2;
        } else {
            TraceWarning("KEXViewPort", "the thumbnail browser cannot be created");
        }
    }

    // The tools share this viewport's parameters by address: a zoom set by a tool and one set by a
    // menu command change the same object.
    KEXViewPortToolsArgs args { viewer_, Handle(), &params_, bank_, marks_.get() };
    tools_ = ToolsMaker() ? ToolsMaker()(args) : std::make_unique<Appliers>(args);

    Live().push_back(Handle());
    // The browser stays hidden until pages are opened.
    vpm::SetSplit(0).Send(Handle());
    // Last, because Configure calls tools_->SettingsChanged and passes the monitor profile to the
    // browser.
    vpm::Configure().Send(Handle());
    return true;
}

void ViewPort::OnDestroy()
{
    std::erase(Live(), Handle());
    // The viewer lets go of its tool before the tools go.
    if (IsWindow(viewer_))
        vwm::SetTool(nullptr).Send(viewer_);
    // The tools were given the viewer, the marks and the parameters, so they go while all of these
    // still exist.
    tools_.reset();
    if (IsWindow(viewer_))
        DestroyWindow(viewer_);
    if (browser_ && IsWindow(browser_))
        DestroyWindow(browser_);
    viewer_ = browser_ = 0;
    // Cleared before its owners, so Ready is already false while the page is being released.
    displayed_ = nullptr;
    working_.reset();
    kept_file_.reset();
    marks_.reset();
    reporter_.reset();
    // The flag is shared by the whole process. Left set by a window destroyed in mid-drag, it
    // would keep the splitter cursor away from the other viewports.
    if (dragging_) {
        g_splitterDrag = false;
        dragging_ = false;
    }
}

void ViewPort::OnFault(const WindowFault& fault)
{
    // Colour, file and viewport errors that arrive as KEXError go to the viewport's reporter.
    // Other faults, and those that arrive after OnDestroy has dropped the reporter, go to the base
    // class.
    if (const auto* e = dynamic_cast<const KEXError*>(fault.error); e && reporter_) {
        reporter_->Report(*e);
        return;
    }
    KEXWindow::OnFault(fault);
}

// ---- layout and splitter ---------------------------------------------------------------------

void ViewPort::Layout()
{
    RECT client;
    GetClientRect(Handle(), &client);
    KEXSplitLayout l = ComputeSplitLayout(split_mode_, split_pos_, client, browser_ != 0);
    // A hidden browser keeps its old size; the viewer is placed in each mode and takes the whole
    // client area when the browser is not shown.
    if (browser_ && l.browser_shown)
        MoveWindow(browser_, l.browser.left, l.browser.top, l.browser.Width(), l.browser.Height(), true);
    MoveWindow(viewer_, l.viewer.left, l.viewer.top, l.viewer.Width(), l.viewer.Height(), true);
    // Follows the moves, because the fit is computed from the viewer's DIB and should see its new
    // size.
    AutoAdjustAndRender();
}

RECT ViewPort::BarRect() const
{
    RECT client;
    GetClientRect(Handle(), &client);
    // Uses the settled position, whereas DrawBarOutline uses the dragged one; the two agree until
    // the mouse moves.
    return ComputeSplitLayout(split_mode_, split_pos_, client, browser_ != 0).bar;
}

bool ViewPort::OnSize(uint32_t type, int, int)
{
    // A minimised window has no client area worth fitting to, so the layout and zoom stay as they
    // were.
    if (type != SIZE_MINIMIZED)
        Layout();
    return true;
}

void ViewPort::OnPaint(HDC hdc, const PAINTSTRUCT&)
{
    if (!browser_ || (split_mode_ != 1 && split_mode_ != 2))
        return;
    RECT bar = BarRect();
    HBRUSH grey = CreateSolidBrush(RGB(192, 192, 192));
    FillRect(hdc, &bar, grey);
    DeleteObject(grey);
    // Each pen is put back out of the device context before it is deleted, since GDI keeps a
    // selected object alive.
    auto line = [&](COLORREF colour, int x0, int y0, int x1, int y1) {
        HPEN pen = CreatePen(PS_SOLID, 1, colour);
        HGDIOBJ old = SelectObject(hdc, pen);
        MoveToEx(hdc, x0, y0, nullptr);
        LineTo(hdc, x1, y1);
        SelectObject(hdc, old);
        DeleteObject(pen);
    };
    // LineTo leaves out its end point, so the exclusive right and bottom edges can be used as
    // ends, while the last column or row is addressed with minus 1.
    if (split_mode_ == 2) {
        line(RGB(255, 255, 255), bar.left + 1, bar.top, bar.left + 1, bar.bottom);
        line(RGB(0, 0, 0), bar.left, bar.top, bar.left, bar.bottom);
        line(RGB(0x7F, 0x7F, 0x7F), bar.right - 1, bar.top, bar.right - 1, bar.bottom);
    } else {
        line(RGB(255, 255, 255), bar.left, bar.top, bar.right, bar.top);
        line(RGB(0, 0, 0), bar.left, bar.bottom - 1, bar.right, bar.bottom - 1);
        line(RGB(0x7F, 0x7F, 0x7F), bar.left, bar.bottom - 2, bar.right, bar.bottom - 2);
    }
}

void ViewPort::DrawBarOutline()
{
    HDC dc = GetDC(Handle());
    RECT client;
    GetClientRect(Handle(), &client);
    // Computed from drag_pos_, so two calls without a change in between address the same pixels.
    RECT bar = ComputeSplitLayout(split_mode_, drag_pos_, client, true).bar;
    // Inverts the screen, so a second identical call removes the outline. The drag code therefore
    // calls this in pairs: once at the old position, once at the new.
    int old = SetROP2(dc, R2_NOT);
    MoveToEx(dc, bar.left, bar.top, nullptr);
    // Each of the four lines stops short of its end and the next one starts there. Every corner is
    // thus inverted once; drawn twice it would vanish.
    LineTo(dc, bar.right - 1, bar.top);
    LineTo(dc, bar.right - 1, bar.bottom - 1);
    LineTo(dc, bar.left, bar.bottom - 1);
    LineTo(dc, bar.left, bar.top);
    SetROP2(dc, old);
    ReleaseDC(Handle(), dc);
}

bool ViewPort::OnMouseDown(const MouseEvent& e)
{
    if (e.button != MouseEvent::Button::Left || !browser_ || (split_mode_ != 1 && split_mode_ != 2))
        return false;
    RECT bar = BarRect();
    // Right and bottom edges are exclusive. A press outside the bar is not handled here and leaves
    // the drag state untouched.
    if (e.point.x < bar.left || e.point.x >= bar.right || e.point.y < bar.top || e.point.y >= bar.bottom)
        return false;
    // The capture keeps mouse moves coming here when the pointer is over the viewer or the
    // browser, or outside the window.
    SetCapture(Handle());
    g_splitterDrag = true;
    dragging_ = true;
    // Starting at the settled position draws the first outline exactly on the bar, and a click
    // without a move leaves the split as it was.
    drag_pos_ = split_pos_;
    DrawBarOutline();
    return true;
}

bool ViewPort::OnMouseMove(const MouseEvent& e)
{
    if (!dragging_)
        return false;
    RECT client;
    GetClientRect(Handle(), &client);
    // The inner maximum keeps the upper bound from falling below the lower one in an empty client
    // area, which std::clamp does not allow.
    const int x = std::clamp(e.point.x, client.left, std::max(client.left, client.right - 1));
    const int y = std::clamp(e.point.y, client.top, std::max(client.top, client.bottom - 1));
    // Erases the outline at the old position; it must come before drag_pos_ changes, or the old
    // outline would stay on screen.
    DrawBarOutline();
    // In mode 1 the position counts from the bottom: in a client area from 0 to 400, y = 300 gives
    // 100.
    drag_pos_ = split_mode_ == 2 ? x : client.top + client.bottom - y;
    DrawBarOutline();
    return true;
}

bool ViewPort::OnMouseUp(const MouseEvent& e)
{
    if (!dragging_ || e.button != MouseEvent::Button::Left)
        return false;
    // Removes the last outline while drag_pos_ still matches it and before the children move.
    DrawBarOutline();
    dragging_ = false;
    g_splitterDrag = false;
    ReleaseCapture();
    // From here on BarRect and Layout use the new position. The repaint below then draws the bar
    // itself, which belongs to neither child.
    split_pos_ = drag_pos_;
    Layout();
    InvalidateRect(Handle(), nullptr, false);
    return true;
}

// ---- helpers ---------------------------------------------------------------------------------

LRESULT ViewPort::Forward(uint32_t msg, WPARAM w, LPARAM l)
{
    // A forwarded command starts with a fresh reporter, and without a browser it answers 0.
    reporter_->Reset();
    return browser_ ? SendMessage(browser_, msg, w, l) : 0;
}

void ViewPort::Event(int first, int second, int third)
{
    // The control's id goes along, so one sink can tell several viewports apart. The sink is
    // optional.
    if (event_)
        event_(event_object_, GetDlgCtrlID(Handle()), first, second, third);
}

double ViewPort::YCorrection()
{
    // A missing setting means no correction, that is a factor of 1.
    return Bank().Exists("/sys/dev/monitor/./yCorrection")
        ? Bank().GetDouble("/sys/dev/monitor/./yCorrection")
        : 1.0;
}

KEXPipe* ViewPort::ViewerDib()
{
    KEXPipe* dib = nullptr;
    // Asked for each time instead of being stored, because switching the viewer between grey and
    // colour can give it another DIB.
    vwm::GetDib(&dib).Send(viewer_);
    return dib;
}

int ViewPort::PageCount()
{
    return browser_ ? int(SendMessage(browser_, LVM_GETITEMCOUNT, 0, 0)) : 0;
}

PageRecord* ViewPort::Record(int index)
{
    PageRecord* record = nullptr;
    // Callers check browser_ first. The result points at a record the browser keeps, so code that
    // sends further messages should copy what it needs, as Save and ShowSelected do.
    if (!thm::GetRecord(index, &record).Send(browser_) || !record)
        return nullptr;
    return record;
}

// Without a DIB the three outputs keep their values, so the current zoom and offsets survive. A
// computed zoom of 0 becomes 1.
void ViewPort::Fit(bool fit_width, KEXPipe& source, double* zoom, double* ox, double* oy)
{
    KEXPipe* dib = ViewerDib();
    if (!dib)
        return;
    double x = 0, y = 0, z = 0;
    KEXPipe::ComputeFit(source, *dib, YCorrection(), fit_width, &x, &y, &z);
    *zoom = z == 0.0 ? 1.0 : z;
    *ox = x;
    *oy = y;
}

void ViewPort::RenderNow()
{
    vwm::Render(3, &params_).Send(viewer_);
}

void ViewPort::AutoAdjustAndRender()
{
    if (!Ready())
        return;
    // Mode 1 fits without the fit_width flag and mode 2 with it. Any other value keeps the zoom
    // and offsets and just renders.
    const int mode = Bank().GetInt("/sys/desktop/autoadjust");
    if (mode == 1 || mode == 2)
        Fit(mode == 2, *displayed_, &params_.zoom, &params_.offset_x, &params_.offset_y);
    RenderNow();
}

// ---- messages --------------------------------------------------------------------------------

LRESULT ViewPort::SetSplit(int mode)
{
    // Remembered even without a browser; ComputeSplitLayout then ignores the mode and gives the
    // viewer everything.
    split_mode_ = mode;
    if (!browser_)
        return 0;
    RECT client;
    GetClientRect(Handle(), &client);
    // The children take their places for the new mode before the browser is shown, so it does not
    // appear at its old size.
    Layout();
    LRESULT result = 0;
    if (mode == 0) {
        ShowWindow(browser_, SW_HIDE);
        // Only 0, 1 and 2 report success. Another value is laid out like mode 1, but the browser's
        // visibility stays as it was and the answer is 0.
        result = 1;
    } else if (mode == 1 || mode == 2) {
        thm::SetLayout(mode).Send(browser_);
        ShowWindow(browser_, SW_SHOW);
        // Sent after the browser is visible and has its new layout.
        thm::RenderPending().Send(browser_);
        result = 1;
    }
    InvalidateRect(Handle(), nullptr, false);
    return result;
}

LRESULT ViewPort::SelectApplier(int index, uint32_t flags)
{
    // Before a page is displayed no tool can be chosen and the answer is 0, so Open can request
    // one without checking first.
    if (!Ready() || index < 0 || index > 4)
        return 0;
    KEXApplier* tool = tools_->Tool(index);
    if (!tool)
        return 0;
    // The event sink hears of the choice before the viewer switches tools.
    Event(9, index, 0);
    // Tools 2 to 4 were built with the mark list, so the marks are made visible for them. Choosing
    // tool 0 or 1 does not hide them again.
    if (index >= 2)
        vwm::ShowMarks(true).Send(viewer_);
    vwm::SetTool(tool).Send(viewer_);
    if (flags != 0)
        tools_->Render(index, params_, flags);
    return 1;
}

LRESULT ViewPort::LoadViewer(int page, const char* file)
{
    reporter_->Reset();
    CheckPath("LoadViewer", file);
    // An unopened file returns 0 with the shown page unchanged. Later failures are raised instead.
    std::unique_ptr<KEXImageFile> image = OpenImageFile(bank_, file);
    if (!image)
        return 0;
    // Pages count from 1, so for a file with three pages 0 and 4 are refused.
    if (page < 1 || page > image->GetPageCount())
        KEX_RAISE(-1, "KEXViewPort: (LoadViewer) ImageNo out of range %d", page);
    image->SelectPage(page);
    KEXPipe* source = image->GetPipe();
    if (!source)
        KEX_RAISE(-1, "KEXViewPort: (LoadViewer) page %d has no image", page);

    // Everything of the new page is made before anything of the shown one is given up: a load
    // that fails half-way keeps the old page on screen and the tools on live pipes. Only the
    // viewer's DIB kind changes first (the working pipe takes its pixel type), and back on failure.
    const bool grey = PixelColorSpace(source->GetPixelType()) == KEX_CS_GRAY;
    // The DIB supplies the target pixel type and the window size for the base zoom, so loading
    // cannot go on without it.
    KEXPipe* dib = ViewerDib();
    if (!dib)
        KEX_RAISE(-1, "Tried to get a NULL pipe");
    const bool dib_grey = PixelColorSpace(dib->GetPixelType()) == KEX_CS_GRAY;
    // The pointer to the earlier DIB is not used after the switch: it is asked for again and
    // handed to the tools. The same steps serve for undoing, with the earlier kind as argument.
    auto switch_dib = [&](bool to_grey) {
        vwm::SetGrey(to_grey).Send(viewer_);
        dib = ViewerDib();
        if (!dib)
            KEX_RAISE(-1, "Tried to get a NULL pipe");
        tools_->SetDestination(dib);
    };
    const bool switched = grey != dib_grey;
    if (switched)
        switch_dib(grey);
    const bool needs_cms = PageNeedsColourManagement(*image, params_.manage_untagged != 0);
    // A negative setting means that the file's own rendering intent is used; 0 or more overrides
    // it.
    const int intent = params_.intent < 0 ? image->GetRenderingIntent() : params_.intent;
    const bool direct = ChooseDisplayMode(PipeDataBytes(*source), force_direct_) == KEXDisplayMode::Direct;

    // The new page's transform settings are made on a copy, so that a failure leaves the
    // viewport's transform as it was.
    KEXColorTransform transform;
    std::unique_ptr<KEXPipe> working;
    double base = 1.0;
    try {
        // Inside the try block, because the DIB may have been switched already and has to be
        // switched back if any step from here fails.
        params_.transform.CopyTo(transform);
        transform.SetIntent(intent);
        if (needs_cms) {
            // The page's own profile is preferred; without one the transform takes its default
            // input.
            if (kexlcms::ProfilePtr profile = image->GetProfile())
                transform.SetInputProfile(kexlcms::Share(std::move(profile)));
            else
                transform.SetInputProfileName("");
        }
        double bx = 0, by = 0, z = 0;
        KEXPipe::ComputeFit(*source, *dib, YCorrection(), false, &bx, &by, &z);
        // The fit without fit_width, kept with the page as its reference zoom; 0 is replaced by 1.
        base = z == 0.0 ? 1.0 : z;
        if (!direct) {
            TraceInfo("LoadViewPort", "This is a normal image");
            // The working pipe has the DIB's pixel type at the page's full size. Colour conversion
            // happens once here, so later zooming and scrolling need none.
            working = CreatePipe(dib->GetPixelType(), source->Width(), source->Height());
            // Only pages whose working copy exceeds 4 MiB report progress. The lambda copies the
            // callback, so a later VPM_SETPROGRESS does not disturb this load.
            if (PipeDataBytes(*working) > 4194304 && progress_) {
                auto fn = [cb = progress_](int32_t a, int32_t b, int32_t c) { cb(a, b, c); };
                working->SetProgress(fn);
                source->SetProgress(fn);
            }
            CopyPage(*source, *working, needs_cms ? &transform : nullptr, params_);
            // Detached from both pipes, so that later reads of the page do not report loading
            // progress.
            source->SetProgress({});
            working->SetProgress({});
        } else {
            TraceInfo("LoadViewPort", "This is a huge image");
            // Nothing is converted yet in direct mode; the transform is only bound to the page's
            // and the DIB's types, ready for the renders.
            if (needs_cms)
                transform.BindFormats(source->GetPixelType(), dib->GetPixelType());
        }
    } catch (...) {
        // The old page is still in displayed_, so once the DIB has its earlier kind again the page
        // can be drawn into it. Without a switch nothing visible has changed.
        if (switched) {
            switch_dib(dib_grey);
            if (Ready())
                RenderNow();
        }
        throw;
    }

    // The tools let go of the old source before it goes.
    tools_->SetSource(nullptr);
    // The plain pointer goes before the owners, so Ready is false for as long as there is no page.
    displayed_ = nullptr;
    working_.reset();
    kept_file_.reset();

    // From here the new page's settings replace the old ones; the earlier failures all left
    // params_.transform as it was.
    transform.CopyTo(params_.transform);
    params_.base_zoom = base;
    file_ = file;
    page_ = page;
    if (direct) {
        displayed_ = source;
        // Tells the renders whether to convert: a direct page still has its own colours, while a
        // working copy is already in display colours and would otherwise be converted twice.
        params_.transform_active = needs_cms ? 1 : 0;
    } else {
        working_ = std::move(working);
        displayed_ = working_.get();
        params_.transform_active = 0;
    }
    loaded_ = true;
    const bool untagged = !grey && !image->RequiresColorManagement();
    // The third value tells whether colour is managed. A grey page sends 0, 0; an untagged colour
    // page sends 1 and the manage_untagged setting; a page that asks for management sends 0, 1.
    Event(10, untagged ? 1 : 0, grey ? 0 : (untagged ? params_.manage_untagged : 1));
    // Moving the owner does not move the file object, so displayed_ stays valid. In copy mode the
    // file can be closed, since the working pipe holds the pixels.
    if (direct)
        kept_file_ = std::move(image);
    else
        image.reset();
    // Goes through the message rather than a direct call; its handler hands the pipe to the tools,
    // fits and renders.
    return vpm::SetSource(displayed_).Send(Handle());
}

LRESULT ViewPort::SetSource(KEXPipe* pipe)
{
    // Changes what the tools read. displayed_ is left alone, and the fit below is still computed
    // from it.
    tools_->SetSource(pipe);
    // Only the page this viewport loaded has a file behind it.
    tools_->SetSourceName(pipe && loaded_ && pipe == displayed_
            ? std::filesystem::path(file_).filename().string()
            : std::string());
    if (!Ready())
        return 0;
    AutoAdjustAndRender();
    return 1;
}

LRESULT ViewPort::Configure()
{
    // Without the setting the transform keeps the flags it got from the template or an earlier
    // configuration.
    if (Bank().Exists("/sys/cms/flags"))
        params_.transform.SetFlags(uint32_t(Bank().GetInt("/sys/cms/flags")));
    // A missing setting and an unknown filter name both end in the point filter, so params_ never
    // holds a null filter after this.
    auto filter = [&](const char* path) -> const KEXFilter* {
        if (!Bank().Exists(path))
            return PointFilter();
        const KEXFilter* f = CreateFilter(Bank().GetString(path));
        return f ? f : PointFilter();
    };
    params_.filter_x = filter("/sys/process/resizefilter/x");
    params_.filter_y = filter("/sys/process/resizefilter/y");
    tools_->SettingsChanged();
    // Replaces the transform's output even for an uncalibrated monitor, which then returns 0
    // before the browser is told anything.
    KEXMonitorProfile monitor = ConfigureDisplayColour(Bank(), params_);
    if (!monitor.calibrated)
        return 0;
    if (browser_) {
        SetThumbMonitorProfile(browser_, monitor.profile);
        thm::LoadSettings(bank_).Send(browser_);
    }
    return 1;
}

LRESULT ViewPort::Colorimetry(int mode, int intent)
{
    // Mode 1 uses each file's own intent, mode 2 the given one. Any other mode stops managing
    // untagged pages and leaves the intent as it was.
    if (mode == 1) {
        params_.manage_untagged = 1;
        params_.intent = -1;
    } else if (mode == 2) {
        params_.manage_untagged = 1;
        params_.intent = intent;
    } else {
        params_.manage_untagged = 0;
    }
    // A working copy holds colours already converted with the old settings, so the page is loaded
    // again rather than just rendered.
    if (loaded_ && !file_.empty())
        vpm::Reload(force_direct_).Send(Handle());
    return 1;
}

LRESULT ViewPort::Open(bool replace, const char* pattern)
{
    CursorScope busy(IDC_APPSTARTING);
    KEXErrorReporter local(KEXErrorReporter::MessageBox, Handle());
    try {
        // Checked before the list is cleared, so a refused name does not cost the user the open
        // pages.
        CheckPath("Open", pattern);
        if (!browser_)
            return 0;
        if (replace)
            SendMessage(browser_, LVM_DELETEALLITEMS, 0, 0);
        thm::AddFile(0, pattern).Send(browser_);
        const int count = PageCount();
        // One page needs no browser: a count of 1 hides it, while a count of 2 or more uses the
        // layout from the settings.
        vpm::SetSplit(count < 2 ? 0 : Bank().GetInt("/sys/thumbnails/Layout")).Send(Handle());
        vpm::SelectApplier(1, 7).Send(Handle());
        return count;
    } catch (const KEXError& e) {
        local.Report(e);
    }
    // After a reported error the answer is the number of pages the list holds now, which may
    // include some already added.
    return PageCount();
}

void ViewPort::ShowSelected()
{
    if (!browser_)
        return;
    const int index = int(thm::GetSelected().Send(browser_));
    if (index < 0)
        return;
    PageRecord* record = Record(index);
    if (!record)
        KEX_RAISE(-1, "KEXViewPort: (Selection changed) Unable to retrieve file info");
    // An in-memory page has no file to load. The parent is told through WM_COMMAND with this
    // control's id and code 1, and showing the page is left to it.
    if (record->flags & kPageInMemory) {
        SendMessage(GetParent(Handle()), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Handle()), 1), LPARAM(Handle()));
        return;
    }
    // The field may be filled to its last byte, so the length is bounded. The copy also frees the
    // name from the browser's record, which the load below could outlast.
    std::string file(record->file, strnlen(record->file, sizeof record->file));
    vpm::LoadViewer(record->page, file.c_str()).Send(Handle());
}

LRESULT ViewPort::Save(bool selected_only, const char* target)
{
    CursorScope busy(IDC_APPSTARTING);
    // With no browser or no pages there is nothing to write, and the target is left alone.
    if (!browser_ || PageCount() == 0)
        return 0;
    try {
        CheckPath("Save", target);
        // The records first (the browser's list may change while pages are read), then every
        // page through one writer; a page that cannot be read ends the save with nothing replaced.
        std::vector<PageRecord> records;
        const int count = PageCount();
        for (int i = 0; i < count; ++i) {
            // Without selected_only the pages go out in list order; with it the order is the same
            // and the unselected ones are left out.
            if (selected_only && !thm::IsSelected(i).Send(browser_))
                continue;
            PageRecord* record = Record(i);
            if (!record)
                KEX_RAISE(-1, "internal error on save");
            // Copied by value, so changes in the browser do not reach the two loops below.
            records.push_back(*record);
        }
        // What the pages hold uncompressed decides between classic TIFF and BigTIFF (above
        // 4 GiB of offsets): the files are opened once for their sizes, which reads no pixels.
        uint64_t bytes = 0;
        for (const PageRecord& r : records) {
            if (r.flags & kPageInMemory) {
                // This pass is only an estimate: pages that are gone or cannot be opened add
                // nothing here, and the second pass raises the error for them. The shared pointer
                // keeps the pipe alive while it is measured.
                if (std::shared_ptr<KEXPipe> pipe = FindMemoryPage(r.pipe))
                    bytes += PipeDataBytes(*pipe);
                continue;
            }
            std::string name(r.file, strnlen(r.file, sizeof r.file));
            if (std::unique_ptr<KEXImageFile> image = OpenImageFile(bank_, name)) {
                // The range test comes first, so SelectPage is not asked for a page the file does
                // not have.
                if (r.page >= 1 && r.page <= image->GetPageCount() && image->SelectPage(r.page)
                    && image->GetPipe())
                    bytes += PipeDataBytes(*image->GetPipe());
            }
        }
        // Opened only after the sizes are known, because the total is one of its arguments.
        KEXTiffSaveSession session(bank_, target, bytes);
        for (const PageRecord& r : records) {
            if (r.flags & kPageInMemory) {
                std::shared_ptr<KEXPipe> pipe = FindMemoryPage(r.pipe);
                if (!pipe)
                    KEX_RAISE(-1, "KEXViewPort: (Save) the in-memory page %d is gone", r.page);
                session.AddPipe(*pipe);
                continue;
            }
            std::string name(r.file, strnlen(r.file, sizeof r.file));
            // Each file is closed again at the end of its turn, so a long list does not keep every
            // file open at once.
            std::unique_ptr<KEXImageFile> image = OpenImageFile(bank_, name);
            if (!image)
                KEX_RAISE(
                    -1, "KEXViewPort: (Save) cannot open '%s' to save its page %d", name.c_str(), r.page);
            session.AddFilePage(*image, r.page);
        }
        // Reached only when every page was added. An exception before this destroys the session
        // uncommitted.
        return session.Commit() ? 1 : 0;
    } catch (const KEXError& e) {
        Report(e);
    }
    return 0;
}

LRESULT ViewPort::Print(const char* document)
{
    const int count = PageCount();
    if (!browser_ || count == 0)
        return 0;
    const int selected = int(SendMessage(browser_, LVM_GETSELECTEDCOUNT, 0, 0));
    PRINTDLG pd;
    pd.hwndOwner = Handle();
    pd.nMinPage = 1;
    // The dialog's page fields have 16 bits, so the range offered ends at 65535 even for a longer
    // list.
    pd.nMaxPage = uint16_t(std::min(count, 0xFFFF));
    pd.nFromPage = 1;
    pd.nToPage = pd.nMaxPage;
    pd.nCopies = 1;
    // Three cases: a single page, several pages with none selected, and several pages with a
    // selection.
    pd.Flags = count == 1 ? 0x4010C : selected == 0 ? 0x40104 : 0x40101;
    // A false answer covers both cancelling and failure; CommDlgExtendedError is 0 for a cancel,
    // which ends quietly.
    if (!PrintDlg(&pd)) {
        // A dialog that failed is told, not taken for the user's cancel.
        if (uint32_t error = CommDlgExtendedError())
            Report(KEXError(KexModuleName(__FILE__), __LINE__, -1,
                "KEXViewPort: (Print) the print dialog failed (error 0x%x)", error));
        return 0;
    }
    HDC dc = pd.hDC;
    // The device context from the dialog belongs to the caller. This owner deletes it on every way
    // out, including the errors raised below.
    struct DcOwner {
        HDC dc;
        ~DcOwner()
        {
            if (dc)
                DeleteDC(dc);
        }
    } owner { dc };
    if (!dc)
        KEX_RAISE(-1, "KEXViewPort: (Print) the print dialog gave no printer");

    // Starts from fresh parameters rather than params_, whose transform has the monitor as its
    // output.
    KEXRenderParams print;
    if (Bank().Exists("/sys/dev/printer/./profile"))
        print.transform.SetOutputProfileName(Bank().GetString("/sys/dev/printer/./profile"));
    // Negative, so each page keeps the intent of its own file, whatever was chosen for the screen.
    print.intent = -1;
    print.manage_untagged = Bank().Exists("/sys/dev/printer/./EnableColorMatching")
        ? Bank().GetInt("/sys/dev/printer/./EnableColorMatching")
        : 0;

    DOCINFO info;
    info.docName = document ? document : "";
    if (StartDoc(dc, &info) <= 0)
        return 0;
    std::vector<int> pages;
    if (pd.Flags & PD_PAGENUMS) {
        // The dialog counts from 1 and the list from 0. Pages 2 to 4 of a list of three give the
        // indices 1 and 2, as the end is cut to the count.
        for (int p = pd.nFromPage; p <= pd.nToPage && p <= count; ++p)
            pages.push_back(p - 1);
    } else {
        // Without a page range, either the whole list or, when the dialog returned the selection
        // flag, just the selected pages are printed.
        for (int i = 0; i < count; ++i)
            if (!(pd.Flags & PD_SELECTION) || thm::IsSelected(i).Send(browser_))
                pages.push_back(i);
    }
    // An error ends the job: it is aborted (not ended as if complete) and reported.
    try {
        for (int index : pages) {
            PageRecord* record = Record(index);
            if (!record)
                KEX_RAISE(-1, "internal error on print");
            // StartPage and EndPage enclose each page. A failure between them leaves through the
            // exception, and AbortDoc then ends the whole job.
            if (StartPage(dc) <= 0)
                KEX_RAISE(-1, "KEXViewPort: (Print) the printer refused page %d", index + 1);
            std::string name(record->file, strnlen(record->file, sizeof record->file));
            if (!PagePrinter())
                KEX_RAISE(-1, "KEXViewPort: (Print) printing is not available");
            // The installed printer function draws the page and answers 0 for failure. It gets the
            // file name and the page number within that file, not the list index.
            if (PagePrinter()(dc, name, record->page, bank_, print) == 0)
                KEX_RAISE(-1, "KEXViewPort: (Print) page %d of '%s' could not be printed", record->page,
                    name.c_str());
            if (EndPage(dc) <= 0)
                KEX_RAISE(-1, "KEXViewPort: (Print) the printer refused page %d", index + 1);
        }
    } catch (const KEXError& e) {
        AbortDoc(dc);
        Report(e);
        return 0;
    }
    if (EndDoc(dc) <= 0)
        return 0;
    return 1;
}

LRESULT ViewPort::GetProp(const char* path, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        KEX_RAISE(-1, "KEXViewPort: (GetProp) no buffer for '%s'", path ? path : "");
    // Emptied before the lookup, so the buffer holds a valid string even when an error is raised
    // afterwards.
    buffer[0] = '\0';
    std::string value = Bank().Find(path ? path : "").GetString();
    // A value is refused rather than cut: a buffer of 8 bytes takes 7 characters and the
    // terminator, and a value of 8 characters raises.
    if (value.size() >= size)
        KEX_RAISE(-1,
            "KEXViewPort: (GetProp) the value of '%s' has %zu characters, more than the %zu that fit", path,
            value.size(), size - 1);
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return 0;
}

LRESULT ViewPort::SetProp(const char* path, const char* value)
{
    Bank().Find(path ? path : "").SetString(value ? value : "");
    return 0;
}

// Unpacks each message and calls the method that does the work. An empty result leaves the message
// to the base class, whereas 0 counts as an answer.
std::optional<LRESULT> ViewPort::OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case VPM_SETSPLIT:
        return SetSplit(vpm::UnpackSetSplit(w, l));
    case VPM_COLORIMETRY: {
        auto a = vpm::UnpackColorimetry(w, l);
        return Colorimetry(a.mode, a.intent);
    }
    case VPM_SELECTAPPLIER: {
        auto a = vpm::UnpackSelectApplier(w, l);
        return SelectApplier(a.applier, a.render_flags);
    }
    case VPM_LOADVIEWER: {
        auto a = vpm::UnpackLoadViewer(w, l);
        return LoadViewer(a.page, a.file);
    }
    case VPM_SETSOURCE:
        return SetSource(vpm::UnpackSetSource(w, l));
    case VPM_SETPROGRESS:
        // A null callback switches progress off and answers 0. The change applies from the next
        // load.
        progress_ = vpm::UnpackSetProgress(w, l);
        return progress_ ? 1 : 0;
    case VPM_CONFIGURE:
        return Configure();
    case VPM_RELOAD:
        // Stored even when no file has been loaded, so the next load already follows it.
        force_direct_ = vpm::UnpackReload(w, l);
        if (file_.empty())
            return 0;
        // LoadViewer assigns file_ from the pointer it receives; the copy keeps that pointer from
        // referring to the string being assigned.
        return vpm::LoadViewer(page_, std::string(file_).c_str()).Send(Handle());
    case VPM_PRINT:
        return Print(vpm::UnpackPrint(w, l));
    case VPM_SETEVENTSINK: {
        auto a = vpm::UnpackSetEventSink(w, l);
        event_object_ = a.object;
        event_ = a.callback;
        return event_ ? 1 : 0;
    }
    case VPM_COMMANDAPPLIER:
        // The command goes to the viewer, which holds the active tool; before the first load it is
        // dropped with 0.
        return loaded_ ? SendMessage(viewer_, WM_COMMAND, w, l) : 0;
    case VPM_APPLIERPROPERTIES: {
        KEXApplier* tool = nullptr;
        if (!loaded_ || !vwm::GetTool(&tool).Send(viewer_) || !tool)
            return 0;
        // Starts at zero, so the dialog appears at the viewer's corner if the viewer fills in
        // nothing. The position is converted because dialogs are placed in screen coordinates.
        int32_t rect[4] = {};
        vwm::GetDragRect(0, rect).Send(viewer_);
        POINT p { rect[0], rect[1] };
        ClientToScreen(viewer_, &p);
        // The viewer knows its tool only as a pointer, so the number that Properties needs is
        // found by comparison. A tool from elsewhere matches none and shows nothing.
        for (int i = 0; i < 5; ++i)
            if (tools_->Tool(i) == tool)
                tools_->Properties(i, Handle(), p.x, p.y);
        return 1;
    }
    case VPM_GETPROP: {
        auto a = vpm::UnpackGetProp(w, l);
        return GetProp(a.path, a.buffer, a.size);
    }
    case VPM_SETPROP: {
        auto a = vpm::UnpackSetProp(w, l);
        return SetProp(a.path, a.value);
    }
    case VPM_PROPERTYDIALOG: {
        KEXPropertyEditor editor(GetWindowInstance(Handle()), Bank());
        editor.Run(Handle());
        return 0;
    }
    case VPM_SAVE: {
        auto a = vpm::UnpackSave(w, l);
        return Save(a.selected_only, a.file);
    }
    case VPM_OPEN: {
        auto a = vpm::UnpackOpen(w, l);
        return Open(a.replace, a.file);
    }
    // These messages are meant for the browser. Passing them on lets a parent address the viewport
    // alone, without knowing the browser's window.
    case THM_GETSELECTED:
    case THM_ISSELECTED:
    case THM_SELECT:
    case THM_ADDFILE:
    case THM_DELETEPAGE:
    case THM_SETFILTER:
    case THM_SETFILEPARTS:
    case THM_ADDTHUMB:
    case THM_GETRECORD:
    case THM_ARRANGE:
    case THM_PROPERTIES:
    case LVM_SETBKCOLOR:
    case LVM_GETITEMCOUNT:
    case LVM_DELETEALLITEMS:
    case LVM_GETTOPINDEX:
    case LVM_GETSELECTEDCOUNT:
        return Forward(msg, w, l);
    default:
        return std::nullopt;
    }
}

std::optional<LRESULT> ViewPort::OnOtherMessage(uint32_t msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case WM_SETCURSOR: {
        // The pointer is over a child. Answering 0 lets that child set its own cursor.
        if (HWND(w) != Handle())
            return 0;
        // The children cover the rest of the client area, so a hit in the viewport itself is on
        // the bar while one is shown.
        if (!g_splitterDrag && LOWORD(uint64_t(l)) == HTCLIENT && browser_
            && (split_mode_ == 1 || split_mode_ == 2)) {
            SetCursor(split_mode_ == 1 ? g_splitH : g_splitV);
            return 1;
        }
        SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW)));
        return 1;
    }
    case WM_ENTERSIZEMOVE:
        // During interactive sizing the renders use the point filter. The flag keeps a second
        // start message from saving the point filter as if it were the configured one.
        if (!filters_saved_) {
            saved_fx_ = params_.filter_x;
            saved_fy_ = params_.filter_y;
            params_.filter_x = params_.filter_y = PointFilter();
            filters_saved_ = true;
        }
        return 0;
    case WM_EXITSIZEMOVE:
        if (filters_saved_) {
            params_.filter_x = saved_fx_;
            params_.filter_y = saved_fy_;
            filters_saved_ = false;
            // After the filters are back, one more render replaces the coarse picture left by the
            // last size step.
            AutoAdjustAndRender();
        }
        return 0;
    default:
        (void)w;
        return std::nullopt;
    }
}

std::optional<LRESULT> ViewPort::OnNotify(const NMHDR& header)
{
    // Both the id and the window must match, so another control with the same id is not taken for
    // the viewer. The notification code becomes the event's first value.
    if (header.idFrom == uintptr_t(kViewerId) && header.hwndFrom == viewer_) {
        Event(header.code, 0, 0);
        return 0;
    }
    if (header.idFrom == uintptr_t(kBrowserId) && header.hwndFrom == browser_
        && (header.code == 1 || header.code == -3))
        ShowSelected();
    return 0;
}

std::optional<LRESULT> ViewPort::OnCommand(int id, int, HWND)
{
    // The zoom and fit commands only change params_ and share the render at the end. Commands that
    // hand over to a tool turn this off.
    bool render = true;
    switch (id) {
    case 1000:
    case 1010:
        if (Ready())
            Fit(id == 1010, *displayed_, &params_.zoom, &params_.offset_x, &params_.offset_y);
        break;
    case 1020:
        params_.zoom = 1.0;
        params_.offset_x = params_.offset_y = 0.0;
        break;
    case 1030:
        // A fixed step of 0.005, limited by the bounds of the displayed page: 0.100 becomes 0.105.
        params_.zoom = Bounded(params_.zoom + 0.005);
        break;
    case 1040:
        // The counterpart 1060 multiplies by 1/1.1, so a step in and a step out return to the same
        // zoom up to rounding, unless a bound was reached.
        params_.zoom = Bounded(params_.zoom * 1.1);
        break;
    case 1050:
        // Keeps the difference positive: at a zoom of 0.005 or less the command changes nothing.
        if (params_.zoom > 0.005)
            params_.zoom = Bounded(params_.zoom - 0.005);
        break;
    case 1060:
        params_.zoom = Bounded(params_.zoom * 0.9090909090909091);
        break;
    case 1070: {
        // Switches between the tools 0 and 1. With any other tool, or none, the command does
        // nothing.
        render = false;
        KEXApplier* tool = nullptr;
        vwm::GetTool(&tool).Send(viewer_);
        if (tool && tool == tools_->Tool(0))
            vpm::SelectApplier(1, 0).Send(Handle());
        else if (tool && tool == tools_->Tool(1))
            vpm::SelectApplier(0, 0).Send(Handle());
        break;
    }
    case 1200:
    case 1201:
    case 1202:
        // The ids 1200 to 1202 store the modes 0 to 2. The render below keeps the current zoom;
        // the new mode applies from the next layout or page.
        Bank().SetInt("/sys/desktop/autoadjust", id - 1200);
        break;
    case 1203:
        vpm::Print("Image").Send(Handle());
        break;
    case 1204:
        if (browser_)
            thm::Arrange(2).Send(browser_);
        break;
    case 1205:
        if (browser_)
            thm::Properties().Send(browser_);
        break;
    case 1300:
        ShowSelected();
        break;
    case 1310:
        if (browser_) {
            const int index = int(thm::GetSelected().Send(browser_));
            // GetSelected counts from 0 and gives a negative number for no selection, while
            // DeletePage counts from 1.
            if (index >= 0)
                thm::DeletePage(index + 1).Send(browser_);
        }
        break;
    case 1320:
        vpm::ApplierProperties().Send(Handle());
        render = false;
        break;
    case 1321:
    case 1322:
    case 1323:
    case 1324:
    case 1325:
        // Maps the ids 1321 to 1325 to the tool commands 0 to 4.
        vpm::CommandApplier(id - 1321).Send(Handle());
        render = false;
        break;
    default:
        return std::nullopt;
    }
    if (render)
        RenderNow();
    return 0;
}

} // namespace

// ---- public functions --------------------------------------------------------------------------

KEXViewPortTools::~KEXViewPortTools() = default;

KEXViewPortSystemProvider SetViewPortSystemProvider(KEXViewPortSystemProvider provider)
{
    // Returns the former function, so a caller can put it back later; the setters below do the
    // same.
    return std::exchange(Provider(), std::move(provider));
}

KEXViewPortToolsMaker SetViewPortToolsMaker(KEXViewPortToolsMaker maker)
{
    return std::exchange(ToolsMaker(), std::move(maker));
}

KEXPagePrinter SetViewPortPagePrinter(KEXPagePrinter printer)
{
    return std::exchange(PagePrinter(), std::move(printer));
}

bool RegisterViewPortClass(HINSTANCE module)
{
    // Asking whether the class exists must not leave a last-error code for later reports.
    const uint32_t last_error = GetLastError();
    WNDCLASS existing;
    // The class is registered once per module. A second call reports success without loading the
    // cursors again or resetting the drag flag.
    const bool registered = GetClassInfo(module, "KEXPORT", &existing);
    SetLastError(last_error);
    if (registered)
        return true;
    WNDCLASS wc;
    wc.style = 0;
    wc.cbWndExtra = 12;
    wc.hInstance = module;
    wc.lpszClassName = "KEXPORT";
    g_splitH = LoadCursor(module, "SPLITH");
    g_splitV = LoadCursor(module, "SPLITV");
    g_splitterDrag = false;
    return RegisterWindowClass<ViewPort>(wc) != 0;
}

HWND CreateViewPortWindow(HWND parent, int32_t x, int32_t y, int32_t width, int32_t height, HINSTANCE module,
    int id, uint32_t flags, const KEXViewPortSystem* system)
{
    uint32_t style = (flags & KEX_VIEWPORT_POPUP) ? WS_POPUP : WS_CHILD;
    if (flags & KEX_VIEWPORT_BORDER)
        style |= WS_BORDER;
    KEXViewPortCreate create;
    // An explicit system takes precedence over the provider, and without a bank no window is
    // attempted. The flags travel along, since OnCreate decides about the browser from them.
    create.flags = flags;
    if (system)
        create.system = *system;
    else if (Provider())
        create.system = Provider()();
    if (!create.system.bank)
        return 0;
    // The local structure is read while the window is being created, so it need not live longer
    // than this call.
    return CreateWindowEx(
        0, "KEXPORT", "", style, x, y, width, height, parent, uint32_t(id), module, &create);
}

std::vector<HWND> LiveViewPorts()
{
    // Returns a copy, so the caller can destroy windows while walking through it.
    return Live();
}

void DestroyLiveViewPorts()
{
    // Walks over a copy, because OnDestroy removes each window from the list. The check is needed
    // since destroying one window may take others with it.
    for (HWND h : std::vector<HWND>(Live()))
        if (IsWindow(h))
            DestroyWindow(h);
    Live().clear();
}

KEXDisplayMode ChooseDisplayMode(uint64_t bytes, bool force_direct)
{
    // The limit itself still counts as copy mode; only a larger page, or a forced one, is shown
    // directly.
    return force_direct || bytes > kDirectModeBytes ? KEXDisplayMode::Direct : KEXDisplayMode::Copy;
}

KEXSplitLayout ComputeSplitLayout(int mode, int position, const RECT& client, bool has_browser)
{
    KEXSplitLayout l;
    // Inclusive pixel coordinates, as the layout is specified, then turned into rectangles.
    const int L = client.left, T = client.top, R = client.right - 1, B = client.bottom - 1;
    auto rect = [](int left, int top, int right, int bottom) {
        // Converts inclusive edges to exclusive ones. The maxima turn an area squeezed out by a
        // large position into an empty rectangle instead of an inverted one.
        return RECT { left, top, std::max(left, right + 1), std::max(top, bottom + 1) };
    };
    if (!has_browser || mode == 0) {
        l.viewer = client;
        return l;
    }
    l.browser_shown = true;
    // For a client area of 800 by 600 and position 150, the browser gets x from 0 to 150, the bar
    // starts at 150 and the viewer runs from 156 to 800.
    if (mode == 2) {
        l.browser = rect(L, T, position - 1, B);
        l.viewer = rect(position + 6, T, R, B);
        l.bar = rect(position, T, position + 6, B + 1);
    } else {
        // Mode 1 and any other value: the strip along the bottom.
        l.browser = rect(L, B - position + 7, R, B);
        // For the same area and position the viewer ends at y = 449, where the bar starts, and the
        // browser runs from 456 to 600.
        l.viewer = rect(L, T, R, B - position - 1);
        l.bar = rect(L, B - position, R + 1, B - position + 7);
    }
    return l;
}
