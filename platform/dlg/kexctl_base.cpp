// Shared machinery of the controls: the state objects behind control windows, class
// registration, notifications, colours, drawing helpers, and reading controls back by identifier.
#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "platform/dlg/kexctl_pvt.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexres.h"

namespace kexplat {
namespace dlg {

namespace {

// Control windows and their state objects. Entries leave at WM_NCDESTROY; a window system reset
// destroys every window, so nothing lingers past it. The objects are shared so that a call into
// a control keeps its object alive: a notification may make the parent destroy the control
// while the control is still in the middle of handling a message.
std::unordered_map<HWND, std::shared_ptr<Control>>& Controls()
{
    // The map is allocated once and not deleted, so a lookup made while static objects are being
    // destroyed still finds it intact.
    static auto* map = new std::unordered_map<HWND, std::shared_ptr<Control>>();
    return *map;
}

} // namespace

// The pointer is borrowed and does not keep the object alive, unlike the shared pointer held by
// the class procedure. It dangles once WM_NCDESTROY has erased the entry, so look the control up
// again after a call that may destroy the window.
Control* FindControl(HWND hwnd)
{
    auto& map = Controls();
    auto it = map.find(hwnd);
    return it == map.end() ? nullptr : it->second.get();
}

// The lambda keeps its own copy of the factory and calls it once per window, so windows of one
// class share the procedure but each has its own state object.
void RegisterControlClass(const char* name, uint32_t classStyle, HBRUSH background, ControlFactory factory)
{
    WNDCLASS wc;
    wc.style = classStyle | CS_GLOBALCLASS;
    wc.hbrBackground = background;
    wc.hCursor = LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW));
    wc.lpszClassName = name;
    wc.lpfnWndProc = [factory](HWND h, uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
        auto& map = Controls();
        // The object is made before the lookup below, so its own Proc already sees WM_NCCREATE.
        // The window handle is set first because the helpers Proc relies on, such as Style and
        // Parent, work through it.
        if (msg == WM_NCCREATE) {
            auto control = factory();
            control->hwnd = h;
            map[h] = std::move(control);
        }
        auto it = map.find(h);
        // A message that arrives before WM_NCCREATE or after WM_NCDESTROY has no object and gets
        // the default handling.
        if (it == map.end())
            return DefWindowProc(h, msg, w, l);
        const std::shared_ptr<Control> c = it->second;
        if (msg == WM_NCDESTROY) {
            LRESULT r = c->Proc(msg, w, l);
            // Erasing by key instead of through the iterator matters: Proc may have led to other
            // controls being created, and an insertion that rehashes the map invalidates
            // iterators.
            map.erase(h);
            return r;
        }
        return c->Proc(msg, w, l);
    };
    RegisterClass(wc);
}

LRESULT Control::Default(uint32_t msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (dc)
            Paint(dc, Client());
        // EndPaint also runs when no device context was obtained, which keeps every BeginPaint
        // paired.
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        return 1; // Paint covers the whole client area
    case WM_GETDLGCODE:
        return DlgCode();
    // Focus and the enabled state change how a control looks, so a repaint is the whole shared
    // reaction. A control that needs more handles the message in its Proc and then calls Default.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
        Invalidate();
        return 0;
    case WM_SETTEXT: {
        // The text is stored by DefWindowProc before the repaint is requested, so Paint reads the
        // new text.
        LRESULT r = DefWindowProc(hwnd, msg, w, l);
        Invalidate();
        return r;
    }
    default:
        return DefWindowProc(hwnd, msg, w, l);
    }
}

// The identifier travels in the low word of WPARAM and the code in the high word. SendMessage
// returns after the parent has reacted, and that reaction may have destroyed this window, so
// callers must check hwnd before using it again.
void Control::Command(int code) const
{
    HWND parent = Parent();
    if (parent)
        SendMessage(parent, WM_COMMAND, MAKEWPARAM(Id(), code), LPARAM(hwnd));
}

// Default colours are put on the device context before the parent is asked, so a parent that
// changes one of them, or answers zero, still leaves a complete set. Edits and list boxes default
// to the window colour, the rest to the button face. The caller must not delete the returned
// brush, which belongs to the parent or the system.
HBRUSH Control::CtlColor(uint32_t msg, HDC dc) const
{
    bool window = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(window ? COLOR_WINDOW : COLOR_BTNFACE));
    SetBkMode(dc, OPAQUE);
    HWND parent = Parent();
    if (parent) {
        LRESULT brush = SendMessage(parent, msg, WPARAM(dc), LPARAM(hwnd));
        if (brush)
            return HBRUSH(brush);
    }
    return GetSysColorBrush(window ? COLOR_WINDOW : COLOR_BTNFACE);
}

// ---- drawing ------------------------------------------------------------------------------------

void FillSolid(HDC dc, const RECT& r, COLORREF colour)
{
    HBRUSH b = CreateSolidBrush(PlainColor(colour));
    FillRect(dc, &r, b);
    DeleteObject(b);
}

void Frame(HDC dc, const RECT& r, COLORREF colour)
{
    HBRUSH b = CreateSolidBrush(PlainColor(colour));
    FrameRect(dc, &r, b);
    DeleteObject(b);
}

void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF colour)
{
    HPEN pen = CreatePen(PS_SOLID, 1, PlainColor(colour));
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
    // The previous pen goes back before the new one is deleted, because a pen must not be deleted
    // while it is selected into a device context.
    SelectObject(dc, old);
    DeleteObject(pen);
}

// The rectangle is taken by value, so a DrawText format that adjusts it leaves the caller's copy
// alone. Colour and background mode are put back afterwards, in case the caller goes on drawing
// with the same device context.
void Text(HDC dc, const std::string& text, RECT r, uint32_t format, COLORREF colour)
{
    COLORREF oldColour = SetTextColor(dc, PlainColor(colour));
    int oldMode = SetBkMode(dc, TRANSPARENT);
    DrawText(dc, text, &r, format);
    SetBkMode(dc, oldMode);
    SetTextColor(dc, oldColour);
}

void TextDisabled(HDC dc, const std::string& text, RECT r, uint32_t format)
{
    Text(dc, text, r, format, GetSysColor(COLOR_GRAYTEXT));
}

void ButtonFace(HDC dc, RECT r, bool pressed, bool isDefault)
{
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (isDefault) {
        Frame(dc, r, 0);
        // The edge moves inside the black frame: a face of 0,0,75,23 gets its edge drawn at
        // 1,1,74,22.
        r.left++, r.top++, r.right--, r.bottom--;
    }
    DrawEdge(dc, &r, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
}

void DrawPixels(HDC dc, const uint32_t* pixels, int width, int height, int x, int y, uint32_t transparent)
{
    if (width <= 0 || height <= 0)
        return;
    if (transparent == CLR_NONE) {
        BITMAPINFO info {};
        info.bmiHeader.biWidth = width;
        // A negative height marks the rows as top-down, matching the order of the pixel array; a
        // positive one would draw the picture upside down.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biBitCount = 32;
        StretchDIBits(dc, x, y, width, height, 0, 0, width, height, pixels, &info, DIB_RGB_COLORS, SRCCOPY);
        return;
    }
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            uint32_t p = pixels[size_t(row) * size_t(width) + size_t(col)];
            // The comparison uses the full 32 bits, before the top byte is masked off. A key of
            // 0xFF000000 therefore skips its own pixels and still draws black, which is 0.
            if (p == transparent)
                continue;
            p &= 0xFFFFFF;
            // Pixels hold red in the high byte, COLORREF holds it in the low byte, so the two ends
            // swap: 0xFF8040 becomes 0x4080FF.
            SetPixel(dc, x + col, y + row, ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF));
        }
}

SIZE IconSize(HICON icon)
{
    Picture p = CursorPicture(icon);
    return SIZE { p.width, p.height };
}

SIZE DrawIconAt(HDC dc, HICON icon, int x, int y)
{
    Picture p = CursorPicture(icon);
    if (p.width <= 0 || p.height <= 0)
        return {};
    DrawPixels(dc, p.pixels.data(), p.width, p.height, x, y);
    return SIZE { p.width, p.height };
}

SIZE BitmapSize(HBITMAP bitmap)
{
    BITMAP bm;
    if (!bitmap || !GetObject(bitmap, sizeof bm, &bm))
        return {};
    // A negative height denotes a top-down bitmap, so -32 is reported as 32.
    return SIZE { bm.bmWidth, bm.bmHeight < 0 ? -bm.bmHeight : bm.bmHeight };
}

SIZE DrawBitmapAt(HDC dc, HBITMAP bitmap, int x, int y)
{
    SIZE size = BitmapSize(bitmap);
    if (size.cx <= 0 || size.cy <= 0)
        return {};
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, bitmap);
    BitBlt(dc, x, y, size.cx, size.cy, mem, 0, 0, SRCCOPY);
    // The bitmap is deselected before the memory context goes, leaving it free to be selected
    // elsewhere.
    SelectObject(mem, old);
    DeleteDC(mem);
    return size;
}

std::string StripMnemonic(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A mark is skipped and the character after it is copied unexamined, which is how a
        // doubled mark yields one: "Save && &Exit" gives "Save & Exit". A lone mark at the very
        // end is dropped.
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        else if (text[i] == '&')
            continue;
        out += text[i];
    }
    return out;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The casts are needed because tolower is undefined for negative char values. The size check
    // above keeps b[i] in range.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

} // namespace dlg

// ---- public -------------------------------------------------------------------------------------

void InitCommonControls()
{
    // Probing and registering the classes leave the caller's last-error code as it was.
    const uint32_t last_error = kexplat::GetLastError();
    WNDCLASS probe;
    // If either class is missing, all the registration functions run again. Repeated calls are
    // therefore cheap, and a call after a window system reset restores the classes.
    if (!GetClassInfo(0, WC_BUTTON, &probe) || !GetClassInfo(0, UPDOWN_CLASS, &probe)) {
        dlg::RegisterStaticAndButton();
        dlg::RegisterEditAndCombo();
        dlg::RegisterListView();
        dlg::RegisterTreeView();
        dlg::RegisterBars();
    }
    kexplat::SetLastError(last_error);
}

// The header is usually the first member of a larger structure, so the parent can reach the rest
// through the same address. The call is synchronous, so a header on the caller's stack lives long
// enough. Without a parent the answer is 0.
LRESULT SendNotify(HWND control, NMHDR* header, int code)
{
    header->hwndFrom = control;
    header->idFrom = uintptr_t(GetDlgCtrlID(control));
    header->code = code;
    HWND parent = GetParent(control);
    if (!parent)
        return 0;
    return SendMessage(parent, WM_NOTIFY, WPARAM(header->idFrom), LPARAM(header));
}

// A control with this identifier below the window: a direct child first, else the first visible
// descendant (the controls of the active page of a sheet), else any descendant.
static HWND FindItemDeep(HWND window, int id)
{
    if (HWND direct = GetDlgItem(window, id))
        return direct;
    HWND hidden = 0;
    // Despite its name this is a queue: windows are taken from the front and children added at the
    // back, so shallower matches win. If two pages both hold control 1001 and the first page is
    // hidden, the hidden match is remembered and the search goes on to the visible one.
    std::vector<HWND> stack = GetChildren(window);
    while (!stack.empty()) {
        HWND h = stack.front();
        stack.erase(stack.begin());
        if (GetDlgCtrlID(h) == id && h != window) {
            if (IsWindowVisible(h))
                return h;
            if (!hidden)
                hidden = h;
        }
        for (HWND c : GetChildren(h))
            stack.push_back(c);
    }
    return hidden;
}

static ControlState StateOf(HWND h)
{
    ControlState s;
    s.hwnd = h;
    s.className = GetClassName(h);
    s.kind = s.className;
    s.id = GetDlgCtrlID(h);
    s.text = GetWindowText(h);
    s.visible = IsWindowVisible(h);
    s.enabled = IsWindowEnabled(h);
    s.focused = GetFocus() == h;
    s.style = uint32_t(GetWindowLong(h, GWL_STYLE));
    // Describe runs last so that the control can replace the generic values, such as kind, which
    // otherwise stays the class name.
    if (dlg::Control* c = dlg::FindControl(h))
        c->Describe(s);
    return s;
}

std::optional<ControlState> GetControlState(HWND dialog, int id)
{
    HWND h = FindItemDeep(dialog, id);
    if (!h)
        return std::nullopt;
    return StateOf(h);
}

std::string DescribeControl(const ControlState& s)
{
    char head[64];
    std::snprintf(head, sizeof head, "%d %s", s.id, s.kind.c_str());
    std::string line = head;
    // An edit shows its text even when empty, so that an empty field can be told from a control
    // without text.
    if (!s.text.empty() || s.kind == "edit")
        line += " " + QuoteForTranscript(s.text);
    // A negative value means the control has no check state, and no box is printed.
    if (s.checked >= 0)
        line += s.checked == BST_CHECKED ? " [x]" : s.checked == BST_INDETERMINATE ? " [-]" : " [ ]";
    if (s.kind == "combo" || s.kind == "listview" || s.kind == "tree")
        line += " selection " + std::to_string(s.selection) + " of " + std::to_string(s.items.size());
    if (s.kind == "trackbar" || s.kind == "progress" || s.kind == "updown")
        line += " " + std::to_string(s.position) + " (" + std::to_string(s.rangeMin) + ".."
            + std::to_string(s.rangeMax) + ")";
    if (s.kind == "animation")
        line += " frame " + std::to_string(s.position);
    if (!s.visible)
        line += " hidden";
    if (!s.enabled)
        line += " disabled";
    if (s.focused)
        line += " focused";
    return line;
}

std::string DescribeControls(HWND window)
{
    std::string out;
    // Children are listed top first; show them in creation order, nested windows indented.
    std::vector<std::pair<HWND, int>> ordered;
    // The lambda needs a named std::function because it calls itself. Depth starts at 0 for direct
    // children, and each level adds two spaces; the window itself is not listed.
    std::function<void(HWND, int)> walk = [&](HWND parent, int depth) {
        for (HWND c : GetChildren(parent)) {
            ordered.push_back({ c, depth });
            walk(c, depth + 1);
        }
    };
    walk(window, 0);
    for (auto& [h, depth] : ordered) {
        out.append(size_t(depth) * 2, ' ');
        out += DescribeControl(StateOf(h));
        out += '\n';
    }
    return out;
}

} // namespace kexplat
