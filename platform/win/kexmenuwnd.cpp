// The menu window: how TrackPopupMenu shows a popup menu to a person while a presenter puts the
// windows on a screen. The window layer draws the items (text, accelerator text after a tab,
// check marks, separators, greyed items, a submenu's arrow) in a popup window and runs a modal
// loop with the mouse captured until a command is clicked, the person clicks elsewhere or
// presses Esc. Up, Down, Right, Left and Enter work as well; a submenu opens beside its item.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"
#include "platform/win/kexwindow.h"

namespace kexplat {

namespace {

// Pixel layout shared by Open, which measures, and OnPaint, which draws. An item, a separator and
// an item get tops 3, 23 and 31 and end at 51, so the window is 54 high. The text column starts 22
// pixels into an entry, leaving room for the check mark, and the last 18 pixels hold the submenu
// arrow.
constexpr int kItemHeight = 20, kSeparatorHeight = 8, kMargin = 3, kTextLeft = 22, kArrowWidth = 18;
constexpr const char* kMenuClass = "#32768";

struct MenuState;

// One open menu (the tracked one or a submenu): its window and what the person does in it.
class MenuWindow : public KEXWindow {
public:
    // Points at the MenuState on RunMenuWindow's stack and is not owned. Open sets it after the
    // window has been created, so it is still null while CreateWindowEx runs.
    MenuState* state = nullptr;
    int level = 0;
    HMENU menu = 0;
    std::vector<MenuEntry> entries;
    // Runs parallel to entries: the same index means the same entry in both, which HitTest,
    // OnPaint and OpenSubmenu depend on.
    std::vector<RECT> rects; // client rectangles of the entries
    // Index of the highlighted entry, or -1 for none.
    int hot = -1;

    // The right and bottom edges are excluded, so neighbouring entries share no point: with rows 3
    // to 23 and 23 to 43, y = 23 belongs to the second. Separators and greyed entries are reported
    // too; callers filter them with Selectable. The margins give -1.
    int HitTest(POINT client) const
    {
        for (size_t i = 0; i < rects.size(); ++i) {
            const RECT& r = rects[i];
            if (client.x >= r.left && client.x < r.right && client.y >= r.top && client.y < r.bottom)
                return int(i);
        }
        return -1;
    }
    // Takes any int, so callers may pass HitTest's -1 or an unset hot without a check of their
    // own. Once it returns true, the index can be used on entries.
    bool Selectable(int i) const
    {
        if (i < 0 || size_t(i) >= entries.size())
            return false;
        const MenuEntry& e = entries[size_t(i)];
        return !(e.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED));
    }
    void SetHot(int i)
    {
        // Mouse moves within one entry arrive here repeatedly; leaving early spares a repaint for
        // each of them.
        if (i == hot)
            return;
        hot = i;
        InvalidateRect(Handle(), nullptr, false);
    }

protected:
    void OnPaint(HDC hdc, const PAINTSTRUCT&) override;
    // OnPaint fills the whole client area itself, so a separate erase would only add flicker.
    bool OnEraseBackground(HDC) override { return true; }
    bool OnMouseMove(const MouseEvent& e) override;
    bool OnMouseDown(const MouseEvent& e) override;
    bool OnMouseUp(const MouseEvent& e) override;
    bool OnKeyDown(const KeyEvent& e) override;
    std::optional<LRESULT> OnOtherMessage(uint32_t msg, WPARAM, LPARAM) override
    {
        // A menu never takes the activation from the window it belongs to.
        if (msg == WM_MOUSEACTIVATE)
            return 3; // MA_NOACTIVATE
        return std::nullopt;
    }
};

// State of one tracking run, shared by its menu windows. A window's level equals its index in
// open: OpenSubmenu cuts the list back to the parent before Open appends the new window.
struct MenuState {
    HWND owner = 0;
    std::vector<HWND> open; // the tracked menu first, then open submenus
    bool done = false;
    uint32_t choice = 0;
    bool pressed_inside = false;

    // Gives null past the last open level, so OnMouseMove can ask for the level below a menu
    // without knowing whether a submenu is open.
    MenuWindow* At(size_t level) const
    {
        return level < open.size() ? KEXWindow::FromHandleAs<MenuWindow>(open[level]) : nullptr;
    }
    // Records the result and destroys nothing, so a handler can go on using its window afterwards.
    // RunMenuWindow closes the windows once its loop sees done. Command 0 stands for a dismissal.
    void Finish(uint32_t command)
    {
        choice = command;
        done = true;
    }
    // The menu window under a screen point, deepest first, and the point in its client area.
    MenuWindow* Under(POINT screen, POINT* client) const
    {
        // A submenu overlaps its parent by two pixels, so going from the deepest down gives the
        // shared strip to the submenu. The test uses the whole window rectangle: a point on the
        // border or margin counts as inside the menu even where HitTest finds no entry.
        for (size_t i = open.size(); i-- > 0;) {
            RECT r;
            GetWindowRect(open[i], &r);
            if (screen.x >= r.left && screen.x < r.right && screen.y >= r.top && screen.y < r.bottom) {
                *client = screen;
                ScreenToClient(open[i], client);
                return At(i);
            }
        }
        return nullptr;
    }
    // Closes submenus before their parents and keeps the first `level` windows; 0 closes them all.
    // A handle leaves the list before its window is destroyed, so messages sent during the
    // destruction don't find it there.
    void CloseFrom(size_t level)
    {
        while (open.size() > level) {
            HWND h = open.back();
            open.pop_back();
            DestroyWindow(h);
        }
    }
    HWND Open(HMENU menu, POINT screen, int level);
    void OpenSubmenu(MenuWindow& parent, int index)
    {
        CloseFrom(size_t(parent.level) + 1);
        const MenuEntry& e = parent.entries[size_t(index)];
        RECT r;
        GetWindowRect(parent.Handle(), &r);
        // The entry's top is a client coordinate added to the window's top: a parent with right
        // edge 200 and top 100, and an entry at 23, ask for (198, 123). Open may still shift that
        // to fit the desktop.
        Open(e.submenu, { r.right - 2, r.top + parent.rects[size_t(index)].top }, parent.level + 1);
        if (MenuWindow* sub = At(size_t(parent.level) + 1))
            sub->SetHot(-1);
    }
    // The person chose entry `index` of a menu: a command ends the menu, a submenu opens.
    void Activate(MenuWindow& w, int index)
    {
        if (!w.Selectable(index))
            return;
        // The submenu is tested before the id, so an entry having both opens its submenu. An entry
        // with neither does nothing and the menu stays up, since 0 as a result means no choice.
        const MenuEntry& e = w.entries[size_t(index)];
        if (e.submenu)
            OpenSubmenu(w, index);
        else if (e.id != 0)
            Finish(e.id);
    }
};

std::string Label(const std::string& text, std::string* accelerator)
{
    size_t tab = text.find('\t');
    // Without a real tab, a backslash followed by the letter t is accepted as the separator. It is
    // two characters long, hence the differing skip below. "Save", tab, "Ctrl+S" yields "Save" and
    // "Ctrl+S". With no separator the accelerator is left untouched, so callers pass in an empty
    // string.
    if (tab == std::string::npos)
        tab = text.find("\\t");
    if (tab == std::string::npos)
        return text;
    *accelerator = text.substr(tab + (text[tab] == '\t' ? 1 : 2));
    return text.substr(0, tab);
}

HWND MenuState::Open(HMENU menu, POINT screen, int level)
{
    std::vector<MenuEntry> entries = DescribeMenu(menu);
    // The size must be known before the window exists, so text is measured on the screen's DC. The
    // font has to be the one OnPaint selects, or the widths won't fit the drawn text.
    HDC dc = GetDC(0);
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    int label_w = 40, accel_w = 0;
    std::vector<RECT> rects;
    int y = kMargin;
    for (const MenuEntry& e : entries) {
        const int h = (e.flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
        // The right edge stays 0 until the widest entry is known; the loop after the measuring
        // fills it in.
        rects.push_back({ kMargin, y, 0, y + h });
        y += h;
        std::string accel;
        std::string label = Label(e.text, &accel);
        RECT calc { 0, 0, 0, 0 };
        DrawText(dc, label, &calc, DT_SINGLELINE | DT_CALCRECT);
        label_w = std::max(label_w, int(calc.right));
        if (!accel.empty()) {
            calc = { 0, 0, 0, 0 };
            DrawText(dc, accel, &calc, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
            // The extra 16 pixels keep the longest label and the longest accelerator apart.
            accel_w = std::max(accel_w, int(calc.right) + 16);
        }
    }
    SelectObject(dc, old);
    ReleaseDC(0, dc);
    const int width = kMargin * 2 + kTextLeft + label_w + accel_w + kArrowWidth;
    const int height = y + kMargin;
    for (RECT& r : rects)
        r.right = width - kMargin;

    // Inside the desktop, as a person's menu would open.
    RECT desk;
    GetWindowRect(GetDesktopWindow(), &desk);
    int x = screen.x, top = screen.y;
    // A menu 150 wide asked for at x = 1000 on a desktop ending at 1024 moves to 874. One wider
    // than the desktop starts at its left edge; the height is treated the same way below.
    if (x + width > desk.right)
        x = std::max(desk.left, desk.right - width);
    if (top + height > desk.bottom)
        top = std::max(desk.top, desk.bottom - height);

    HWND h = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMenuClass, "", WS_POPUP | WS_BORDER, x, top,
        width, height, owner, 0, 0, nullptr);
    auto* w = KEXWindow::FromHandleAs<MenuWindow>(h);
    if (!w)
        return 0;
    // The fields must be filled before the window is shown: UpdateWindow paints at once, and
    // OnPaint reads entries and rects.
    w->state = this;
    w->level = level;
    w->menu = menu;
    w->entries = std::move(entries);
    w->rects = std::move(rects);
    open.push_back(h);
    ShowWindow(h, SW_SHOWNOACTIVATE);
    UpdateWindow(h);
    return h;
}

void MenuWindow::OnPaint(HDC hdc, const PAINTSTRUCT&)
{
    RECT client;
    GetClientRect(Handle(), &client);
    FillRect(hdc, &client, GetSysColorBrush(COLOR_MENU));
    HGDIOBJ old_font = SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(hdc, TRANSPARENT);
    for (size_t i = 0; i < entries.size(); ++i) {
        const MenuEntry& e = entries[i];
        RECT r = rects[i];
        if (e.flags & MF_SEPARATOR) {
            const int mid = (r.top + r.bottom) / 2;
            HPEN dark = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
            HGDIOBJ old = SelectObject(hdc, dark);
            MoveToEx(hdc, r.left + 2, mid, nullptr);
            LineTo(hdc, r.right - 2, mid);
            // The pen has to be out of the DC before it is deleted, as GDI doesn't delete a
            // selected pen.
            SelectObject(hdc, old);
            DeleteObject(dark);
            continue;
        }
        const bool greyed = (e.flags & (MF_GRAYED | MF_DISABLED)) != 0;
        const bool lit = int(i) == hot && !greyed;
        if (lit)
            FillRect(hdc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(greyed ? COLOR_GRAYTEXT : lit ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
        std::string accel;
        std::string label = Label(e.text, &accel);
        // Label and accelerator share this rectangle, one drawn from the left and one from the
        // right. Open made it as wide as the widest of both together, so they don't collide.
        RECT text { r.left + kTextLeft, r.top, r.right - kArrowWidth, r.bottom };
        DrawText(hdc, label, &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
        if (!accel.empty())
            DrawText(hdc, accel, &text, DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX);
        if (e.flags & MF_CHECKED) {
            RECT mark { r.left + 4, r.top, r.left + kTextLeft, r.bottom };
            DrawText(
                hdc, (e.flags & MFT_RADIOCHECK) ? "o" : "v", &mark, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        if (e.submenu) {
            RECT arrow { r.right - kArrowWidth, r.top, r.right, r.bottom };
            DrawText(hdc, ">", &arrow, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
        }
    }
    SelectObject(hdc, old_font);
}

// The tracked menu holds the capture: every mouse event of the person comes to it, in its
// client coordinates, wherever the pointer is.
bool MenuWindow::OnMouseMove(const MouseEvent& e)
{
    POINT screen = e.point;
    ClientToScreen(Handle(), &screen);
    POINT client;
    if (MenuWindow* w = state->Under(screen, &client)) {
        const int i = w->HitTest(client);
        // Over a separator, greyed entry or margin the highlight goes out. With the pointer
        // outside all the menus this code isn't reached and the last highlight stays.
        w->SetHot(w->Selectable(i) ? i : -1);
        MenuWindow* next = state->At(size_t(w->level) + 1);
        if (w->Selectable(i) && w->entries[size_t(i)].submenu) {
            // Comparing the menu handles keeps an open submenu from being closed and rebuilt on
            // each move over its entry.
            if (!next || next->menu != w->entries[size_t(i)].submenu)
                state->OpenSubmenu(*w, i);
        } else if (i >= 0 && next) {
            // Another entry, even a greyed one, closes the submenu. The margins give i = -1 and
            // leave it open, so crossing the edge towards it does no harm.
            state->CloseFrom(size_t(w->level) + 1);
        }
    }
    return true;
}

bool MenuWindow::OnMouseDown(const MouseEvent& e)
{
    POINT screen = e.point;
    ClientToScreen(Handle(), &screen);
    POINT client;
    state->pressed_inside = state->Under(screen, &client) != nullptr;
    if (!state->pressed_inside)
        state->Finish(0); // a click elsewhere dismisses the menu
    return true;
}

// The release makes the choice, and no earlier press is required, so a button already down when
// the menu opened can be dragged to an item and let go. A release outside the menus is ignored.
bool MenuWindow::OnMouseUp(const MouseEvent& e)
{
    POINT screen = e.point;
    ClientToScreen(Handle(), &screen);
    POINT client;
    if (MenuWindow* w = state->Under(screen, &client))
        state->Activate(*w, w->HitTest(client));
    return true;
}

bool MenuWindow::OnKeyDown(const KeyEvent& e)
{
    // Focus stays on the tracked menu, so keys arrive there but act on the deepest open one. Were
    // the list empty, the subtraction would wrap to a huge index and At would return null.
    MenuWindow* w = state->At(state->open.size() - 1);
    if (!w)
        return true;
    // Moves with wrap-around past entries that can't be chosen. With 5 entries, Down from 4 gives
    // (4 + 1 + 5) % 5 = 0 and Up from 0 gives 4; Down with nothing highlighted starts at 0. At
    // most n tries are made, so a fully greyed menu ends the search, and an empty one never
    // reaches the modulo.
    auto step = [&](int dir) {
        const int n = int(w->entries.size());
        int i = w->hot;
        for (int k = 0; k < n; ++k) {
            i = (i + dir + n) % n;
            if (w->Selectable(i)) {
                w->SetHot(i);
                return;
            }
        }
    };
    switch (int(e.key)) {
    case VK_ESCAPE:
        // Esc goes back one level at a time; on the tracked menu alone it ends the run with 0.
        if (state->open.size() > 1)
            state->CloseFrom(state->open.size() - 1);
        else
            state->Finish(0);
        break;
    case VK_DOWN:
        step(1);
        break;
    case VK_UP:
        step(-1);
        break;
    case VK_RIGHT:
        if (w->Selectable(w->hot) && w->entries[size_t(w->hot)].submenu)
            state->OpenSubmenu(*w, w->hot);
        break;
    case VK_LEFT:
        if (state->open.size() > 1)
            state->CloseFrom(state->open.size() - 1);
        break;
    case VK_RETURN:
        state->Activate(*w, w->hot);
        break;
    default:
        break;
    }
    return true;
}

void RegisterMenuClass()
{
    WNDCLASS existing;
    // The class lookup fails on first use and may change the thread's last error. Saving and
    // restoring it keeps this internal probe hidden from the caller.
    const uint32_t last_error = GetLastError();
    const bool registered = GetClassInfo(0, kMenuClass, &existing);
    SetLastError(last_error);
    if (registered)
        return;
    WNDCLASS wc;
    wc.lpszClassName = kMenuClass;
    wc.style = CS_SAVEBITS;
    RegisterWindowClass<MenuWindow>(wc);
    SetLastError(last_error);
}

} // namespace

// Blocks until the menu is finished and returns the chosen command id. The result is 0 if the menu
// was dismissed, the handle is no menu or the window could not be made.
uint32_t RunMenuWindow(HMENU menu, HWND owner, POINT screen)
{
    if (!IsMenu(menu))
        return 0;
    RegisterMenuClass();
    MenuState state;
    state.owner = GetAncestor(owner, GA_ROOT);
    HWND top = state.Open(menu, screen, 0);
    if (!top)
        return 0;
    // Capture brings the mouse events and focus the keys to the tracked window, even while
    // submenus are open. The previous holders are kept for restoring at the end.
    const HWND old_capture = SetCapture(top);
    const HWND old_focus = SetFocus(top);
    // Besides a choice or dismissal, losing the window or the capture ends the loop; otherwise it
    // would wait for clicks that no longer arrive here.
    RunModalLoop([&] { return state.done || !IsWindow(top) || GetCapture() != top; });
    // The windows hold pointers to the local state, so they must be gone before this function
    // returns.
    state.CloseFrom(0);
    if (GetCapture() == top)
        ReleaseCapture();
    // The earlier capture and focus windows may have been destroyed while the loop ran, so their
    // handles are checked again before use.
    if (old_capture && IsWindow(old_capture))
        SetCapture(old_capture);
    if (old_focus && IsWindow(old_focus))
        SetFocus(old_focus);
    return state.done ? state.choice : 0;
}

} // namespace kexplat
