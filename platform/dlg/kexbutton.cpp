// Static controls (texts, frames, icons, bitmaps) and buttons (push, default, check, three-state,
// radio, group, owner-drawn, with bitmap or icon images).
#include <algorithm>

#include "platform/dlg/kexctl_pvt.h"
#include "platform/win/kexres.h"

namespace kexplat::dlg {

namespace {

constexpr int kBoxSize = 13; // check box and radio circle
constexpr int kBoxGap = 5; // between the box and the text

// ---- static ----------------------------------------------------------------------------------

class Static : public Control {
public:
    // Messages handled here return directly, and the rest fall through to Default. The image
    // handles are kept as fields, so a message that changes one calls Invalidate and leaves the
    // drawing to Paint.
    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case WM_CREATE: {
            // An icon static names its icon resource by its text.
            uint32_t type = Style() & SS_TYPEMASK;
            // For WM_CREATE, lParam points to the CREATESTRUCT. A null pointer or a null or empty
            // name loads nothing, and the image handle stays 0 until a message sets it.
            auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
            if (type == SS_ICON && cs && cs->lpszName && *cs->lpszName)
                icon_ = LoadIcon(GetWindowInstance(hwnd), cs->lpszName);
            // The comma puts both assignments under the one if. Ownership is claimed just when the
            // load succeeded, so a failed load leaves nothing to delete later.
            if (type == SS_BITMAP && cs && cs->lpszName && *cs->lpszName)
                bitmap_ = LoadBitmap(GetWindowInstance(hwnd), cs->lpszName), ownsBitmap_ = bitmap_ != 0;
            return 0;
        }
        // Last chance to release the bitmap loaded in WM_CREATE. A bitmap handed in through
        // STM_SETIMAGE is left alone, because it still belongs to whoever passed it.
        case WM_NCDESTROY:
            if (ownsBitmap_ && bitmap_)
                DeleteObject(bitmap_);
            return Default(msg, w, l);
        // The previous icon goes back to the sender and is not destroyed here.
        case STM_SETICON: {
            HICON old = icon_;
            icon_ = HICON(w);
            Invalidate();
            return LRESULT(old);
        }
        case STM_GETICON:
            return LRESULT(icon_);
        case STM_SETIMAGE: {
            LRESULT old;
            // A w other than IMAGE_ICON is treated as a bitmap.
            if (w == IMAGE_ICON) {
                old = LRESULT(icon_);
                icon_ = HICON(l);
            } else {
                old = LRESULT(bitmap_);
                // An owned bitmap is deleted on replacement, so old becomes 0: returning the
                // handle would give the sender one that no longer exists. A bitmap that came from
                // a sender is returned intact.
                if (ownsBitmap_ && bitmap_)
                    DeleteObject(bitmap_), old = 0;
                bitmap_ = HBITMAP(l);
                // The new bitmap remains the sender's property. Leaving the flag set would make
                // WM_NCDESTROY delete a handle this control does not own.
                ownsBitmap_ = false;
            }
            Invalidate();
            return old;
        }
        case STM_GETIMAGE:
            return w == IMAGE_ICON ? LRESULT(icon_) : LRESULT(bitmap_);
        // Without SS_NOTIFY the control is transparent to the mouse, so clicks go to the window
        // beneath it. With SS_NOTIFY it takes them itself and can report them to the parent.
        case WM_NCHITTEST:
            return (Style() & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
        case WM_LBUTTONDOWN:
            if (Style() & SS_NOTIFY)
                Command(STN_CLICKED);
            return 0;
        case WM_LBUTTONDBLCLK:
            if (Style() & SS_NOTIFY)
                Command(STN_DBLCLK);
            return 0;
        }
        return Default(msg, w, l);
    }

    void Paint(HDC dc, const RECT& r) override
    {
        // The type is a number in the low style bits, not a set of flags, so it is masked out and
        // compared as a whole. The three filled rectangles return early, as they need neither the
        // parent's colours nor a background.
        uint32_t type = Style() & SS_TYPEMASK;
        switch (type) {
        case SS_BLACKRECT:
            FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
            return;
        case SS_GRAYRECT:
            FillRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
            return;
        case SS_WHITERECT:
            FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
            return;
        default:
            break;
        }
        // Must come before the text is drawn: WM_CTLCOLORSTATIC lets the parent set the text
        // colour in the dc, and GetTextColor reads it back at the end of Paint.
        HBRUSH brush = CtlColor(WM_CTLCOLORSTATIC, dc);
        FillRect(dc, &r, brush);
        switch (type) {
        case SS_BLACKFRAME:
            FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
            return;
        case SS_GRAYFRAME:
            FrameRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
            return;
        case SS_WHITEFRAME:
            FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
            return;
        case SS_ETCHEDFRAME: {
            RECT e = r;
            DrawEdge(dc, &e, EDGE_ETCHED, BF_RECT);
            return;
        }
        case SS_ICON: {
            SIZE s = IconSize(icon_);
            // Centres the icon: in a control 100 wide, a 32 wide icon starts at (100 - 32) / 2 =
            // 34. An icon larger than the control gets a negative offset and is cut on both sides.
            // The offset is not added to r.left, so r is expected to start at 0,0.
            int x = (Style() & SS_CENTERIMAGE) ? (r.Width() - s.cx) / 2 : 0;
            int y = (Style() & SS_CENTERIMAGE) ? (r.Height() - s.cy) / 2 : 0;
            DrawIconAt(dc, icon_, x, y);
            return;
        }
        case SS_BITMAP: {
            SIZE s = BitmapSize(bitmap_);
            int x = (Style() & SS_CENTERIMAGE) ? (r.Width() - s.cx) / 2 : 0;
            int y = (Style() & SS_CENTERIMAGE) ? (r.Height() - s.cy) / 2 : 0;
            DrawBitmapAt(dc, bitmap_, x, y);
            return;
        }
        default:
            break;
        }
        // Types that reach this point without a case of their own are drawn as left-aligned text.
        uint32_t format = DT_LEFT;
        if (type == SS_CENTER)
            format = DT_CENTER;
        else if (type == SS_RIGHT)
            format = DT_RIGHT;
        // These two types stay on one line. The others wrap at word breaks, unless SS_CENTERIMAGE
        // below changes that.
        if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP)
            format |= DT_SINGLELINE;
        else
            format |= DT_WORDBREAK;
        // Without DT_NOPREFIX an ampersand in the text marks a mnemonic and is not drawn itself.
        if (Style() & SS_NOPREFIX)
            format |= DT_NOPREFIX;
        // DT_VCENTER works just for single-line text, so both flags are added together. A type
        // that would otherwise wrap is then drawn on one line.
        if (Style() & SS_CENTERIMAGE)
            format |= DT_VCENTER | DT_SINGLELINE;
        std::string text = GetWindowText(hwnd);
        if (Enabled())
            Text(dc, text, r, format, GetTextColor(dc));
        else
            TextDisabled(dc, text, r, format);
    }

    void Describe(ControlState& s) const override
    {
        uint32_t type = Style() & SS_TYPEMASK;
        // The filled rectangles and plain frames have consecutive type values, so one range test
        // covers all six. SS_ETCHEDFRAME lies outside that range and needs its own test.
        s.kind = type == SS_ICON                                                        ? "icon"
            : type == SS_BITMAP                                                         ? "bitmap"
            : (type >= SS_BLACKRECT && type <= SS_WHITEFRAME) || type == SS_ETCHEDFRAME ? "frame"
                                                                                        : "static";
    }

private:
    HICON icon_ = 0;
    HBITMAP bitmap_ = 0;
    // True while bitmap_ is the one loaded in WM_CREATE. It decides whether this control may
    // delete the handle.
    bool ownsBitmap_ = false;
};

// ---- buttons ---------------------------------------------------------------------------------

class Button : public Control {
public:
    // Read from the window style on each call instead of being cached, so a type changed by
    // BM_SETSTYLE takes effect at once. The types are numbers, not flags, and must be compared
    // with ==.
    uint32_t Type() const { return Style() & BS_TYPEMASK; }
    // Covers both the automatic types, which Click changes by itself, and the plain ones, whose
    // state is left to the parent.
    bool IsCheck() const
    {
        uint32_t t = Type();
        return t == BS_CHECKBOX || t == BS_AUTOCHECKBOX || t == BS_3STATE || t == BS_AUTO3STATE;
    }
    bool IsRadio() const { return Type() == BS_RADIOBUTTON || Type() == BS_AUTORADIOBUTTON; }
    bool IsPush() const { return Type() == BS_PUSHBUTTON || Type() == BS_DEFPUSHBUTTON; }

    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case BM_GETCHECK:
            return (IsCheck() || IsRadio()) ? check_ : 0;
        case BM_SETCHECK: {
            int v = int(w);
            // Just the three-state types can hold the indeterminate state. For example,
            // BST_INDETERMINATE sent to an auto check box is stored as BST_CHECKED.
            if (v == BST_INDETERMINATE && Type() != BS_3STATE && Type() != BS_AUTO3STATE)
                v = BST_CHECKED;
            // Types without a check mark ignore the message. No BN_CLICKED is sent from here, so a
            // program can set the state without triggering its own click handler.
            if (IsCheck() || IsRadio()) {
                check_ = v == BST_UNCHECKED ? 0 : v;
                Invalidate();
            }
            return 0;
        }
        case BM_GETSTATE:
            // The check state sits in the low two bits and the other states in higher ones, so
            // they combine with OR. A checked button with focus gives 1 | 8 = 9.
            return check_ | (pushed_ ? BST_PUSHED : 0) | (Focused() ? BST_FOCUS : 0);
        case BM_SETSTATE:
            pushed_ = w != 0;
            Invalidate();
            return 0;
        case BM_SETSTYLE:
            // Replaces just the low 16 bits, which hold the button styles. The high half, with
            // window styles such as WS_TABSTOP and WS_GROUP, must survive, since focus handling
            // and radio grouping read it.
            SetWindowLong(hwnd, GWL_STYLE, int32_t((Style() & ~0xFFFFu) | (uint32_t(w) & 0xFFFF)));
            if (l)
                Invalidate();
            return 0;
        // Goes straight to Click without capture or a pressed look. The result for the parent is
        // the same as for a mouse click.
        case BM_CLICK:
            if (Enabled() && Type() != BS_GROUPBOX)
                Click();
            return 0;
        // The old handle is returned and nothing is deleted, so both images stay the sender's
        // responsibility. PaintPush draws one just when the matching BS_BITMAP or BS_ICON style is
        // set too.
        case BM_SETIMAGE: {
            LRESULT old = w == IMAGE_ICON ? LRESULT(icon_) : LRESULT(bitmap_);
            if (w == IMAGE_ICON)
                icon_ = HICON(l);
            else
                bitmap_ = HBITMAP(l);
            Invalidate();
            return old;
        }
        case BM_GETIMAGE:
            return w == IMAGE_ICON ? LRESULT(icon_) : LRESULT(bitmap_);
        // A group box encloses other controls, so it lets the mouse through to whatever lies
        // beneath its area.
        case WM_NCHITTEST:
            return Type() == BS_GROUPBOX ? HTTRANSPARENT : HTCLIENT;
        case WM_LBUTTONDOWN:
        // The class is registered with CS_DBLCLKS, so the second press of a fast pair arrives as a
        // double click. Handling it as a normal press makes two quick clicks count as two.
        case WM_LBUTTONDBLCLK:
            if (Type() == BS_GROUPBOX)
                return 0;
            // Radio buttons take the focus even without WS_TABSTOP, because often just one button
            // of a group carries that style.
            if (Style() & WS_TABSTOP || IsRadio())
                SetFocus(hwnd);
            pushed_ = true;
            tracking_ = true;
            // With the capture, moves and the release still arrive when the pointer has left the
            // button. Otherwise a release outside would leave it pressed.
            SetCapture(hwnd);
            Invalidate();
            return 0;
        case WM_MOUSEMOVE:
            if (tracking_) {
                RECT r = Client();
                int x = GET_X_LPARAM(l), y = GET_Y_LPARAM(l);
                bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                // While the mouse button is held, the pressed look follows the pointer: dragging
                // out raises the button and dragging back presses it again. Comparing first avoids
                // a repaint for each move.
                if (inside != pushed_) {
                    pushed_ = inside;
                    Invalidate();
                }
            }
            return 0;
        case WM_LBUTTONUP:
            if (tracking_) {
                // Must be cleared before ReleaseCapture, which sends WM_CAPTURECHANGED: that
                // handler would otherwise treat this normal release as a cancelled press.
                tracking_ = false;
                // Remembers whether the pointer was inside, since pushed_ is reset before the
                // click is sent. A release outside gives no click.
                bool click = pushed_;
                pushed_ = false;
                ReleaseCapture();
                Invalidate();
                // Comes last because the parent may destroy the button during the click; no field
                // is touched afterwards.
                if (click)
                    Click();
            }
            return 0;
        // Another window took the capture in the middle of a press, so the press is dropped
        // without a click.
        case WM_CAPTURECHANGED:
            if (tracking_ && HWND(l) != hwnd) {
                tracking_ = false;
                pushed_ = false;
                Invalidate();
            }
            return 0;
        case WM_KEYDOWN:
            // Space presses the button here, and the click follows when the key is released. Key
            // repeat just sets the same state again.
            if (w == VK_SPACE && Type() != BS_GROUPBOX) {
                pushed_ = true;
                Invalidate();
            }
            return 0;
        case WM_KEYUP:
            // Testing pushed_ ignores the release of a Space key that was pressed while another
            // window had the focus.
            if (w == VK_SPACE && pushed_) {
                pushed_ = false;
                Invalidate();
                Click();
            }
            return 0;
        // The character that follows the Space key is swallowed, as the key messages above have
        // already done the work.
        case WM_CHAR:
            return 0;
        }
        return Default(msg, w, l);
    }

    // Tells the dialog manager how to treat the button. It uses the default and non-default codes
    // to move the default look between push buttons, and the radio code for arrow-key selection.
    // DLGC_STATIC marks a group box as not interactive.
    uint32_t DlgCode() const override
    {
        switch (Type()) {
        case BS_DEFPUSHBUTTON:
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_PUSHBUTTON:
        case BS_OWNERDRAW:
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX:
            return DLGC_STATIC;
        default:
            return DLGC_BUTTON;
        }
    }

    // Shared end of the mouse, Space and BM_CLICK paths. An automatic type changes its state
    // first, so a parent handling BN_CLICKED already reads the new one. Other types just notify.
    void Click()
    {
        // Kept in a local so that the IsWindow test after the state change does not have to read a
        // member of an object that may be gone.
        HWND self = hwnd;
        switch (Type()) {
        case BS_AUTOCHECKBOX:
            SendMessage(self, BM_SETCHECK, check_ ? BST_UNCHECKED : BST_CHECKED, 0);
            break;
        case BS_AUTO3STATE:
            // Cycles unchecked 0, checked 1, indeterminate 2, then (2 + 1) % 3 = 0 again.
            SendMessage(self, BM_SETCHECK, (check_ + 1) % 3, 0);
            break;
        case BS_AUTORADIOBUTTON:
            CheckInGroup();
            break;
        default:
            break;
        }
        // The parent may destroy the button while it handles the click.
        if (IsWindow(self))
            Command(BN_CLICKED);
    }

    void Paint(HDC dc, const RECT& r) override
    {
        switch (Type()) {
        // The parent does all the drawing. SendMessage returns after the parent has finished, so
        // passing the address of a local structure is fine.
        case BS_OWNERDRAW: {
            DRAWITEMSTRUCT dis;
            dis.CtlType = ODT_BUTTON;
            dis.CtlID = uint32_t(Id());
            dis.itemAction = ODA_DRAWENTIRE;
            dis.itemState = (pushed_ ? uint32_t(ODS_SELECTED) : 0u)
                | (Enabled() ? 0u : uint32_t(ODS_DISABLED)) | (Focused() ? uint32_t(ODS_FOCUS) : 0u);
            dis.hwndItem = hwnd;
            dis.hDC = dc;
            dis.rcItem = r;
            if (HWND parent = Parent())
                SendMessage(parent, WM_DRAWITEM, WPARAM(Id()), LPARAM(&dis));
            return;
        }
        case BS_GROUPBOX:
            PaintGroup(dc, r);
            return;
        default:
            break;
        }
        // A check or radio button with BS_PUSHLIKE is drawn as a push button that stays down while
        // checked. The indeterminate state does not hold it down.
        if (IsPush() || (Style() & BS_PUSHLIKE)) {
            PaintPush(dc, r, pushed_ || ((Style() & BS_PUSHLIKE) && check_ == BST_CHECKED));
            return;
        }
        HBRUSH brush = CtlColor(WM_CTLCOLORSTATIC, dc);
        FillRect(dc, &r, brush);
        // Fetched right after CtlColor, while the dc still holds the colour the parent may have
        // chosen.
        COLORREF textColour = GetTextColor(dc);
        bool leftText = (Style() & BS_LEFTTEXT) != 0;
        // In a client area of 100 by 20, the box starts at x = 0, or at 100 - 13 = 87 with
        // BS_LEFTTEXT. Its top is (20 - 13) / 2 = 3 by integer division.
        int boxX = leftText ? r.right - kBoxSize : 0;
        int boxY = (r.Height() - kBoxSize) / 2;
        RECT box { boxX, boxY, boxX + kBoxSize, boxY + kBoxSize };
        // The box turns to the button face colour both as feedback during a press and when the
        // control is disabled.
        COLORREF face = pushed_ || !Enabled() ? GetSysColor(COLOR_BTNFACE) : GetSysColor(COLOR_WINDOW);
        COLORREF ink = Enabled() ? GetSysColor(COLOR_WINDOWTEXT) : GetSysColor(COLOR_GRAYTEXT);
        if (IsRadio()) {
            HBRUSH fill = CreateSolidBrush(face);
            HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
            HGDIOBJ ob = SelectObject(dc, fill), op = SelectObject(dc, pen);
            Ellipse(dc, box.left, box.top, box.right, box.bottom);
            // The old brush and pen must go back into the dc before the new ones are deleted,
            // because GDI objects must not be deleted while selected.
            SelectObject(dc, ob);
            SelectObject(dc, op);
            DeleteObject(fill);
            DeleteObject(pen);
            if (check_) {
                HBRUSH dot = CreateSolidBrush(ink);
                HGDIOBJ o2 = SelectObject(dc, dot), p2 = SelectObject(dc, GetStockObject(NULL_PEN));
                // The dot's bounds run from 4 to 10 inside the 13 pixel box. The null pen keeps an
                // outline from being drawn around it.
                Ellipse(dc, box.left + 4, box.top + 4, box.right - 3, box.bottom - 3);
                SelectObject(dc, o2);
                SelectObject(dc, p2);
                DeleteObject(dot);
            }
        } else {
            FillSolid(dc, box, face);
            Frame(dc, box, GetSysColor(COLOR_BTNSHADOW));
            if (check_ == BST_CHECKED) {
                // A tick: two strokes, two pixels thick.
                for (int t = 0; t < 2; ++t) {
                    Line(dc, box.left + 3, box.top + 5 + t, box.left + 5, box.top + 7 + t, ink);
                    Line(dc, box.left + 5, box.top + 7 + t, box.left + 10, box.top + 2 + t, ink);
                }
            } else if (check_ == BST_INDETERMINATE) {
                // Leaves a margin of 3 on each side, so the filled square is 7 pixels wide.
                RECT in { box.left + 3, box.top + 3, box.right - 3, box.bottom - 3 };
                FillSolid(dc, in, GetSysColor(COLOR_BTNSHADOW));
            }
        }
        // The text keeps clear of the box by the gap: it starts at 13 + 5 = 18, or with
        // BS_LEFTTEXT in a width of 100 ends at 87 - 5 = 82.
        RECT tr = r;
        if (leftText)
            tr.right = boxX - kBoxGap;
        else
            tr.left = kBoxSize + kBoxGap;
        std::string text = GetWindowText(hwnd);
        uint32_t format = DT_VCENTER | DT_SINGLELINE | (leftText ? DT_RIGHT : DT_LEFT);
        if (Enabled())
            Text(dc, text, tr, format, textColour);
        else
            TextDisabled(dc, text, tr, format);
        if (Focused()) {
            SIZE ext;
            // Measured without the mnemonic marker, which is not drawn and would make the focus
            // rectangle too wide.
            GetTextExtentPoint32(dc, StripMnemonic(text), &ext);
            RECT f { tr.left - 1, (r.Height() - ext.cy) / 2 - 1, tr.left + ext.cx + 1,
                (r.Height() + ext.cy) / 2 + 1 };
            DrawFocusRect(dc, &f);
        }
    }

    void Describe(ControlState& s) const override
    {
        switch (Type()) {
        case BS_GROUPBOX:
            s.kind = "group";
            break;
        case BS_OWNERDRAW:
            s.kind = "owner-drawn";
            break;
        case BS_DEFPUSHBUTTON:
            s.kind = "default-push";
            break;
        case BS_PUSHBUTTON:
            s.kind = "push";
            break;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            s.kind = "radio";
            break;
        default:
            s.kind = "check";
            break;
        }
        // Other kinds leave s.checked as the caller set it, since they have no check state to
        // report.
        if (IsCheck() || IsRadio())
            s.checked = check_;
    }

private:
    // Checks this auto radio button and unchecks the other auto radio buttons of its group (the
    // siblings from the last WS_GROUP control up to the next one).
    void CheckInGroup()
    {
        HWND parent = Parent();
        std::vector<HWND> siblings = ControlOrder(parent);
        // Children are listed in creation order; a group starts at a WS_GROUP control.
        size_t me = 0;
        for (size_t i = 0; i < siblings.size(); ++i)
            if (siblings[i] == hwnd)
                me = i;
        // Walks back to the nearest control with WS_GROUP, which belongs to the group itself. If
        // this button has the style, first stays at me; if no control before it does, the group
        // starts at index 0.
        size_t first = me;
        while (first > 0 && !(GetWindowLong(siblings[first], GWL_STYLE) & WS_GROUP))
            --first;
        // Starts after this button, so its own WS_GROUP does not end the group. With WS_GROUP on
        // controls 0 and 3 and me = 1, first is 0 and last is 3, so controls 0 to 2 are visited.
        size_t last = me + 1;
        while (last < siblings.size() && !(GetWindowLong(siblings[last], GWL_STYLE) & WS_GROUP))
            ++last;
        for (size_t i = first; i < last; ++i) {
            HWND h = siblings[i];
            if (h == hwnd)
                continue;
            auto* b = FindControlAs<Button>(h);
            // A group may also hold texts or other button types, which are skipped. Testing check_
            // spares unchecked buttons a needless message and repaint.
            if (b && b->Type() == BS_AUTORADIOBUTTON && b->check_)
                SendMessage(h, BM_SETCHECK, BST_UNCHECKED, 0);
        }
        // Done after the others are cleared, so the group does not show two checked buttons in
        // between.
        SendMessage(hwnd, BM_SETCHECK, BST_CHECKED, 0);
    }

    void PaintPush(HDC dc, const RECT& r, bool pressed)
    {
        // The returned brush is not needed, because ButtonFace paints the background.
        CtlColor(WM_CTLCOLORBTN, dc);
        bool isDefault = Type() == BS_DEFPUSHBUTTON;
        ButtonFace(dc, r, pressed, isDefault);
        // A pressed button moves its image or text one pixel right and down, to look pushed in.
        int shift = pressed ? 1 : 0;
        // Both the style and a handle are required. A button with BS_BITMAP but no image yet falls
        // through and shows its text.
        if ((Style() & BS_BITMAP) && bitmap_) {
            SIZE s = BitmapSize(bitmap_);
            DrawBitmapAt(dc, bitmap_, (r.Width() - s.cx) / 2 + shift, (r.Height() - s.cy) / 2 + shift);
        } else if ((Style() & BS_ICON) && icon_) {
            SIZE s = IconSize(icon_);
            DrawIconAt(dc, icon_, (r.Width() - s.cx) / 2 + shift, (r.Height() - s.cy) / 2 + shift);
        } else {
            RECT tr { r.left + shift, r.top + shift, r.right + shift, r.bottom + shift };
            std::string text = GetWindowText(hwnd);
            uint32_t format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
            if (Enabled())
                Text(dc, text, tr, format, GetSysColor(COLOR_BTNTEXT));
            else
                TextDisabled(dc, text, tr, format);
        }
        if (Focused()) {
            RECT f { r.left + 4, r.top + 4, r.right - 4, r.bottom - 4 };
            DrawFocusRect(dc, &f);
        }
    }

    void PaintGroup(HDC dc, const RECT& r)
    {
        HBRUSH brush = CtlColor(WM_CTLCOLORSTATIC, dc);
        COLORREF textColour = GetTextColor(dc);
        FillRect(dc, &r, brush);
        TEXTMETRIC tm;
        GetTextMetrics(dc, &tm);
        // The frame starts half a text height down, so its top line runs through the middle of the
        // caption. With a height of 16 it begins 8 pixels below the top.
        RECT frame { r.left, r.top + tm.tmHeight / 2, r.right, r.bottom };
        DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
        std::string text = GetWindowText(hwnd);
        if (!text.empty()) {
            SIZE ext;
            GetTextExtentPoint32(dc, StripMnemonic(text), &ext);
            // Reserves the caption's width plus 4. For text 40 wide the cleared area runs from 8
            // to 52 and the text from 10 to 50, leaving 2 pixels on each side.
            RECT tr { r.left + 8, r.top, r.left + 8 + ext.cx + 4, r.top + tm.tmHeight };
            // Clears the piece of frame behind the caption, so it must follow DrawEdge and precede
            // the text.
            FillRect(dc, &tr, brush);
            tr.left += 2;
            if (Enabled())
                Text(dc, text, tr, DT_LEFT | DT_SINGLELINE, textColour);
            else
                TextDisabled(dc, text, tr, DT_LEFT | DT_SINGLELINE);
        }
    }

    int check_ = 0;
    // The pressed look, set by the mouse, the Space key or BM_SETSTATE.
    bool pushed_ = false;
    // True from a mouse press on the button until release or loss of capture. It stays true while
    // the pointer is outside, when pushed_ is false.
    bool tracking_ = false;
    HBITMAP bitmap_ = 0;
    HICON icon_ = 0;
};

} // namespace

// Must run before a window of either class is created. Each factory call makes a fresh control
// object, so state is not shared between controls.
void RegisterStaticAndButton()
{
    RegisterControlClass(WC_STATIC, 0, 0, [] { return std::make_unique<Static>(); });
    RegisterControlClass(WC_BUTTON, CS_DBLCLKS, 0, [] { return std::make_unique<Button>(); });
}

} // namespace kexplat::dlg
