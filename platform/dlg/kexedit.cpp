// Edit controls (single and multi-line, read-only, numbers only) and combo boxes (drop-down
// lists, and drop-downs with an editable text).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/dlg/kexctl_pvt.h"

namespace kexplat::dlg {

namespace {

// Implements two window controls whose Proc methods answer the window messages. The edit keeps its
// characters in text_, and typing, deleting and EM_REPLACESEL all go through Replace, which
// applies the limit, copies the result to the window text and notifies the parent. The combo keeps
// its items and selection itself and has no separate list window: the control grows downwards
// while open, and Paint draws both parts. Mouse, arrow keys and ChooseComboItem all end in Pick,
// while ShowDropDown does the opening and closing. The parent may destroy the combo inside a
// notification, so several steps check the window again before they touch a member.
constexpr size_t kEditDefaultLimit = 30000; // characters, as the classic control allows by default
constexpr int kComboClosedHeight = 21;
// ShowDropDown sizes the open list with these heights, Paint places the rows with them and the
// mouse handler turns a click back into a row, so the three must keep the same arithmetic.
constexpr int kComboItemHeight = 15;
constexpr int kComboButtonWidth = 16;

// ---- edit --------------------------------------------------------------------------------------

class Edit : public Control {
public:
    bool Multi() const { return (Style() & ES_MULTILINE) != 0; }
    bool ReadOnly() const { return (Style() & ES_READONLY) != 0; }

    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case WM_NCCREATE: {
            auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
            // The creation text is taken whole, without the limit, and sends no change
            // notification. The caret starts behind it.
            text_ = cs && cs->lpszName ? cs->lpszName : "";
            selStart_ = selEnd_ = text_.size();
            return DefWindowProc(hwnd, msg, w, l);
        }
        case WM_SETTEXT: {
            text_ = l ? reinterpret_cast<const char*>(l) : "";
            if (text_.size() > limit_)
                text_.resize(limit_);
            // The base procedure keeps the window text equal to text_. It gets the shortened copy,
            // so both agree after a cut.
            DefWindowProc(hwnd, msg, w, LPARAM(text_.c_str()));
            selStart_ = selEnd_ = text_.size();
            // Text set by the program does not count as a user's edit, so the flag is cleared
            // before the notifications below let the parent look at it.
            modified_ = false;
            Invalidate();
            // A single-line edit tells its parent about every change, a multi-line one only
            // about changes typed into it, as the classic control does.
            if (!Multi()) {
                Command(EN_UPDATE);
                Command(EN_CHANGE);
            }
            return 1;
        }
        case WM_GETTEXTLENGTH:
            return LRESULT(text_.size());
        case WM_GETTEXT: {
            if (w == 0 || !l)
                return 0;
            // The size in w includes the terminator. With w = 4 and the text "hello", three
            // characters are copied, the zero goes to index 3 and 3 is returned.
            size_t n = std::min(size_t(w) - 1, text_.size());
            std::memcpy(reinterpret_cast<char*>(l), text_.data(), n);
            reinterpret_cast<char*>(l)[n] = '\0';
            return LRESULT(n);
        }
        case WM_CHAR:
            TypeChar(uint32_t(w));
            return 0;
        case WM_KEYDOWN:
            Key(int(w));
            return 0;
        case WM_LBUTTONDOWN:
            SetFocus(hwnd);
            // A click puts the caret at the end of the text wherever it lands; the mouse position
            // is not used.
            selStart_ = selEnd_ = text_.size();
            Invalidate();
            return 0;
        case WM_SETFOCUS:
            Invalidate();
            Command(EN_SETFOCUS);
            return 0;
        case WM_KILLFOCUS:
            Invalidate();
            Command(EN_KILLFOCUS);
            return 0;
        case EM_GETSEL:
            if (w)
                *reinterpret_cast<uint32_t*>(w) = uint32_t(selStart_);
            if (l)
                *reinterpret_cast<uint32_t*>(l) = uint32_t(selEnd_);
            // The packed result has 16 bits for each end, so larger positions are held at 0xFFFF.
            // The pointers in w and l receive the full values.
            return LRESULT(MAKELONG(
                uint32_t(std::min<size_t>(selStart_, 0xFFFF)), uint32_t(std::min<size_t>(selEnd_, 0xFFFF))));
        case EM_SETSEL: {
            intptr_t a = intptr_t(w), b = intptr_t(l);
            // A start of -1 drops the selection, and a negative end means the end of the text.
            // Both ends are held inside the text and put in order: with five characters, (0, -1)
            // selects 0 to 5 and (4, 2) selects 2 to 4.
            if (a == -1) {
                selStart_ = selEnd_; // deselect, caret stays
            } else {
                size_t n = text_.size();
                size_t s = size_t(std::clamp<intptr_t>(a, 0, intptr_t(n)));
                size_t e = b < 0 ? n : size_t(std::clamp<intptr_t>(b, 0, intptr_t(n)));
                selStart_ = std::min(s, e);
                selEnd_ = std::max(s, e);
            }
            Invalidate();
            return 1;
        }
        case EM_REPLACESEL:
            // This works on a read-only edit too, since only typed input is refused there. It also
            // sets the modified flag and notifies the parent, as typing does.
            Replace(l ? reinterpret_cast<const char*>(l) : "");
            return 0;
        case EM_LIMITTEXT:
            // Zero asks for the largest limit. Text that is already longer stays as it is; the
            // limit counts at the next WM_SETTEXT or Replace.
            limit_ = w == 0 ? size_t(0x7FFFFFFE) : size_t(w);
            return 0;
        case EM_GETLIMITTEXT:
            return LRESULT(limit_);
        case EM_SETREADONLY: {
            uint32_t style = Style();
            style = w ? (style | ES_READONLY) : (style & ~uint32_t(ES_READONLY));
            // The read-only state lives only in the window style, where ReadOnly() looks it up
            // each time, so there is no second copy to keep in step.
            SetWindowLong(hwnd, GWL_STYLE, int32_t(style));
            Invalidate();
            return 1;
        }
        case EM_GETMODIFY:
            return modified_ ? 1 : 0;
        case EM_SETMODIFY:
            modified_ = w != 0;
            return 0;
        case EM_GETLINECOUNT:
            // Counts line feeds, so wrapped lines do not add to it: an empty text gives 1 and
            // "a\r\nb" gives 2.
            return LRESULT(1 + std::count(text_.begin(), text_.end(), '\n'));
        }
        return Default(msg, w, l);
    }

    uint32_t DlgCode() const override
    {
        uint32_t code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        // Asking for all keys keeps Enter from pressing the dialog's default button, so that
        // TypeChar can insert a line break. Other edits leave Enter to the dialog.
        if (Multi() && (Style() & ES_WANTRETURN))
            code |= DLGC_WANTALLKEYS;
        return code;
    }

    void Paint(HDC dc, const RECT& r) override
    {
        bool greyed = ReadOnly() || !Enabled();
        // The brush is asked for first because the parent may set the text colour of dc while it
        // answers; the colour is read afterwards. A read-only or disabled edit asks with the
        // message of a static control.
        HBRUSH brush = CtlColor(greyed ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT, dc);
        COLORREF colour = GetTextColor(dc);
        FillRect(dc, &r, brush);
        std::string shown;
        if (Style() & ES_PASSWORD)
            shown.assign(text_.size(), '*');
        else
            for (char c : text_)
                if (c != '\r')
                    shown += c;
        RECT tr { r.left + 2, r.top + 1, r.right - 2, r.bottom - 1 };
        uint32_t format = DT_NOPREFIX;
        if (Multi())
            format |= DT_WORDBREAK;
        else
            format |= DT_SINGLELINE | DT_VCENTER;
        uint32_t align = Style() & 3;
        format |= align == ES_CENTER ? DT_CENTER : align == ES_RIGHT ? DT_RIGHT : DT_LEFT;
        if (Enabled())
            Text(dc, shown, tr, format, colour);
        else
            TextDisabled(dc, shown, tr, format);
        if (Focused() && !Multi() && align == ES_LEFT) {
            // The caret after the text.
            SIZE ext {};
            // The text up to selEnd_ is measured as it is shown, so a password's caret follows the
            // asterisks. The shown text can be shorter than text_ once carriage returns are
            // dropped, hence the min.
            GetTextExtentPoint32(dc, shown.substr(0, std::min(selEnd_, shown.size())), &ext);
            TEXTMETRIC tm;
            GetTextMetrics(dc, &tm);
            int x = tr.left + ext.cx;
            int y = (r.Height() - tm.tmHeight) / 2;
            Line(dc, x, y, x, y + tm.tmHeight, colour);
        }
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "edit";
        s.text = text_;
        s.position = int(selEnd_);
    }

private:
    // The flag is set before the notifications, so a parent that asks EM_GETMODIFY in its handler
    // already gets 1.
    void Changed()
    {
        modified_ = true;
        Invalidate();
        Command(EN_UPDATE);
        Command(EN_CHANGE);
    }

    // Puts text in place of the selection, or at the caret when nothing is selected, and leaves
    // the caret behind it. An empty string deletes. It relies on selStart_ <= selEnd_ <=
    // text_.size(), which every change of the selection has to keep.
    void Replace(const std::string& insert)
    {
        std::string piece = insert;
        // Room is the limit less the text that stays. With a limit of 10, 9 characters and 3 of
        // them selected, 6 stay and 4 fit. The inner min makes the room 0, not a huge unsigned
        // number, when the text is already over the limit.
        size_t room = limit_ - std::min(limit_, text_.size() - (selEnd_ - selStart_));
        bool cut = piece.size() > room;
        if (cut)
            piece.resize(room);
        text_.replace(selStart_, selEnd_ - selStart_, piece);
        selStart_ = selEnd_ = selStart_ + piece.size();
        // This goes straight to the base procedure. Sending WM_SETTEXT to the control itself would
        // move the caret to the end and clear the modified flag.
        DefWindowProc(hwnd, WM_SETTEXT, 0, LPARAM(text_.c_str()));
        Changed();
        if (cut)
            Command(EN_MAXTEXT);
    }

    void TypeChar(uint32_t ch)
    {
        if (ReadOnly())
            return;
        if (ch == 8) { // backspace
            // Without a selection, Backspace selects the character before the caret and deletes
            // that. In "abc" with the caret at 3, the selection becomes 2 to 3 and "ab" remains.
            // At the start of the text nothing happens and the parent hears nothing.
            if (selStart_ == selEnd_ && selStart_ > 0)
                --selStart_;
            if (selStart_ != selEnd_)
                Replace("");
            return;
        }
        if (ch == '\r') {
            if (Multi() && (Style() & ES_WANTRETURN))
                Replace("\r\n");
            return;
        }
        // Other control characters, such as Tab, and codes that do not fit in one byte are
        // ignored.
        if (ch < 32 || ch > 255)
            return;
        char c = char(ch);
        // The cast matters for characters above 127: where char is signed they would be negative,
        // which isdigit, toupper and tolower do not accept.
        if ((Style() & ES_NUMBER) && !std::isdigit(static_cast<unsigned char>(c)))
            return;
        if (Style() & ES_UPPERCASE)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        if (Style() & ES_LOWERCASE)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        Replace(std::string(1, c));
    }

    void Key(int vk)
    {
        switch (vk) {
        case VK_LEFT:
            // The arrows drop a selection and step from its near edge: with 2 to 4 selected, Left
            // goes to 1 and Right to 5 if the text is that long. Both stop at the ends of the
            // text.
            selEnd_ = selStart_ = selStart_ > 0 ? selStart_ - 1 : 0;
            break;
        case VK_RIGHT:
            selStart_ = selEnd_ = std::min(selEnd_ + 1, text_.size());
            break;
        case VK_HOME:
            selStart_ = selEnd_ = 0;
            break;
        case VK_END:
            selStart_ = selEnd_ = text_.size();
            break;
        case VK_DELETE:
            if (ReadOnly())
                return;
            // The mirror of Backspace: the character after the caret is selected first. The
            // read-only check comes earlier so that the selection does not change there either.
            if (selStart_ == selEnd_ && selEnd_ < text_.size())
                ++selEnd_;
            if (selStart_ != selEnd_)
                Replace("");
            // Returns past the Invalidate below, because Replace has already asked for a repaint
            // if anything changed.
            return;
        default:
            return;
        }
        Invalidate();
    }

    std::string text_;
    size_t selStart_ = 0, selEnd_ = 0;
    size_t limit_ = kEditDefaultLimit;
    bool modified_ = false;
};

// ---- combo box ---------------------------------------------------------------------------------

class Combo : public Control {
public:
    struct Item {
        std::string text;
        // A value the program attaches to the item; the combo only stores it and hands it back.
        LPARAM data = 0;
    };

    // Tells whether the text is simply the selected item. Otherwise the combo has an editable
    // text, kept as the window text, which can differ from every item.
    bool DropList() const { return (Style() & 3) == CBS_DROPDOWNLIST; }

    LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) override
    {
        switch (msg) {
        case WM_CREATE: {
            // The template's height is the height of the open list; the closed combo is one
            // line high, as the classic control makes it.
            auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
            listHeight_ = cs ? cs->cy : 100;
            RECT r;
            GetWindowRect(hwnd, &r);
            POINT p { r.left, r.top };
            // MoveWindow takes a child's position in its parent's coordinates, while GetWindowRect
            // gives screen coordinates. Without the conversion the combo would jump when it is
            // made one line high.
            if (HWND parent = Parent())
                ScreenToClient(parent, &p);
            closed_ = RECT { p.x, p.y, p.x + r.Width(), p.y + kComboClosedHeight };
            MoveWindow(hwnd, p.x, p.y, r.Width(), kComboClosedHeight, false);
            return 0;
        }
        case CB_ADDSTRING: {
            if (items_.size() >= size_t(kComboMaxItems))
                return CB_ERRSPACE;
            Item it { l ? reinterpret_cast<const char*>(l) : "", 0 };
            size_t at = items_.size();
            if (Style() & CBS_SORT) {
                at = 0;
                // Stepping past equal texts puts a new item behind those already there. With
                // "apple" and "Pear", adding "Banana" stops at index 1.
                while (at < items_.size() && LessNoCase(items_[at].text, it.text) <= 0)
                    ++at;
            }
            items_.insert(items_.begin() + ptrdiff_t(at), it);
            // The same item must stay selected, so its index moves up when something is inserted
            // at or before it. With no selection, -1 is below every position and stays.
            if (sel_ >= int(at))
                ++sel_;
            Invalidate();
            return LRESULT(at);
        }
        case CB_INSERTSTRING: {
            if (items_.size() >= size_t(kComboMaxItems))
                return CB_ERRSPACE;
            intptr_t at = intptr_t(w);
            // A position of -1 appends. Unlike CB_ADDSTRING, this message puts the item where it
            // is told, even in a sorted combo.
            if (at == -1)
                at = intptr_t(items_.size());
            if (at < 0 || at > intptr_t(items_.size()))
                return CB_ERR;
            items_.insert(items_.begin() + at, Item { l ? reinterpret_cast<const char*>(l) : "", 0 });
            if (sel_ >= at)
                ++sel_;
            Invalidate();
            return LRESULT(at);
        }
        case CB_DELETESTRING: {
            intptr_t at = intptr_t(w);
            if (at < 0 || at >= intptr_t(items_.size()))
                return CB_ERR;
            items_.erase(items_.begin() + at);
            // Deleting the selected item leaves no selection; deleting one before it moves the
            // index down so that it still names the same item.
            if (sel_ == at)
                sel_ = -1;
            else if (sel_ > at)
                --sel_;
            Invalidate();
            return LRESULT(items_.size());
        }
        case CB_RESETCONTENT:
            items_.clear();
            sel_ = -1;
            Invalidate();
            return CB_OKAY;
        case CB_GETCOUNT:
            return LRESULT(items_.size());
        case CB_GETCURSEL:
            return sel_;
        case CB_SETCURSEL: {
            intptr_t at = intptr_t(w);
            Invalidate();
            // An index of -1 is the usual way to clear the selection, and it returns CB_ERR as any
            // other bad index does. The parent gets no CBN_SELCHANGE for a selection made by
            // message.
            if (at < 0 || at >= intptr_t(items_.size())) {
                sel_ = -1;
                return CB_ERR;
            }
            sel_ = int(at);
            return at;
        }
        case CB_GETLBTEXTLEN: {
            intptr_t at = intptr_t(w);
            if (at < 0 || at >= intptr_t(items_.size()))
                return CB_ERR;
            return LRESULT(items_[size_t(at)].text.size());
        }
        case CB_GETLBTEXT: {
            intptr_t at = intptr_t(w);
            if (at < 0 || at >= intptr_t(items_.size()) || !l)
                return CB_ERR;
            const std::string& t = items_[size_t(at)].text;
            // Copies the terminator too, and the message carries no buffer size: the caller must
            // provide the length from CB_GETLBTEXTLEN plus one.
            std::memcpy(reinterpret_cast<char*>(l), t.c_str(), t.size() + 1);
            return LRESULT(t.size());
        }
        case CB_GETITEMDATA: {
            intptr_t at = intptr_t(w);
            if (at < 0 || at >= intptr_t(items_.size()))
                return CB_ERR;
            return items_[size_t(at)].data;
        }
        case CB_SETITEMDATA: {
            intptr_t at = intptr_t(w);
            if (at < 0 || at >= intptr_t(items_.size()))
                return CB_ERR;
            items_[size_t(at)].data = l;
            return CB_OKAY;
        }
        case CB_FINDSTRING:
        case CB_FINDSTRINGEXACT:
        case CB_SELECTSTRING: {
            // For these messages w is the item to search after. Going through intptr_t keeps -1
            // intact, which starts at the first item.
            int found = Find(
                int(intptr_t(w)), l ? reinterpret_cast<const char*>(l) : "", msg == CB_FINDSTRINGEXACT);
            if (msg == CB_SELECTSTRING && found >= 0) {
                sel_ = found;
                Invalidate();
            }
            return found;
        }
        case CB_SHOWDROPDOWN:
            ShowDropDown(w != 0);
            return 1;
        case CB_GETDROPPEDSTATE:
            return dropped_ ? 1 : 0;
        case WM_GETTEXTLENGTH:
            // A drop-down list answers from the selected item, with an empty text when there is
            // none. The editable kind leaves the switch and lets Default answer.
            if (DropList())
                return sel_ >= 0 ? LRESULT(items_[size_t(sel_)].text.size()) : 0;
            break;
        case WM_GETTEXT:
            if (DropList()) {
                if (w == 0 || !l)
                    return 0;
                std::string t = sel_ >= 0 ? items_[size_t(sel_)].text : "";
                size_t n = std::min(size_t(w) - 1, t.size());
                std::memcpy(reinterpret_cast<char*>(l), t.data(), n);
                reinterpret_cast<char*>(l)[n] = '\0';
                return LRESULT(n);
            }
            break;
        case WM_LBUTTONDOWN: {
            SetFocus(hwnd);
            int y = GET_Y_LPARAM(l);
            if (!dropped_) {
                ShowDropDown(true);
            } else if (y >= kComboClosedHeight) {
                // Row 0 starts one pixel below the closed part, after the list's frame. A click at
                // y = 40 gives (40 - 21 - 1) / 15 = 1, the second row; the frame line itself, y =
                // 21, counts as row 0.
                int at = (y - kComboClosedHeight - 1) / kComboItemHeight;
                if (at >= 0 && at < int(items_.size()))
                    Pick(at, true);
                else
                    CloseUp(false);
            } else {
                CloseUp(false);
            }
            return 0;
        }
        case WM_KEYDOWN:
            switch (w) {
            case VK_DOWN:
            case VK_UP: {
                // Without a selection both arrows choose the first item. At either end next falls
                // outside the list and nothing is sent.
                int next = sel_ < 0 ? 0 : sel_ + (w == VK_DOWN ? 1 : -1);
                if (next >= 0 && next < int(items_.size()) && next != sel_)
                    Pick(next, !dropped_);
                return 0;
            }
            case VK_RETURN:
                if (dropped_)
                    CloseUp(true);
                return 0;
            case VK_ESCAPE:
                if (dropped_)
                    CloseUp(false);
                return 0;
            }
            return 0;
        case WM_CHAR: {
            // A drop-down (not a drop-down list) has a text of its own that the user types.
            if (DropList() || w == '\r' || w == 27 || w == '\t')
                return 0;
            std::string text = GetWindowText(hwnd);
            if (w == 8) {
                if (text.empty())
                    return 0;
                text.pop_back();
            } else if (w >= 32 && w <= 255) {
                text += char(w);
            } else {
                return 0;
            }
            DefWindowProc(hwnd, WM_SETTEXT, 0, LPARAM(text.c_str()));
            Invalidate();
            // The handle is copied because the parent may destroy the combo in the first
            // notification; after that the member hwnd must not be read.
            HWND self = hwnd;
            Command(CBN_EDITUPDATE);
            if (IsWindow(self))
                Command(CBN_EDITCHANGE);
            return 0;
        }
        case WM_KILLFOCUS:
            // An open list is cancelled first, so the parent gets CBN_SELENDCANCEL and CBN_CLOSEUP
            // before CBN_KILLFOCUS.
            if (dropped_)
                CloseUp(false);
            Invalidate();
            Command(CBN_KILLFOCUS);
            return 0;
        case WM_SETFOCUS:
            Invalidate();
            Command(CBN_SETFOCUS);
            return 0;
        }
        return Default(msg, w, l);
    }

    // While open, the combo wants Enter and Esc for its list; a drop-down wants typed characters.
    uint32_t DlgCode() const override
    {
        return DLGC_WANTARROWS | (dropped_ ? uint32_t(DLGC_WANTALLKEYS) : 0u)
            | (DropList() ? 0u : uint32_t(DLGC_WANTCHARS | DLGC_HASSETSEL));
    }

    // Chooses an item as a person does with the mouse: open, select, final selection, close.
    void ChooseLikeUser(int index)
    {
        if (!dropped_)
            ShowDropDown(true);
        // A closed combo thus sends CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK and CBN_CLOSEUP, in
        // this order.
        Pick(index, true);
    }

    int Count() const { return int(items_.size()); }
    int IndexOf(const std::string& text) const { return Find(-1, text, true); }

    void Paint(HDC dc, const RECT& r) override
    {
        HBRUSH brush = CtlColor(WM_CTLCOLOREDIT, dc);
        COLORREF colour = GetTextColor(dc);
        // The field keeps its closed height even while r also covers the open list.
        RECT field { 0, 0, r.right, kComboClosedHeight };
        FillRect(dc, &field, brush);
        RECT edge = field;
        DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT);
        // The margin of 2 leaves the sunken edge visible. In a combo 100 wide the button runs from
        // 82 to 98.
        RECT button { field.right - 2 - kComboButtonWidth, 2, field.right - 2, field.bottom - 2 };
        ButtonFace(dc, button, dropped_, false);
        // The arrow: a small downward triangle.
        int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
        // The ends of the four lines lie 7, 5, 3 and 1 apart, each line one pixel lower, which
        // gives the point at the bottom.
        for (int i = 0; i < 4; ++i)
            Line(dc, cx - 3 + i, cy - 1 + i, cx + 4 - i, cy - 1 + i,
                Enabled() ? 0 : GetSysColor(COLOR_GRAYTEXT));
        RECT tr { 3, 3, button.left - 1, field.bottom - 3 };
        std::string text = DropList() ? (sel_ >= 0 ? items_[size_t(sel_)].text : "") : GetWindowText(hwnd);
        // The highlight shows the focus only while the list is closed; an open list highlights the
        // selected row instead.
        if (Focused() && DropList() && !dropped_) {
            FillRect(dc, &tr, GetSysColorBrush(COLOR_HIGHLIGHT));
            Text(dc, text, RECT { tr.left + 1, tr.top, tr.right, tr.bottom },
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else if (Enabled()) {
            Text(dc, text, RECT { tr.left + 1, tr.top, tr.right, tr.bottom },
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX, colour);
        } else {
            TextDisabled(dc, text, RECT { tr.left + 1, tr.top, tr.right, tr.bottom },
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        if (dropped_) {
            RECT list { 0, kComboClosedHeight, r.right, r.bottom };
            FillRect(dc, &list, GetSysColorBrush(COLOR_WINDOW));
            Frame(dc, list, GetSysColor(COLOR_WINDOWFRAME));
            for (size_t i = 0; i < items_.size(); ++i) {
                RECT ir { 1, kComboClosedHeight + 1 + int(i) * kComboItemHeight, r.right - 1,
                    kComboClosedHeight + 1 + int(i + 1) * kComboItemHeight };
                // Stops at the bottom frame line. An open list with three rows is 68 high; a
                // fourth row would start at 21 + 1 + 45 = 67 and is not drawn.
                if (ir.top >= r.bottom - 1)
                    break;
                bool on = int(i) == sel_;
                if (on)
                    FillRect(dc, &ir, GetSysColorBrush(COLOR_HIGHLIGHT));
                ir.left += 2;
                Text(dc, items_[i].text, ir, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX,
                    on ? GetSysColor(COLOR_HIGHLIGHTTEXT) : GetSysColor(COLOR_WINDOWTEXT));
            }
        }
    }

    void Describe(ControlState& s) const override
    {
        s.kind = "combo";
        s.selection = sel_;
        for (const Item& it : items_)
            s.items.push_back(it.text);
        // An editable combo leaves s.text as the caller passed it.
        if (DropList())
            s.text = sel_ >= 0 ? items_[size_t(sel_)].text : "";
    }

private:
    // Despite its name this is a three-way comparison: -1, 0 or 1, not true or false. When one
    // text begins the other, the shorter comes first, so "ab" against "ABC" gives -1.
    static int LessNoCase(const std::string& a, const std::string& b)
    {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            int x = std::tolower(static_cast<unsigned char>(a[i])),
                y = std::tolower(static_cast<unsigned char>(b[i]));
            if (x != y)
                return x < y ? -1 : 1;
        }
        return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
    }

    // Searches after start (-1: from the first item), wrapping around; exact compares whole texts,
    // otherwise texts that begin with the given one; both without regard to ASCII case.
    int Find(int start, const std::string& text, bool exact) const
    {
        int n = int(items_.size());
        if (n == 0)
            return CB_ERR;
        // With four items and start 2 the order is 3, 0, 1, 2: the start item is tried last. A
        // start at the last item gives first = n, which the remainder below turns into 0.
        int first = (start < 0 || start >= n) ? 0 : start + 1;
        for (int k = 0; k < n; ++k) {
            int i = (first + k) % n;
            const std::string& t = items_[size_t(i)].text;
            if (exact ? EqualNoCase(t, text) : StartsNoCase(t, text))
                return i;
        }
        return CB_ERR;
    }

    void ShowDropDown(bool open)
    {
        // Asking for the state it is already in does nothing, so the parent never gets a second
        // CBN_DROPDOWN or CBN_CLOSEUP for it.
        if (open == dropped_)
            return;
        if (open) {
            HWND self = hwnd;
            // The parent is told before the list is measured, so items it adds in this handler
            // count for the height.
            Command(CBN_DROPDOWN);
            if (!IsWindow(self))
                return;
            dropped_ = true;
            // As many rows as there are items, but no more than the template's height allows and
            // at least one. A height of 100 allows (100 - 21) / 15 = 5 rows; three items give a
            // window of 21 + 2 + 45 = 68, where the 2 is the list's frame.
            int rows = std::max(
                1, std::min(int(items_.size()), (listHeight_ - kComboClosedHeight) / kComboItemHeight));
            SetWindowPos(hwnd, 0, 0, 0, closed_.Width(), kComboClosedHeight + 2 + rows * kComboItemHeight,
                SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            // The open list overlaps the controls below it and has to lie above them.
            BringWindowToTop(hwnd);
        } else {
            dropped_ = false;
            SetWindowPos(hwnd, 0, 0, 0, closed_.Width(), kComboClosedHeight,
                SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            Command(CBN_CLOSEUP);
        }
        Invalidate();
    }

    // The parent first learns whether the choice was accepted, then gets CBN_CLOSEUP from
    // ShowDropDown. accept decides only which notification is sent; sel_ is not changed here.
    void CloseUp(bool accept)
    {
        HWND self = hwnd;
        Command(accept ? CBN_SELENDOK : CBN_SELENDCANCEL);
        if (IsWindow(self))
            ShowDropDown(false);
    }

    // Selects an item as the user does; with final set the choice is also the final selection
    // (CBN_SELENDOK) and an open list closes.
    void Pick(int index, bool final)
    {
        HWND self = hwnd;
        // The index must be valid, which the callers check. The selection and the editable text
        // are both in place before CBN_SELCHANGE, so the handler reads the new values.
        sel_ = index;
        if (!DropList())
            DefWindowProc(hwnd, WM_SETTEXT, 0, LPARAM(items_[size_t(index)].text.c_str()));
        Invalidate();
        Command(CBN_SELCHANGE);
        if (!IsWindow(self) || !final)
            return;
        if (dropped_) {
            CloseUp(true);
        } else {
            Command(CBN_SELENDOK);
        }
    }

    std::vector<Item> items_;
    // Either -1 or a valid index into items_; every message that adds or removes items has to keep
    // it so, because the text is read through it unchecked.
    int sel_ = -1;
    bool dropped_ = false;
    // The height of the whole open combo, the closed part included.
    int listHeight_ = 100;
    // The closed combo in its parent's coordinates, set in WM_CREATE; ShowDropDown takes the width
    // from it.
    RECT closed_;
};

} // namespace

// Returns false for a window that is not a combo or an index outside the list, before any
// notification is sent.
bool ChooseComboItem(HWND combo, int index)
{
    auto* c = FindControlAs<Combo>(combo);
    if (!c || index < 0 || index >= c->Count())
        return false;
    c->ChooseLikeUser(index);
    return true;
}

// Compares whole texts without regard to case and returns the first match, or -1 when nothing
// matches or the window is not a combo.
int FindComboItem(HWND combo, const std::string& text)
{
    auto* c = FindControlAs<Combo>(combo);
    return c ? c->IndexOf(text) : -1;
}

// Has to run before the first edit or combo box is created, since a window needs a registered
// class.
void RegisterEditAndCombo()
{
    RegisterControlClass(WC_EDIT, CS_DBLCLKS, 0, [] { return std::make_unique<Edit>(); });
    RegisterControlClass(WC_COMBOBOX, CS_DBLCLKS, 0, [] { return std::make_unique<Combo>(); });
}

} // namespace kexplat::dlg
