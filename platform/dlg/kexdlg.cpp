// Dialog templates, dialog windows and their procedure protocol, the modal loop that asks the
// user, keyboard navigation, and the dialog-item helpers.
#include "platform/dlg/kexdlg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/dlg/kexctl_pvt.h"
#include "platform/dlg/kexdlg_pvt.h"
#include "platform/dlg/kexdlg_pvt2.h"
#include "platform/win/kexpresenter.h"

namespace kexplat {

namespace dlg {

namespace {

// ---- template registry -------------------------------------------------------------------------

std::string KeyOf(std::string_view name)
{
    // Keys are lower-cased on both registration and lookup, so names match without regard to case.
    // Numeric names such as "#101" pass through unchanged.
    std::string key(name);
    for (char& c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::map<std::pair<HINSTANCE, std::string>, DialogTemplate>& Templates()
{
    // Map nodes keep their address when other entries are added, so a pointer handed out by
    // FindDialogTemplate survives further registrations. Registering the same key again overwrites
    // the template behind that pointer.
    static auto* map = new std::map<std::pair<HINSTANCE, std::string>, DialogTemplate>();
    return *map;
}

std::unordered_map<HWND, std::unique_ptr<DialogState>>& Dialogs()
{
    static auto* map = new std::unordered_map<HWND, std::unique_ptr<DialogState>>();
    return *map;
}

// A dialog state handed to CreateWindowEx, until the window's WM_NCCREATE adopts it.
DialogState* g_pending = nullptr;

bool IsCtlColor(uint32_t msg)
{
    // The colour messages have consecutive numbers, so a range test is enough. They matter to the
    // class procedure because their reply is the brush returned by the dialog procedure itself,
    // not the value in the result slot.
    return msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC;
}

// Runs the dialog procedure first and falls back to DefDlgProc. A nonzero return means handled,
// and the reply is then read from DWLP_MSGRESULT, except for WM_INITDIALOG and the colour
// messages, where the return value is the reply. Windows of this class without a state go straight
// to DefDlgProc.
LRESULT DialogClassProc(HWND h, uint32_t msg, WPARAM w, LPARAM l)
{
    auto& map = Dialogs();
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
        // A state is adopted when the creation parameter is the very pointer that CreateDialogFrom
        // announced; a dialog-class window created with some other parameter is left without a
        // state. Clearing g_pending marks the change of owner, and without it CreateDialogFrom
        // would delete a state the map already owns.
        if (cs && cs->lpCreateParams && cs->lpCreateParams == g_pending) {
            map[h].reset(g_pending);
            g_pending = nullptr;
        }
    }
    auto it = map.find(h);
    if (it == map.end())
        return DefDlgProc(h, msg, w, l);
    // This pointer may dangle once the procedure has run, since destroying the dialog erases its
    // state. The code after the call therefore works with the window handle and local values.
    DialogState* st = it->second.get();
    LRESULT result = 0;
    bool handled = false;
    if (st->proc) {
        // The result slot belongs to the message being handled; a message sent from inside
        // the procedure must not leave its result behind.
        intptr_t saved = GetWindowLongPtr(h, DWLP_MSGRESULT);
        SetWindowLongPtr(h, DWLP_MSGRESULT, 0);
        DLGPROC proc = st->proc; // the procedure may end and destroy the dialog
        intptr_t r = proc(h, msg, w, l);
        if (r) {
            handled = true;
            result = (msg == WM_INITDIALOG || IsCtlColor(msg)) ? r : GetWindowLongPtr(h, DWLP_MSGRESULT);
        }
        if (IsWindow(h))
            SetWindowLongPtr(h, DWLP_MSGRESULT, saved);
    }
    // This is the last message of the window, so the state goes after both the procedure and the
    // default handling have seen it.
    if (msg == WM_NCDESTROY) {
        LRESULT r = handled ? result : DefDlgProc(h, msg, w, l);
        map.erase(h);
        return r;
    }
    if (handled)
        return result;
    // Zero tells CreateDialogFrom not to set the focus, so a dialog whose procedure ignores or
    // declines the message gets no initial focus from there.
    if (msg == WM_INITDIALOG)
        return 0;
    // The procedure may have destroyed the window and still returned zero, which leaves nothing
    // for the default handling to act on.
    if (!IsWindow(h))
        return 0;
    return DefDlgProc(h, msg, w, l);
}

// Controls of a dialog in tab order: its children in creation order, descending into child
// dialogs (property-sheet pages) that are visible.
void TabOrder(HWND window, std::vector<HWND>& out)
{
    // A nested dialog is replaced in place by its own controls: A, page(B, C), D comes out as A,
    // B, C, D. The page's own style bit is tested instead of IsWindowVisible, because the order is
    // also needed while the outer dialog is still hidden.
    for (HWND c : ControlOrder(window)) {
        if (GetClassName(c) == WC_DIALOG) {
            if (GetWindowLong(c, GWL_STYLE) & WS_VISIBLE)
                TabOrder(c, out);
            continue;
        }
        out.push_back(c);
    }
}

// Shown and enabled itself (the dialog around it may not be shown yet).
bool Usable(HWND h)
{
    return (GetWindowLong(h, GWL_STYLE) & WS_VISIBLE) && IsWindowEnabled(h);
}

bool IsAutoRadio(HWND h)
{
    return GetClassName(h) == WC_BUTTON && (GetWindowLong(h, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
}

// The controls of h's group: from the last WS_GROUP control at or before h to the next one.
std::vector<HWND> GroupOf(HWND h)
{
    HWND parent = GetParent(h);
    std::vector<HWND> all = ControlOrder(parent);
    auto pos = std::find(all.begin(), all.end(), h);
    if (pos == all.end())
        return { h };
    // With R1 (WS_GROUP), R2, R3, OK (WS_GROUP) and h being R2, me is 1, first moves back to 0 and
    // last stops at 3, giving R1 to R3. If no control before h carries the style, the group starts
    // at the first control.
    size_t me = size_t(pos - all.begin());
    size_t first = me;
    while (first > 0 && !(GetWindowLong(all[first], GWL_STYLE) & WS_GROUP))
        --first;
    size_t last = me + 1;
    while (last < all.size() && !(GetWindowLong(all[last], GWL_STYLE) & WS_GROUP))
        ++last;
    return std::vector<HWND>(all.begin() + ptrdiff_t(first), all.begin() + ptrdiff_t(last));
}

HWND FirstTabStop(HWND dialog)
{
    std::vector<HWND> order;
    TabOrder(dialog, order);
    for (HWND h : order)
        if (Usable(h) && (GetWindowLong(h, GWL_STYLE) & WS_TABSTOP))
            return h;
    return 0;
}

void FocusControl(HWND h);

// Alt + a letter or digit: the control whose text marks it with '&' gets it. A button is
// clicked (focused first); a label or group box passes the focus to the next control that takes
// it, as the classic dialog manager does.
bool Mnemonic(HWND dialog, int vk)
{
    // Virtual key codes of letters and digits equal their upper-case ASCII codes, which is what
    // allows the direct comparison with the text below.
    if (!((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')))
        return false;
    std::vector<HWND> order;
    TabOrder(dialog, order);
    for (size_t i = 0; i < order.size(); ++i) {
        HWND h = order[i];
        if (!Usable(h))
            continue;
        std::string text = GetWindowText(h);
        bool marked = false;
        // The first single mark decides and later ones are ignored. In "R&&D &Quit" the doubled
        // mark is stepped over and Q is the key. A mark in last position has no character to its
        // right and does not count.
        for (size_t k = 0; k + 1 < text.size(); ++k) {
            if (text[k] != '&')
                continue;
            if (text[k + 1] == '&') {
                ++k;
                continue;
            }
            marked = std::toupper(static_cast<unsigned char>(text[k + 1])) == vk;
            break;
        }
        if (!marked)
            continue;
        std::string cls = GetClassName(h);
        uint32_t type = uint32_t(GetWindowLong(h, GWL_STYLE)) & BS_TYPEMASK;
        if (cls == WC_BUTTON && type != BS_GROUPBOX) {
            // The focus moves first, as with a real click. BM_CLICK may end or destroy the dialog,
            // so nothing is touched after it.
            SetFocus(h);
            SendMessage(h, BM_CLICK, 0, 0);
            return true;
        }
        // The search runs forward from the label and does not wrap, so a label must come before
        // the control it names in template order. If nothing follows that takes the focus, the key
        // still counts as used.
        for (size_t j = i + 1; j < order.size(); ++j)
            if (Usable(order[j]) && (GetWindowLong(order[j], GWL_STYLE) & WS_TABSTOP)) {
                FocusControl(order[j]);
                return true;
            }
        return true;
    }
    return false;
}

void FocusControl(HWND h)
{
    if (!h)
        return;
    SetFocus(h);
    // A control that reports DLGC_HASSETSEL has its whole text selected, so that typing replaces
    // the old content; the range 0 to -1 means everything.
    if (SendMessage(h, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
        SendMessage(h, EM_SETSEL, 0, -1);
}

} // namespace

std::vector<HWND> ControlOrder(HWND parent)
{
    std::vector<HWND> children = GetChildren(parent);
    // The recorded order is needed because CreateDialogFrom moves group boxes to the bottom of the
    // z-order. Reading the children alone would move those boxes out of their template position
    // and disturb tab order and groups.
    DialogState* st = FindDialog(parent);
    if (!st || st->order.empty())
        return children;
    // Template order first, then anything created later (in z-order).
    std::vector<HWND> out;
    // Recorded handles are not removed when a control is destroyed or given another parent, so
    // such entries are filtered out here.
    for (HWND h : st->order)
        if (IsWindow(h) && GetParent(h) == parent)
            out.push_back(h);
    for (HWND h : children)
        if (std::find(out.begin(), out.end(), h) == out.end())
            out.push_back(h);
    return out;
}

void ApplyInitialFocus(HWND dialog)
{
    DialogState* st = FindDialog(dialog);
    if (!st || !st->initialFocus)
        return;
    HWND f = st->initialFocus;
    // Clearing the field before focusing makes this a one-time step. CreateDialogFrom and
    // RunModalDialog can both call it for the same dialog, and the second call must not pull the
    // focus back to the first control.
    st->initialFocus = 0;
    if (IsWindow(f) && IsChild(dialog, f))
        FocusControl(f);
}

// Null for a window without a dialog state. The pointer is borrowed and becomes invalid when the
// dialog is destroyed, so fetch it again after running a handler.
DialogState* FindDialog(HWND hwnd)
{
    auto& map = Dialogs();
    auto it = map.find(hwnd);
    return it == map.end() ? nullptr : it->second.get();
}

void EnsureDialogClass()
{
    // A probe that finds no class is no failure of the caller's: the last-error code stays as it was.
    const uint32_t last_error = kexplat::GetLastError();
    InitCommonControls();
    WNDCLASS probe;
    // With the class already present nothing is registered, so each dialog creation can call this
    // function.
    if (GetClassInfo(0, WC_DIALOG, &probe)) {
        kexplat::SetLastError(last_error);
        return;
    }
    WNDCLASS wc;
    wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
    wc.cbWndExtra = 24; // DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER
    // Class backgrounds name a system colour by its index plus one, because zero would mean no
    // background brush.
    wc.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
    wc.hCursor = LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW));
    wc.lpszClassName = WC_DIALOG;
    wc.lpfnWndProc = DialogClassProc;
    RegisterClass(wc);
    kexplat::SetLastError(last_error);
}

// Builds the window hidden, adds the controls, sends WM_INITDIALOG and then shows the window if
// the template asked for it. Returns 0 if creation fails or if the procedure destroys the dialog
// while initialising, so a caller must not read every 0 as an error in the template.
HWND CreateDialogFrom(HINSTANCE instance, const DialogTemplate& t, const std::string& resource, HWND parent,
    bool child, DLGPROC proc, LPARAM param, bool modal)
{
    EnsureDialogClass();
    uint32_t style = t.style ? t.style : (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
    uint32_t exStyle = 0;
    if (child) {
        // A page sits inside another window, so the styles that would give it a frame, a caption
        // or a popup's independence are stripped whatever the template says.
        style = (style & ~uint32_t(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME))
            | WS_CHILD | DS_CONTROL;
        exStyle |= WS_EX_CONTROLPARENT;
    } else if (style & DS_MODALFRAME) {
        exStyle |= WS_EX_DLGMODALFRAME;
    }
    bool visible = (style & WS_VISIBLE) != 0;
    // Visibility is held back until the controls exist and WM_INITDIALOG has run; otherwise the
    // dialog would appear half built.
    style &= ~uint32_t(WS_VISIBLE);
    // The template gives the size of the client area, and the frame is added around it. Sizes
    // below 1 are raised to 1 to keep the rectangle valid.
    RECT frame { 0, 0, std::max(t.cx, 1), std::max(t.cy, 1) };
    AdjustWindowRectEx(&frame, style, false, exStyle);
    int width = frame.Width(), height = frame.Height();
    int x = t.x, y = t.y;
    if (!child) {
        RECT base { 0, 0, 0, 0 };
        if (parent)
            GetWindowRect(parent, &base);
        // Centring ignores the template position. With a parent at left 100 and width 600 and a
        // dialog 200 wide, x is 100 + (600 - 200) / 2 = 300. Without DS_CENTER the position counts
        // from the parent's top-left corner, or from 0,0 when there is no parent.
        if (style & DS_CENTER) {
            RECT area;
            if (parent)
                area = base;
            else
                GetWindowRect(GetDesktopWindow(), &area);
            x = area.left + (area.Width() - width) / 2;
            y = area.top + (area.Height() - height) / 2;
        } else {
            x += base.left;
            y += base.top;
        }
    }
    // The state belongs to this function until WM_NCCREATE adopts it. From then on the map owns
    // it, and this pointer is good for no longer than the window exists.
    auto* state = new DialogState;
    state->proc = std::move(proc);
    state->modal = modal;
    state->resource = resource;
    g_pending = state;
    HWND dlg = CreateWindowEx(
        exStyle, WC_DIALOG, t.caption, style, x, y, width, height, parent, 0, instance, state);
    if (g_pending == state) {
        // Never adopted by a window: the creation failed before WM_NCCREATE.
        delete state;
        g_pending = nullptr;
    }
    if (!dlg)
        return 0;
    std::vector<HWND> groups;
    for (const DialogItemTemplate& item : t.items) {
        HWND c = CreateWindowEx(item.exStyle, item.className, item.text, item.style | WS_CHILD, item.x,
            item.y, item.cx, item.cy, dlg, uint32_t(item.id), instance, nullptr);
        if (!c) {
            // The error is read before DebugOutput and DestroyWindow run, as either could
            // overwrite it. A failure without a code is reported as a missing window class.
            uint32_t error = GetLastError();
            DebugOutput("CreateDialog: cannot create control " + std::to_string(item.id) + " of class "
                + item.className + " in " + resource + "\n");
            DestroyWindow(dlg);
            SetLastError(error ? error : ERROR_CANNOT_FIND_WND_CLASS);
            return 0;
        }
        // Controls are recorded in template order before any group box is moved, which is what
        // ControlOrder relies on later. If several buttons are default push buttons, the last one
        // supplies the default identifier.
        state->order.push_back(c);
        if (item.className == WC_BUTTON && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            state->defId = item.id;
        if (item.className == WC_BUTTON && (item.style & BS_TYPEMASK) == BS_GROUPBOX)
            groups.push_back(c);
    }
    // Group boxes are frames around other controls: they go to the bottom so that the controls
    // inside them are drawn over them and receive the mouse.
    for (HWND g : groups)
        SetWindowPos(g, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    HWND focus = FirstTabStop(dlg);
    LRESULT setFocus;
    try {
        // The procedure receives the proposed focus control in WPARAM and the caller's parameter
        // in LPARAM. A nonzero answer accepts the proposal.
        setFocus = SendMessage(dlg, WM_INITDIALOG, WPARAM(focus), param);
    } catch (...) {
        // An error raised while the dialog initialises leaves no window behind.
        if (IsWindow(dlg))
            DestroyWindow(dlg);
        throw;
    }
    if (!IsWindow(dlg))
        return 0;
    // The focus is noted here and applied once the dialog is shown. The proposed control is tested
    // again because the procedure may have destroyed it, and a child page leaves the focus to its
    // surroundings.
    if (setFocus && focus && IsWindow(focus) && !child) {
        if (DialogState* st = FindDialog(dlg))
            st->initialFocus = focus;
    } // otherwise the procedure chose the focus itself (or left it in initialFocus)
    if (visible) {
        ShowWindow(dlg, SW_SHOW);
        ApplyInitialFocus(dlg);
    }
    return dlg;
}

HWND FindItem(HWND window, int id)
{
    // A direct child wins; otherwise the controls of nested visible dialogs are searched in tab
    // order. Controls on a hidden page are not found this way.
    if (HWND direct = GetDlgItem(window, id))
        return direct;
    std::vector<HWND> order;
    TabOrder(window, order);
    for (HWND h : order)
        if (GetDlgCtrlID(h) == id)
            return h;
    return 0;
}

// A modal on screen that the scripted user has nothing left for is the person's to end.
static bool PersonDrives(ModalTarget& target)
{
    return GetPresenter() && IsWindowVisible(target.Window()) && !CurrentUser().HasActionsFor(target);
}

// Returns true once done() holds and false when WM_QUIT ended the loop. An optional filter sees
// each message first and consumes it by returning true; keys names the dialog that gets keyboard
// navigation and is asked again for each message, so it may change while the loop runs.
bool RunLoop(ModalTarget& target, const std::function<bool()>& done, const std::function<HWND()>& keys,
    const std::function<bool(MSG*)>& filter)
{
    constexpr int kBusyMessages = 20000;
    int busy = 0;
    bool waiting = false, inIdle = false;
    IdleHandler previous = SetIdleHandler([&]() -> bool {
        // Only this loop's own wait asks the user; a foreign loop nested in a handler gets
        // nothing here (and ends on its own, as a loop with nothing to wait for does).
        if (!waiting || inIdle)
            return false;
        // The posted WM_NULL gives the waiting GetMessage something to return, so that the loop
        // gets back to its own done() test.
        if (done()) {
            PostMessage(0, WM_NULL, 0, 0);
            return true;
        }
        if (PersonDrives(target))
            return false; // the loop waits for the person's input
        // The loop is still marked as waiting while the user acts, so this second flag is what
        // stops the handler from entering itself. The message count restarts because the user has
        // just had a turn.
        inIdle = true;
        busy = 0;
        CurrentUser().ModalIdle(target);
        inIdle = false;
        if (done())
            PostMessage(0, WM_NULL, 0, 0);
        return true;
    });
    // The earlier handler returns on every way out, exceptions included, so an outer modal loop
    // gets its own handler back when a nested one ends.
    ScopeExit restore([&] { SetIdleHandler(std::move(previous)); });
    bool quit = false;
    int quitCode = 0;
    // A modal that keeps itself busy (a message that posts itself again, a window that asks to be
    // painted for ever) never lets the queue run dry; the user is asked anyway every so often, so
    // that such a modal is driven and, in the end, cancelled like any other.
    while (!done()) {
        MSG m;
        // The count covers messages since the user last had a turn. At the 20000th the user is
        // asked although the queue is not empty, and done() is tested at once, since the answer
        // may have ended the modal and GetMessage would then wait needlessly.
        if (++busy >= kBusyMessages && !PersonDrives(target)) {
            busy = 0;
            CurrentUser().ModalIdle(target);
            if (done())
                break;
        }
        // The flag is true just around the wait. While a message is being handled it is false,
        // which is how the idle handler recognises a wait that belongs to somebody else.
        waiting = true;
        bool got = GetMessage(&m, 0, 0, 0);
        waiting = false;
        if (!got) {
            quit = true;
            quitCode = int(m.wParam);
            break;
        }
        // A WM_NULL without a window is a wake-up call, and its work is done as soon as the loop
        // tests done() again.
        if (!m.hwnd && m.message == WM_NULL)
            continue;
        if (filter && filter(&m))
            continue;
        HWND kd = keys ? keys() : 0;
        // IsDialogMessage dispatches whatever it accepts, so a true result must skip the dispatch
        // below or the message would be handled twice.
        if (kd && IsWindow(kd) && IsDialogMessage(kd, &m))
            continue;
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    // GetMessage has consumed the WM_QUIT, so it is posted again with the same exit code to end
    // the outer loops as well.
    if (quit)
        PostQuitMessage(quitCode);
    return !quit;
}

// ---- the user's actions on controls ---------------------------------------------------------------

std::string PerformOnControls(HWND window, const UserAction& a)
{
    // A result of an empty string means success; any other text says why the action was refused.
    // For a key, the low 16 bits of the value are the key code and separate bits select modifiers,
    // which go down before the key and up after it.
    if (a.kind == UserAction::Kind::Key) {
        const std::pair<int, int> mods[] = { { UserAction::kWithControl, VK_CONTROL },
            { UserAction::kWithAlt, VK_MENU }, { UserAction::kWithShift, VK_SHIFT } };
        for (auto [bit, vk] : mods)
            if (a.value & bit)
                InjectKey(vk, true);
        InjectKey(a.value & 0xFFFF, true);
        InjectKey(a.value & 0xFFFF, false);
        for (auto [bit, vk] : mods)
            if (a.value & bit)
                InjectKey(vk, false);
        return {};
    }
    HWND c = FindItem(window, a.control);
    if (!c)
        return "no control " + std::to_string(a.control);
    // Hidden and disabled controls are refused before any message is sent, because messages would
    // reach them even though a person could not.
    if (!IsWindowVisible(c))
        return "control " + std::to_string(a.control) + " is hidden";
    if (!IsWindowEnabled(c))
        return "control " + std::to_string(a.control) + " is disabled";
    std::string cls = GetClassName(c);
    uint32_t style = uint32_t(GetWindowLong(c, GWL_STYLE));
    auto wrong = [&](const char* what) {
        return "control " + std::to_string(a.control) + " (" + cls + ") is not " + what;
    };
    switch (a.kind) {
    case UserAction::Kind::SetText: {
        if (cls != WC_EDIT && cls != WC_COMBOBOX)
            return wrong("an edit");
        if (style & ES_READONLY)
            return "edit " + std::to_string(a.control) + " is read-only";
        SetFocus(c);
        if (cls == WC_EDIT) {
            // Selecting everything and replacing the selection goes through the edit's own input
            // path, as typing over the text would, and the 1 allows it to be undone.
            SendMessage(c, EM_SETSEL, 0, -1);
            SendMessage(c, EM_REPLACESEL, 1, LPARAM(a.text.c_str()));
        } else {
            SetWindowText(c, a.text);
        }
        return {};
    }
    case UserAction::Kind::Click:
    case UserAction::Kind::Check: {
        if (cls == WC_BUTTON) {
            if (a.kind == UserAction::Kind::Check) {
                uint32_t type = style & BS_TYPEMASK;
                if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_GROUPBOX
                    || type == BS_OWNERDRAW)
                    return wrong("a check box");
                // A box already in the wanted state is left alone: asking for checked on a checked
                // box succeeds without a click, so the parent gets no notification. Otherwise a
                // single click follows, and the resulting state is not read back.
                if ((SendMessage(c, BM_GETCHECK, 0, 0) == BST_CHECKED) == (a.value != 0))
                    return {};
            }
            SetFocus(c);
            SendMessage(c, BM_CLICK, 0, 0);
            return {};
        }
        if (a.kind == UserAction::Kind::Check)
            return wrong("a check box");
        RECT r;
        GetClientRect(c, &r);
        // Controls other than buttons get a mouse click in the middle of the client area: 40,10
        // for one of 80 by 20.
        InjectClick(c, POINT { r.Width() / 2, r.Height() / 2 });
        return {};
    }
    case UserAction::Kind::Choose: {
        if (cls != WC_COMBOBOX)
            return wrong("a combo box");
        int index = a.value;
        // A text takes precedence over the index and is turned into one; the index in the action
        // counts when the text is empty.
        if (!a.text.empty()) {
            index = FindComboItem(c, a.text);
            if (index < 0)
                return "combo " + std::to_string(a.control) + " has no item " + QuoteForTranscript(a.text);
        }
        SetFocus(c);
        if (!ChooseComboItem(c, index))
            return "combo " + std::to_string(a.control) + " has no item #" + std::to_string(index);
        return {};
    }
    case UserAction::Kind::Select: {
        bool ok;
        if (cls == WC_TREEVIEW)
            ok = a.text.empty() ? SelectTreeItemByIndex(c, a.value) : SelectTreeItemByText(c, a.text);
        else if (cls == WC_LISTVIEW)
            ok = SelectListItem(c, a.text, a.value);
        else
            return wrong("a tree or list view");
        if (!ok)
            return "control " + std::to_string(a.control) + " has no item "
                + (a.text.empty() ? "#" + std::to_string(a.value) : QuoteForTranscript(a.text));
        return {};
    }
    case UserAction::Kind::Trackbar:
        // The focus moves just for a real trackbar, so a refused action leaves it where it was;
        // the refusal itself comes from DragTrackbarThumb.
        if (cls == TRACKBAR_CLASS)
            SetFocus(c);
        if (!DragTrackbarThumb(c, a.value))
            return wrong("a trackbar");
        return {};
    default:
        return "action not possible here";
    }
}

std::string DialogTarget::Perform(const UserAction& a)
{
    if (a.kind == UserAction::Kind::Press) {
        int id;
        switch (static_cast<SheetButton>(a.value)) {
        case SheetButton::Ok:
            id = IDOK;
            break;
        case SheetButton::Cancel:
            id = IDCANCEL;
            break;
        default:
            return "a dialog has no such button (not a property sheet or wizard)";
        }
        HWND b = GetDlgItem(dialog_, id);
        // An existing button is clicked like a person would, after the same hidden and disabled
        // checks as other controls. Without one, the command goes directly to the dialog with a
        // null control handle, so dialogs that handle IDOK or IDCANCEL without showing a button
        // can still be closed.
        if (b) {
            if (!IsWindowVisible(b))
                return "button " + std::to_string(id) + " is hidden";
            if (!IsWindowEnabled(b))
                return "button " + std::to_string(id) + " is disabled";
            SetFocus(b);
            SendMessage(b, BM_CLICK, 0, 0);
        } else {
            SendMessage(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
        }
        return {};
    }
    if (a.kind == UserAction::Kind::Page)
        return "a dialog has no pages";
    return PerformOnControls(dialog_, a);
}

void DialogTarget::Cancel(bool force)
{
    if (!IsWindow(dialog_))
        return;
    // The mild form sends the IDCANCEL command and lets the procedure decide, so the dialog may
    // stay open. The forced form bypasses the procedure's decision.
    if (!force) {
        HWND b = GetDlgItem(dialog_, IDCANCEL);
        SendMessage(dialog_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(b));
        return;
    }
    // A modal dialog is ended through its state, so RunModalDialog returns IDCANCEL and destroys
    // the window itself. A modeless one has no loop to do that and is destroyed here.
    if (DialogState* st = FindDialog(dialog_); st && st->modal)
        EndDialog(dialog_, IDCANCEL);
    else
        DestroyWindow(dialog_);
}

std::string DialogTarget::Describe() const
{
    if (!IsWindow(dialog_))
        return "(window gone)\n";
    return DescribeControls(dialog_);
}

// Windows are recorded only if this object disabled them. One that was already disabled, for
// example by an outer modal, is left out and so stays disabled when the inner modal ends. For a
// task modal all visible top-level windows except the dialog are covered, otherwise just the
// owner.
ModalDisabler::ModalDisabler(HWND owner, bool taskModal, HWND except)
{
    if (taskModal) {
        for (HWND h : GetChildren(0))
            if (h != except && IsWindowEnabled(h) && IsWindowVisible(h)) {
                EnableWindow(h, false);
                disabled_.push_back(h);
            }
    } else if (owner && IsWindow(owner) && IsWindowEnabled(owner)) {
        EnableWindow(owner, false);
        disabled_.push_back(owner);
    }
}

ModalDisabler::~ModalDisabler()
{
    // Some of the windows may have been destroyed while the modal ran.
    for (HWND h : disabled_)
        if (IsWindow(h))
            EnableWindow(h, true);
}

} // namespace dlg

using dlg::DialogState;
using dlg::FindDialog;

// ---- templates ------------------------------------------------------------------------------------

void RegisterDialogTemplate(HINSTANCE instance, std::string_view name, DialogTemplate t)
{
    // Registering the same instance and name again replaces the earlier template.
    dlg::Templates()[{ instance, dlg::KeyOf(name) }] = std::move(t);
}

void RegisterDialogTemplate(HINSTANCE instance, int number, DialogTemplate t)
{
    RegisterDialogTemplate(instance, "#" + std::to_string(number), std::move(t));
}

std::string ResourceIdText(const char* name)
{
    // Null must be tested first: as a pointer value of 0 it would otherwise pass for resource
    // number 0 and yield "#0".
    if (!name)
        return "";
    // Small pointer values carry a resource number instead of an address, so they must not be read
    // as text. Number 101 becomes "#101", the same key that the numeric registration uses.
    if (IS_INTRESOURCE(name))
        return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
    return name;
}

// The pointer leads into the registry, where a later registration under the same key changes the
// template. The creating functions copy it before they run any handler.
const DialogTemplate* FindDialogTemplate(HINSTANCE instance, const char* name)
{
    if (!name)
        return nullptr;
    auto& map = dlg::Templates();
    auto it = map.find({ instance, dlg::KeyOf(ResourceIdText(name)) });
    return it == map.end() ? nullptr : &it->second;
}

static DialogItemTemplate Item(
    const char* cls, int id, std::string text, uint32_t style, int x, int y, int cx, int cy)
{
    DialogItemTemplate t;
    t.className = cls;
    t.id = id;
    t.text = std::move(text);
    t.style = style | WS_CHILD | WS_VISIBLE;
    t.x = x, t.y = y, t.cx = cx, t.cy = cy;
    return t;
}

DialogItemTemplate PushButton(int id, std::string text, int x, int y, int cx, int cy, uint32_t style)
{
    return Item(WC_BUTTON, id, std::move(text), uint32_t(BS_PUSHBUTTON) | WS_TABSTOP | style, x, y, cx, cy);
}
DialogItemTemplate DefPushButton(int id, std::string text, int x, int y, int cx, int cy, uint32_t style)
{
    return Item(
        WC_BUTTON, id, std::move(text), uint32_t(BS_DEFPUSHBUTTON) | WS_TABSTOP | style, x, y, cx, cy);
}
DialogItemTemplate CheckBox(int id, std::string text, int x, int y, int cx, int cy, uint32_t style)
{
    return Item(WC_BUTTON, id, std::move(text), uint32_t(BS_AUTOCHECKBOX) | WS_TABSTOP | style, x, y, cx, cy);
}
DialogItemTemplate RadioButton(int id, std::string text, int x, int y, int cx, int cy, uint32_t style)
{
    // Unlike the other buttons, a radio button gets no WS_TABSTOP here. The caller adds WS_TABSTOP
    // and WS_GROUP through style for the member that should receive Tab.
    return Item(WC_BUTTON, id, std::move(text), uint32_t(BS_AUTORADIOBUTTON) | style, x, y, cx, cy);
}
DialogItemTemplate GroupBox(int id, std::string text, int x, int y, int cx, int cy)
{
    return Item(WC_BUTTON, id, std::move(text), BS_GROUPBOX, x, y, cx, cy);
}
DialogItemTemplate Label(int id, std::string text, int x, int y, int cx, int cy, uint32_t style)
{
    return Item(WC_STATIC, id, std::move(text), style, x, y, cx, cy);
}
DialogItemTemplate EditBox(int id, int x, int y, int cx, int cy, uint32_t style)
{
    return Item(WC_EDIT, id, "", uint32_t(WS_BORDER) | WS_TABSTOP | ES_AUTOHSCROLL | style, x, y, cx, cy);
}
DialogItemTemplate ComboList(int id, int x, int y, int cx, int cy, uint32_t style)
{
    return Item(WC_COMBOBOX, id, "", uint32_t(CBS_DROPDOWNLIST) | WS_TABSTOP | style, x, y, cx, cy);
}
DialogItemTemplate Control(
    std::string className, int id, std::string text, uint32_t style, int x, int y, int cx, int cy)
{
    DialogItemTemplate t = Item("", id, std::move(text), style, x, y, cx, cy);
    t.className = std::move(className);
    return t;
}

// ---- dialog procedure protocol ---------------------------------------------------------------------

void SetDialogMsgResult(HWND dialog, LRESULT result)
{
    // The value takes effect when the dialog procedure then returns nonzero for the same message;
    // DialogClassProc restores the slot afterwards. WM_INITDIALOG and the colour messages do not
    // read it.
    SetWindowLongPtr(dialog, DWLP_MSGRESULT, result);
}

LRESULT DefDlgProc(HWND dialog, uint32_t msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case WM_CLOSE:
        // Closing becomes a cancel command and does not destroy the window, so a modeless dialog
        // stays open unless its procedure acts on IDCANCEL.
        SendMessage(
            dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDCANCEL)));
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        SetBkColor(HDC(w), GetSysColor(COLOR_WINDOW));
        SetTextColor(HDC(w), GetSysColor(COLOR_WINDOWTEXT));
        return LRESULT(GetSysColorBrush(COLOR_WINDOW));
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        SetBkColor(HDC(w), GetSysColor(COLOR_BTNFACE));
        SetTextColor(HDC(w), GetSysColor(COLOR_WINDOWTEXT));
        return LRESULT(GetSysColorBrush(COLOR_BTNFACE));
    case DM_GETDEFID: {
        DialogState* st = FindDialog(dialog);
        // The low word holds the identifier and the high word the flag that there is one, so a
        // plain 0 means no dialog state was found.
        return st ? LRESULT(MAKELONG(uint32_t(st->defId), DC_HASDEFID)) : 0;
    }
    case DM_SETDEFID: {
        DialogState* st = FindDialog(dialog);
        if (!st)
            return 0;
        HWND old = GetDlgItem(dialog, st->defId);
        // The style is checked on both buttons so that just plain push buttons change. If the
        // identifier belongs to a check box or group box, that control keeps its type, though the
        // identifier is still stored.
        if (old && (GetWindowLong(old, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            SendMessage(old, BM_SETSTYLE, BS_PUSHBUTTON, 1);
        st->defId = int(w);
        HWND now = GetDlgItem(dialog, st->defId);
        if (now && (GetWindowLong(now, GWL_STYLE) & BS_TYPEMASK) == BS_PUSHBUTTON)
            SendMessage(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
        return 1;
    }
    case WM_SETFOCUS: {
        // The dialog window does not keep the focus itself but passes it to its first usable tab
        // stop; with none, the focus stays.
        HWND first = dlg::FirstTabStop(dialog);
        if (first)
            SetFocus(first);
        return 0;
    }
    default:
        return DefWindowProc(dialog, msg, w, l);
    }
}

// ---- running dialogs -----------------------------------------------------------------------------------

HWND CreateDialogParam(HINSTANCE instance, const char* name, HWND owner, DLGPROC proc, LPARAM param)
{
    const DialogTemplate* t = FindDialogTemplate(instance, name);
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    DialogTemplate copy = *t; // registration may change while the dialog is built
    return dlg::CreateDialogFrom(
        instance, copy, ResourceIdText(name), owner, false, std::move(proc), param, false);
}

HWND CreateChildDialog(HINSTANCE instance, const char* name, HWND parent, DLGPROC proc, LPARAM param)
{
    const DialogTemplate* t = FindDialogTemplate(instance, name);
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    DialogTemplate copy = *t;
    return dlg::CreateDialogFrom(
        instance, copy, ResourceIdText(name), parent, true, std::move(proc), param, false);
}

// Returns the value given to EndDialog, or -1 if the template is missing, creation fails or the
// window is destroyed without EndDialog. The last-error code is set here just for the missing
// template.
intptr_t DialogBoxParam(HINSTANCE instance, const char* name, HWND owner, DLGPROC proc, LPARAM param)
{
    const DialogTemplate* t = FindDialogTemplate(instance, name);
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    DialogTemplate copy = *t;
    std::string resource = ResourceIdText(name);
    HWND dlg = dlg::CreateDialogFrom(instance, copy, resource, owner, false, std::move(proc), param, true);
    if (!dlg)
        return -1;
    ModalRequest request;
    request.kind = ModalKind::Dialog;
    request.resource = resource;
    // The caption is read from the window, not the template, so a title set during WM_INITDIALOG
    // is the one reported.
    request.caption = GetWindowText(dlg);
    request.owner = owner;
    dlg::DialogTarget target(dlg);
    return dlg::RunModalDialog(dlg, owner, false, request, target);
}

namespace dlg {

intptr_t RunModalDialog(
    HWND dlg, HWND owner, bool taskModal, const ModalRequest& request, ModalTarget& target)
{
    DialogState* st = FindDialog(dlg);
    // The dialog may have ended itself in WM_INITDIALOG.
    ModalDisabler disabler(owner, taskModal, dlg);
    ShowWindow(dlg, SW_SHOW);
    ApplyInitialFocus(dlg);
    CurrentUser().ModalBegin(request, target);
    // An error raised by a handler leaves through here: the user hears the dialog ended and
    // the window goes.
    bool finished = false;
    ScopeExit unwind([&] {
        if (finished)
            return;
        CurrentUser().ModalEnd(target, IDCANCEL);
        if (IsWindow(dlg))
            DestroyWindow(dlg);
    });
    // The state is looked up again at each test, because any handled message may have destroyed
    // the dialog together with its state. A dialog that ended itself during WM_INITDIALOG
    // satisfies the test at once, and no message is fetched.
    bool quit = !RunLoop(
        target, [&] { return !IsWindow(dlg) || (st = FindDialog(dlg)) == nullptr || st->ended; },
        [&] { return dlg; });
    // A result from EndDialog wins, even when WM_QUIT stopped the loop. Otherwise a vanished
    // window gives -1, and a loop stopped by WM_QUIT leaves IDCANCEL.
    intptr_t result = IDCANCEL;
    st = FindDialog(dlg);
    if (st && st->ended)
        result = st->result;
    else if (!quit && !IsWindow(dlg))
        result = -1; // destroyed without EndDialog
    // Set before the user is told, so that an error raised in ModalEnd does not make the unwinding
    // code report the end a second time.
    finished = true;
    CurrentUser().ModalEnd(target, result);
    if (IsWindow(dlg))
        DestroyWindow(dlg);
    return result;
}

} // namespace dlg

// Marks the dialog as ended and hides it, but leaves it alive so the handler that called this can
// finish. The posted message wakes RunLoop, and RunModalDialog then reads the result and destroys
// the window. A modeless dialog is refused; its owner destroys it.
bool EndDialog(HWND dialog, intptr_t result)
{
    DialogState* st = FindDialog(dialog);
    if (!st || !st->modal)
        return false;
    st->ended = true;
    st->result = result;
    ShowWindow(dialog, SW_HIDE);
    PostMessage(0, WM_NULL, 0, 0);
    return true;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, bool previous)
{
    std::vector<HWND> order;
    dlg::TabOrder(dialog, order);
    std::vector<HWND> stops;
    for (HWND h : order)
        if (dlg::Usable(h) && (GetWindowLong(h, GWL_STYLE) & WS_TABSTOP))
            stops.push_back(h);
    // With no usable tab stop the given control is returned, so the focus does not move.
    if (stops.empty())
        return control;
    auto it = std::find(stops.begin(), stops.end(), control);
    size_t n = stops.size(), at;
    if (it == stops.end()) {
        // Not a tab stop itself (a radio button of a group): start from its position in the order.
        auto pos = std::find(order.begin(), order.end(), control);
        // These are the wrap-around answers, kept when no tab stop follows the control or the
        // control is not in the order.
        at = previous ? n - 1 : 0;
        if (pos != order.end()) {
            for (size_t i = 0; i < n; ++i) {
                auto si = std::find(order.begin(), order.end(), stops[i]);
                // Stops keep the order's sequence, so the first one past the control is its
                // successor and the one before that its predecessor. For A, r1, r2, B with A and B
                // as stops and r2 as control, i is 1: forward gives B, backward (1 + 2 - 1) % 2 =
                // 0 gives A.
                if (si > pos) {
                    at = previous ? (i + n - 1) % n : i;
                    break;
                }
            }
        }
    } else {
        size_t me = size_t(it - stops.begin());
        // Adding n before subtracting keeps the unsigned value from wrapping below zero: from stop
        // 0 of 3, going back gives (0 + 3 - 1) % 3 = 2.
        at = previous ? (me + n - 1) % n : (me + 1) % n;
    }
    HWND next = stops[at];
    // Tabbing into a group of radio buttons lands on the checked one.
    if (dlg::IsAutoRadio(next) && SendMessage(next, BM_GETCHECK, 0, 0) != BST_CHECKED)
        for (HWND g : dlg::GroupOf(next))
            if (dlg::IsAutoRadio(g) && dlg::Usable(g) && SendMessage(g, BM_GETCHECK, 0, 0) == BST_CHECKED)
                return g;
    return next;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, bool previous)
{
    std::vector<HWND> group = dlg::GroupOf(control);
    auto it = std::find(group.begin(), group.end(), control);
    if (it == group.end())
        return control;
    size_t n = group.size(), me = size_t(it - group.begin());
    // Steps through the group with wrap-around and skips hidden or disabled members. The last
    // step, k equal to n, comes back to the control itself. Going back from item 0 of 3 starts at
    // (0 + 6 - 1) % 3 = 2.
    for (size_t k = 1; k <= n; ++k) {
        size_t i = previous ? (me + n * 2 - k) % n : (me + k) % n;
        if (dlg::Usable(group[i]))
            return group[i];
    }
    return control;
}

// True means the message has been dealt with, including ordinary dispatch, so the caller must not
// dispatch it again. False means it belongs to a window outside this dialog and is still the
// caller's to handle.
bool IsDialogMessage(HWND dialog, MSG* msg)
{
    if (!msg || !dialog || !IsWindow(dialog))
        return false;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd))
        return false;
    if (msg->message == WM_SYSKEYDOWN && dlg::Mnemonic(dialog, int(msg->wParam)))
        return true;
    if (msg->message == WM_KEYDOWN) {
        HWND focus = msg->hwnd;
        // The focused control is asked which keys it wants for itself. A key it claims breaks out
        // of the switch and is dispatched to it like any other message, which is how an edit keeps
        // its arrow keys.
        uint32_t code = uint32_t(SendMessage(focus, WM_GETDLGCODE, msg->wParam, LPARAM(msg)));
        bool wantsAll = (code & DLGC_WANTALLKEYS) != 0;
        switch (int(msg->wParam)) {
        case VK_TAB:
            if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS))
                break;
            // A negative key state means Shift is held down, and the search then runs backwards.
            dlg::FocusControl(GetNextDlgTabItem(dialog, focus, GetKeyState(VK_SHIFT) < 0));
            return true;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
            if (code & (DLGC_WANTARROWS | DLGC_WANTALLKEYS))
                break;
            bool back = msg->wParam == VK_LEFT || msg->wParam == VK_UP;
            HWND next = GetNextDlgGroupItem(dialog, focus, back);
            // When the group has no other usable member the search returns the focused control,
            // and the key is used up without effect. Moving onto an automatic radio button also
            // clicks it, so selection follows the focus; other controls just receive the focus.
            if (next && next != focus) {
                dlg::FocusControl(next);
                if (dlg::IsAutoRadio(next))
                    SendMessage(next, BM_CLICK, 0, 0);
            }
            return true;
        }
        case VK_RETURN: {
            if (wantsAll)
                break;
            int id;
            // A focused push button answers Enter itself; from any other control the key goes to
            // the dialog's default button.
            if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))
                id = GetDlgCtrlID(focus);
            else
                id = LOWORD(uint64_t(SendMessage(dialog, DM_GETDEFID, 0, 0)));
            HWND b = dlg::FindItem(dialog, id);
            // A disabled button swallows the key. If no control has the identifier, the command is
            // still sent with a null handle, so the procedure can react without a button being
            // present.
            if (b && !IsWindowEnabled(b))
                return true;
            SendMessage(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(b));
            return true;
        }
        case VK_ESCAPE: {
            if (wantsAll)
                break;
            // Escape works like a click on the cancel button and also reaches dialogs that have
            // none.
            HWND b = dlg::FindItem(dialog, IDCANCEL);
            if (b && !IsWindowEnabled(b))
                return true;
            SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(b));
            return true;
        }
        default:
            break;
        }
    }
    TranslateMessage(msg);
    DispatchMessage(msg);
    return true;
}

// ---- dialog items ---------------------------------------------------------------------------------------

LRESULT SendDlgItemMessage(HWND dialog, int id, uint32_t msg, WPARAM w, LPARAM l)
{
    // This and the helpers below use GetDlgItem, so they reach direct children and not the
    // controls of nested pages. A missing control gives 0, false or an empty text.
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessage(c, msg, w, l) : 0;
}

bool SetDlgItemText(HWND dialog, int id, std::string_view text)
{
    HWND c = GetDlgItem(dialog, id);
    return c && SetWindowText(c, text);
}

std::string GetDlgItemText(HWND dialog, int id)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? GetWindowText(c) : std::string();
}

int GetDlgItemText(HWND dialog, int id, char* buffer, int max)
{
    if (!buffer || max <= 0)
        return 0;
    std::string t = GetDlgItemText(dialog, id);
    // One place is kept for the terminating zero: with max 8, a text of nine characters is cut to
    // seven. The returned length does not count the terminator.
    size_t n = std::min(t.size(), size_t(max - 1));
    std::copy_n(t.data(), n, buffer);
    buffer[n] = '\0';
    return int(n);
}

bool SetDlgItemInt(HWND dialog, int id, int32_t value, bool isSigned)
{
    // The longest output, "-2147483648", needs 12 bytes with its terminator. With isSigned false,
    // -1 is written as 4294967295.
    char buf[16];
    if (isSigned)
        std::snprintf(buf, sizeof buf, "%d", value);
    else
        std::snprintf(buf, sizeof buf, "%u", uint32_t(value));
    return SetDlgItemText(dialog, id, buf);
}

int32_t GetDlgItemInt(HWND dialog, int id, bool* translated, bool isSigned)
{
    // Failure is recorded first, so every early return below reports it. The flag is the one way
    // to tell a field containing 0 from an unreadable one.
    if (translated)
        *translated = false;
    HWND c = GetDlgItem(dialog, id);
    if (!c)
        return 0;
    std::string t = GetWindowText(c);
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
        ++i;
    bool negative = false;
    if (isSigned && i < t.size() && (t[i] == '-' || t[i] == '+'))
        negative = t[i++] == '-';
    size_t digits = i;
    uint64_t value = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        value = value * 10 + uint64_t(t[i] - '0');
        // Testing after each digit keeps the 64-bit value from overflowing however long the text
        // is, since it is at most ten times the 32-bit limit plus nine.
        if (value > 0xFFFFFFFFull)
            return 0;
        ++i;
    }
    // Rejects an empty field and a sign without digits. Blanks around the number are accepted, but
    // any other trailing character, as in "12a", fails below.
    if (i == digits)
        return 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
        ++i;
    if (i != t.size())
        return 0;
    int32_t result;
    if (isSigned) {
        // The negative range reaches one further: -2147483648 is accepted while 2147483648 is not.
        // The negation is done in 64 bits because that magnitude does not fit an int32_t.
        if (negative ? value > uint64_t(INT32_MAX) + 1 : value > uint64_t(INT32_MAX))
            return 0;
        result = negative ? int32_t(-int64_t(value)) : int32_t(value);
    } else {
        // Large unsigned values come back as the same bits in a signed type: 4294967295 returns
        // -1, and the caller converts it to uint32_t.
        result = int32_t(uint32_t(value));
    }
    if (translated)
        *translated = true;
    return result;
}

bool CheckDlgButton(HWND dialog, int id, int check)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c)
        return false;
    SendMessage(c, BM_SETCHECK, WPARAM(check), 0);
    return true;
}

int IsDlgButtonChecked(HWND dialog, int id)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? int(SendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}

bool CheckRadioButton(HWND dialog, int first, int last, int check)
{
    bool any = false;
    // Both ends of the range are included and gaps in the identifiers are skipped. If check lies
    // outside the range, every button in it ends up unchecked. The result says whether any control
    // was found.
    for (int id = first; id <= last; ++id) {
        HWND c = GetDlgItem(dialog, id);
        if (!c)
            continue;
        any = true;
        SendMessage(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return any;
}

std::string WindowTarget::Perform(const UserAction& a)
{
    if (a.kind == UserAction::Kind::Press) {
        // Zero stands for a sheet button that a plain window cannot have. Unlike a dialog, a
        // window without the button refuses the press, since no command is sent in its place.
        int id = a.value == int(SheetButton::Ok) ? IDOK : a.value == int(SheetButton::Cancel) ? IDCANCEL : 0;
        HWND b = id ? GetDlgItem(window_, id) : 0;
        if (!b)
            return "the window has no such button";
        // The press is turned into a click action so that it passes the same hidden and disabled
        // checks as other controls.
        UserAction click;
        click.kind = UserAction::Kind::Click;
        click.control = id;
        return dlg::PerformOnControls(window_, click);
    }
    if (a.kind == UserAction::Kind::Page)
        return "the window has no pages";
    return dlg::PerformOnControls(window_, a);
}

// Ending the window is left to the callback, and the force flag makes no difference. Without a
// callback nothing happens.
void WindowTarget::Cancel(bool)
{
    if (cancel_)
        cancel_();
}

std::string WindowTarget::Describe() const
{
    return IsWindow(window_) ? DescribeControls(window_) : "(window gone)\n";
}

// Runs the modal loop for a window that is not driven by RunModalDialog; the caller's done()
// decides when it ends. The user is told 0 for a normal end and -1 when WM_QUIT stopped it. A zero
// keyboardDialog turns off dialog key handling.
bool RunUserModal(
    const ModalRequest& request, ModalTarget& target, const std::function<bool()>& done, HWND keyboardDialog)
{
    CurrentUser().ModalBegin(request, target);
    bool ok = dlg::RunLoop(target, done, [keyboardDialog] { return keyboardDialog; });
    CurrentUser().ModalEnd(target, ok ? 0 : -1);
    return ok;
}

} // namespace kexplat
