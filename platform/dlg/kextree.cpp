// The tree view: items in a hierarchy with texts, images and parameters, expansion, selection
// with the selection-changing and selection-changed notifications, and an image list.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/dlg/kexctl_pvt.h"

namespace kexplat::dlg {

namespace {

// Keeps a hierarchy of items in a map from handle to node, and draws and drives it from window
// messages. Messages, mouse and keys enter through one dispatcher, which changes nodes, selection
// or scroll position and then has the scroll bars recomputed and the window repainted. Row numbers
// are not stored: the expanded part of the hierarchy is flattened again when one is needed, and
// hit testing, painting and scrolling share that list. Selection and expansion notify the parent
// midway, and its handler may delete items, so nodes are looked up again by handle afterwards.
constexpr int kIndent = 19;
// Scroll positions count rows, so rows and y coordinates convert through this height: y = 40 with
// top_ = 3 is row 40 / 16 + 3 = 5.
constexpr int kRowHeight = 16;
// Odd, so that kButtonSize / 2 = 4 leaves four pixels on each side of the centre, where the plus,
// the minus and the tree lines run.
constexpr int kButtonSize = 9;

// Sorting of TVI_SORT: without regard to ASCII case, as the classic control sorts.
bool LessNoCase(const std::string& a, const std::string& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which its
        // behaviour is undefined.
        int x = std::tolower(static_cast<unsigned char>(a[i])),
            y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    // Texts that differ only in case are not less in either direction, so TVI_SORT puts a new one
    // after those already there.
    return a.size() < b.size();
}

// A handle is a key of nodes_, not an address, so a stale one is found out by lookup. A stored
// item's handle stands in one list only: its parent's children, or roots_ when its parent is 0.
class Tree : public Control {
public:
    struct Node {
        std::string text;
        int image = 0, selImage = 0;
        LPARAM param = 0;
        // TVIS_ bits. TVIS_SELECTED mirrors selected_ and is set by Select alone; insertion and
        // TVM_SETITEM filter it out.
        uint32_t state = 0;
        // The caller's word that the item has children; a positive value gives it a button before
        // any child is inserted.
        int cChildren = 0;
        HTREEITEM parent = 0;
        std::vector<HTREEITEM> children;
    };

    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case TVM_INSERTITEM:
            return LRESULT(Insert(reinterpret_cast<const TVINSERTSTRUCT*>(l)));
        case TVM_DELETEITEM:
            if (l == 0 || HTREEITEM(l) == TVI_ROOT) {
                // The loop needs a copy because Delete takes each handle out of roots_ as it goes.
                for (HTREEITEM h : std::vector<HTREEITEM>(roots_))
                    Delete(h);
            } else {
                if (!nodes_.count(HTREEITEM(l)))
                    return 0;
                Delete(HTREEITEM(l));
            }
            Changed();
            return 1;
        case TVM_EXPAND: {
            Node* n = Get(HTREEITEM(l));
            if (!n)
                return 0;
            // Only the low two bits choose the action. Unlike ExpandByUser, this path sends no
            // expansion notifications and leaves the selection where it is, even when collapsing
            // hides it.
            uint32_t code = uint32_t(w) & 3;
            bool open = code == TVE_EXPAND || (code == TVE_TOGGLE && !(n->state & TVIS_EXPANDED));
            if (open)
                n->state |= TVIS_EXPANDED;
            else
                n->state &= ~uint32_t(TVIS_EXPANDED);
            Changed();
            return 1;
        }
        case TVM_GETCOUNT:
            return LRESULT(nodes_.size());
        case TVM_GETINDENT:
            return kIndent;
        case TVM_SETINDENT:
            return 0;
        case TVM_GETIMAGELIST:
            return LRESULT(images_);
        case TVM_SETIMAGELIST: {
            // Only the handle is swapped; the previous list goes back to the caller and is not
            // destroyed here.
            HIMAGELIST old = images_;
            images_ = HIMAGELIST(l);
            Changed();
            return LRESULT(old);
        }
        case TVM_GETNEXTITEM:
            return LRESULT(Next(uint32_t(w), HTREEITEM(l)));
        case TVM_SELECTITEM:
            // The caret is the one kind of selection handled; flags above the low four bits are
            // ignored.
            if ((w & 0xF) != TVGN_CARET)
                return 0;
            return Select(HTREEITEM(l), TVC_UNKNOWN) ? 1 : 0;
        case TVM_GETITEM:
            return GetItem(reinterpret_cast<TVITEM*>(l)) ? 1 : 0;
        case TVM_SETITEM:
            return SetItem(reinterpret_cast<const TVITEM*>(l)) ? 1 : 0;
        case TVM_GETITEMRECT: {
            auto* r = reinterpret_cast<RECT*>(l);
            if (!r)
                return 0;
            HTREEITEM h;
            // The item handle arrives in the first bytes of the rectangle that receives the
            // answer, so it must be read out before the rectangle is written.
            std::memcpy(&h, r, sizeof h);
            int row = RowOf(h);
            // An item below a collapsed ancestor has no row, and so no rectangle.
            if (row < 0)
                return 0;
            int depth = Depth(h);
            // Relative to the first row shown: row 7 with top_ = 5 spans y 32 to 48. A row
            // scrolled off the top gets a negative y.
            int y = (row - top_) * kRowHeight;
            *r = RECT { w ? TextX(depth) : 0, y, Client().right, y + kRowHeight };
            return 1;
        }
        case TVM_HITTEST: {
            auto* ht = reinterpret_cast<TVHITTESTINFO*>(l);
            if (!ht)
                return 0;
            ht->hItem = 0;
            ht->flags = TVHT_NOWHERE;
            std::vector<HTREEITEM> rows = Visible();
            int row = ht->pt.y / kRowHeight + top_;
            // Division rounds toward zero, so y = -5 would count as row top_; the test on pt.y
            // keeps points above the window from hitting it.
            if (ht->pt.y >= 0 && row >= 0 && row < int(rows.size())) {
                ht->hItem = rows[size_t(row)];
                int depth = Depth(ht->hItem);
                int bx = ButtonX(depth);
                // Whatever is neither button nor icon counts as label, including the indent and
                // the blank space right of the text, so a click anywhere on the row reaches its
                // item.
                if (ht->pt.x >= bx && ht->pt.x < bx + kButtonSize && HasChildren(ht->hItem))
                    ht->flags = TVHT_ONITEMBUTTON;
                else if (images_ && ht->pt.x >= TextX(depth) - 18 && ht->pt.x < TextX(depth))
                    ht->flags = TVHT_ONITEMICON;
                else
                    ht->flags = TVHT_ONITEMLABEL;
            }
            return LRESULT(ht->hItem);
        }
        case TVM_ENSUREVISIBLE:
            EnsureVisible(HTREEITEM(l));
            return 1;
        case TVM_SETBKCOLOR: {
            COLORREF old = bk_;
            bk_ = COLORREF(l);
            Changed();
            return LRESULT(old);
        }
        case TVM_SETTEXTCOLOR: {
            COLORREF old = fg_;
            fg_ = COLORREF(l);
            Changed();
            return LRESULT(old);
        }
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN: {
            SetFocus(hwnd);
            TVHITTESTINFO ht;
            ht.pt = POINT { GET_X_LPARAM(l), GET_Y_LPARAM(l) };
            // The control asks itself through the message, so clicks and outside callers get the
            // same answer.
            Proc(TVM_HITTEST, 0, LPARAM(&ht));
            NMHDR nm;
            // A right click only notifies; it does not move the selection.
            if (msg == WM_RBUTTONDOWN) {
                SendNotify(hwnd, &nm, NM_RCLICK);
                return 0;
            }
            // The button toggles the item and ends the click: no NM_CLICK is sent and the item is
            // not selected. A double click here also toggles.
            if (ht.hItem && ht.flags == TVHT_ONITEMBUTTON) {
                ExpandByUser(ht.hItem);
                return 0;
            }
            if (ht.hItem)
                Select(ht.hItem, TVC_BYMOUSE);
            HWND self = hwnd;
            SendNotify(self, &nm, msg == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_CLICK);
            if (IsWindow(self) && msg == WM_LBUTTONDBLCLK && ht.hItem && HasChildren(ht.hItem))
                ExpandByUser(ht.hItem);
            return 0;
        }
        case WM_KEYDOWN: {
            std::vector<HTREEITEM> rows = Visible();
            auto it = std::find(rows.begin(), rows.end(), selected_);
            // With no selected row, at is -1: Down then goes to row 0, and Up does nothing.
            int at = it == rows.end() ? -1 : int(it - rows.begin());
            Node* n = Get(selected_);
            switch (w) {
            case VK_DOWN:
                if (at + 1 < int(rows.size()))
                    Select(rows[size_t(at + 1)], TVC_BYKEYBOARD);
                break;
            case VK_UP:
                if (at > 0)
                    Select(rows[size_t(at - 1)], TVC_BYKEYBOARD);
                break;
            case VK_RIGHT:
                // The first press opens the item, the next one moves to its first child.
                if (n && HasChildren(selected_)) {
                    if (!(n->state & TVIS_EXPANDED))
                        ExpandByUser(selected_);
                    else if (!n->children.empty())
                        Select(n->children[0], TVC_BYKEYBOARD);
                }
                break;
            case VK_LEFT:
                // The mirror of Right: an open item closes first, and a closed one passes the
                // selection to its parent.
                if (n && (n->state & TVIS_EXPANDED))
                    ExpandByUser(selected_);
                else if (n && n->parent)
                    Select(n->parent, TVC_BYKEYBOARD);
                break;
            default:
                break;
            }
            return 0;
        }
        case WM_VSCROLL:
        case WM_HSCROLL: {
            const bool vert = msg == WM_VSCROLL;
            SCROLLINFO si;
            si.fMask = SIF_ALL;
            GetScrollInfo(hwnd, vert ? SB_VERT : SB_HORZ, &si);
            // The vertical position counts rows and the horizontal one pixels, hence steps of 1
            // and 16.
            const int line = vert ? 1 : 16, page = std::max(1, int(si.nPage));
            int pos = vert ? top_ : left_;
            switch (int(LOWORD(w))) {
            case SB_LINEUP:
                pos -= line;
                break;
            case SB_LINEDOWN:
                pos += line;
                break;
            case SB_PAGEUP:
                pos -= page;
                break;
            case SB_PAGEDOWN:
                pos += page;
                break;
            case SB_THUMBTRACK:
            case SB_THUMBPOSITION:
                pos = int(HIWORD(w));
                break;
            case SB_TOP:
                pos = 0;
                break;
            case SB_BOTTOM:
                // This lies past the last full page; Changed pulls it back. With 100 rows and a
                // page of 10, nMax is 99 and top_ ends at 90.
                pos = si.nMax;
                break;
            default:
                return 0;
            }
            (vert ? top_ : left_) = pos;
            Changed();
            return 0;
        }
        case WM_MOUSEWHEEL: {
            // The high word must be read as signed: 0xFF88 is -120 and moves top_ down by 3 rows,
            // while unsigned it would be 65416.
            int delta = int(int16_t(HIWORD(w)));
            top_ -= delta / 40; // three rows a notch
            Changed();
            return 0;
        }
        case WM_SIZE:
            // A new size changes how many rows fit, so the bars and positions must be worked out
            // again.
            Changed();
            return Default(msg, w, l);
        case WM_NCDESTROY:
            // Items leave with notifications while the parent still exists.
            for (HTREEITEM h : std::vector<HTREEITEM>(roots_))
                Delete(h);
            return Default(msg, w, l);
        }
        return Default(msg, w, l);
    }

    uint32_t DlgCode() const override { return DLGC_WANTARROWS | DLGC_WANTCHARS; }

    void Paint(HDC dc, const RECT& r) override
    {
        // CLR_NONE means no colour was set; the system colour is then fetched at each paint and
        // not stored.
        COLORREF bk = bk_ == CLR_NONE ? GetSysColor(COLOR_WINDOW) : PlainColor(bk_);
        COLORREF fg = fg_ == CLR_NONE ? GetSysColor(COLOR_WINDOWTEXT) : PlainColor(fg_);
        FillSolid(dc, r, bk);
        std::vector<HTREEITEM> rows = Visible();
        uint32_t style = Style();
        for (int i = top_; i < int(rows.size()); ++i) {
            int y = (i - top_) * kRowHeight;
            if (y >= r.bottom)
                break;
            HTREEITEM h = rows[size_t(i)];
            const Node& n = nodes_.at(h);
            int depth = Depth(h);
            int bx = ButtonX(depth), cy = y + kRowHeight / 2;
            if (style & TVS_HASLINES) {
                COLORREF line = GetSysColor(COLOR_BTNSHADOW);
                Line(dc, bx + kButtonSize / 2, cy, bx + kButtonSize + 4, cy, line);
                // The last sibling's line stops at mid-row, forming a corner; for the others it
                // runs on to the next row.
                bool last = Siblings(h).back() == h;
                Line(dc, bx + kButtonSize / 2, y, bx + kButtonSize / 2, last ? cy : y + kRowHeight, line);
                // The lines of the ancestors that have siblings still to come pass this row.
                int level = depth - 1;
                // level moves with p: for an item at depth 2 the parent is at level 1 and the
                // grandparent at level 0.
                for (HTREEITEM p = n.parent; p; p = nodes_.at(p).parent, --level) {
                    if (Siblings(p).back() == p)
                        continue;
                    int ax = ButtonX(level) + kButtonSize / 2;
                    Line(dc, ax, y, ax, y + kRowHeight, line);
                }
            }
            // Painted after the lines, so that the filled box covers the place where they cross.
            if ((style & TVS_HASBUTTONS) && HasChildren(h)) {
                RECT b { bx, cy - kButtonSize / 2, bx + kButtonSize, cy - kButtonSize / 2 + kButtonSize };
                FillSolid(dc, b, GetSysColor(COLOR_WINDOW));
                Frame(dc, b, GetSysColor(COLOR_BTNSHADOW));
                // This stroke alone is the minus of an open item; the vertical one below makes it
                // a plus when closed.
                Line(dc, b.left + 2, cy, b.right - 2, cy, fg);
                if (!(n.state & TVIS_EXPANDED))
                    Line(dc, bx + kButtonSize / 2, b.top + 2, bx + kButtonSize / 2, b.bottom - 2, fg);
            }
            int tx = TextX(depth);
            if (images_) {
                int icx = 16, icy = 16;
                ImageList_GetIconSize(images_, &icx, &icy);
                // The image ends two pixels before the text: one 16 pixels wide starts at tx - 18,
                // the strip TextX sets aside.
                ImageList_Draw(images_, h == selected_ ? n.selImage : n.image, dc, tx - icx - 2,
                    y + (kRowHeight - icy) / 2, ILD_TRANSPARENT);
            }
            SIZE ext;
            GetTextExtentPoint32(dc, n.text, &ext);
            RECT tr { tx, y, tx + ext.cx + 4, y + kRowHeight };
            COLORREF textColour = fg;
            // Without focus the selection is shown only with TVS_SHOWSELALWAYS, on the button face
            // colour and with the ordinary text colour.
            if (h == selected_ && (Focused() || (style & TVS_SHOWSELALWAYS))) {
                FillRect(dc, &tr, GetSysColorBrush(Focused() ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
                if (Focused())
                    textColour = GetSysColor(COLOR_HIGHLIGHTTEXT);
            }
            RECT text { tr.left + 2, tr.top, tr.right, tr.bottom };
            Text(dc, n.text, text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, textColour);
            // Bold is made by drawing the text a second time one pixel to the right.
            if (n.state & TVIS_BOLD) {
                RECT bold { text.left + 1, text.top, text.right + 1, text.bottom };
                Text(dc, n.text, bold, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, textColour);
            }
        }
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "tree";
        std::vector<std::pair<HTREEITEM, int>> all;
        // Items under collapsed parents are listed too, indented two spaces a level, so the
        // selection index is a depth-first position and not a row on screen.
        Walk(roots_, 0, all);
        for (size_t i = 0; i < all.size(); ++i) {
            const Node& n = nodes_.at(all[i].first);
            s.items.push_back(std::string(size_t(all[i].second) * 2, ' ') + n.text);
            if (all[i].first == selected_) {
                s.selection = int(i);
                s.text = n.text;
            }
        }
        if (!selected_)
            s.text.clear();
    }

    // Selects the first item (depth-first) with this text as a mouse click would.
    bool SelectText(const std::string& text)
    {
        std::vector<std::pair<HTREEITEM, int>> all;
        Walk(roots_, 0, all);
        for (auto& [h, depth] : all)
            if (nodes_.at(h).text == text)
                return ClickSelect(h);
        return false;
    }
    // Takes the numbering that Describe reports, which counts items under collapsed parents; an
    // index outside it returns false.
    bool SelectIndex(int index)
    {
        std::vector<std::pair<HTREEITEM, int>> all;
        Walk(roots_, 0, all);
        if (index < 0 || index >= int(all.size()))
            return false;
        return ClickSelect(all[size_t(index)].first);
    }

private:
    bool ClickSelect(HTREEITEM h)
    {
        SetFocus(hwnd);
        // A click can only land on a row that is shown, so the ancestors are expanded and the row
        // scrolled in first.
        EnsureVisible(h);
        Select(h, TVC_BYMOUSE);
        NMHDR nm;
        SendNotify(hwnd, &nm, NM_CLICK);
        // True means the item was found; the parent may still have refused the change of
        // selection.
        return true;
    }

    // The pointer holds until that node is erased, since std::map does not move its elements on
    // insertion. After a notification, call this again.
    Node* Get(HTREEITEM h)
    {
        auto it = nodes_.find(h);
        return it == nodes_.end() ? nullptr : &it->second;
    }
    // The handle must exist: at throws for an unknown one. The same holds for HasChildren and
    // Depth.
    const std::vector<HTREEITEM>& Siblings(HTREEITEM h) const
    {
        HTREEITEM p = nodes_.at(h).parent;
        return p ? nodes_.at(p).children : roots_;
    }
    bool HasChildren(HTREEITEM h) const
    {
        const Node& n = nodes_.at(h);
        return !n.children.empty() || n.cChildren > 0;
    }
    int Depth(HTREEITEM h) const
    {
        int d = 0;
        for (HTREEITEM p = nodes_.at(h).parent; p; p = nodes_.at(p).parent)
            ++d;
        return d;
    }
    int ButtonX(int depth) const
    {
        bool rootLines = (Style() & TVS_LINESATROOT) != 0;
        // With TVS_LINESATROOT depth 2 gives 3 + 38 = 41, without it 22. A top-level item without
        // the style gets -16, which puts its button off the left edge.
        return 3 + (depth + (rootLines ? 0 : -1)) * kIndent - left_;
    }
    // At depth 0 with root lines and no scrolling, text starts at 22, or at 40 with an image list.
    int TextX(int depth) const { return ButtonX(depth) + kIndent + (images_ ? 18 : 0); }

    // Lists each item before its children and ignores expansion, unlike Visible.
    void Walk(
        const std::vector<HTREEITEM>& list, int depth, std::vector<std::pair<HTREEITEM, int>>& out) const
    {
        for (HTREEITEM h : list) {
            out.push_back({ h, depth });
            Walk(nodes_.at(h).children, depth + 1, out);
        }
    }
    // Visible here means that all ancestors are expanded, not that the row is scrolled into view.
    // The list is rebuilt on each call, at a cost that grows with the expanded items.
    std::vector<HTREEITEM> Visible() const
    {
        std::vector<HTREEITEM> out;
        std::function<void(const std::vector<HTREEITEM>&)> walk = [&](const std::vector<HTREEITEM>& list) {
            for (HTREEITEM h : list) {
                out.push_back(h);
                if (nodes_.at(h).state & TVIS_EXPANDED)
                    walk(nodes_.at(h).children);
            }
        };
        walk(roots_);
        return out;
    }
    int RowOf(HTREEITEM h) const
    {
        std::vector<HTREEITEM> rows = Visible();
        auto it = std::find(rows.begin(), rows.end(), h);
        return it == rows.end() ? -1 : int(it - rows.begin());
    }

    HTREEITEM Insert(const TVINSERTSTRUCT* is)
    {
        if (!is)
            return 0;
        // TVI_ROOT and 0 both mean top level and are stored as 0, the value at which the walks up
        // the parents stop.
        HTREEITEM parent = is->hParent == TVI_ROOT || is->hParent == 0 ? 0 : is->hParent;
        if (parent && !nodes_.count(parent))
            return 0;
        std::vector<HTREEITEM>& list = parent ? nodes_.at(parent).children : roots_;
        Node n;
        n.parent = parent;
        const TVITEM& it = is->item;
        if (it.mask & TVIF_TEXT)
            n.text = it.pszText ? it.pszText : "";
        if (it.mask & TVIF_IMAGE)
            n.image = it.iImage;
        if (it.mask & TVIF_SELECTEDIMAGE)
            n.selImage = it.iSelectedImage;
        if (it.mask & TVIF_PARAM)
            n.param = it.lParam;
        if (it.mask & TVIF_STATE)
            n.state = (it.state & it.stateMask) & ~uint32_t(TVIS_SELECTED);
        if (it.mask & TVIF_CHILDREN)
            n.cChildren = it.cChildren;
        // The end is also where an item goes when hInsertAfter names something that is not among
        // these siblings.
        size_t at = list.size();
        if (is->hInsertAfter == TVI_FIRST) {
            at = 0;
        } else if (is->hInsertAfter == TVI_SORT) {
            at = 0;
            // Stops at the first sibling that sorts after the new text: "c" among a, b, d goes to
            // index 2. This relies on the siblings being in order already.
            while (at < list.size() && !LessNoCase(n.text, nodes_.at(list[at]).text))
                ++at;
        } else if (is->hInsertAfter != TVI_LAST) {
            auto pos = std::find(list.begin(), list.end(), is->hInsertAfter);
            if (pos != list.end())
                at = size_t(pos - list.begin()) + 1;
        }
        // Handles count up from 1 and are not reused, so 0 can mean no item and a deleted item's
        // handle does not come to name a new one.
        HTREEITEM h = next_++;
        // The node must be in the map before Changed runs, because the walk there looks up each
        // listed handle with at.
        nodes_[h] = std::move(n);
        std::vector<HTREEITEM>& target = parent ? nodes_.at(parent).children : roots_;
        target.insert(target.begin() + ptrdiff_t(at), h);
        Changed();
        return h;
    }

    // Works from the leaves up, so the parent window hears of the descendants before the item
    // itself.
    void Delete(HTREEITEM h)
    {
        Node* n = Get(h);
        if (!n)
            return;
        for (HTREEITEM c : std::vector<HTREEITEM>(n->children))
            Delete(c);
        n = Get(h);
        NMTREEVIEW nm;
        nm.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
        nm.itemOld.hItem = h;
        // The parameter is copied out now because the node is erased before the notification goes
        // out; by then the handle no longer resolves.
        nm.itemOld.lParam = n->param;
        HTREEITEM parent = n->parent;
        std::vector<HTREEITEM>& list = parent ? nodes_.at(parent).children : roots_;
        list.erase(std::remove(list.begin(), list.end(), h), list.end());
        nodes_.erase(h);
        // The selection is dropped without a selection-changed notification.
        if (selected_ == h)
            selected_ = 0;
        if (IsWindow(Parent()))
            SendNotify(hwnd, &nm.hdr, TVN_DELETEITEM);
    }

    HTREEITEM Next(uint32_t flag, HTREEITEM h) const
    {
        auto sib = [&](int step) -> HTREEITEM {
            if (!nodes_.count(h))
                return 0;
            const auto& list = Siblings(h);
            auto pos = std::find(list.begin(), list.end(), h);
            int at = int(pos - list.begin()) + step;
            // 0 at either end, which lets a caller step through siblings until it gets 0.
            return at >= 0 && at < int(list.size()) ? list[size_t(at)] : 0;
        };
        switch (flag) {
        case TVGN_ROOT:
        case TVGN_FIRSTVISIBLE:
            return roots_.empty() ? 0 : roots_[0];
        case TVGN_NEXT:
            return sib(1);
        case TVGN_PREVIOUS:
            return sib(-1);
        case TVGN_PARENT:
            return nodes_.count(h) ? nodes_.at(h).parent : 0;
        case TVGN_CHILD: {
            // Asking for the child of nothing, or of TVI_ROOT, gives the first top-level item,
            // where a walk of the whole tree starts.
            if (h == 0 || h == TVI_ROOT)
                return roots_.empty() ? 0 : roots_[0];
            if (!nodes_.count(h))
                return 0;
            const auto& c = nodes_.at(h).children;
            return c.empty() ? 0 : c[0];
        }
        case TVGN_CARET:
            return selected_;
        case TVGN_NEXTVISIBLE:
        case TVGN_PREVIOUSVISIBLE: {
            std::vector<HTREEITEM> rows = Visible();
            auto pos = std::find(rows.begin(), rows.end(), h);
            if (pos == rows.end())
                return 0;
            int at = int(pos - rows.begin()) + (flag == TVGN_NEXTVISIBLE ? 1 : -1);
            return at >= 0 && at < int(rows.size()) ? rows[size_t(at)] : 0;
        }
        default:
            return 0;
        }
    }

    void FillItem(HTREEITEM h, TVITEM& it) const
    {
        it.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
        it.hItem = h;
        // For 0 or a deleted item, lParam and state keep what the structure already held.
        if (h && nodes_.count(h)) {
            it.lParam = nodes_.at(h).param;
            it.state = nodes_.at(h).state;
        }
    }

    // A handle of 0 clears the selection. Selecting the current item again succeeds without any
    // notification.
    bool Select(HTREEITEM h, uint32_t cause)
    {
        if (h && !nodes_.count(h))
            return false;
        if (h == selected_)
            return true;
        NMTREEVIEW nm;
        nm.action = cause;
        FillItem(selected_, nm.itemOld);
        FillItem(h, nm.itemNew);
        HWND self = hwnd;
        // A non-zero answer from the parent refuses the change, before anything has been altered.
        if (SendNotify(hwnd, &nm.hdr, TVN_SELCHANGING))
            return false;
        // The handler may have destroyed the window or deleted the item, so both are checked again
        // before the change is made.
        if (!IsWindow(self) || (h && !nodes_.count(h)))
            return false;
        if (Node* old = Get(selected_))
            old->state &= ~uint32_t(TVIS_SELECTED);
        selected_ = h;
        if (Node* n = Get(h))
            n->state |= TVIS_SELECTED;
        EnsureVisible(h);
        Changed();
        // Filled again so that the second notification carries the new state, with TVIS_SELECTED
        // set; itemOld keeps the picture from before the change.
        FillItem(selected_, nm.itemNew);
        SendNotify(hwnd, &nm.hdr, TVN_SELCHANGED);
        return true;
    }

    void ExpandByUser(HTREEITEM h)
    {
        Node* n = Get(h);
        if (!n)
            return;
        NMTREEVIEW nm;
        nm.action = (n->state & TVIS_EXPANDED) ? TVE_COLLAPSE : TVE_EXPAND;
        FillItem(h, nm.itemNew);
        HWND self = hwnd;
        // The order of the tests matters: the node is looked up only while the window still
        // exists, and afresh, since the handler may have deleted it.
        if (SendNotify(hwnd, &nm.hdr, TVN_ITEMEXPANDING) || !IsWindow(self) || !(n = Get(h)))
            return;
        n->state ^= TVIS_EXPANDED;
        // A collapsed item takes the selection from a hidden descendant.
        if (!(n->state & TVIS_EXPANDED) && RowOf(selected_) < 0)
            Select(h, TVC_UNKNOWN);
        Changed();
        FillItem(h, nm.itemNew);
        SendNotify(hwnd, &nm.hdr, TVN_ITEMEXPANDED);
    }

    // The scroll bars follow what the items need: a vertical bar when the expanded rows do not
    // fit, a horizontal one when the widest label does not; the positions stay inside their ranges.
    void UpdateBars()
    {
        // Showing or hiding a bar changes the client area, and the WM_SIZE that follows leads back
        // here through Changed; the flag stops that recursion.
        if (updating_)
            return;
        updating_ = true;
        const int rows = int(Visible().size());
        int width = 0;
        if (HDC dc = GetDC(hwnd)) {
            for (HTREEITEM h : Visible()) {
                SIZE ext {};
                GetTextExtentPoint32(dc, nodes_.at(h).text, &ext);
                // TextX has left_ taken off, so it is added back to make the width independent of
                // scrolling: at depth 0 with root lines, left_ = 30 and a 50-pixel text, -8 + 30 +
                // 50 + 8 = 80.
                width = std::max(width, TextX(Depth(h)) + left_ + ext.cx + 8);
            }
            ReleaseDC(hwnd, dc);
        }
        // One bar takes room from the other, hence two passes: 10 rows need 160 pixels and fit in
        // 165, but a horizontal bar added in the first pass can leave less, and the second pass
        // then adds the vertical one.
        for (int pass = 0; pass < 2; ++pass) {
            RECT c = Client();
            bool needV = rows * kRowHeight > c.bottom - c.top;
            bool needH = width > c.right - c.left;
            if (needV != hasV_) {
                hasV_ = needV;
                ShowScrollBar(hwnd, SB_VERT, needV);
            }
            if (needH != hasH_) {
                hasH_ = needH;
                ShowScrollBar(hwnd, SB_HORZ, needH);
            }
        }
        RECT c = Client();
        const int page = std::max(1, int((c.bottom - c.top) / kRowHeight));
        // The inner max keeps the upper bound from falling below 0 when all rows fit, as
        // std::clamp requires ordered bounds.
        top_ = std::clamp(top_, 0, std::max(0, rows - page));
        left_ = std::clamp(left_, 0, std::max(0, width - int(c.right - c.left)));
        if (hasV_) {
            SCROLLINFO si;
            si.fMask = SIF_ALL;
            // The range is inclusive, so the furthest thumb position is nMax - nPage + 1, or 99 -
            // 10 + 1 = 90 for 100 rows and a page of 10, the same limit as the clamp above.
            si.nMax = rows - 1;
            si.nPage = uint32_t(page);
            si.nPos = top_;
            SetScrollInfo(hwnd, SB_VERT, &si, true);
        }
        if (hasH_) {
            SCROLLINFO si;
            si.fMask = SIF_ALL;
            si.nMax = width - 1;
            si.nPage = uint32_t(std::max(1, int(c.right - c.left)));
            si.nPos = left_;
            SetScrollInfo(hwnd, SB_HORZ, &si, true);
        }
        updating_ = false;
    }
    // Must follow any change to items or scroll positions: the scroll handlers store positions
    // unchecked, and UpdateBars brings them into range before the repaint.
    void Changed()
    {
        UpdateBars();
        Invalidate();
    }

    void EnsureVisible(HTREEITEM h)
    {
        Node* n = Get(h);
        if (!n)
            return;
        // Ancestors are opened directly, without asking or telling the parent window.
        for (HTREEITEM p = n->parent; p; p = nodes_.at(p).parent)
            nodes_.at(p).state |= TVIS_EXPANDED;
        int row = RowOf(h);
        int rows = std::max(1, Client().Height() / kRowHeight);
        // Scrolls no further than needed: with 10 rows showing from 0, row 12 sets top_ to 12 - 10
        // + 1 = 3 and becomes the bottom row.
        if (row < top_)
            top_ = row;
        else if (row >= top_ + rows)
            top_ = row - rows + 1;
        Changed();
    }

    bool GetItem(TVITEM* it) const
    {
        if (!it || !nodes_.count(it->hItem))
            return false;
        const Node& n = nodes_.at(it->hItem);
        if ((it->mask & TVIF_TEXT) && it->pszText && it->cchTextMax > 0) {
            // One place is kept for the terminator: "Folder" with cchTextMax = 5 comes back as
            // "Fold".
            size_t k = std::min(n.text.size(), size_t(it->cchTextMax - 1));
            std::memcpy(it->pszText, n.text.data(), k);
            it->pszText[k] = '\0';
        }
        if (it->mask & TVIF_IMAGE)
            it->iImage = n.image;
        if (it->mask & TVIF_SELECTEDIMAGE)
            it->iSelectedImage = n.selImage;
        if (it->mask & TVIF_PARAM)
            it->lParam = n.param;
        // A stateMask of 0 is taken as a request for all the bits.
        if (it->mask & TVIF_STATE)
            it->state = n.state & (it->stateMask ? it->stateMask : 0xFFFFFFFFu);
        if (it->mask & TVIF_CHILDREN)
            it->cChildren = HasChildren(it->hItem) ? 1 : 0;
        return true;
    }

    bool SetItem(const TVITEM* it)
    {
        if (!it || !nodes_.count(it->hItem))
            return false;
        Node& n = nodes_.at(it->hItem);
        // A new text does not move the item, even among siblings inserted with TVI_SORT.
        if (it->mask & TVIF_TEXT)
            n.text = it->pszText ? it->pszText : "";
        if (it->mask & TVIF_IMAGE)
            n.image = it->iImage;
        if (it->mask & TVIF_SELECTEDIMAGE)
            n.selImage = it->iSelectedImage;
        if (it->mask & TVIF_PARAM)
            n.param = it->lParam;
        if (it->mask & TVIF_STATE) {
            // Callers cannot select or deselect through the state; the bit is put back so that it
            // goes on matching selected_.
            uint32_t keep = n.state & TVIS_SELECTED;
            n.state = (n.state & ~it->stateMask) | (it->state & it->stateMask);
            n.state = (n.state & ~uint32_t(TVIS_SELECTED)) | keep;
        }
        if (it->mask & TVIF_CHILDREN)
            n.cChildren = it->cChildren;
        Changed();
        return true;
    }

    std::map<HTREEITEM, Node> nodes_;
    std::vector<HTREEITEM> roots_;
    HTREEITEM next_ = 1;
    HTREEITEM selected_ = 0;
    HIMAGELIST images_ = 0;
    COLORREF bk_ = CLR_NONE, fg_ = CLR_NONE;
    // Index in Visible() of the first row shown, in rows and not pixels.
    int top_ = 0;
    int left_ = 0; // pixels scrolled to the right
    // hasV_ and hasH_ remember which bars are showing, so that ShowScrollBar is called only on a
    // change.
    bool hasV_ = false, hasH_ = false, updating_ = false;
};

} // namespace

bool SelectTreeItemByText(HWND tree, const std::string& text)
{
    // A window for which no Tree is found gives false, the same result as a text that matches no
    // item.
    auto* t = FindControlAs<Tree>(tree);
    return t && t->SelectText(text);
}

bool SelectTreeItemByIndex(HWND tree, int index)
{
    auto* t = FindControlAs<Tree>(tree);
    return t && t->SelectIndex(index);
}

void RegisterTreeView()
{
    // CS_DBLCLKS is what makes a second press arrive as WM_LBUTTONDBLCLK; without it a double
    // click on a label would not expand the item.
    RegisterControlClass(WC_TREEVIEW, CS_DBLCLKS, 0, [] { return std::make_unique<Tree>(); });
}

} // namespace kexplat::dlg
