// The list view in icon mode: items with texts, images and parameters, image lists, selection,
// arrangement from the left or the top, icon spacing, hit testing, drag images, info tips,
// colours, and the NM_ and LVN_ notifications.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/dlg/kexctl_pvt.h"

namespace kexplat::dlg {

namespace {

// The pointer must move more than this many pixels on one axis. After a press at x = 100, x = 104
// is still a click and x = 105 starts a drag.
constexpr int kDragDistance = 4;
// Size in bytes of the buffer offered for a tip, terminator included, so a tip holds at most 1023
// characters.
constexpr int kTipBuffer = 1024;

// Proc is the single entry point for messages; the private methods do the work on items_.
// Positions are stored per item rather than computed at paint time, and ItemRect turns them into
// client rectangles for painting, hit testing and scrolling alike. State changes after insertion
// go through ChangeState, so the parent hears of them. Notifications are sent synchronously and a
// handler may delete items or destroy the window, which is why many paths save hwnd first and test
// IsWindow and Valid again before touching members.
class ListView : public Control {
public:
    struct Item {
        std::string text;
        // Index into the normal image list; Paint draws no icon for a negative value.
        int image = 0;
        LPARAM param = 0;
        uint32_t state = 0;
        // Top left corner of the item's whole cell, before the scroll offset origin_ is
        // subtracted.
        POINT pos;
        // Last answer to LVN_GETINFOTIP, kept so that Describe can report it.
        std::string tip;
    };

    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case LVM_GETBKCOLOR:
            return LRESULT(bk_);
        case LVM_SETBKCOLOR:
            bk_ = COLORREF(l);
            Invalidate();
            return 1;
        case LVM_GETTEXTCOLOR:
            return LRESULT(fg_);
        case LVM_SETTEXTCOLOR:
            fg_ = COLORREF(l);
            Invalidate();
            return 1;
        case LVM_GETTEXTBKCOLOR:
            return LRESULT(textBk_);
        case LVM_SETTEXTBKCOLOR:
            textBk_ = COLORREF(l);
            Invalidate();
            return 1;
        case LVM_GETIMAGELIST:
            return LRESULT(ListFor(int(w)));
        case LVM_SETIMAGELIST: {
            HIMAGELIST& slot = ListFor(int(w));
            HIMAGELIST old = slot;
            slot = HIMAGELIST(l);
            // Cell size follows the icon size only while the program has not chosen a spacing of
            // its own; small and state images have no influence on it.
            if (int(w) == LVSIL_NORMAL && !spacingSet_)
                DefaultSpacing();
            Invalidate();
            return LRESULT(old);
        }
        case LVM_GETITEMCOUNT:
            return LRESULT(items_.size());
        case LVM_SETITEMCOUNT:
            // This only reserves memory, so the item count stays as it was. The cap keeps a huge
            // hint from turning into a huge allocation.
            items_.reserve(std::min<size_t>(size_t(w), 100000));
            return 1;
        case LVM_INSERTITEM:
            return Insert(reinterpret_cast<const LVITEM*>(l));
        case LVM_DELETEITEM:
            return Delete(int(w)) ? 1 : 0;
        case LVM_DELETEALLITEMS:
            return DeleteAll() ? 1 : 0;
        case LVM_GETITEM:
            return GetItem(reinterpret_cast<LVITEM*>(l)) ? 1 : 0;
        case LVM_SETITEM:
            return SetItem(reinterpret_cast<const LVITEM*>(l)) ? 1 : 0;
        case LVM_GETITEMTEXT: {
            auto* it = reinterpret_cast<LVITEM*>(l);
            if (!Valid(int(w)) || !it || !it->pszText || it->cchTextMax <= 0)
                return 0;
            const std::string& t = items_[size_t(w)].text;
            // One byte is held back for the terminator: with cchTextMax = 8 a text of 20
            // characters is cut to 7, and 7 is returned.
            size_t n = std::min(t.size(), size_t(it->cchTextMax - 1));
            std::memcpy(it->pszText, t.data(), n);
            it->pszText[n] = '\0';
            return LRESULT(n);
        }
        case LVM_SETITEMTEXT: {
            auto* it = reinterpret_cast<const LVITEM*>(l);
            if (!Valid(int(w)) || !it)
                return 0;
            // A null text pointer is stored as an empty text.
            items_[size_t(w)].text = it->pszText ? it->pszText : "";
            Invalidate();
            return 1;
        }
        case LVM_SETITEMSTATE: {
            auto* it = reinterpret_cast<const LVITEM*>(l);
            if (!it)
                return 0;
            // An index of -1 applies the change to every item, with separate notifications for
            // each one that really changes.
            if (intptr_t(w) == -1) {
                for (int i = 0; i < int(items_.size()); ++i)
                    ChangeState(i, it->state, it->stateMask, 0);
                return 1;
            }
            if (!Valid(int(w)))
                return 0;
            ChangeState(int(w), it->state, it->stateMask, 0);
            return 1;
        }
        case LVM_GETITEMSTATE:
            return Valid(int(w)) ? LRESULT(items_[size_t(w)].state & uint32_t(l)) : 0;
        case LVM_GETNEXTITEM: {
            int start = int(intptr_t(w));
            // Only the low byte is looked at, so the search runs by index and direction bits above
            // it have no effect.
            uint32_t flags = uint32_t(l) & 0xFF;
            // The start item itself is excluded. A start of -1 begins at item 0, and the max keeps
            // anything lower from producing a negative index.
            for (int i = std::max(start + 1, 0); i < int(items_.size()); ++i) {
                uint32_t s = items_[size_t(i)].state;
                if (flags == LVNI_ALL || ((flags & LVNI_SELECTED) && (s & LVIS_SELECTED))
                    || ((flags & LVNI_FOCUSED) && (s & LVIS_FOCUSED)))
                    return i;
            }
            return -1;
        }
        case LVM_GETSELECTEDCOUNT: {
            int n = 0;
            for (const Item& it : items_)
                n += (it.state & LVIS_SELECTED) ? 1 : 0;
            return n;
        }
        case LVM_GETTOPINDEX:
            return 0; // icon views have no top index
        case LVM_FINDITEM: {
            auto* fi = reinterpret_cast<const LVFINDINFO*>(l);
            if (!fi)
                return -1;
            // As with LVM_GETNEXTITEM, the search begins after the given index, and -1 searches
            // from the first item.
            for (int i = std::max(int(intptr_t(w)) + 1, 0); i < int(items_.size()); ++i) {
                if ((fi->flags & LVFI_PARAM) && items_[size_t(i)].param == fi->lParam)
                    return i;
                // The whole text must match, ignoring case. When both flags are set, an item that
                // meets either condition is a hit.
                if ((fi->flags & LVFI_STRING) && fi->psz && EqualNoCase(items_[size_t(i)].text, fi->psz))
                    return i;
            }
            return -1;
        }
        case LVM_GETITEMRECT: {
            auto* r = reinterpret_cast<RECT*>(l);
            if (!r || !Valid(int(w)))
                return 0;
            *r = ItemRect(int(w), r->left);
            return 1;
        }
        case LVM_SETITEMPOSITION:
            if (!Valid(int(w)))
                return 0;
            items_[size_t(w)].pos = POINT { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
            Invalidate();
            return 1;
        case LVM_GETITEMPOSITION: {
            auto* p = reinterpret_cast<POINT*>(l);
            if (!p || !Valid(int(w)))
                return 0;
            *p = items_[size_t(w)].pos;
            return 1;
        }
        case LVM_HITTEST: {
            auto* ht = reinterpret_cast<LVHITTESTINFO*>(l);
            if (!ht)
                return -1;
            ht->iItem = HitTest(ht->pt, &ht->flags);
            return ht->iItem;
        }
        case LVM_ENSUREVISIBLE:
            EnsureVisible(int(w));
            return 1;
        case LVM_REDRAWITEMS:
            Invalidate();
            return 1;
        case LVM_ARRANGE:
            Arrange(int(w));
            return 1;
        case LVM_GETITEMSPACING:
            return LRESULT(MAKELONG(uint32_t(spacing_.cx), uint32_t(spacing_.cy)));
        case LVM_SETICONSPACING: {
            LRESULT old = LRESULT(MAKELONG(uint32_t(spacing_.cx), uint32_t(spacing_.cy)));
            // The casts to int16_t restore the sign, so a packed 0xFFFF is read as -1.
            int cx = int16_t(LOWORD(uint64_t(l))), cy = int16_t(HIWORD(uint64_t(l)));
            // The pair -1, -1 hands the spacing back to the icon size. Otherwise an axis that is
            // zero or negative keeps its old value: (100, 0) on 75 by 66 gives 100 by 66. Stored
            // item positions do not move until the next Arrange.
            if (cx == -1 && cy == -1) {
                spacingSet_ = false;
                DefaultSpacing();
            } else {
                spacingSet_ = true;
                if (cx > 0)
                    spacing_.cx = cx;
                if (cy > 0)
                    spacing_.cy = cy;
            }
            return old;
        }
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            uint32_t old = exStyle_;
            // A mask of zero means that all bits are replaced. With a mask, bits outside it
            // survive: old 0x5, mask 0x4 and value 0 leave 0x1.
            uint32_t mask = w ? uint32_t(w) : 0xFFFFFFFFu;
            exStyle_ = (exStyle_ & ~mask) | (uint32_t(l) & mask);
            return LRESULT(old);
        }
        case LVM_GETEXTENDEDLISTVIEWSTYLE:
            return LRESULT(exStyle_);
        case LVM_SETWORKAREAS:
            return 1;
        case LVM_CREATEDRAGIMAGE:
            return LRESULT(CreateDragImage(int(w), reinterpret_cast<POINT*>(l)));
        case WM_CREATE:
            // The style bits decide the first direction; until this message arrives, arranged_
            // holds its top-aligned default.
            arranged_ = Alignment();
            return 0;
        case WM_SIZE:
            Invalidate();
            return 0;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN: {
            SetFocus(hwnd);
            POINT pt { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
            uint32_t flags = 0;
            int hit = HitTest(pt, &flags);
            // Ctrl with the left button toggles one item and leaves the rest selected, unless the
            // style allows a single selection. Every other press on an item selects it alone, and
            // a press on empty space clears the selection unless Ctrl is held.
            bool ctrl = (w & MK_CONTROL) != 0;
            if (hit >= 0) {
                // The inverted state is passed whole, but the mask lets only the selection bit
                // through, so the focus bit stays as it is.
                if (ctrl && !(Style() & LVS_SINGLESEL) && msg == WM_LBUTTONDOWN)
                    ChangeState(hit, items_[size_t(hit)].state ^ LVIS_SELECTED, LVIS_SELECTED, 0);
                else
                    SelectOnly(hit);
            } else if (!ctrl) {
                SelectOnly(-1);
            }
            press_ = msg == WM_LBUTTONDOWN ? hit : -2;
            rpress_ = msg == WM_RBUTTONDOWN;
            pressPt_ = pt;
            // tracking_ is true from the press until the release or the start of a drag. The
            // capture makes sure the release arrives here even when the pointer has left the
            // window.
            tracking_ = true;
            SetCapture(hwnd);
            return 0;
        }
        case WM_MOUSEMOVE: {
            POINT pt { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
            if (tracking_ && (w & (MK_LBUTTON | MK_RBUTTON)) && press_ >= 0
                && (std::abs(pt.x - pressPt_.x) > kDragDistance
                    || std::abs(pt.y - pressPt_.y) > kDragDistance)) {
                // Tracking ends before the parent is told, so the later button release returns
                // early and a drag is not also reported as a click. The capture is released first
                // as well; otherwise releasing it afterwards would take away a capture the parent
                // sets in its handler.
                tracking_ = false;
                ReleaseCapture();
                NMLISTVIEW nm;
                nm.iItem = press_;
                // The drag is reported at the point of the press, not where the pointer is now, so
                // the parent can work out the grab offset within the icon.
                nm.ptAction = pressPt_;
                nm.lParam = items_[size_t(press_)].param;
                SendNotify(hwnd, &nm.hdr, rpress_ ? LVN_BEGINRDRAG : LVN_BEGINDRAG);
                return 0;
            }
            // Tips are asked for only between presses, and only when the item under the pointer
            // changes, so moving about within one item sends a single request.
            if (!tracking_ && (exStyle_ & LVS_EX_INFOTIP)) {
                uint32_t flags = 0;
                int hit = HitTest(pt, &flags);
                if (hit != tipItem_) {
                    tipItem_ = hit;
                    if (hit >= 0)
                        RequestTip(hit);
                }
            }
            return 0;
        }
        case WM_LBUTTONUP:
        case WM_RBUTTONUP: {
            // No press is being tracked, for instance because a drag has begun, so there is no
            // click to report.
            if (!tracking_)
                return 0;
            tracking_ = false;
            ReleaseCapture();
            POINT pt { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
            uint32_t flags = 0;
            NMITEMACTIVATE nm;
            // The item is looked up again at the release point; it can differ from the pressed
            // one, and is -1 over empty space.
            nm.iItem = HitTest(pt, &flags);
            nm.ptAction = pt;
            nm.uKeyFlags = uint32_t(w);
            SendNotify(hwnd, &nm.hdr, msg == WM_LBUTTONUP ? NM_CLICK : NM_RCLICK);
            return 0;
        }
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK: {
            POINT pt { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
            uint32_t flags = 0;
            NMITEMACTIVATE nm;
            nm.iItem = HitTest(pt, &flags);
            nm.ptAction = pt;
            // The double-click handler may close the window, and this object with it, so the
            // handle is copied to a local and checked before the second notification.
            HWND self = hwnd;
            SendNotify(hwnd, &nm.hdr, msg == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_RDBLCLK);
            if (IsWindow(self) && msg == WM_LBUTTONDBLCLK && nm.iItem >= 0)
                SendNotify(self, &nm.hdr, LVN_ITEMACTIVATE);
            return 0;
        }
        case WM_MOUSEWHEEL: {
            // The high word is signed: positive when the wheel turns away from the user, which
            // scrolls back towards the start.
            int delta = int16_t(HIWORD(uint64_t(w)));
            bool left = Alignment() == LVA_ALIGNLEFT;
            (left ? origin_.x : origin_.y) -= delta / 120 * (left ? spacing_.cx : spacing_.cy);
            ClampOrigin();
            Invalidate();
            return 0;
        }
        case WM_KEYDOWN: {
            NMLVKEYDOWN kd;
            kd.wVKey = uint16_t(w);
            HWND self = hwnd;
            // The parent sees the key before the control acts on it, and may destroy the window in
            // response.
            SendNotify(hwnd, &kd.hdr, LVN_KEYDOWN);
            if (!IsWindow(self))
                return 0;
            // Asks its own message handler for the first focused item, giving -1 if there is none.
            int focus = int(Proc(LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED));
            // Number of items in one row, or in one column when arranged from the left. The arrow
            // keys along the line step by 1 and those across it step by this number.
            int per = PerLine();
            int next = focus;
            bool left = Alignment() == LVA_ALIGNLEFT;
            switch (w) {
            case VK_RIGHT:
                next = focus + (left ? per : 1);
                break;
            case VK_LEFT:
                next = focus - (left ? per : 1);
                break;
            case VK_DOWN:
                next = focus + (left ? 1 : per);
                break;
            case VK_UP:
                next = focus - (left ? 1 : per);
                break;
            case VK_HOME:
                next = 0;
                break;
            case VK_END:
                next = int(items_.size()) - 1;
                break;
            case VK_RETURN: {
                NMHDR nm;
                SendNotify(hwnd, &nm, NM_RETURN);
                if (IsWindow(self) && focus >= 0) {
                    NMITEMACTIVATE act;
                    act.iItem = focus;
                    SendNotify(self, &act.hdr, LVN_ITEMACTIVATE);
                }
                return 0;
            }
            default:
                return 0;
            }
            // With no focused item, any of the movement keys goes to item 0, End included.
            if (focus < 0)
                next = 0;
            // A step beyond either end is ignored rather than clamped or wrapped: with 10 items, 4
            // per row and focus on 8, Down gives 12 and nothing moves.
            if (Valid(next)) {
                SelectOnly(next);
                EnsureVisible(next);
            }
            return 0;
        }
        case WM_NCDESTROY:
            // The control owns its image lists unless LVS_SHAREIMAGELISTS is set. Lists replaced
            // through LVM_SETIMAGELIST are returned to the caller and are not destroyed here.
            if (!(Style() & LVS_SHAREIMAGELISTS)) {
                for (HIMAGELIST h : { normal_, small_, state_ })
                    if (h)
                        ImageList_Destroy(h);
            }
            return Default(msg, w, l);
        }
        return Default(msg, w, l);
    }

    uint32_t DlgCode() const override { return DLGC_WANTARROWS | DLGC_WANTCHARS; }

    void Paint(HDC dc, const RECT& r) override
    {
        FillSolid(dc, r, Colour(bk_, COLOR_WINDOW));
        int iw = 0, ih = 0;
        if (normal_)
            ImageList_GetIconSize(normal_, &iw, &ih);
        // Selection is hidden while the control lacks focus, unless the style asks to keep it
        // visible. The items' state bits are unaffected.
        bool showSel = Focused() || (Style() & LVS_SHOWSELALWAYS);
        for (int i = 0; i < int(items_.size()); ++i) {
            RECT b = ItemRect(i, LVIR_BOUNDS);
            // Skips cells that lie wholly outside the painted area.
            if (b.right <= 0 || b.bottom <= 0 || b.left >= r.right || b.top >= r.bottom)
                continue;
            const Item& it = items_[size_t(i)];
            bool sel = (it.state & LVIS_SELECTED) && showSel;
            RECT icon = ItemRect(i, LVIR_ICON);
            if (normal_ && it.image >= 0)
                ImageList_Draw(normal_, it.image, dc, icon.left, icon.top, sel ? ILD_SELECTED : ILD_NORMAL);
            RECT label = ItemRect(i, LVIR_LABEL);
            // Carriage returns are dropped so that a CR LF pair in a label breaks the line once
            // without leaving a stray character.
            std::string text;
            for (char c : it.text)
                if (c != '\r')
                    text += c;
            // DT_CALCRECT draws nothing and shrinks this copy to the size of the wrapped text,
            // leaving label intact for the real drawing.
            RECT measure = label;
            DrawText(dc, text, &measure, DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
            int tw = std::min(measure.Width(), label.Width());
            // The highlight hugs the centred text with one pixel on either side and never goes
            // below the label. For a label 71 wide and text 40 wide it runs from 14 to 56 relative
            // to the label's left edge.
            RECT box { label.left + (label.Width() - tw) / 2 - 1, label.top,
                label.left + (label.Width() + tw) / 2 + 1,
                std::min(label.bottom, label.top + measure.Height()) };
            COLORREF fg = Colour(fg_, COLOR_WINDOWTEXT);
            if (sel) {
                FillRect(dc, &box, GetSysColorBrush(COLOR_HIGHLIGHT));
                fg = GetSysColor(COLOR_HIGHLIGHTTEXT);
            } else if (textBk_ != CLR_NONE) {
                FillSolid(dc, box, Colour(textBk_, COLOR_WINDOW));
            }
            Text(dc, text, label, DT_WORDBREAK | DT_CENTER | DT_NOPREFIX, fg);
            if (Focused() && (it.state & LVIS_FOCUSED))
                DrawFocusRect(dc, &box);
        }
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "listview";
        for (size_t i = 0; i < items_.size(); ++i) {
            s.items.push_back(items_[i].text);
            // With several items selected, the first one by index is reported.
            if ((items_[i].state & LVIS_SELECTED) && s.selection < 0) {
                s.selection = int(i);
                s.text = items_[i].text;
            }
        }
        s.rangeMax = int(items_.size());
        if (tipItem_ >= 0 && Valid(tipItem_))
            s.tip = items_[size_t(tipItem_)].tip;
    }

    // Selects an item and reports a click on it without mouse messages. A text that is not empty
    // takes precedence over index and must match exactly, case included; the first match wins.
    // Returns false if no such item exists.
    bool SelectLikeUser(const std::string& text, int index)
    {
        int at = index;
        if (!text.empty()) {
            at = -1;
            for (size_t i = 0; i < items_.size() && at < 0; ++i)
                if (items_[i].text == text)
                    at = int(i);
        }
        if (!Valid(at))
            return false;
        SetFocus(hwnd);
        EnsureVisible(at);
        SelectOnly(at);
        NMITEMACTIVATE nm;
        nm.iItem = at;
        // The reported click point is the centre of the icon, taken after EnsureVisible has
        // settled the scroll offset.
        RECT ir = ItemRect(at, LVIR_ICON);
        nm.ptAction = POINT { (ir.left + ir.right) / 2, (ir.top + ir.bottom) / 2 };
        SendNotify(hwnd, &nm.hdr, NM_CLICK);
        return true;
    }

private:
    bool Valid(int i) const { return i >= 0 && i < int(items_.size()); }
    // Both special values fall back to the system colour given by sys. Paint tests textBk_ for
    // CLR_NONE itself, since there it means that no label background is filled.
    static COLORREF Colour(COLORREF c, int sys)
    {
        return c == CLR_DEFAULT || c == CLR_NONE ? GetSysColor(sys) : PlainColor(c);
    }
    // Returns a reference so that LVM_SETIMAGELIST can replace the slot in place. Any code other
    // than small or state selects the normal list.
    HIMAGELIST& ListFor(int which)
    {
        return which == LVSIL_SMALL ? small_ : which == LVSIL_STATE ? state_ : normal_;
    }

    int Alignment() const { return (Style() & LVS_ALIGNLEFT) ? LVA_ALIGNLEFT : LVA_ALIGNTOP; }
    void DefaultSpacing()
    {
        int iw = 32, ih = 32;
        if (normal_)
            ImageList_GetIconSize(normal_, &iw, &ih);
        // Leaves room for the label below the icon and keeps cells at least 75 wide: a 32 pixel
        // icon gives 75 by 66, a 64 pixel icon 80 by 98.
        spacing_ = SIZE { std::max(iw + 16, 75), ih + 34 };
    }
    // How many cells fit along the arrangement direction, rounded down: a client width of 300 with
    // cells 75 wide gives 4. The result is at least 1, even for an empty client area, because Slot
    // divides by it.
    int PerLine() const
    {
        RECT r = Client();
        bool left = arranged_ == LVA_ALIGNLEFT;
        return std::max(
            1, left ? r.Height() / std::max(1, int(spacing_.cy)) : r.Width() / std::max(1, int(spacing_.cx)));
    }
    // Grid position for the i-th place. With 4 per line and 75 by 66 cells, place 6 is at (150,
    // 66) when arranged from the top and at (75, 132) when arranged from the left.
    POINT Slot(int i) const
    {
        int per = PerLine();
        if (arranged_ == LVA_ALIGNLEFT)
            return POINT { (i / per) * spacing_.cx, (i % per) * spacing_.cy };
        return POINT { (i % per) * spacing_.cx, (i / per) * spacing_.cy };
    }
    void Arrange(int code)
    {
        if (code == LVA_SNAPTOGRID) {
            for (Item& it : items_) {
                // Adding half a cell before the division rounds to the nearest grid line: with 75
                // wide cells, x = 100 becomes 75 and x = 120 becomes 150.
                it.pos.x = (it.pos.x + spacing_.cx / 2) / spacing_.cx * spacing_.cx;
                it.pos.y = (it.pos.y + spacing_.cy / 2) / spacing_.cy * spacing_.cy;
            }
        } else {
            // arranged_ must be set before the loop, because Slot and PerLine read it. LVA_DEFAULT
            // takes the direction from the window style.
            arranged_ = code == LVA_DEFAULT ? Alignment() : code;
            for (size_t i = 0; i < items_.size(); ++i)
                items_[i].pos = Slot(int(i));
        }
        // Every arrangement, snapping included, scrolls back to the start.
        origin_ = POINT { 0, 0 };
        Invalidate();
    }

    // Rectangles in client coordinates (item positions are in list coordinates).
    RECT ItemRect(int i, int part) const
    {
        const Item& it = items_[size_t(i)];
        int x = it.pos.x - origin_.x, y = it.pos.y - origin_.y;
        int iw = 32, ih = 32;
        if (normal_)
            ImageList_GetIconSize(normal_, &iw, &ih);
        // The icon is centred across the cell, 2 pixels below its top. For a 32 pixel icon in a 75
        // by 66 cell at the origin, the icon covers x 21 to 53 and y 2 to 34, and the label x 2 to
        // 73 and y 36 to 64.
        RECT icon { x + (spacing_.cx - iw) / 2, y + 2, x + (spacing_.cx - iw) / 2 + iw, y + 2 + ih };
        RECT label { x + 2, icon.bottom + 2, x + spacing_.cx - 2, y + spacing_.cy - 2 };
        switch (part) {
        case LVIR_ICON:
            return icon;
        case LVIR_LABEL:
            return label;
        default:
            return RECT { x, y, x + spacing_.cx, y + spacing_.cy };
        }
    }

    int HitTest(POINT pt, uint32_t* flags) const
    {
        *flags = LVHT_NOWHERE;
        // Runs backwards because Paint draws in ascending order, so where items overlap the one
        // drawn on top is found first.
        for (int i = int(items_.size()) - 1; i >= 0; --i) {
            RECT icon = ItemRect(i, LVIR_ICON), label = ItemRect(i, LVIR_LABEL);
            // Right and bottom edges are exclusive. Only the icon and the label count; the cell's
            // margins and the gap between the two do not.
            auto in = [&](const RECT& r) {
                return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
            };
            if (in(icon)) {
                *flags = LVHT_ONITEMICON;
                return i;
            }
            if (in(label)) {
                *flags = LVHT_ONITEMLABEL;
                return i;
            }
        }
        return -1;
    }

    void ClampOrigin()
    {
        origin_.x = std::max(0, int(origin_.x));
        origin_.y = std::max(0, int(origin_.y));
    }

    void EnsureVisible(int i)
    {
        if (!Valid(i))
            return;
        // Client coordinates already include the scroll offset, so the amount by which the cell
        // sticks out is exactly the correction for origin_. A cell ending at 330 in a client area
        // 300 high scrolls by 30.
        RECT r = Client(), b = ItemRect(i, LVIR_BOUNDS);
        if (b.bottom > r.bottom)
            origin_.y += b.bottom - r.bottom;
        if (b.top < 0)
            origin_.y += b.top;
        if (b.right > r.right)
            origin_.x += b.right - r.right;
        if (b.left < 0)
            origin_.x += b.left;
        ClampOrigin();
        Invalidate();
    }

    // Changes an item's state with LVN_ITEMCHANGING (which may refuse) and LVN_ITEMCHANGED.
    bool ChangeState(int i, uint32_t state, uint32_t mask, int)
    {
        Item& it = items_[size_t(i)];
        // Only bits in mask change: state 3 with value 0 and mask 2 becomes 1. If nothing changes,
        // no notification is sent and the call succeeds.
        uint32_t next = (it.state & ~mask) | (state & mask);
        if (next == it.state)
            return true;
        NMLISTVIEW nm;
        nm.iItem = i;
        nm.uOldState = it.state;
        nm.uNewState = next;
        nm.uChanged = LVIF_STATE;
        nm.lParam = it.param;
        HWND self = hwnd;
        // A nonzero answer vetoes the change, and the item keeps its old state.
        if (SendNotify(hwnd, &nm.hdr, LVN_ITEMCHANGING))
            return false;
        // The handler may have removed items or destroyed the window, so the reference taken above
        // is not used again and the item is looked up by index.
        if (!IsWindow(self) || !Valid(i))
            return false;
        // At most one item keeps the focus through this path. The former holder loses its bit
        // directly, without a notification of its own.
        if ((next & LVIS_FOCUSED) && !(items_[size_t(i)].state & LVIS_FOCUSED))
            for (Item& other : items_)
                other.state &= ~uint32_t(LVIS_FOCUSED);
        items_[size_t(i)].state = next;
        Invalidate();
        SendNotify(hwnd, &nm.hdr, LVN_ITEMCHANGED);
        return true;
    }

    // Deselects the others before selecting target, so the parent sees the deselections first. A
    // target of -1 only clears the selection; the focus bit stays where it was, so the arrow keys
    // still continue from there.
    void SelectOnly(int target)
    {
        HWND self = hwnd;
        for (int i = 0; i < int(items_.size()); ++i) {
            if (i == target || !(items_[size_t(i)].state & LVIS_SELECTED))
                continue;
            ChangeState(i, 0, LVIS_SELECTED, 0);
            if (!IsWindow(self))
                return;
        }
        if (Valid(target))
            ChangeState(target, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED, 0);
    }

    LRESULT Insert(const LVITEM* src)
    {
        if (!src)
            return -1;
        Item it;
        if (src->mask & LVIF_TEXT)
            it.text = src->pszText ? src->pszText : "";
        if (src->mask & LVIF_IMAGE)
            it.image = src->iImage;
        if (src->mask & LVIF_PARAM)
            it.param = src->lParam;
        if (src->mask & LVIF_STATE)
            it.state = src->state & src->stateMask;
        // An index beyond the end appends, and a negative one inserts at the front. The index
        // really used is returned.
        int at = std::clamp(src->iItem, 0, int(items_.size()));
        // The new item takes the next free grid place after the existing ones, wherever it lands
        // in the index order. Only with LVS_AUTOARRANGE are positions then brought in line with
        // the indexes.
        it.pos = Slot(int(items_.size()));
        items_.insert(items_.begin() + at, std::move(it));
        if (Style() & LVS_AUTOARRANGE)
            Arrange(LVA_DEFAULT);
        Invalidate();
        NMLISTVIEW nm;
        nm.iItem = at;
        nm.lParam = items_[size_t(at)].param;
        SendNotify(hwnd, &nm.hdr, LVN_INSERTITEM);
        return at;
    }

    bool Delete(int i)
    {
        if (!Valid(i))
            return false;
        NMLISTVIEW nm;
        nm.iItem = i;
        // The parent is told while the item still exists, so it can query it and release whatever
        // its parameter refers to.
        nm.lParam = items_[size_t(i)].param;
        HWND self = hwnd;
        SendNotify(hwnd, &nm.hdr, LVN_DELETEITEM);
        if (!IsWindow(self) || !Valid(i))
            return false;
        items_.erase(items_.begin() + i);
        if (tipItem_ >= int(items_.size()))
            tipItem_ = -1;
        if (Style() & LVS_AUTOARRANGE)
            Arrange(LVA_DEFAULT);
        Invalidate();
        return true;
    }

    bool DeleteAll()
    {
        NMLISTVIEW nm;
        nm.iItem = -1;
        HWND self = hwnd;
        // A parent that answers FALSE wants an LVN_DELETEITEM for each item as well.
        bool quiet = SendNotify(hwnd, &nm.hdr, LVN_DELETEALLITEMS) != 0;
        if (!IsWindow(self))
            return false;
        if (!quiet) {
            for (size_t i = 0; i < items_.size(); ++i) {
                NMLISTVIEW one;
                one.iItem = int(i);
                one.lParam = items_[i].param;
                SendNotify(hwnd, &one.hdr, LVN_DELETEITEM);
                if (!IsWindow(self))
                    return false;
            }
        }
        // The items stay in place until all notifications are out, so a handler can still read
        // them.
        items_.clear();
        tipItem_ = -1;
        origin_ = POINT { 0, 0 };
        Invalidate();
        return true;
    }

    bool GetItem(LVITEM* it) const
    {
        if (!it || !Valid(it->iItem))
            return false;
        const Item& src = items_[size_t(it->iItem)];
        // Text is copied into the caller's buffer, cut to fit and terminated; without a usable
        // buffer that field is skipped and the call still succeeds.
        if ((it->mask & LVIF_TEXT) && it->pszText && it->cchTextMax > 0) {
            size_t n = std::min(src.text.size(), size_t(it->cchTextMax - 1));
            std::memcpy(it->pszText, src.text.data(), n);
            it->pszText[n] = '\0';
        }
        if (it->mask & LVIF_IMAGE)
            it->iImage = src.image;
        if (it->mask & LVIF_PARAM)
            it->lParam = src.param;
        if (it->mask & LVIF_STATE)
            it->state = src.state & it->stateMask;
        return true;
    }

    bool SetItem(const LVITEM* it)
    {
        if (!it || !Valid(it->iItem))
            return false;
        Item& dst = items_[size_t(it->iItem)];
        if (it->mask & LVIF_TEXT)
            dst.text = it->pszText ? it->pszText : "";
        if (it->mask & LVIF_IMAGE)
            dst.image = it->iImage;
        if (it->mask & LVIF_PARAM)
            dst.param = it->lParam;
        // State is applied last because ChangeState runs the parent's handlers, after which dst
        // might no longer be valid. A refused state change does not undo the other fields or alter
        // the result.
        Invalidate();
        if (it->mask & LVIF_STATE)
            ChangeState(it->iItem, it->state, it->stateMask, 0);
        return true;
    }

    void RequestTip(int i)
    {
        // Zeroed beforehand, so a parent that writes nothing yields an empty tip.
        std::vector<char> buffer(kTipBuffer, '\0');
        NMLVGETINFOTIP nm;
        nm.pszText = buffer.data();
        nm.cchTextMax = kTipBuffer;
        nm.iItem = i;
        nm.lParam = items_[size_t(i)].param;
        HWND self = hwnd;
        SendNotify(hwnd, &nm.hdr, LVN_GETINFOTIP);
        if (!IsWindow(self) || !Valid(i))
            return;
        // Forces a terminator in case the handler filled the buffer completely.
        buffer.back() = '\0';
        items_[size_t(i)].tip = buffer.data();
    }

    // Builds a new one-image list holding the item's icon, drawn over the list's background
    // colour. The control keeps no reference to it, so the caller has to destroy it. Returns 0 for
    // an invalid index or when there is no normal image list.
    HIMAGELIST CreateDragImage(int i, POINT* upperLeft)
    {
        if (!Valid(i) || !normal_)
            return 0;
        int iw = 0, ih = 0;
        ImageList_GetIconSize(normal_, &iw, &ih);
        HIMAGELIST drag = ImageList_Create(iw, ih, ILC_COLOR32, 1, 1);
        if (!drag)
            return 0;
        BITMAPINFO info {};
        info.bmiHeader.biWidth = iw;
        // A negative height makes the bitmap top-down.
        info.bmiHeader.biHeight = -ih;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HDC mem = CreateCompatibleDC(0);
        HBITMAP bm = CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits);
        if (bm) {
            HGDIOBJ old = SelectObject(mem, bm);
            RECT all { 0, 0, iw, ih };
            FillSolid(mem, all, Colour(bk_, COLOR_WINDOW));
            ImageList_Draw(normal_, items_[size_t(i)].image, mem, 0, 0, ILD_NORMAL);
            // The bitmap must be out of the device context before the image list reads it and
            // before it is deleted.
            SelectObject(mem, old);
            ImageList_Add(drag, bm, 0);
            DeleteObject(bm);
        }
        DeleteDC(mem);
        if (upperLeft) {
            // Gives the icon's place in client coordinates, from which the caller can work out the
            // hotspot.
            RECT icon = ItemRect(i, LVIR_ICON);
            *upperLeft = POINT { icon.left, icon.top };
        }
        return drag;
    }

    // The position in this vector is the item index used in messages and notifications, and also
    // the paint order.
    std::vector<Item> items_;
    HIMAGELIST normal_ = 0, small_ = 0, state_ = 0;
    COLORREF bk_ = CLR_DEFAULT, fg_ = CLR_DEFAULT, textBk_ = CLR_DEFAULT;
    // Size of one grid cell. The initial value is what DefaultSpacing yields for 32 pixel icons.
    SIZE spacing_ { 75, 66 };
    bool spacingSet_ = false;
    // Direction of the last arrangement; LVM_ARRANGE can make it differ from the window style.
    int arranged_ = LVA_ALIGNTOP;
    // Scroll offset in list coordinates, never left negative by ClampOrigin.
    POINT origin_;
    uint32_t exStyle_ = 0;
    bool tracking_ = false;
    bool rpress_ = false;
    int press_ = -2;
    POINT pressPt_;
    // Item last found under the pointer while tips are on, or -1 for none.
    int tipItem_ = -1;
};

} // namespace

// Returns false when the handle does not lead to a list view, as well as when the item is not
// found.
bool SelectListItem(HWND list, const std::string& text, int index)
{
    auto* lv = FindControlAs<ListView>(list);
    return lv && lv->SelectLikeUser(text, index);
}

void RegisterListView()
{
    // CS_DBLCLKS is needed for the double-click messages that Proc turns into NM_DBLCLK and
    // LVN_ITEMACTIVATE.
    RegisterControlClass(WC_LISTVIEW, CS_DBLCLKS, 0, [] { return std::make_unique<ListView>(); });
}

} // namespace kexplat::dlg
