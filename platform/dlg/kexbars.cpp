// Trackbars, progress bars, up-down controls and animations.
#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/dlg/kexctl_pvt.h"

namespace kexplat::dlg {

namespace {

// The thumb's size along the track. Being odd, it centres on a pixel: from 5 before the position
// to 5 after it.
constexpr int kThumbWidth = 11;
// Free space at each end of the channel. It exceeds half the thumb's width, so at an end position
// the thumb still lies inside: centred at 8, it covers 3 to 13.
constexpr int kChannelMargin = 8;

// ---- trackbar ------------------------------------------------------------------------------------

class Trackbar : public Control {
public:
    bool Vertical() const { return (Style() & TBS_VERT) != 0; }

    // Messages that set a value change the fields without telling the parent; only mouse, keys and
    // Drag() reach Scroll(). Callers can therefore set a position from within their own scroll
    // handler without a loop.
    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case WM_CREATE:
            // The thumb's length follows the control's thickness less 8, held between 8 and 21: a
            // height of 24 gives 16, a height of 40 gives 21. With TBS_FIXEDLENGTH the default
            // stays until TBM_SETTHUMBLENGTH.
            if (!(Style() & TBS_FIXEDLENGTH)) {
                RECT r = Client();
                thumbLength_ = std::max(8, (Vertical() ? r.Width() : r.Height()) - 8);
                thumbLength_ = std::min(thumbLength_, 21);
            }
            return 0;
        case TBM_GETPOS:
            return pos_;
        case TBM_GETRANGEMIN:
            return min_;
        case TBM_GETRANGEMAX:
            return max_;
        case TBM_SETPOS:
            pos_ = std::clamp(int(l), min_, std::max(min_, max_));
            if (w)
                Invalidate();
            return 0;
        case TBM_SETRANGE:
            // Both halves are read as signed 16-bit values, the minimum in the low word. Limits
            // outside -32768 to 32767 need TBM_SETRANGEMIN and TBM_SETRANGEMAX.
            min_ = int16_t(LOWORD(uint64_t(l)));
            max_ = int16_t(HIWORD(uint64_t(l)));
            Range(w != 0);
            return 0;
        case TBM_SETRANGEMIN:
            min_ = int(l);
            Range(w != 0);
            return 0;
        case TBM_SETRANGEMAX:
            max_ = int(l);
            Range(w != 0);
            return 0;
        case TBM_SETPAGESIZE: {
            int old = page_;
            page_ = int(l);
            return old;
        }
        case TBM_GETPAGESIZE:
            return page_;
        case TBM_SETLINESIZE: {
            int old = line_;
            line_ = int(l);
            return old;
        }
        case TBM_GETLINESIZE:
            return line_;
        case TBM_SETTHUMBLENGTH:
            thumbLength_ = std::max(4, int(w));
            Invalidate();
            return 0;
        case TBM_GETTHUMBLENGTH:
            return thumbLength_;
        case TBM_GETTHUMBRECT:
            if (l)
                *reinterpret_cast<RECT*>(l) = ThumbRect();
            return 0;
        case TBM_GETCHANNELRECT:
            if (l)
                *reinterpret_cast<RECT*>(l) = ChannelRect();
            return 0;
        case WM_LBUTTONDOWN: {
            if (Style() & WS_TABSTOP)
                SetFocus(hwnd);
            int x = GET_X_LPARAM(l), y = GET_Y_LPARAM(l);
            RECT t = ThumbRect();
            if (x >= t.left && x < t.right && y >= t.top && y < t.bottom) {
                dragging_ = true;
                SetCapture(hwnd);
            } else {
                // A press beside the thumb moves one page towards the pointer, judged against the
                // thumb's centre along the track.
                int along = Vertical() ? y : x;
                int thumbAt = Vertical() ? (t.top + t.bottom) / 2 : (t.left + t.right) / 2;
                Step(along < thumbAt ? TB_PAGEUP : TB_PAGEDOWN);
                // Set for page steps in both directions: it records that the release of the button
                // still owes the parent a TB_ENDTRACK.
                pagingUp_ = true;
            }
            return 0;
        }
        case WM_MOUSEMOVE:
            if (dragging_) {
                // The thumb's centre follows the pointer. Moves too small to reach another value
                // send nothing, so the parent gets one TB_THUMBTRACK per change of position.
                int p = PositionAt(Vertical() ? GET_Y_LPARAM(l) : GET_X_LPARAM(l));
                if (p != pos_) {
                    pos_ = p;
                    Invalidate();
                    Scroll(TB_THUMBTRACK, pos_);
                }
            }
            return 0;
        case WM_LBUTTONUP:
            if (dragging_) {
                // The drag state ends before the parent hears of it. TB_THUMBPOSITION carries the
                // final value and must come before TB_ENDTRACK, which carries none.
                dragging_ = false;
                ReleaseCapture();
                Scroll(TB_THUMBPOSITION, pos_);
                Scroll(TB_ENDTRACK, 0);
            } else if (pagingUp_) {
                pagingUp_ = false;
                Scroll(TB_ENDTRACK, 0);
            }
            return 0;
        case WM_KEYDOWN:
            switch (w) {
            case VK_LEFT:
            case VK_UP:
                Step(TB_LINEUP);
                break;
            case VK_RIGHT:
            case VK_DOWN:
                Step(TB_LINEDOWN);
                break;
            case VK_PRIOR:
                Step(TB_PAGEUP);
                break;
            case VK_NEXT:
                Step(TB_PAGEDOWN);
                break;
            case VK_HOME:
                Step(TB_TOP);
                break;
            case VK_END:
                Step(TB_BOTTOM);
                break;
            default:
                return 0;
            }
            return 0;
        case WM_KEYUP:
            // These are the keys WM_KEYDOWN acts on, and the two lists must stay alike. A held key
            // can send several steps but ends with one TB_ENDTRACK.
            if (w == VK_LEFT || w == VK_UP || w == VK_RIGHT || w == VK_DOWN || w == VK_PRIOR || w == VK_NEXT
                || w == VK_HOME || w == VK_END)
                Scroll(TB_ENDTRACK, 0);
            return 0;
        }
        return Default(msg, w, l);
    }

    uint32_t DlgCode() const override { return DLGC_WANTARROWS; }

    // What a drag of the thumb to a position sends.
    void Drag(int position)
    {
        // A position outside the range goes to the nearer limit. If the value does not change,
        // TB_THUMBTRACK is left out, as with the mouse, but the two closing messages are still
        // sent.
        int p = std::clamp(position, min_, std::max(min_, max_));
        if (p != pos_) {
            pos_ = p;
            Invalidate();
            Scroll(TB_THUMBTRACK, pos_);
        }
        Scroll(TB_THUMBPOSITION, pos_);
        Scroll(TB_ENDTRACK, 0);
    }

    void Paint(HDC dc, const RECT& r) override
    {
        HBRUSH brush = CtlColor(WM_CTLCOLORSTATIC, dc);
        FillRect(dc, &r, brush);
        RECT ch = ChannelRect();
        DrawEdge(dc, &ch, EDGE_SUNKEN, BF_RECT);
        if ((Style() & TBS_AUTOTICKS) && !(Style() & TBS_NOTICKS) && max_ > min_) {
            int span = Vertical() ? ch.Height() : ch.Width();
            int step = 1;
            // The tick step grows tenfold until the ticks have about three pixels each. With a
            // channel of 284 pixels the limit is 94: a range of 1000 gives 1000, then 100, then 10
            // intervals, so a tick at every 100. Ticks count from min_, so max_ gets one only if
            // the step divides the range.
            while ((max_ - min_) / step > span / 3)
                step *= 10;
            COLORREF tick = GetSysColor(COLOR_BTNTEXT);
            for (int v = min_; v <= max_; v += step) {
                int at = Offset(v);
                if (Vertical())
                    Line(dc, r.right - 4, at, r.right - 1, at, tick);
                else
                    Line(dc, at, r.bottom - 4, at, r.bottom - 1, tick);
            }
        }
        if (!(Style() & TBS_NOTHUMB))
            ButtonFace(dc, ThumbRect(), dragging_, false);
        if (Focused()) {
            RECT f { r.left, r.top, r.right, r.bottom };
            DrawFocusRect(dc, &f);
        }
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "trackbar";
        s.position = pos_;
        s.rangeMin = min_;
        s.rangeMax = max_;
    }

private:
    // Changes of either limit end here, which keeps min_ <= pos_ <= max_. A minimum set above the
    // maximum pulls the maximum up with it. The position is corrected even when no redraw was
    // asked for.
    void Range(bool redraw)
    {
        if (max_ < min_)
            max_ = min_;
        pos_ = std::clamp(pos_, min_, max_);
        if (redraw)
            Invalidate();
    }
    // The pixels the thumb's centre can travel. At least 1, because PositionAt() divides by it and
    // a control may be smaller than its two margins.
    int Span() const
    {
        RECT r = Client();
        return std::max(1, (Vertical() ? r.Height() : r.Width()) - 2 * kChannelMargin);
    }
    // Maps a value to the pixel of the thumb's centre. With a span of 300 and a range of 0 to 100,
    // value 20 lies at 8 + 60 = 68. The product is taken in 64 bits since a wide range times the
    // span can exceed an int.
    int Offset(int value) const
    {
        int range = std::max(1, max_ - min_);
        return kChannelMargin + int(int64_t(value - min_) * Span() / range);
    }
    // The inverse of Offset(), rounded to the nearest value. With a span of 300 and a range of 0
    // to 100, pixel 69 gives (6100 + 150) / 300 = 20 and pixel 70 gives (6200 + 150) / 300 = 21.
    // Half the span takes the sign of v because integer division truncates towards zero. A pointer
    // beyond the ends yields the limit.
    int PositionAt(int along) const
    {
        int range = std::max(0, max_ - min_);
        int64_t v = int64_t(along - kChannelMargin) * range;
        int p = min_ + int((v + (v >= 0 ? Span() / 2 : -Span() / 2)) / Span());
        return std::clamp(p, min_, max_);
    }
    RECT ChannelRect() const
    {
        RECT r = Client();
        int mid = Vertical() ? r.Width() / 2 : r.Height() / 2;
        if (Vertical())
            return RECT { mid - 2, kChannelMargin, mid + 2, r.Height() - kChannelMargin };
        return RECT { kChannelMargin, mid - 2, r.Width() - kChannelMargin, mid + 2 };
    }
    // Painting and hit testing both use this rectangle, so they agree. The far edges are computed
    // from the near ones plus the full size, so an odd length such as 21 loses no pixel to the
    // halving.
    RECT ThumbRect() const
    {
        RECT r = Client();
        int at = Offset(pos_);
        int len = std::min(thumbLength_, Vertical() ? r.Width() : r.Height());
        int mid = Vertical() ? r.Width() / 2 : r.Height() / 2;
        if (Vertical())
            return RECT { mid - len / 2, at - kThumbWidth / 2, mid - len / 2 + len,
                at - kThumbWidth / 2 + kThumbWidth };
        return RECT { at - kThumbWidth / 2, mid - len / 2, at - kThumbWidth / 2 + kThumbWidth,
            mid - len / 2 + len };
    }
    void Scroll(int code, int pos)
    {
        HWND parent = Parent();
        if (!parent)
            return;
        // Only the two thumb codes carry a position, cut to 16 bits by the message. For the other
        // codes the parent has to ask with TBM_GETPOS, which works inside its handler because
        // callers set pos_ before they come here.
        bool withPos = code == TB_THUMBTRACK || code == TB_THUMBPOSITION;
        SendMessage(
            parent, Vertical() ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, withPos ? pos : 0), LPARAM(hwnd));
    }
    // The parent is told even when the position was already at its limit and did not move.
    void Step(int code)
    {
        int p = pos_;
        switch (code) {
        case TB_LINEUP:
            p -= line_;
            break;
        case TB_LINEDOWN:
            p += line_;
            break;
        case TB_PAGEUP:
            p -= page_;
            break;
        case TB_PAGEDOWN:
            p += page_;
            break;
        case TB_TOP:
            p = min_;
            break;
        case TB_BOTTOM:
            p = max_;
            break;
        default:
            break;
        }
        pos_ = std::clamp(p, min_, max_);
        Invalidate();
        Scroll(code, 0);
    }

    int min_ = 0, max_ = 100, pos_ = 0, page_ = 20, line_ = 1;
    int thumbLength_ = 21;
    bool dragging_ = false, pagingUp_ = false;
};

// ---- progress bar -----------------------------------------------------------------------------------

class Progress : public Control {
public:
    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case PBM_SETRANGE: {
            // The former limits are packed as 16-bit halves, so limits beyond that width come back
            // cut. PBM_GETRANGE gives them whole.
            LRESULT old = LRESULT(MAKELONG(uint32_t(min_), uint32_t(max_)));
            // Unlike the trackbar's, these words are unsigned: limits from 0 to 65535. Negative
            // limits need PBM_SETRANGE32.
            min_ = int(LOWORD(uint64_t(l)));
            max_ = int(HIWORD(uint64_t(l)));
            Clamp();
            return old;
        }
        case PBM_SETRANGE32: {
            LRESULT old = LRESULT(MAKELONG(uint32_t(min_), uint32_t(max_)));
            min_ = int(w);
            max_ = int(l);
            Clamp();
            return old;
        }
        case PBM_GETRANGE: {
            if (l) {
                auto* range = reinterpret_cast<int*>(l);
                range[0] = min_;
                range[1] = max_;
            }
            // The structure gets both limits; the result is the minimum for a nonzero w, else the
            // maximum.
            return w ? min_ : max_;
        }
        case PBM_SETPOS:
            return Move(int(w));
        case PBM_DELTAPOS:
            return Move(pos_ + int(w));
        case PBM_SETSTEP: {
            int old = step_;
            step_ = int(w);
            return old;
        }
        case PBM_STEPIT: {
            int old = pos_;
            int p = pos_ + step_;
            // With 0 to 100 and a step of 10, position 95 goes to 105 and so to 5. Exactly 100 is
            // kept, so a full bar is shown before the next step goes to 10.
            if (p > max_)
                p = min_ + (p - max_); // past the end it starts over
            Move(p);
            return old;
        }
        case PBM_GETPOS:
            return pos_;
        case PBM_SETBARCOLOR: {
            COLORREF old = bar_;
            bar_ = COLORREF(l);
            Invalidate();
            return LRESULT(old);
        }
        case PBM_SETBKCOLOR: {
            COLORREF old = bk_;
            bk_ = COLORREF(l);
            Invalidate();
            return LRESULT(old);
        }
        }
        return Default(msg, w, l);
    }

    void Paint(HDC dc, const RECT& r) override
    {
        FillSolid(dc, r, bk_ == CLR_DEFAULT ? GetSysColor(COLOR_BTNFACE) : bk_);
        RECT e = r;
        DrawEdge(dc, &e, EDGE_SUNKEN, BF_RECT);
        // A range of nothing counts as 1 to avoid dividing by zero. The bar keeps two pixels clear
        // for the sunken edge: 204 pixels wide leaves 200, and position 25 of 100 fills 50 of
        // them.
        int range = std::max(1, max_ - min_);
        int inner = std::max(0, r.Width() - 4);
        int filled = int(int64_t(pos_ - min_) * inner / range);
        RECT bar { 2, 2, 2 + filled, r.bottom - 2 };
        if (filled > 0)
            FillSolid(dc, bar, bar_ == CLR_DEFAULT ? GetSysColor(COLOR_HIGHLIGHT) : bar_);
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "progress";
        s.position = pos_;
        s.rangeMin = min_;
        s.rangeMax = max_;
    }

private:
    // For changes of the range: it puts the limits in order first, since std::clamp needs them so,
    // and then brings the position inside.
    void Clamp()
    {
        if (max_ < min_)
            max_ = min_;
        pos_ = std::clamp(pos_, min_, max_);
        Invalidate();
    }
    int Move(int p)
    {
        int old = pos_;
        pos_ = std::clamp(p, min_, max_);
        Invalidate();
        return old;
    }
    int min_ = 0, max_ = 100, pos_ = 0, step_ = 10;
    COLORREF bar_ = CLR_DEFAULT, bk_ = CLR_DEFAULT;
};

// ---- up-down ------------------------------------------------------------------------------------------

class UpDown : public Control {
public:
    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case WM_CREATE:
            if (Style() & UDS_AUTOBUDDY) {
                // The buddy is the control created just before this one.
                std::vector<HWND> siblings = GetChildren(Parent());
                auto it = std::find(siblings.begin(), siblings.end(), hwnd);
                // The first child has nothing before it, and then buddy_ stays 0.
                if (it != siblings.end() && it != siblings.begin())
                    Attach(*(it - 1));
            }
            return 0;
        case UDM_SETRANGE:
            // The upper limit is in the low word, the reverse of TBM_SETRANGE. The limits are kept
            // as given, even when lower_ is above upper_; code that uses them as bounds sorts them
            // first.
            upper_ = int16_t(LOWORD(uint64_t(l)));
            lower_ = int16_t(HIWORD(uint64_t(l)));
            return 0;
        case UDM_GETRANGE:
            return LRESULT(MAKELONG(uint32_t(upper_), uint32_t(lower_)));
        case UDM_SETRANGE32:
            lower_ = int(w);
            upper_ = int(l);
            return 0;
        case UDM_GETRANGE32:
            if (w)
                *reinterpret_cast<int*>(w) = lower_;
            if (l)
                *reinterpret_cast<int*>(l) = upper_;
            return 0;
        case UDM_SETPOS:
        case UDM_SETPOS32: {
            int old = pos_;
            pos_ = Clamp(msg == UDM_SETPOS ? int(int16_t(LOWORD(uint64_t(l)))) : int(l));
            UpdateBuddy();
            Invalidate();
            return old;
        }
        case UDM_GETPOS:
            // The user may have typed into the buddy since the last change, so its text is taken
            // over before the position is reported.
            ReadBuddy();
            // Only the low word carries the position: -1 comes back as 65535, and the caller has
            // to cast it to a signed 16-bit value.
            return LRESULT(uint32_t(uint16_t(pos_)));
        case UDM_GETPOS32:
            ReadBuddy();
            if (l)
                *reinterpret_cast<int*>(l) = 0;
            return pos_;
        case UDM_SETBUDDY: {
            HWND old = buddy_;
            Attach(HWND(w));
            return LRESULT(old);
        }
        case UDM_GETBUDDY:
            return LRESULT(buddy_);
        case WM_LBUTTONDOWN: {
            RECT r = Client();
            bool horz = (Style() & UDS_HORZ) != 0;
            // The right half of a horizontal control counts up, as does the upper half of a
            // vertical one. Paint() lays out its arrows to match.
            bool up = horz ? GET_X_LPARAM(l) >= r.Width() / 2 : GET_Y_LPARAM(l) < r.Height() / 2;
            Nudge(up ? 1 : -1);
            return 0;
        }
        }
        return Default(msg, w, l);
    }

    // One press of an arrow: UDN_DELTAPOS (the parent may refuse), the new position, the buddy's
    // text, then the scroll messages to the parent.
    void Nudge(int delta)
    {
        ReadBuddy();
        NMUPDOWN nm;
        nm.iPos = pos_;
        nm.iDelta = delta;
        // The parent's handler may destroy this control, and the object with it. The handle is
        // kept in a local so the check after the call needs no member.
        HWND self = hwnd;
        if (SendNotify(hwnd, &nm.hdr, UDN_DELTAPOS) || !IsWindow(self))
            return;
        // The delta is read back from the structure, so the parent can change the step as well as
        // refuse it.
        int next = pos_ + nm.iDelta;
        int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
        // With 0 to 100, one up from 100 gives 0 under UDS_WRAP and stays 100 without it. However
        // far a step overshoots, wrapping lands on the opposite limit, not on the remainder.
        if (next < lo || next > hi)
            next = (Style() & UDS_WRAP) ? (next < lo ? hi : lo) : std::clamp(next, lo, hi);
        // Position and buddy text are both updated before the scroll messages, so a parent that
        // reads either in its handler sees the new value.
        pos_ = next;
        UpdateBuddy();
        Invalidate();
        HWND parent = Parent();
        uint32_t msg = (Style() & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
        if (parent) {
            SendMessage(parent, msg, MAKEWPARAM(SB_THUMBPOSITION, pos_), LPARAM(hwnd));
            SendMessage(parent, msg, MAKEWPARAM(SB_ENDSCROLL, pos_), LPARAM(hwnd));
        }
    }

    void Paint(HDC dc, const RECT& r) override
    {
        bool horz = (Style() & UDS_HORZ) != 0;
        RECT a = r, b = r;
        if (horz)
            a.right = b.left = r.Width() / 2;
        else
            a.bottom = b.top = r.Height() / 2;
        ButtonFace(dc, a, false, false);
        ButtonFace(dc, b, false, false);
        COLORREF ink = Enabled() ? 0 : GetSysColor(COLOR_GRAYTEXT);
        int cxa = (a.left + a.right) / 2, cya = (a.top + a.bottom) / 2;
        int cxb = (b.left + b.right) / 2, cyb = (b.top + b.bottom) / 2;
        // Each arrow is built from its tip in three strokes, spanning 1, 3 and 5 pixels.
        for (int i = 0; i < 3; ++i) {
            if (horz) {
                Line(dc, cxa - 1 + i, cya - i, cxa - 1 + i, cya + i + 1, ink); // left arrow
                Line(dc, cxb + 1 - i, cyb - i, cxb + 1 - i, cyb + i + 1, ink); // right arrow
            } else {
                Line(dc, cxa - i, cya - 1 + i, cxa + i + 1, cya - 1 + i, ink); // up arrow
                Line(dc, cxb - i, cyb + 1 - i, cxb + i + 1, cyb + 1 - i, ink); // down arrow
            }
        }
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "updown";
        s.position = pos_;
        s.rangeMin = std::min(lower_, upper_);
        s.rangeMax = std::max(lower_, upper_);
    }

private:
    int Clamp(int p) const { return std::clamp(p, std::min(lower_, upper_), std::max(lower_, upper_)); }
    // With an align style the two share the buddy's former rectangle. A buddy 100 wide at x 10 and
    // an up-down 16 wide end as 84 pixels at 10 and 16 at 94 for UDS_ALIGNRIGHT, which wins if
    // both styles are set. The up-down takes the buddy's height.
    void Attach(HWND buddy)
    {
        buddy_ = buddy;
        if (!buddy_)
            return;
        if (Style() & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) {
            RECT br, me;
            GetWindowRect(buddy_, &br);
            GetWindowRect(hwnd, &me);
            POINT p { br.left, br.top };
            // The window rectangle is in screen coordinates, while MoveWindow places a child in
            // its parent's client coordinates.
            ScreenToClient(Parent(), &p);
            int w = me.Width();
            if (Style() & UDS_ALIGNRIGHT) {
                MoveWindow(buddy_, p.x, p.y, std::max(1, br.Width() - w), br.Height(), true);
                MoveWindow(hwnd, p.x + std::max(1, br.Width() - w), p.y, w, br.Height(), true);
            } else {
                MoveWindow(hwnd, p.x, p.y, w, br.Height(), true);
                MoveWindow(buddy_, p.x + w, p.y, std::max(1, br.Width() - w), br.Height(), true);
            }
        }
    }
    void UpdateBuddy()
    {
        if (buddy_ && (Style() & UDS_SETBUDDYINT) && IsWindow(buddy_)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%d", pos_);
            SetWindowText(buddy_, buf);
        }
    }
    // Takes the position from the buddy's text. Text without a leading number leaves pos_ alone,
    // "12abc" counts as 12, and 500 in a range of 0 to 100 becomes 100 without the text being
    // rewritten here. The value is limited to 32 bits before the cast, as long can be wider than
    // int.
    void ReadBuddy()
    {
        if (!buddy_ || !(Style() & UDS_SETBUDDYINT) || !IsWindow(buddy_))
            return;
        std::string t = GetWindowText(buddy_);
        char* end = nullptr;
        long v = std::strtol(t.c_str(), &end, 10);
        if (end && end != t.c_str())
            pos_ = Clamp(int(std::clamp<long>(v, INT32_MIN, INT32_MAX)));
    }
    int lower_ = 0, upper_ = 100, pos_ = 0;
    // A handle only, 0 for none. The buddy can be destroyed independently, hence the IsWindow
    // tests before its text is used.
    HWND buddy_ = 0;
};

// ---- animation -------------------------------------------------------------------------------------------

std::map<std::pair<HINSTANCE, int>, AnimationResource>& Animations()
{
    // Allocated once and never freed, so it outlasts controls torn down at exit. Controls keep
    // pointers to its entries, which std::map leaves in place when others are added.
    static auto* map = new std::map<std::pair<HINSTANCE, int>, AnimationResource>();
    return *map;
}

class Animation : public Control {
public:
    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case ACM_OPEN: {
            // The running clip is stopped while anim_ still refers to it, and without ACN_STOP.
            // Opening a null name ends here with success, which is how a clip is closed.
            Stop(false);
            anim_ = nullptr;
            frame_ = 0;
            Invalidate();
            const char* name = reinterpret_cast<const char*>(l);
            if (!name)
                return 1;
            // Only numbered resources can be opened; a name that is a real string, such as a file
            // path, is answered with failure.
            if (!IS_INTRESOURCE(name))
                return 0;
            HINSTANCE inst = w ? HINSTANCE(w) : GetWindowInstance(hwnd);
            auto it = Animations().find({ inst, int(reinterpret_cast<uintptr_t>(name)) });
            if (it == Animations().end())
                return 0;
            anim_ = &it->second;
            if (Style() & ACS_AUTOPLAY)
                Play(-1, 0, -1);
            return 1;
        }
        case ACM_PLAY:
            // The low word is the first frame and the high word the last. Both are signed so that
            // 65535 arrives as -1, which Play() takes as the clip's end.
            return Play(
                       int(intptr_t(w)), int(int16_t(LOWORD(uint64_t(l)))), int(int16_t(HIWORD(uint64_t(l)))))
                ? 1
                : 0;
        case ACM_STOP:
            Stop(true);
            return 1;
        case WM_TIMER:
            // The test of playing_ ignores a tick that arrives after Stop().
            if (w == 1 && playing_) {
                // The frame advances to to_, then a pass is over. A negative repeat_ starts again
                // forever; otherwise it counts down. Two repeats of frames 0 to 2 show 0 1 2 0 1 2
                // and stop with frame 2 still on view.
                if (frame_ < to_) {
                    ++frame_;
                } else if (repeat_ < 0 || --repeat_ > 0) {
                    frame_ = from_;
                } else {
                    Stop(true);
                }
                Invalidate();
            }
            return 0;
        case WM_DESTROY:
            Stop(false);
            return Default(msg, w, l);
        }
        return Default(msg, w, l);
    }

    void Paint(HDC dc, const RECT& r) override
    {
        HBRUSH brush = CtlColor(WM_CTLCOLORSTATIC, dc);
        FillRect(dc, &r, brush);
        if (!anim_ || anim_->frames.empty())
            return;
        // RegisterAnimation() can replace an open clip by one with fewer frames, so the index is
        // limited again here.
        int f = std::clamp(frame_, 0, int(anim_->frames.size()) - 1);
        const auto& px = anim_->frames[size_t(f)];
        if (px.size() != size_t(anim_->width) * size_t(anim_->height))
            return;
        int x = (Style() & ACS_CENTER) ? (r.Width() - anim_->width) / 2 : 0;
        int y = (Style() & ACS_CENTER) ? (r.Height() - anim_->height) / 2 : 0;
        DrawPixels(dc, px.data(), anim_->width, anim_->height, x, y);
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "animation";
        s.position = frame_;
        s.rangeMin = from_;
        s.rangeMax = to_;
        s.text = playing_ ? "playing" : "stopped";
    }

private:
    // Returns false when no clip with frames is open. A repeat of 0 plays once, a last frame that
    // is negative or too high means the clip's end, and one before the first frame is raised to
    // it.
    bool Play(int repeat, int from, int to)
    {
        if (!anim_ || anim_->frames.empty())
            return false;
        int last = int(anim_->frames.size()) - 1;
        from_ = std::clamp(from, 0, last);
        to_ = (to < 0 || to > last) ? last : std::max(to, from_);
        repeat_ = repeat == 0 ? 1 : repeat;
        frame_ = from_;
        Invalidate();
        // A single frame played a finite number of times gets no timer and sends no ACN_START.
        if (from_ == to_ && repeat_ > 0) {
            // One frame shown, as for a still picture.
            return true;
        }
        playing_ = true;
        SetTimer(hwnd, 1, uint32_t(std::max(anim_->frameMs, 10)));
        // Sent last, when the state and timer are in place, so a handler that answers with
        // ACM_STOP finds a running clip to stop.
        Command(ACN_START);
        return true;
    }
    void Stop(bool notify)
    {
        if (!playing_)
            return;
        // Cleared before the notice goes out, so the handler can start the clip again. When
        // nothing plays, the early return keeps a second stop from sending another ACN_STOP.
        playing_ = false;
        KillTimer(hwnd, 1);
        if (notify)
            Command(ACN_STOP);
    }
    // Points into the map of Animations() and is not owned; null while no clip is open.
    const AnimationResource* anim_ = nullptr;
    int frame_ = 0, from_ = 0, to_ = 0, repeat_ = 0;
    bool playing_ = false;
};

} // namespace

// Acts as one press of an arrow. True means only that the handle is an up-down control; the parent
// may still have refused the change.
bool NudgeUpDown(HWND updown, int delta)
{
    auto* u = FindControlAs<UpDown>(updown);
    if (!u)
        return false;
    u->Nudge(delta);
    return true;
}

void RegisterBars()
{
    RegisterControlClass(TRACKBAR_CLASS, 0, 0, [] { return std::make_unique<Trackbar>(); });
    RegisterControlClass(PROGRESS_CLASS, 0, 0, [] { return std::make_unique<Progress>(); });
    RegisterControlClass(UPDOWN_CLASS, 0, 0, [] { return std::make_unique<UpDown>(); });
    RegisterControlClass(ANIMATE_CLASS, 0, 0, [] { return std::make_unique<Animation>(); });
}

} // namespace kexplat::dlg

namespace kexplat {

bool DragTrackbarThumb(HWND trackbar, int position)
{
    auto* t = dlg::FindControlAs<dlg::Trackbar>(trackbar);
    if (!t)
        return false;
    t->Drag(position);
    return true;
}

bool RegisterAnimation(HINSTANCE instance, int number, AnimationResource animation)
{
    // With both sides at most 4096, a frame has at most 16,777,216 pixels, so products of the
    // sides fit an int.
    if (animation.width <= 0 || animation.height <= 0 || animation.width > 4096 || animation.height > 4096)
        return false;
    // One frame of the wrong size rejects the whole clip. A clip without frames is accepted,
    // though Play() will refuse it.
    for (const auto& f : animation.frames)
        if (f.size() != size_t(animation.width) * size_t(animation.height))
            return false;
    // Registering the same instance and number again overwrites the entry in place, so controls
    // that have it open show the new frames from their next paint.
    dlg::Animations()[{ instance, number }] = std::move(animation);
    return true;
}

} // namespace kexplat
