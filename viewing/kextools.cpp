// The appliers of the viewer: rendering into the viewer's DIB (with the pan shortcut), the hand
// and zoom tools, and the annotation tools over the mark list.
#include "viewing/kextools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "pipes/kexfactory.h"
#include "pipes/kexguard.h"
#include "pipes/kexmemp.h"
#include "platform/ini/kexini.h"
#include "platform/win/kexgdi.h"
#include "viewing/kexmark.h"
#include "viewing/kexviewer.h"
#include "viewing/kexviewer_pvt.h"
#include "viewing/kexvpm.h"

using namespace kexplat;

namespace {

// Stays null until SetPickerGridProvider installs one. BuildGrid, Measure and ProfilerDialog each
// test it and only trace a message when it is missing.
KEXPickerGridProvider* g_grid_provider = nullptr;
// Numbers every SetSource: a view of another pipe (or of a pipe made again at
// the same address) is never taken for the one the DIB shows.
uint64_t g_source_serial = 0;

HCURSOR SystemCursor(int id)
{
    return LoadCursor(0, MAKEINTRESOURCE(id));
}

// Either style bit is enough. The callers skip all scroll bar work on a window that has neither.
bool HasScrollStyle(HWND viewer)
{
    return (GetWindowLong(viewer, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL)) != 0;
}

// ---- rendering ---------------------------------------------------------------------------

// Clears a rectangle of pipe rows [y0, y1] and columns [x0, x1] (inclusive).
void ClearArea(KEXPipe& dib, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (x1 < x0 || y1 < y0)
        return;
    // Both ends are inclusive, so columns 5 to 9 are five pixels. One zeroed row of that length is
    // written to each row of the area.
    const int32_t n = x1 - x0 + 1;
    KEXScanLine zero(dib.RowType(), n);
    std::memset(zero.Data(), 0, zero.Size());
    KEXWriteGuard wb(dib);
    for (int32_t y = y0; y <= y1; ++y)
        dib.Write(zero, x0, y);
    wb.Done();
}

// Moves the picture by (dx, dy) pixels (x right, y up, rows counted from the bottom); what
// comes in at the edges keeps its old bytes and is rendered afterwards.
void ShiftPixels(KEXPipe& dib, int32_t dx, int32_t dy)
{
    const int32_t w = dib.Width(), h = dib.Height();
    const int32_t step = PixelBytesPerStep(dib.RowType());
    const KEXRowBlock rows = dib.RowBlock(0, h);
    if (!rows)
        KEX_RAISE(-1, "KEXApplier: the viewer's DIB has no plain rows");
    // The caller must keep |dx| below the width, as WholeStep does; otherwise this difference
    // would be negative and wrap to a huge size_t.
    const size_t keep = size_t(w - std::abs(dx)) * size_t(step);
    // Only one of the two is non-zero. With dx = 3, bytes move from column 0 to column 3; with dx
    // = -3, from column 3 to column 0.
    const size_t to = size_t(std::max(dx, 0)) * size_t(step), from = size_t(std::max(-dx, 0)) * size_t(step);
    // memmove is needed because with dy = 0 the source and target lie in the same row and overlap.
    auto move_row = [&](int32_t y) { std::memmove(rows.Row(y) + to, rows.Row(y - dy) + from, keep); };
    // Rows are taken in the order that reads each one before it is overwritten. With h = 10 and dy
    // = 2, row 9 takes row 7 and so on down to row 2, which takes row 0; rows 0 and 1 keep their
    // old bytes. A negative dy runs the other way.
    if (dy >= 0) {
        for (int32_t y = h - 1; y >= dy; --y)
            move_row(y);
    } else {
        for (int32_t y = 0; y < h + dy; ++y)
            move_row(y);
    }
}

// Sets a pipe's clip for the life of the object.
class ClipScope {
public:
    // The pipe is given the clip's address, so the clip must outlive this object. The destructor
    // sets no clip rather than the previous one, so two scopes on the same pipe must not be
    // nested.
    ClipScope(KEXPipe& pipe, KEXPipeClip& clip)
        : pipe_(pipe)
    {
        pipe_.SetClip(&clip);
    }
    ~ClipScope() { pipe_.SetClip(nullptr); }
    ClipScope(const ClipScope&) = delete;
    ClipScope& operator=(const ClipScope&) = delete;

private:
    KEXPipe& pipe_;
};

// One drawing job, handed down through the rendering helpers. Its zoom is already capped by
// KEXApplier::Render and may differ from params->zoom, so the helpers must read this one.
struct ViewRequest {
    KEXPipe* source;
    uint64_t serial;
    KEXRenderParams* params;
    double aspect;
    double zoom;
    int32_t flags; // resize flags
};

// True when the source can write into the DIB directly: no colour transform is active and both
// have the same pixel type.
bool Straight(const ViewRequest& r, const KEXPipe& dib)
{
    return !r.params->transform_active && r.source->RowType() == dib.RowType();
}

// Whether a view can be made in parts: resampling in the source's own type first.
bool Partable(const ViewRequest& r, const KEXPipe& dib)
{
    // Zero or less asks for the fit, which RenderView makes in one piece and never shifts.
    if (r.zoom <= 0)
        return false;
    if (Straight(r, dib))
        return true;
    // Palette indexes cannot be resampled before their palette is applied, and the filters
    // weigh 8-bit samples only: such pages are converted first and resampled after.
    const KEXPixelType t = r.source->RowType();
    return PixelColorSpace(t) != KEX_CS_PALETTE && PixelBytes(t) == 1;
}

// Renders the pixels of [x0, x1] × [y0, y1] (pipe rows) of the view; they were cleared.
void RenderArea(
    const ViewRequest& r, KEXPipe& dib, KEXViewState& state, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    KEXRenderParams& p = *r.params;
    KEXPipeClip clip { x0, y0, x1, y1, x0, y0, x1, y1 };
    if (Straight(r, dib)) {
        ClipScope scope(dib, clip);
        // Straight has ruled out an active transform, hence the null. The clip limits the writing
        // to the requested part although the whole view is described.
        r.source->ConvertTo(
            dib, nullptr, p.filter_x, p.filter_y, r.aspect, p.offset_x, p.offset_y, r.zoom, r.flags);
        return;
    }
    // Resampled in the source's type into a scratch picture of the DIB's size (the pyramid's
    // level and the tiles are chosen by the source), then only what was written is converted.
    const KEXPixelType type = r.source->RowType();
    // The scratch picture lives in the view state and is made again only when the type or size
    // changes. Its old content is not cleared, so only the area reported as written may be read
    // from it.
    if (!state.scratch || state.scratch->RowType() != type || state.scratch->Width() != dib.Width()
        || state.scratch->Height() != dib.Height())
        state.scratch = CreatePipe(type, dib.Width(), dib.Height());
    KEXPipe& scratch = *state.scratch;
    {
        // The inner block takes the clip off the scratch pipe before the rows are read back; the
        // clip object itself lives on, as its written_ bounds are needed next.
        ClipScope scope(scratch, clip);
        r.source->ResizeTo(
            scratch, p.filter_x, p.filter_y, r.aspect, p.offset_x, p.offset_y, r.zoom, r.flags);
    }
    // Intersecting with the request keeps the conversion inside the part being drawn. If nothing
    // remains, the picture does not reach this part and it stays as cleared.
    const int32_t wx0 = std::max(clip.written_x0, x0), wy0 = std::max(clip.written_y0, y0);
    const int32_t wx1 = std::min(clip.written_x1, x1), wy1 = std::min(clip.written_y1, y1);
    if (wx1 < wx0 || wy1 < wy0)
        return;
    const int32_t w = wx1 - wx0 + 1, h = wy1 - wy0 + 1;
    // The two memory pipes hold just the written piece, so a narrow strip uncovered by a pan costs
    // a narrow conversion and not one of the whole view.
    KEXMemoryPipe in(type, w, h);
    in.Allocate();
    KEXMemoryPipe out(dib.RowType(), w, h);
    out.Allocate();
    {
        KEXScanLine line(type, w);
        KEXReadGuard rb(scratch);
        for (int32_t y = 0; y < h; ++y) {
            scratch.Read(line, wx0, wy0 + y);
            in.Write(line, 0, y);
        }
        rb.Done();
    }
    // Without an active transform the null leaves only the change of pixel type to be done.
    in.ApplyCMS(out, p.transform_active ? &p.transform : nullptr);
    KEXScanLine line(dib.RowType(), w);
    KEXWriteGuard wb(dib);
    for (int32_t y = 0; y < h; ++y) {
        out.Read(line, 0, y);
        dib.Write(line, wx0, wy0 + y);
    }
    wb.Done();
}

// Collects what the pixels in the DIB depend on, for the comparison in SameExceptOffsets. The bits
// pointer and the scratch picture are not set here; RenderView fills them in.
KEXViewState Describe(const ViewRequest& r, const KEXPipe& dib)
{
    KEXViewState s;
    s.valid = true;
    s.source = r.source;
    s.source_serial = r.serial;
    s.offset_x = r.params->offset_x;
    s.offset_y = r.params->offset_y;
    s.zoom = r.zoom;
    s.aspect = r.aspect;
    s.filter_x = r.params->filter_x;
    s.filter_y = r.params->filter_y;
    s.resize_flags = r.flags;
    s.transform = r.params->transform_active != 0;
    // The profile fields are filled only for an active transform, so changing the profiles of an
    // inactive one does not force a full redraw.
    if (s.transform) {
        const KEXColorTransform& t = r.params->transform;
        s.input = t.InputProfile();
        s.output = t.OutputProfile();
        s.proofing = t.ProofingProfile();
        s.intent = t.Intent();
        s.flags = t.Flags();
    }
    s.width = dib.Width();
    s.height = dib.Height();
    s.type = dib.RowType();
    return s;
}

// Every setting that affects the pixels has to be compared here. One that is added to Describe but
// left out here would let RenderView shift a picture made with the old setting.
bool SameExceptOffsets(const KEXViewState& a, const KEXViewState& b)
{
    return a.valid && b.valid && a.source == b.source && a.source_serial == b.source_serial
        && a.zoom == b.zoom && a.aspect == b.aspect && a.filter_x == b.filter_x && a.filter_y == b.filter_y
        && a.resize_flags == b.resize_flags && a.transform == b.transform && a.input == b.input
        && a.output == b.output && a.proofing == b.proofing && a.intent == b.intent && a.flags == b.flags
        && a.width == b.width && a.height == b.height && a.type == b.type;
}

// A whole-pixel move: the new offset is the old one plus an integer, exactly.
bool WholeStep(double from, double to, int32_t limit, int32_t* step)
{
    // From -10.5 to -7.5 the step is 3 and the old pixels can be moved; from -10.5 to -7.2 it is
    // not whole and the view must be resampled. A step of the full width or height leaves nothing
    // to reuse. NaN and infinite offsets are refused too, which keeps the cast to int32_t in
    // range.
    const double d = to - from;
    if (d != std::floor(d) || from + d != to || std::fabs(d) >= limit)
        return false;
    *step = int32_t(d);
    return true;
}

// Draws the view into the viewer's DIB and records what changed.
void RenderView(HWND viewer, const ViewRequest& r)
{
    KEXViewState* state = nullptr;
    // Gives both the DIB and the record of what it shows; without either, nothing is drawn.
    KEXDIBSectionPipe* dib = ViewerRenderTarget(viewer, &state);
    if (!dib || !state)
        return;
    const int32_t w = dib->Width(), h = dib->Height();
    RECT whole { 0, 0, w, h };
    if (!Partable(r, *dib)) {
        // Marked invalid before drawing, so that the next view is rendered in full and never
        // shifted from this one.
        state->valid = false;
        dib->Clear();
        r.source->ConvertTo(*dib, r.params->transform_active ? &r.params->transform : nullptr,
            r.params->filter_x, r.params->filter_y, r.aspect, r.params->offset_x, r.params->offset_y, r.zoom,
            r.flags);
        ViewerAddDamage(viewer, whole);
        return;
    }
    if (r.params->transform_active && !Straight(r, *dib)) {
        // Bound once for the whole page, so that every part converts with the same transform.
        KEXColorTransform& t = r.params->transform;
        const KEXPixelType in = r.source->RowType(), out = dib->RowType();
        if (!t.IsBound() || t.BoundInput() != in || t.BoundOutput() != out)
            t.BindFormats(in, out, r.source->GetBytesPerRow() * int64_t(r.source->Height()));
    }
    KEXViewState next = Describe(r, *dib);
    int32_t dx = 0, dy = 0;
    // The pixels are reused only if the DIB's memory is also the same, since a DIB made again with
    // equal size and type does not hold the old picture.
    const bool shift = SameExceptOffsets(*state, next) && state->bits == dib->Bits()
        && WholeStep(state->offset_x, next.offset_x, w, &dx)
        && WholeStep(state->offset_y, next.offset_y, h, &dy);
    next.bits = dib->Bits();
    // The scratch picture is rescued before the state is reset. The state then stays blank during
    // the drawing, so if a step raises, the next view is rendered in full instead of being shifted
    // from a half-drawn one.
    next.scratch = std::move(state->scratch);
    *state = KEXViewState {};
    // The DIB already shows exactly this view, so no pixel is touched and the damage is an empty
    // rectangle.
    if (shift && dx == 0 && dy == 0) {
        *state = std::move(next);
        ViewerAddDamage(viewer, RECT {});
        return;
    }
    if (shift) {
        ShiftPixels(*dib, dx, dy);
        // The uncovered columns (whole height), then the uncovered rows beside them.
        const int32_t cx0 = dx > 0 ? 0 : w + dx, cx1 = dx > 0 ? dx - 1 : w - 1;
        // With w = 100 and dx = 5, columns 0 to 4 are uncovered; with dx = -5, columns 95 to 99.
        // Rows follow the same rule with h and dy.
        const int32_t ry0 = dy > 0 ? 0 : h + dy, ry1 = dy > 0 ? dy - 1 : h - 1;
        // The row strip leaves out the columns just drawn (5 to 99 for dx = 5, 0 to 94 for dx =
        // -5), so the corner where both strips meet is rendered once.
        const int32_t rx0 = dx > 0 ? dx : 0, rx1 = dx > 0 ? w - 1 : w + dx - 1;
        if (dx != 0) {
            ClearArea(*dib, cx0, 0, cx1, h - 1);
            RenderArea(r, *dib, next, cx0, 0, cx1, h - 1);
        }
        if (dy != 0) {
            ClearArea(*dib, rx0, ry0, rx1, ry1);
            RenderArea(r, *dib, next, rx0, ry0, rx1, ry1);
        }
    } else {
        dib->Clear();
        RenderArea(r, *dib, next, 0, 0, w - 1, h - 1);
    }
    *state = std::move(next);
    // A shift moves all the pixels, so the whole view is damaged even when only strips were
    // rendered.
    ViewerAddDamage(viewer, whole);
}

} // namespace

// ---- zoom bounds -------------------------------------------------------------------------

KEXZoomRange KEXZoomBounds(const KEXPipe* source)
{
    // At least 1, so a missing or empty source cannot cause a division by zero. A 4000 x 3000 page
    // gets 1/4000 to 4096; the 2^30 limit takes over above 262144 pixels a side, so 1000000 pixels
    // allow about 1073.7.
    const int64_t side = source ? std::max<int64_t>({ source->Width(), source->Height(), 1 }) : 1;
    KEXZoomRange r;
    // Smaller than the whole image in one pixel shows nothing more.
    r.lowest = 1.0 / double(side);
    // The zoomed image (and any offset that keeps it in view) stays below 2^30 pixels.
    r.highest = std::min(4096.0, double(int64_t(1) << 30) / double(side));
    return r;
}

// Returns the provider it replaces, so a caller can put it back later. Passing null switches the
// grid functions off.
KEXPickerGridProvider* SetPickerGridProvider(KEXPickerGridProvider* provider)
{
    return std::exchange(g_grid_provider, provider);
}

// ---- the base ----------------------------------------------------------------------------

KEXApplier::KEXApplier(HWND viewer, KEXRenderParams* params, KEXPropBank* bank, uint32_t scrollbars)
    : bank_(bank)
    , params_(params)
    , viewer_(viewer)
    , scrollbars_(scrollbars)
{
    KEXViewState* state = nullptr;
    // A tool cannot exist without a render target, so this raises before anything else is set up.
    // The module found next is what SetCursors and SetMenu load from in the derived constructors.
    if (!ViewerRenderTarget(viewer, &state))
        KEX_RAISE(-1, "Tried to get a NULL pipe");
    module_ = GetWindowInstance(viewer);
    SettingsChanged();
}

KEXApplier::~KEXApplier()
{
    ViewerForgetTool(viewer_, this);
    // The menu was loaded by SetMenu and is not attached to a window, so it has to be destroyed
    // here.
    if (menu_)
        DestroyMenu(menu_);
}

// The position in the list is the index RunCommand takes. There are four slots, and entries past
// the fourth are dropped.
void KEXApplier::SetCommands(std::initializer_list<Command> commands)
{
    command_count_ = 0;
    for (Command c : commands)
        if (command_count_ < 4)
            commands_[command_count_++] = c;
}

void KEXApplier::SetCursors(const char* idle, const char* drag)
{
    idle_cursor_ = idle ? LoadCursor(module_, idle) : 0;
    drag_cursor_ = drag ? LoadCursor(module_, drag) : 0;
}

void KEXApplier::SetMenu(const char* name)
{
    if (menu_)
        DestroyMenu(menu_);
    // A failed LoadMenu changes the thread's last error, so the caller's value is put back. The
    // tool then has no menu and ContextMenu does nothing.
    const uint32_t last = GetLastError();
    menu_ = LoadMenu(module_, name);
    SetLastError(last);
}

// Asked of the viewer on each call and not cached, since the viewer may replace its DIB.
KEXPipe* KEXApplier::Dib() const
{
    return ViewerRenderTarget(viewer_, nullptr);
}

void KEXApplier::SetSource(KEXPipe* source)
{
    // Setting the same pointer again still takes a new serial, which makes the next Render draw in
    // full. Nothing is drawn here.
    source_ = source;
    source_serial_ = ++g_source_serial;
}

void KEXApplier::Activate(HDC dc)
{
    dc_ = dc;
    if (!HasScrollStyle(viewer_))
        return;
    // Bit 1 stands for the horizontal bar and bit 2 for the vertical one: the hand tool passes 3,
    // the zoom tool 2 and the annotation tools 0, which hides both.
    ShowScrollBar(viewer_, SB_HORZ, (scrollbars_ & 1) != 0);
    ShowScrollBar(viewer_, SB_VERT, (scrollbars_ & 2) != 0);
    // Flag 1 is the one on which the hand and zoom tools' Render fills in the scroll bars just
    // shown.
    if (scrollbars_ & 3)
        Render(params_, 1);
}

// The empty bodies from here to Properties are defaults, so a tool defines only the gestures it
// answers to.
void KEXApplier::Deactivate()
{
}
void KEXApplier::ButtonDown(uint32_t, int32_t, int32_t)
{
}
void KEXApplier::Drag(const KEXDragRect&, const KEXDragRect&)
{
}
void KEXApplier::ButtonUp(const KEXDragRect&, const KEXDragRect&)
{
}
void KEXApplier::ScrollBegin()
{
}
void KEXApplier::Scroll(double, double)
{
}
void KEXApplier::ScrollEnd(double, double)
{
}
void KEXApplier::Hover(int32_t, int32_t)
{
}
void KEXApplier::UpdateMenu(int32_t, int32_t, uint32_t)
{
}
void KEXApplier::Properties(HWND, int32_t, int32_t)
{
}

void KEXApplier::ContextMenu(HWND viewer, int32_t x, int32_t y, uint32_t keys)
{
    if (!menu_)
        return;
    // Updated before the menu opens, so its items match what is under the pointer.
    UpdateMenu(x, y, keys);
    POINT pt { x, y };
    ClientToScreen(viewer, &pt);
    // Submenu 0 is the popup itself, as a loaded menu resource is a bar that cannot be tracked.
    // The chosen command is sent to the viewer's parent, not to the viewer.
    TrackPopupMenu(GetSubMenu(menu_, 0), TPM_LEFTBUTTON, pt.x, pt.y, 0, GetParent(viewer), nullptr);
}

void KEXApplier::SettingsChanged()
{
    // Falls back to 1.0 without a bank or when the stored value is zero, negative or not finite.
    // The value becomes the aspect of each view, so a changed one makes the next Render draw in
    // full.
    y_correction_ = 1.0;
    if (!bank_)
        return;
    const double v = bank_->GetDouble("/sys/dev/monitor/./yCorrection");
    if (std::isfinite(v) && v > 0)
        y_correction_ = v;
}

void KEXApplier::Render(KEXRenderParams* p, uint32_t flags)
{
    if (!p)
        p = params_;
    if (!p)
        return;
    if (source_) {
        // The cap applies to this drawing only and p->zoom keeps its value. For a page 1000000
        // pixels wide, a zoom of 2000 is drawn at about 1073.7.
        const KEXZoomRange range = KEXZoomBounds(source_);
        // Zero or less asks for the fit; a zoom past the bound would leave 32-bit coordinates.
        const double zoom = p->zoom > 0 ? std::min(p->zoom, range.highest) : p->zoom;
        // Only the low three bits reach the resampler; the refresh message below carries all the
        // flags.
        RenderView(
            viewer_, ViewRequest { source_, source_serial_, p, y_correction_, zoom, int32_t(flags & 7) });
    } else if (KEXPipe* dib = Dib()) {
        // With no source the DIB is blanked and its record reset, so that a later view is not
        // taken as a shift of the cleared picture.
        KEXViewState* state = nullptr;
        ViewerRenderTarget(viewer_, &state);
        if (state)
            *state = KEXViewState {};
        dib->Clear();
    }
    vwm::Refresh(flags, p).Send(viewer_);
}

void KEXApplier::Notify(int code)
{
    vwm::Notify(code).Send(viewer_);
}

// An index without a command is ignored, so a menu may offer more entries than the tool has set.
void KEXApplier::RunCommand(int index)
{
    if (index >= 0 && index < command_count_ && commands_[index])
        commands_[index](*this);
}

int KEXApplier::CommandCount() const
{
    return command_count_;
}

// ---- hand ----------------------------------------------------------------------------------

namespace {

void CheckAutoadjust(HMENU menu, KEXPropBank* bank)
{
    if (!menu || !bank)
        return;
    // The setting picks one of three radio items, so 1 checks item 1201. Any other value leaves
    // the menu as it is.
    const int32_t a = bank->GetInt("/sys/desktop/autoadjust");
    if (a >= 0 && a <= 2)
        CheckMenuRadioItem(menu, 1200, 1202, uint32_t(1200 + a), MF_BYCOMMAND);
}

void PointCopy(KEXRenderParams& copy, const KEXRenderParams& from)
{
    // Previews work on this copy, so the real parameters stay untouched until the gesture ends.
    // Unless the page already uses the point filter, the first preview and the final render differ
    // in filter from what the DIB shows and are drawn in full; the preview steps between them can
    // be shifts.
    copy.CopyFrom(from);
    copy.filter_x = PointFilter();
    copy.filter_y = PointFilter();
}

} // namespace

KEXHandApplier::KEXHandApplier(HWND viewer, KEXRenderParams* params, KEXPropBank* bank)
    : KEXApplier(viewer, params, bank, 3)
{
    SetCursors("MANOOP", "MANO");
    SetMenu("ZOOMPOPUP");
}

void KEXHandApplier::ButtonDown(uint32_t, int32_t, int32_t)
{
    PointCopy(copy_, *Params());
}

void KEXHandApplier::Drag(const KEXDragRect& c, const KEXDragRect&)
{
    // Each step is measured from the start of the drag against the unchanged Params, so nothing
    // accumulates. Window y grows downwards while offsets grow upwards: from (50, 100) to (60, 80)
    // adds 10 to offset_x and 20 to offset_y.
    copy_.offset_x = Params()->offset_x - (c.start_x - c.x);
    copy_.offset_y = Params()->offset_y + (c.start_y - c.y);
    Render(&copy_, 7);
}

void KEXHandApplier::ButtonUp(const KEXDragRect& c, const KEXDragRect&)
{
    // Applies the same distance to the real parameters, so the picture is redrawn at the last
    // preview's position with the page's own filters.
    KEXRenderParams* p = Params();
    p->offset_x = p->offset_x - (c.start_x - c.x);
    p->offset_y = p->offset_y + (c.start_y - c.y);
    Render(p, 11);
}

void KEXHandApplier::ScrollBegin()
{
    PointCopy(copy_, *Params());
}

void KEXHandApplier::Scroll(double h, double v)
{
    // A bar position is the negated offset, the reverse of what Render stores in nPos: position
    // 120 gives offset -120. Flag 1 is left out, so the bar is not set again while the user moves
    // it.
    copy_.offset_x = -h;
    copy_.offset_y = -v;
    Render(&copy_, 6);
}

void KEXHandApplier::ScrollEnd(double h, double v)
{
    Params()->offset_x = -h;
    Params()->offset_y = -v;
    Render(Params(), 10);
}

void KEXHandApplier::UpdateMenu(int32_t, int32_t, uint32_t)
{
    CheckAutoadjust(Menu(), Bank());
}

void KEXHandApplier::Render(KEXRenderParams* p, uint32_t flags)
{
    KEXRenderParams* q = p ? p : Params();
    KEXPipe* dib = Dib();
    // Sets the bars only on flag 1, then leaves the drawing to the base class.
    if ((flags & 1) && q && Source() && dib && HasScrollStyle(Viewer())) {
        auto bar = [&](int which, double extent, int32_t page, double offset) {
            SCROLLINFO si;
            si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
            si.nMin = 0;
            // The range is the zoomed page in pixels, so 3000 columns at zoom 0.5 give 1500. Both
            // clamps are needed because converting a double outside the int32_t range is
            // undefined.
            si.nMax = int32_t(std::clamp(std::floor(extent * q->zoom + 0.5), 0.0, 2147483647.0));
            si.nPage = uint32_t(std::max(page, 0));
            si.nPos = int32_t(std::clamp(-offset, -2147483648.0, 2147483647.0));
            SetScrollInfo(Viewer(), which, &si, true);
        };
        bar(SB_HORZ, Source()->Width(), dib->Width(), q->offset_x);
        bar(SB_VERT, Source()->Height(), dib->Height(), q->offset_y);
    }
    KEXApplier::Render(p, flags);
}

// ---- zoom ----------------------------------------------------------------------------------

KEXZoomApplier::KEXZoomApplier(HWND viewer, KEXRenderParams* params, KEXPropBank* bank)
    : KEXApplier(viewer, params, bank, 2)
{
    SetCursors("LUPA", "LUPA");
    SetMenu("ZOOMPOPUP");
}

// The inverse of SliderZoom, cut to a whole position: the base zoom gives 50, ten times the base
// 0, a tenth of it 100, and twice the base 34 (34.9 truncated). A zoom that is zero, negative or
// NaN gives 100.
int KEXZoomApplier::SliderPosition(double zoom, double base)
{
    if (!(base > 0))
        base = 1.0;
    if (!(zoom > 0))
        return 100;
    const double v = std::trunc(50.0 * (1.0 - std::log10(zoom / base)));
    return int(std::clamp(v, 0.0, 100.0));
}

double KEXZoomApplier::SliderZoom(double position, double base)
{
    if (!(base > 0))
        base = 1.0;
    // Position 0 is ten times the base, 50 the base itself and 100 a tenth of it; equal slider
    // steps multiply the zoom by equal factors.
    return base * std::pow(10.0, 1.0 - 0.02 * position);
}

void KEXZoomApplier::ButtonDown(uint32_t keys, int32_t, int32_t)
{
    // Kept for ButtonUp, which adds it to the zoom if the gesture turns out to be a click: 1.0
    // becomes 1.1, 1.3 with Shift, and 0.9 with Control.
    step_ = (keys & MK_SHIFT) ? 0.3 : 0.1;
    if (keys & MK_CONTROL)
        step_ = -step_;
}

namespace {

// An inverting outline of the rubber band (drawing it twice removes it).
void RubberBand(HWND viewer, const KEXDragRect& r)
{
    // A rectangle without area draws nothing (the band of a gesture's first step).
    if (r.x == r.start_x || r.y == r.start_y)
        return;
    HDC dc = GetDC(viewer);
    const int old = SetROP2(dc, R2_NOT);
    HGDIOBJ pen = SelectObject(dc, GetStockObject(BLACK_PEN));
    HGDIOBJ brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, std::min(r.x, r.start_x), std::min(r.y, r.start_y), std::max(r.x, r.start_x),
        std::max(r.y, r.start_y));
    // The DC's own brush, pen and drawing mode are put back before it is released.
    SelectObject(dc, brush);
    SelectObject(dc, pen);
    SetROP2(dc, old);
    ReleaseDC(viewer, dc);
}

} // namespace

void KEXZoomApplier::Drag(const KEXDragRect& current, const KEXDragRect& previous)
{
    // Inverting the previous band again erases it, provided the picture under it was not repainted
    // in between.
    RubberBand(Viewer(), previous);
    RubberBand(Viewer(), current);
}

void KEXZoomApplier::ZoomAbout(double px, double py, double zoom)
{
    KEXRenderParams* p = Params();
    const double z = p->zoom;
    zoom = KEXZoomBounds(Source()).Clamp(zoom);
    // Without a positive old zoom there is no ratio to scale the offsets by, so only the zoom
    // changes.
    if (!(z > 0)) {
        p->zoom = zoom;
        return;
    }
    // Keeps the page point at (px, py) in place. With offset 0, px = 100 and zoom 1 to 2, the
    // offset becomes 100 + (0 - 100) * 2 = -100, and page column 100 is still drawn at -100 + 200
    // = 100.
    p->offset_x = px + (p->offset_x - px) * zoom / z;
    p->offset_y = py + (p->offset_y - py) * zoom / z;
    p->zoom = zoom;
}

void KEXZoomApplier::ButtonUp(const KEXDragRect& current, const KEXDragRect& previous)
{
    // The last band is erased before any exit, or it would stay on the screen.
    RubberBand(Viewer(), previous);
    KEXPipe* dib = Dib();
    KEXRenderParams* p = Params();
    if (!dib || !p)
        return;
    const int32_t h = dib->Height();
    KEXRect r;
    // Window rows count from the top and offsets from the bottom, so y is flipped: with h = 600,
    // row 100 becomes 500.
    RectSet(r, current.x, h - current.y, current.start_x, h - current.start_y);
    RectNormalize(r);
    const int64_t area = int64_t(r.right - r.left) * int64_t(r.bottom - r.top);
    // An area under 4 pixels counts as a click and zooms about that point; a drag along a straight
    // line has no area and counts as one too.
    if (area < 4) {
        ZoomAbout(r.left, r.top, p->zoom + step_);
    } else {
        const double z = p->zoom > 0 ? p->zoom : 1.0;
        const double wz = std::floor(dib->Width() * z + 0.5), hz = std::floor(dib->Height() * z + 0.5);
        // The smaller factor is used so the whole rectangle fits. In an 800 x 600 view at zoom 1,
        // a 200 x 100 band gives 4 and 6, so the zoom is 4.
        const double zx = wz / double(r.right - r.left), zy = hz / double(r.bottom - r.top);
        // A factor over 1000, from a very thin band, leaves zoom and offsets alone; the view is
        // still rendered.
        if (zx <= 1000 && zy <= 1000) {
            const double zoom = KEXZoomBounds(Source()).Clamp(std::min(zx, zy));
            // Brings the band's corner to the origin of the view: left = 300 at offset 0 and zoom
            // 1 to 4 gives -1200. Rounding down keeps the offset whole.
            p->offset_x = std::floor(zoom / z * (p->offset_x - r.left));
            p->offset_y = std::floor(zoom / z * (p->offset_y - r.top));
            p->zoom = zoom;
        }
    }
    Render(p, 11);
}

void KEXZoomApplier::ScrollBegin()
{
    PointCopy(copy_, *Params());
    KEXPipe* dib = Dib();
    const int32_t w = dib ? dib->Width() : 0, h = dib ? dib->Height() : 0;
    // The offset is remembered relative to the middle of the view, which Scroll keeps fixed. It is
    // taken once, so the slider's steps do not accumulate rounding.
    cx_ = Params()->offset_x - w / 2;
    cy_ = Params()->offset_y - h / 2;
}

void KEXZoomApplier::Scroll(double, double v)
{
    KEXPipe* dib = Dib();
    const int32_t w = dib ? dib->Width() : 0, h = dib ? dib->Height() : 0;
    const double z = KEXZoomBounds(Source()).Clamp(SliderZoom(v, Params()->base_zoom));
    const double old = Params()->zoom > 0 ? Params()->zoom : 1.0;
    copy_.zoom = z;
    // With w = 800, offset 0 and zoom 1, cx_ is -400; at zoom 2 the offset is -800 + 400 = -400,
    // and page column 400 stays in the middle.
    copy_.offset_x = z * cx_ / old + w / 2;
    copy_.offset_y = z * cy_ / old + h / 2;
    Render(&copy_, 6);
}

void KEXZoomApplier::ScrollEnd(double, double)
{
    // Takes over the last preview instead of the arguments. With no Scroll in between, the copy
    // still holds what ScrollBegin took, so nothing moves. Flag 1 then sets the slider to the zoom
    // actually reached.
    Params()->zoom = copy_.zoom;
    Params()->offset_x = copy_.offset_x;
    Params()->offset_y = copy_.offset_y;
    Render(Params(), 11);
}

void KEXZoomApplier::UpdateMenu(int32_t, int32_t, uint32_t)
{
    CheckAutoadjust(Menu(), Bank());
}

void KEXZoomApplier::Render(KEXRenderParams* p, uint32_t flags)
{
    KEXRenderParams* q = p ? p : Params();
    if ((flags & 1) && q && HasScrollStyle(Viewer())) {
        SCROLLINFO si;
        si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        si.nMin = 0;
        // A bar's highest position is nMax - nPage + 1, here 199 - 100 + 1 = 100, which matches
        // the 0 to 100 of SliderPosition.
        si.nMax = 199;
        si.nPage = 100;
        si.nPos = SliderPosition(q->zoom, q->base_zoom);
        SetScrollInfo(Viewer(), SB_VERT, &si, true);
    }
    KEXApplier::Render(p, flags);
}

// ---- annotation tools ------------------------------------------------------------------------

KEXAnnotationApplier::KEXAnnotationApplier(
    HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks, bool multi_select)
    : KEXApplier(viewer, params, bank, 0)
    , multi_select_(multi_select)
    , marks_(marks)
{
}

void KEXAnnotationApplier::Activate(HDC dc)
{
    KEXApplier::Activate(dc);
    if (!marks_)
        return;
    // The mark list needs the window and the current offsets and zoom to convert between page and
    // window coordinates. Marks are optional, so each handler tests the list first.
    RECT client;
    GetClientRect(Viewer(), &client);
    KEXRect window;
    RectSet(window, client.left, client.top, client.right, client.bottom);
    const KEXRenderParams* p = Params();
    marks_->SetView(p ? p->offset_x : 0, p ? p->offset_y : 0, p ? p->zoom : 1.0, window, 0);
}

void KEXAnnotationApplier::SetMarkDisplayMode(int32_t mode)
{
    if (marks_)
        marks_->SetDisplayMode(mode);
    // UpdateWindow repaints at once instead of at the next paint message, so what a gesture then
    // draws straight into a DC is not wiped by a late paint.
    InvalidateRect(Viewer(), nullptr, false);
    UpdateWindow(Viewer());
}

void KEXAnnotationApplier::ButtonDown(uint32_t keys, int32_t x, int32_t y)
{
    if (!marks_)
        return;
    // The state set here steers Drag and ButtonUp: 0 is no gesture, 1 drawing a new mark, 2
    // dragging a corner, 3 moving the selected marks.
    drag_state_ = 0;
    if (tool_mode_ == kDraw) {
        // A tool without multiple selection holds one mark, so drawing a new one discards the old.
        if (!multi_select_)
            marks_->Clear();
        SetMarkDisplayMode(MarkList::kPlain);
        drag_state_ = 1;
        // Marks keep their corners in page coordinates. Both start at the pressed point, and Drag
        // then moves corner 2. ButtonUp expects the new mark to be the last in the list.
        const POINT at { marks_->Mapping().UnmapX(x), marks_->Mapping().UnmapY(y) };
        KEXMark* mark = shape_ == kShapeHighlight ? static_cast<KEXMark*>(new HighlightMark(marks_))
                                                  : static_cast<KEXMark*>(new RectangleMark(marks_));
        mark->SetCorner1(at);
        mark->SetCorner2(at);
        current_ = mark;
        HDC dc = GetDC(Viewer());
        mark->DrawHandles(dc, false);
        ReleaseDC(Viewer(), dc);
        return;
    }
    const HCURSOR move = SystemCursor(IDC_SIZEALL);
    // Handles are tested before the marks' bodies, because a press on a corner would otherwise
    // start a move. The result is the corner's number, or 0 for no hit.
    if (const int corner = marks_->HandleHitSingle(x, y)) {
        current_ = marks_->FirstSelectedMark();
        corner_ = corner;
        SetCursor(move);
        drag_state_ = 2;
        SetMarkDisplayMode(MarkList::kFeedback);
    } else if (marks_->HitSelected(x, y)) {
        last_x_ = x;
        last_y_ = y;
        SetCursor(move);
        drag_state_ = 3;
        SetMarkDisplayMode(MarkList::kFeedback);
    } else if (multi_select_) {
        // A press on an unselected mark selects it and starts moving it in the same gesture.
        marks_->SelectAt(keys, x, y);
        if (marks_->SelectedCount() > 0) {
            SetMarkDisplayMode(MarkList::kFeedback);
            last_x_ = x;
            last_y_ = y;
            SetCursor(move);
            drag_state_ = 3;
        } else {
            SetCursor(SystemCursor(IDC_ARROW));
        }
    } else {
        SetCursor(SystemCursor(IDC_ARROW));
    }
}

void KEXAnnotationApplier::Drag(const KEXDragRect& c, const KEXDragRect&)
{
    if (!marks_)
        return;
    HDC dc = GetDC(Viewer());
    switch (drag_state_) {
    case 1:
        SetCursor(SystemCursor(IDC_CROSS));
        if (current_)
            current_->DragCorner(dc, 2, c.x, c.y);
        break;
    case 2:
        if (current_)
            current_->DragCorner(dc, corner_, c.x, c.y);
        break;
    case 3:
        // MoveSelected takes the step since the last call, so the last point must be updated each
        // time: a pointer at 10 and then 15 moves the marks by 10 and then 5.
        marks_->MoveSelected(dc, c.x - last_x_, c.y - last_y_);
        last_x_ = c.x;
        last_y_ = c.y;
        break;
    default:
        break;
    }
    ReleaseDC(Viewer(), dc);
}

void KEXAnnotationApplier::ButtonUp(const KEXDragRect&, const KEXDragRect&)
{
    if (!marks_)
        return;
    if (drag_state_ == 1) {
        SetCursor(SystemCursor(IDC_ARROW));
        // Only a mark more than 8 window pixels wide and high is selected and switches the tool to
        // select mode; after a smaller one the tool stays in draw mode.
        if (current_ && current_->WindowWidth() > 8 && current_->WindowHeight() > 8) {
            marks_->Select(-1);
            current_->Normalize();
            tool_mode_ = kSelect;
            marks_->Select(marks_->Count() - 1);
        }
    } else if (drag_state_ == 2 || drag_state_ == 3) {
        SetCursor(SystemCursor(IDC_ARROW));
        // Dragging a corner past the opposite one leaves the corners swapped, which Normalize puts
        // in order.
        if (KEXMark* m = marks_->FirstSelectedMark())
            m->Normalize();
        SetMarkDisplayMode(MarkList::kHandles);
        drag_state_ = 0;
        return;
    }
    SetMarkDisplayMode(MarkList::kHandles);
    drag_state_ = 0;
    current_ = nullptr;
}

void KEXAnnotationApplier::Hover(int32_t x, int32_t y)
{
    if (!marks_)
        return;
    if (tool_mode_ == kSelect)
        SetCursor(SystemCursor(marks_->HandleHitSingle(x, y) ? IDC_SIZEALL : IDC_ARROW));
    else if (tool_mode_ == kDraw)
        SetCursor(SystemCursor(IDC_CROSS));
    else
        KEX_RAISE(-1, "AnnotationApplier: Undefinded drawig tool");
}

void KEXAnnotationApplier::Properties(HWND owner, int32_t x, int32_t y)
{
    if (!marks_)
        return;
    if (KEXMark* m = marks_->FirstSelectedMark())
        m->Properties(Module(), owner, x, y);
}

KEXMarkupApplier::KEXMarkupApplier(HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks)
    : KEXAnnotationApplier(viewer, params, bank, marks, true)
{
    SetMenu("ANNOPOPUP");
    // The order is the command index: 0 selects, 1 draws a highlight, 2 and 3 both draw a
    // rectangle. The casts hold because RunCommand passes the tool that owns the list.
    SetCommands({
        [](KEXApplier& a) { static_cast<KEXAnnotationApplier&>(a).SelectMode(); },
        [](KEXApplier& a) { static_cast<KEXAnnotationApplier&>(a).DrawMode(kShapeHighlight); },
        [](KEXApplier& a) { static_cast<KEXAnnotationApplier&>(a).DrawMode(kShapeRectangle); },
        [](KEXApplier& a) { static_cast<KEXAnnotationApplier&>(a).DrawMode(kShapeRectangle); },
    });
}

void KEXMarkupApplier::UpdateMenu(int32_t x, int32_t y, uint32_t)
{
    if (!marks_)
        return;
    // The mark under the pointer is selected first, so the menu acts on it. The entry at position
    // 2, counted from 0, is available only with a selection.
    marks_->SelectAt(0, x, y);
    HMENU popup = Menu() ? GetSubMenu(Menu(), 0) : 0;
    if (marks_->SelectedCount() == 0) {
        if (popup)
            EnableMenuItem(popup, 2, MF_BYPOSITION | MF_GRAYED);
    } else {
        SetMarkDisplayMode(MarkList::kHandles);
        if (popup)
            EnableMenuItem(popup, 2, MF_BYPOSITION | MF_ENABLED);
    }
}

// ---- picker --------------------------------------------------------------------------------

KEXPickerApplier::KEXPickerApplier(
    HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks, HWND viewport)
    : KEXAnnotationApplier(viewer, params, bank, marks, false)
    , viewport_(viewport)
{
    SetMenu("PICKERPOPUP");
    SetCommands({
        [](KEXApplier& a) { static_cast<KEXPickerApplier&>(a).Measure(); },
        [](KEXApplier& a) { static_cast<KEXPickerApplier&>(a).ProfilerDialog(); },
    });
    if (marks_)
        marks_->Clear();
}

void KEXPickerApplier::BuildGrid()
{
    if (!marks_ || !Source())
        return;
    if (!g_grid_provider) {
        TraceInfo("PickerApplier", "the patch picker's grid is not available");
        return;
    }
    const int32_t w = Source()->Width(), h = Source()->Height();
    // The starting rectangle leaves a tenth free on each side, so a page 1000 wide gets 100 to
    // 900. A grid already in the list replaces it with its own rectangle, which must be read
    // before Clear.
    int32_t left = w / 10, top = h / 10, right = w - w / 10, bottom = h - h / 10;
    for (int32_t i = 0; i < marks_->Count(); ++i) {
        KEXMark* m = marks_->At(i);
        if (g_grid_provider->IsGrid(m)) {
            left = m->left;
            top = m->top;
            right = m->right;
            bottom = m->bottom;
            break;
        }
    }
    marks_->Clear();
    KEXMark* grid = g_grid_provider->CreateGrid(*marks_, *this, left, top, right, bottom,
        "/sys/cms/Profilers/Input/Picker/Selected", "/sys/cms/Profilers/Input/Picker/SafeFrame");
    // The grid is looked up by its pointer and selected, because Measure works on the first
    // selected mark.
    if (grid)
        for (int32_t i = 0; i < marks_->Count(); ++i)
            if (marks_->At(i) == grid)
                marks_->Select(i);
    if (viewport_)
        InvalidateRect(viewport_, nullptr, false);
    // The viewer draws the marks: the grid shows at its next paint, not only after a render.
    InvalidateRect(Viewer(), nullptr, false);
}

void KEXPickerApplier::Activate(HDC dc)
{
    // Built anew on each activation, at the old grid's place if there is one; the base class then
    // gives the list its view.
    BuildGrid();
    KEXAnnotationApplier::Activate(dc);
}

void KEXPickerApplier::Measure()
{
    if (!g_grid_provider) {
        TraceInfo("PickerApplier", "measuring is not available");
        return;
    }
    KEXMark* grid = marks_ ? marks_->FirstSelectedMark() : nullptr;
    if (!grid || !g_grid_provider->IsGrid(grid))
        return;
    // The two Reload messages bracket the measuring, and the closing one is sent even when there
    // is no source or Take fails. The notification goes out only after a success.
    if (viewport_)
        vpm::Reload(true).Send(viewport_);
    bool ok = false;
    if (Source())
        ok = g_grid_provider->Take(*grid, *Source());
    if (viewport_)
        vpm::Reload(false).Send(viewport_);
    if (ok)
        Notify(11);
}

void KEXPickerApplier::ProfilerDialog()
{
    if (!g_grid_provider) {
        TraceInfo("PickerApplier", "the scanner profiler is not available");
        return;
    }
    g_grid_provider->ProfilerDialog(Module(), Bank(), Viewer());
}

// ---- zone ----------------------------------------------------------------------------------

KEXZoneApplier::KEXZoneApplier(HWND viewer, KEXRenderParams* params, KEXPropBank* bank, MarkList* marks)
    : KEXAnnotationApplier(viewer, params, bank, marks, false)
{
    SetCommands({
        [](KEXApplier& a) { static_cast<KEXAnnotationApplier&>(a).SelectMode(); },
        [](KEXApplier& a) { static_cast<KEXAnnotationApplier&>(a).DrawMode(kShapeHighlight); },
        [](KEXApplier& a) { static_cast<KEXZoneApplier&>(a).WriteZone(); },
    });
}

void KEXZoneApplier::WriteZone(const std::string& file)
{
    KEXMark* m = marks_ ? marks_->FirstSelectedMark() : nullptr;
    if (!m)
        return;
    // A value can hold no line break, so this default tells a missing key from an empty one.
    const std::string missing = "\n";
    const std::string dir = GetPrivateProfileString("abbyy", "dir_trabajo", missing, file);
    if (dir == missing)
        KEX_RAISE(-1, "ZoneApplier: \"dir_trabajo\" is missing in section \"abbyy\" of %s; no zone written",
            file.c_str());
    // The corners are the mark's own page coordinates, so the zone written does not depend on the
    // zoom or offset of the view.
    const POINT c1 = m->GetCorner1(), c2 = m->GetCorner2();
    const std::pair<const char*, std::string> keys[] = {
        { "zonas", KexFormat("%d %d %d %d", int(c1.x), int(c1.y), int(c2.x), int(c2.y)) },
        { "PageNum", "1" },
        { "PageFormat", "1" },
        { "Output", dir + "\\qor.txt" },
        { "tipo_salida", "txt" },
        { "dicc", "Espa\xF1ol" }, // Windows-1252, as the engine reads it
        { "Errores", "" },
    };
    // Every text is checked before the first is written, so a refusal leaves the file alone.
    for (const auto& [key, value] : keys)
        if (const uint32_t refusal = ProfileRefusal("abbyy", key, value))
            KEX_RAISE(-1, "ZoneApplier: \"%s\" cannot be written in %s (error %u); no zone written", key,
                file.c_str(), unsigned(refusal));
    // Keys are written one at a time, so an error here can come after earlier keys are in the
    // file; the message names the key that stopped it.
    for (const auto& [key, value] : keys)
        if (!WritePrivateProfileString("abbyy", key, value, file))
            KEX_RAISE(-1, "ZoneApplier: cannot write \"%s\" in %s (error %u)", key, file.c_str(),
                unsigned(GetLastError()));
}
