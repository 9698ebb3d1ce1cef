// The image viewer window: its DIB, painting with the marks over it, the tool's gestures and the
// notifications of a viewer without tool.
#include "viewing/kexviewer.h"

#include <algorithm>

#include "colour/kexrender.h"
#include "foundation/kexerror.h"
#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwindow.h"
#include "viewing/kexmark.h"
#include "viewing/kextools.h"
#include "viewing/kexviewer_pvt.h"

using namespace kexplat;

namespace {

// Holds until RegisterViewerClass replaces it with a type matched to the screen's depth.
KEXPixelType g_default_type = KEX_PT_BGRX_8;

// The flags are tested in a fixed order, so grey wins over BGR and BGR over BGRA when several are
// set. With none of them the process-wide default type decides.
KEXPixelType TypeForFlags(uint32_t flags)
{
    if (flags & KEX_VIEWER_GREY)
        return KEX_PT_GRAY_8;
    if (flags & KEX_VIEWER_BGR)
        return KEX_PT_BGR_8;
    if (flags & KEX_VIEWER_BGRA)
        return KEX_PT_BGRX_8;
    return g_default_type;
}

// Window object behind a viewer handle. Mouse and scroll input goes to tool_ or, without a tool,
// to the parent as notifications. The tool draws into dib_, reports changed areas through
// AddDamage and ends with a refresh, which turns them into an invalid region; OnPaint then copies
// the DIB and draws the marks over it. tool_, view_ and marks_ are borrowed pointers, so their
// owners must keep them alive or replace them here first.
class KEXViewer final : public KEXWindow {
public:
    explicit KEXViewer(const CREATESTRUCT& cs)
        : flags_(uint32_t(reinterpret_cast<uintptr_t>(cs.lpCreateParams)))
    {
    }

    KEXDIBSectionPipe* Dib() const { return dib_.get(); }
    KEXViewState& State() { return state_; }
    void AddDamage(const RECT& r)
    {
        // Set before the clipping, so a rectangle that clips to nothing still counts as a report.
        // Refresh then knows that nothing visible changed and skips the invalidation.
        tracked_ = true;
        RECT c = r;
        c.left = std::max(c.left, 0);
        c.top = std::max(c.top, 0);
        if (dib_) {
            c.right = std::min(c.right, dib_->Width());
            c.bottom = std::min(c.bottom, dib_->Height());
        }
        if (c.right <= c.left || c.bottom <= c.top)
            return;
        if (!damaged_) {
            damage_ = c;
            damaged_ = true;
            return;
        }
        // The damage is one bounding box, not a region: strips with x from 0 to 10 and from 90 to
        // 100 together invalidate everything from 0 to 100.
        damage_.left = std::min(damage_.left, c.left);
        damage_.top = std::min(damage_.top, c.top);
        damage_.right = std::max(damage_.right, c.right);
        damage_.bottom = std::max(damage_.bottom, c.bottom);
    }
    // Drops the pointer without calling the tool, so it also works for a tool that is being
    // destroyed. Another tool that is current by then keeps its gesture.
    void ForgetTool(const KEXApplier* tool)
    {
        if (tool_ == tool) {
            tool_ = nullptr;
            dragging_ = tracking_ = false;
        }
    }
    // Makes a DIB of the present size, or 16 × 16 when there is none, and leaves the installed one
    // untouched. The caller can fill it before handing it to Install.
    std::unique_ptr<KEXDIBSectionPipe> MakeDib(KEXPixelType type) const
    {
        int32_t w = 16, h = 16;
        if (dib_) {
            w = dib_->Width();
            h = dib_->Height();
        }
        auto dib = std::make_unique<KEXDIBSectionPipe>(GetDC(Handle()), type, w, h);
        dib->Allocate();
        return dib;
    }
    void Install(std::unique_ptr<KEXDIBSectionPipe> dib)
    {
        // A null DIB leaves the present one in place. Otherwise the old DIB is destroyed here, and
        // pointers obtained from Dib() before are dangling.
        if (!dib)
            return;
        dib_ = std::move(dib);
        // The new DIB does not show what the state describes; a render that trusted the old state
        // would shift pixels that are not there.
        state_ = KEXViewState {};
    }

protected:
    bool OnCreate(const CREATESTRUCT& cs) override
    {
        // A window may be created with zero width or height; the DIB gets at least one pixel each
        // way.
        auto dib = std::make_unique<KEXDIBSectionPipe>(
            GetDC(Handle()), TypeForFlags(flags_), std::max(cs.cx, 1), std::max(cs.cy, 1));
        dib->Allocate();
        dib_ = std::move(dib);
        return true;
    }
    void OnDestroy() override
    {
        tool_ = nullptr;
        dib_.reset();
    }

    bool OnSize(uint32_t, int width, int height) override
    {
        // A minimised window reports size 0 × 0. The DIB and its state then stay as they were and
        // the parent hears nothing.
        if (width > 0 && height > 0 && dib_) {
            dib_->SetSize(width, height);
            state_ = KEXViewState {};
            // The collected damage was measured against the old size. With both flags cleared, a
            // refresh without new damage reports invalidates the whole client area.
            damaged_ = tracked_ = false;
            NotifyParent(KEX_VWN_RESIZED);
        }
        return true;
    }

    // Reports the background as erased, which avoids flicker because OnPaint copies the image over
    // it.
    bool OnEraseBackground(HDC) override { return true; }

    void OnPaint(HDC hdc, const PAINTSTRUCT& ps) override
    {
        if (dib_ && dib_->Bits()) {
            const RECT& r = ps.rcPaint;
            const int32_t h = dib_->Height();
            const int32_t left = std::max(r.left, 0), top = std::max(r.top, 0);
            const int32_t right = std::min(r.right, dib_->Width()), bottom = std::min(r.bottom, h);
            // The source y counts from the bottom row of the image, unlike the window's y. With a
            // height of 100 and a paint area from row 20 to 50, it is 100 − 50 = 50.
            if (right > left && bottom > top)
                SetDIBitsToDevice(hdc, left, top, uint32_t(right - left), uint32_t(bottom - top), left,
                    h - bottom, 0, uint32_t(h), dib_->Bits(), &dib_->Info(), DIB_RGB_COLORS);
        }
        // The view is set again at each paint, because view_ may have changed with the last
        // refresh. Without parameters the marks are placed unzoomed and without offset, so mark
        // coordinates equal client pixels.
        if (show_marks_ && marks_ && dib_) {
            KEXRect window;
            RectSet(window, 0, 0, dib_->Width(), dib_->Height());
            if (view_)
                marks_->SetView(view_->offset_x, view_->offset_y, view_->zoom, window, 0);
            else
                marks_->SetView(0, 0, 1.0, window, 0);
            marks_->DrawAll(hdc);
        }
    }

    bool OnMouseDown(const MouseEvent& e) override
    {
        if (e.button == MouseEvent::Button::Left) {
            if (!tool_) {
                NotifyParent(KEX_VWN_LDOWN);
                return true;
            }
            // With the capture, moves and the button release still arrive when the pointer leaves
            // the window. OnMouseUp gives it back.
            SetCapture(Handle());
            dragging_ = true;
            // Start, current and previous position all become the press point before the tool is
            // called, so a tool that sends VWM_GETDRAGRECT from ButtonDown reads this gesture and
            // not the last one.
            SetAll(e.point);
            if (tool_->DragCursor())
                SetCursor(tool_->DragCursor());
            tool_->ButtonDown(e.keys, e.point.x, e.point.y);
            return true;
        }
        if (e.button == MouseEvent::Button::Right) {
            SetAll(e.point);
            if (tool_)
                tool_->ContextMenu(Handle(), e.point.x, e.point.y, e.keys);
            else
                NotifyParent(KEX_VWN_RDOWN);
            return true;
        }
        return false;
    }

    bool OnDoubleClick(const MouseEvent& e) override
    {
        // The second press of a double click arrives here instead of in OnMouseDown. It starts no
        // drag, and the release after it does not reach the tool, since dragging_ is false.
        if (e.button == MouseEvent::Button::Left) {
            NotifyParent(KEX_VWN_DBLCLK);
            return true;
        }
        if (e.button == MouseEvent::Button::Right) {
            SetAll(e.point);
            // A quick second right click opens the menu just as a single one does.
            if (tool_)
                tool_->ContextMenu(Handle(), e.point.x, e.point.y, e.keys);
            else
                NotifyParent(KEX_VWN_DBLCLK);
            return true;
        }
        return false;
    }

    bool OnMouseMove(const MouseEvent& e) override
    {
        if (!tool_) {
            NotifyParent(KEX_VWN_MOVE);
            return true;
        }
        if (dragging_) {
            current_.x = e.point.x;
            current_.y = e.point.y;
            // Copies are passed because previous_ moves on before the call. For a press at x = 10
            // and moves to 14 and 20, the second Drag gets 20 as current, 14 as previous and 10 as
            // start in both.
            const KEXDragRect cur = current_, prev = previous_;
            previous_ = current_;
            tool_->Drag(cur, prev);
        } else {
            tool_->Hover(e.point.x, e.point.y);
        }
        return true;
    }

    bool OnMouseUp(const MouseEvent& e) override
    {
        if (e.button != MouseEvent::Button::Left)
            return false;
        if (!tool_) {
            current_.x = e.point.x;
            current_.y = e.point.y;
            NotifyParent(KEX_VWN_LUP);
            NotifyParent(KEX_VWN_CLICK);
            return true;
        }
        // A release without a running drag, for instance after the tool was switched in
        // mid-gesture, is swallowed and not passed to the tool.
        if (dragging_) {
            ReleaseCapture();
            dragging_ = false;
            if (tool_->IdleCursor())
                SetCursor(tool_->IdleCursor());
            current_.x = e.point.x;
            current_.y = e.point.y;
            // previous_ still holds the last move, so the tool can undo or complete what its last
            // Drag did.
            tool_->ButtonUp(current_, previous_);
        }
        return true;
    }

    bool OnScroll(int bar, int request, int, HWND control) override
    {
        // Handles the window's own scroll bars; messages from a scroll bar control, or for a
        // window without either bar style, are left to the default handling.
        if (control != 0 || !(GetWindowLong(Handle(), GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL)))
            return false;
        SCROLLINFO si;
        si.fMask = SIF_ALL;
        GetScrollInfo(Handle(), bar, &si);
        // 64 bits keep a step or page added near the ends of the 32-bit range from overflowing
        // before the clamp.
        int64_t pos = si.nPos;
        switch (request) {
        case SB_LINEUP:
            pos -= 1;
            break;
        case SB_LINEDOWN:
            pos += 1;
            break;
        case SB_PAGEUP:
            pos -= int64_t(si.nPage);
            break;
        case SB_PAGEDOWN:
            pos += int64_t(si.nPage);
            break;
        case SB_THUMBTRACK:
            pos = si.nTrackPos;
            break;
        case SB_TOP:
            pos = si.nMin;
            break;
        case SB_BOTTOM:
            pos = si.nMax;
            break;
        case SB_ENDSCROLL:
            // An end without a preceding begin is ignored, so the tool or parent sees begin,
            // scrolls and end as a matched sequence.
            if (tracking_) {
                tracking_ = false;
                if (tool_)
                    tool_->ScrollEnd(GetScrollPos(Handle(), SB_HORZ), GetScrollPos(Handle(), SB_VERT));
                else
                    NotifyParent(KEX_VWN_SCROLLEND);
            }
            return true;
        default:
            return true; // the thumb position and unknown requests
        }
        // Positions a page short of the maximum are the last reachable ones.
        const int64_t highest
            = std::max<int64_t>(si.nMin, int64_t(si.nMax) - std::max<int64_t>(int64_t(si.nPage) - 1, 0));
        pos = std::clamp<int64_t>(pos, si.nMin, highest);
        SetScrollPos(Handle(), bar, int(pos), true);
        // The first movement opens the sequence. The bar already stands at its new position when
        // ScrollBegin runs.
        if (!tracking_) {
            tracking_ = true;
            if (tool_)
                tool_->ScrollBegin();
            else
                NotifyParent(KEX_VWN_SCROLLBEGIN);
        }
        if (tool_)
            tool_->Scroll(GetScrollPos(Handle(), SB_HORZ), GetScrollPos(Handle(), SB_VERT));
        else
            NotifyParent(KEX_VWN_SCROLL);
        return true;
    }

    std::optional<LRESULT> OnCommand(int id, int, HWND) override
    {
        // The command id is used directly as the index into the current tool's command table.
        KEXApplier* tool = nullptr;
        vwm::GetTool(&tool).Send(Handle());
        if (tool)
            tool->RunCommand(id);
        return LRESULT(0);
    }

    std::optional<LRESULT> OnNotify(const NMHDR&) override { return LRESULT(1); }

    std::optional<LRESULT> OnOtherMessage(uint32_t msg, WPARAM, LPARAM l) override
    {
        if (msg != WM_SETCURSOR)
            return std::nullopt;
        // The low word is the hit-test code. Over borders and scroll bars, or without a tool, the
        // arrow is shown. Answering 1 stops further processing from setting another cursor.
        if (tool_ && LOWORD(uint64_t(l)) == HTCLIENT) {
            if (tool_->IdleCursor() && tool_->DragCursor())
                SetCursor(dragging_ ? tool_->DragCursor() : tool_->IdleCursor());
        } else {
            SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW)));
        }
        return LRESULT(1);
    }

    std::optional<LRESULT> OnPrivateMessage(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case VWM_SETTOOL: {
            const vwm::SetToolArgs a = vwm::UnpackSetTool(w, l);
            // Selecting the current tool again does nothing: it is neither deactivated nor
            // rendered anew.
            if (a.tool == tool_)
                return LRESULT(0);
            if (tool_)
                tool_->Deactivate();
            tool_ = a.tool;
            // The rest of a gesture begun with the old tool must not reach the new one, which saw
            // no ButtonDown or ScrollBegin.
            dragging_ = false;
            tracking_ = false;
            if (!tool_) {
                if (dib_)
                    dib_->Clear();
                // Clearing changed the pixels, so the recorded state no longer describes them.
                state_ = KEXViewState {};
                if (a.flags & 1) {
                    ShowScrollBar(Handle(), SB_HORZ, false);
                    ShowScrollBar(Handle(), SB_VERT, false);
                }
                Refresh(a.flags, nullptr);
            } else if (tool_->Source() && dib_) {
                tool_->Activate(dib_->DeviceContext());
            }
            return LRESULT(0);
        }
        case VWM_GETDIB: {
            KEXPipe** out = vwm::UnpackGetDib(w, l);
            if (!out)
                return LRESULT(0);
            *out = dib_.get();
            // The sender may draw into it: what it shows is no longer known.
            state_.valid = false;
            return LRESULT(dib_ ? 1 : 0);
        }
        case VWM_GETDRAGRECT: {
            const vwm::DragRectArgs a = vwm::UnpackGetDragRect(w, l);
            // Selector 0 is the current rectangle and 1 the previous one. The caller's array must
            // hold four values: x, y, start x, start y.
            if (!a.rect || (a.which != 0 && a.which != 1))
                return LRESULT(0);
            const KEXDragRect& r = a.which == 0 ? current_ : previous_;
            a.rect[0] = r.x;
            a.rect[1] = r.y;
            a.rect[2] = r.start_x;
            a.rect[3] = r.start_y;
            return LRESULT(1);
        }
        case VWM_NOTIFY:
            NotifyParent(vwm::UnpackNotify(w, l));
            return LRESULT(0);
        case VWM_RENDER: {
            const vwm::RenderArgs a = vwm::UnpackRender(w, l);
            if (tool_)
                tool_->Render(a.params, a.flags);
            return LRESULT(1);
        }
        case VWM_GETTOOL: {
            KEXApplier** out = vwm::UnpackGetTool(w, l);
            if (!out)
                return LRESULT(0);
            *out = tool_;
            return LRESULT(1);
        }
        case VWM_SETGREY: {
            const bool grey = vwm::UnpackSetGrey(w, l);
            // Only grey against not grey counts: asking for colour keeps a BGR DIB even when the
            // default type is BGRX. Result 1 tells the sender that the DIB was replaced and needs
            // a new render.
            if (dib_ && (dib_->RowType() == KEX_PT_GRAY_8) == grey)
                return LRESULT(0);
            Install(MakeDib(grey ? KEX_PT_GRAY_8 : g_default_type));
            return LRESULT(1);
        }
        case VWM_SHOWMARKS: {
            // Returns the former setting so the sender can restore it. The change shows at the
            // next paint, as nothing is invalidated here.
            const bool previous = show_marks_;
            show_marks_ = vwm::UnpackShowMarks(w, l);
            return LRESULT(previous ? 1 : 0);
        }
        case VWM_SETMARKS:
            marks_ = vwm::UnpackSetMarks(w, l);
            return LRESULT(1);
        case VWM_REFRESH: {
            const vwm::RenderArgs a = vwm::UnpackRefresh(w, l);
            Refresh(a.flags, a.params);
            return LRESULT(1);
        }
        default:
            return std::nullopt;
        }
    }

private:
    void SetAll(POINT p)
    {
        current_ = { p.x, p.y, p.x, p.y };
        previous_ = current_;
    }

    void Refresh(uint32_t flags, KEXRenderParams* params)
    {
        // The pointer is kept for later paints, not just for this refresh, so the parameters must
        // outlive their use as the view.
        view_ = params;
        // After a tool's render only what it changed; anything else may have changed it all.
        if (flags & vwm::kRefreshInvalidate) {
            if (damaged_)
                InvalidateRect(Handle(), &damage_, false);
            else if (!tracked_)
                InvalidateRect(Handle(), nullptr, false);
        }
        damaged_ = tracked_ = false;
        // Paints synchronously and before the notification, so the parent is told once the new
        // image is on the screen.
        if (flags & vwm::kRefreshNow)
            UpdateWindow(Handle());
        if (flags & vwm::kRefreshNotify)
            NotifyParent(KEX_VWN_RENDERED);
    }

    void NotifyParent(int code)
    {
        // Ids are cut to 16 bits. A viewer whose id is 0 after that sends no notifications at all.
        const uint16_t id = LOWORD(uint64_t(uint32_t(GetDlgCtrlID(Handle()))));
        if (id == 0)
            return;
        HWND parent = GetParent(Handle());
        if (!parent)
            return;
        NMHDR header;
        header.hwndFrom = Handle();
        header.idFrom = id;
        header.code = code;
        // SendMessage returns after the parent has handled the message, so the header can live on
        // the stack.
        SendMessage(parent, WM_NOTIFY, WPARAM(id), reinterpret_cast<LPARAM>(&header));
    }

    // Fields, in order.
    std::unique_ptr<KEXDIBSectionPipe> dib_;
    uint32_t flags_;
    bool dragging_ = false;
    bool tracking_ = false;
    KEXDragRect current_, previous_;
    KEXApplier* tool_ = nullptr;
    KEXRenderParams* view_ = nullptr;
    MarkList* marks_ = nullptr;
    bool show_marks_ = false;
    // What the DIB shows, and what the renders since the last refresh changed.
    KEXViewState state_;
    // Meaningful only while damaged_ is true; client pixels, with right and bottom exclusive.
    RECT damage_;
    bool damaged_ = false;
    bool tracked_ = false; // a tool's render said what it changed (possibly nothing)
};

// Gives null when the handle has no viewer behind it, which the callers below test.
KEXViewer* ViewerOf(HWND hwnd)
{
    return KEXWindow::FromHandleAs<KEXViewer>(hwnd);
}

} // namespace

void RegisterViewerClass(HINSTANCE module)
{
    WNDCLASS existing;
    // GetClassInfo sets the last error when the class is not registered yet. The caller's value is
    // put back, since that is the normal first call.
    const uint32_t last = GetLastError();
    const bool registered = GetClassInfo(module, "KEXVIW", &existing);
    SetLastError(last);
    if (registered)
        return;
    HDC mem = CreateCompatibleDC(0);
    g_default_type = GetDeviceCaps(mem, BITSPIXEL) == 32 ? KEX_PT_BGRX_8 : KEX_PT_BGR_8;
    DeleteDC(mem);
    WNDCLASS wc;
    // CS_OWNDC gives the window a lasting DC of its own, so the DIBs can keep using what GetDC
    // returned without a release. CS_DBLCLKS is needed for OnDoubleClick to be reached.
    wc.style = CS_BYTEALIGNWINDOW | CS_OWNDC | CS_DBLCLKS;
    wc.cbWndExtra = 12;
    wc.hInstance = module;
    wc.lpszClassName = "KEXVIW";
    RegisterWindowClass<KEXViewer>(wc);
}

KEXPixelType ViewerDefaultDibType()
{
    return g_default_type;
}

HWND CreateViewerWindow(HWND parent, int32_t x, int32_t y, int32_t width, int32_t height, HINSTANCE module,
    int32_t id, uint32_t flags)
{
    uint32_t style = WS_CLIPCHILDREN | ((flags & KEX_VIEWER_POPUP) ? WS_POPUP : WS_CHILD);
    if (flags & KEX_VIEWER_SCROLLBARS)
        style |= WS_HSCROLL | WS_VSCROLL;
    if (flags & KEX_VIEWER_BORDER)
        style |= WS_BORDER;
    // The flags travel as the creation parameter, from which the KEXViewer constructor takes them
    // back for the choice of DIB type. The class must have been registered before.
    return CreateWindowEx(0, "KEXVIW", "", style, x, y, width, height, parent, uint32_t(id), module,
        reinterpret_cast<void*>(uintptr_t(flags)));
}

// The result belongs to the caller and is not shown until InstallViewerDib takes it. A handle that
// is no viewer raises an error here.
std::unique_ptr<KEXDIBSectionPipe> MakeViewerDib(HWND viewer, bool grey)
{
    KEXViewer* v = ViewerOf(viewer);
    if (!v)
        KEX_RAISE(-1, "MakeViewerDib: not a viewer window");
    return v->MakeDib(grey ? KEX_PT_GRAY_8 : g_default_type);
}

// Takes ownership in any case: for a handle that is no viewer the DIB is destroyed on return.
void InstallViewerDib(HWND viewer, std::unique_ptr<KEXDIBSectionPipe> dib)
{
    if (KEXViewer* v = ViewerOf(viewer))
        v->Install(std::move(dib));
}

// Unlike VWM_GETDIB this leaves the recorded state valid and hands it out, so a renderer can
// compare it with the new view. Whoever draws into the DIB must update the state to match. A null
// state is allowed.
KEXDIBSectionPipe* ViewerRenderTarget(HWND viewer, KEXViewState** state)
{
    KEXViewer* v = ViewerOf(viewer);
    if (!v || !v->Dib()) {
        if (state)
            *state = nullptr;
        return nullptr;
    }
    if (state)
        *state = &v->State();
    return v->Dib();
}

// Must be called before a tool that may be current is destroyed, as the viewer keeps a bare
// pointer to it.
void ViewerForgetTool(HWND viewer, const KEXApplier* tool)
{
    if (KEXViewer* v = ViewerOf(viewer))
        v->ForgetTool(tool);
}

// Calls add up until the next refresh, so report the changed areas first and refresh afterwards.
void ViewerAddDamage(HWND viewer, const RECT& client)
{
    if (KEXViewer* v = ViewerOf(viewer))
        v->AddDamage(client);
}
