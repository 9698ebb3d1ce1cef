// Message boxes: kexplat::MessageBox shown as a dialog with the buttons and icon of its flags,
// answered by the user; popup menus routed to the user as well.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexdlg_pvt.h"
#include "platform/dlg/kexdlg_pvt2.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"

namespace kexplat::dlg {

namespace {

constexpr int kIconSize = 32;
constexpr int kButtonWidth = 75, kButtonHeight = 23, kGap = 8, kMargin = 12;
constexpr int kMaxTextWidth = 420;
// Neither id equals a button id (those run from IDOK to IDNO), so the answer buttons can be told
// apart from the icon and the text.
constexpr int kIconId = 20, kTextId = 0xFFFF;

// The icons of message boxes, drawn here: a red disc with a cross (error), a blue disc with a
// question mark stroke, a yellow triangle (warning) and a blue disc with an "i" (information).
HICON BoxIcon(uint32_t flags)
{
    // Indexed by the icon bits of the flags, so the order must follow them; slot 0 stands for a
    // box without an icon.
    static const char* names[]
        = { nullptr, "MBICONHAND", "MBICONQUESTION", "MBICONEXCLAMATION", "MBICONASTERISK" };
    // The icon is a number in bits 4 to 6: 0x30 gives kind 3, the exclamation. Kinds 5 to 7 have
    // no name and give no icon.
    int kind = int((flags & 0x70) >> 4);
    if (kind < 1 || kind > 4)
        return 0;
    HINSTANCE module = GetModuleHandle("KEXPLAT.DLL");
    if (!module)
        module = RegisterModule("KEXPLAT.DLL");
    // An icon already registered under this name wins. The drawing below therefore runs only until
    // its result has been added to the module.
    if (HICON icon = LoadIcon(module, names[kind]))
        return icon;
    Picture p;
    p.width = p.height = kIconSize;
    // Each pixel starts grey, and what lies outside the disc or triangle keeps that colour.
    p.pixels.assign(size_t(kIconSize) * kIconSize, 0xC0C0C0);
    auto set = [&](int x, int y, uint32_t c) {
        if (x >= 0 && y >= 0 && x < kIconSize && y < kIconSize)
            p.pixels[size_t(y) * kIconSize + size_t(x)] = c;
    };
    // Colours are written 0xRRGGBB: red for kind 1, yellow for kind 3, blue for kinds 2 and 4.
    uint32_t fill = kind == 1 ? 0xD02020 : kind == 3 ? 0xF0C020 : 0x2050C0;
    for (int y = 0; y < kIconSize; ++y)
        for (int x = 0; x < kIconSize; ++x) {
            int dx = x - 16, dy = y - 16;
            // The triangle has its tip in row 3 and widens by one pixel each side every two rows:
            // row 29 allows |dx| up to 13, so x runs from 3 to 29. The disc has radius 14 around
            // (16, 16).
            bool inside = kind == 3 ? (y >= 3 && y <= 29 && std::abs(dx) * 2 <= (y - 3))
                                    : dx * dx + dy * dy <= 14 * 14;
            if (inside)
                set(x, y, fill);
        }
    uint32_t ink = kind == 3 ? 0x000000 : 0xFFFFFF;
    // Two diagonals, each three pixels wide through t. For i = -7 they cover x 8 to 10 in rows 9
    // and 23.
    if (kind == 1) {
        for (int i = -7; i <= 7; ++i)
            for (int t = -1; t <= 1; ++t) {
                set(16 + i + t, 16 + i, ink);
                set(16 + i + t, 16 - i, ink);
            }
    } else if (kind == 2) {
        for (int x = 12; x <= 20; ++x)
            set(x, 9, ink), set(x, 10, ink);
        for (int y = 9; y <= 15; ++y)
            set(20, y, ink), set(19, y, ink);
        for (int y = 15; y <= 19; ++y)
            set(16, y, ink), set(15, y, ink);
        for (int y = 22; y <= 24; ++y)
            set(16, y, ink), set(15, y, ink);
    } else {
        // The exclamation mark and the "i" share a two pixel wide bar. The mark has it in rows 11
        // to 23 with the dot below in rows 25 to 27; the "i" has it in rows 14 to 23 with the dot
        // above in rows 9 to 11.
        int top = kind == 3 ? 11 : 14;
        for (int y = top; y <= 23; ++y)
            set(16, y, ink), set(15, y, ink);
        for (int y = kind == 3 ? 25 : 9; y <= (kind == 3 ? 27 : 11); ++y)
            set(16, y, ink), set(15, y, ink);
    }
    AddIconResource(module, names[kind], p);
    return LoadIcon(module, names[kind]);
}

struct Buttons {
    std::vector<int> ids;
};

// Lists the answers from left to right. The order matters twice: it places the buttons, and the
// default button flags count along it.
Buttons ButtonsOf(uint32_t flags)
{
    switch (flags & 0xF) {
    case MB_OKCANCEL:
        return { { IDOK, IDCANCEL } };
    case MB_ABORTRETRYIGNORE:
        return { { IDABORT, IDRETRY, IDIGNORE } };
    case MB_YESNOCANCEL:
        return { { IDYES, IDNO, IDCANCEL } };
    case MB_YESNO:
        return { { IDYES, IDNO } };
    case MB_RETRYCANCEL:
        return { { IDRETRY, IDCANCEL } };
    default:
        return { { IDOK } };
    }
}

// The caption of an answer button, with & before its mnemonic. Inside MessageBoxWindow the
// unqualified Label is a different function, which builds a static control, so calls to this one
// need the dlg:: prefix.
const char* Label(int id)
{
    switch (id) {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Cancel";
    case IDABORT:
        return "&Abort";
    case IDRETRY:
        return "&Retry";
    case IDIGNORE:
        return "&Ignore";
    case IDYES:
        return "&Yes";
    case IDNO:
        return "&No";
    default:
        return "?";
    }
}

// The target of a message box: cancelling presses the answer a cancel gives (No for Yes/No).
class BoxTarget : public DialogTarget {
public:
    BoxTarget(HWND box, uint32_t flags)
        : DialogTarget(box)
        , box_(box)
        , flags_(flags)
    {
    }
    // Without force the answer arrives as a button click and passes through the box's own
    // procedure. With force the dialog is ended directly, whatever that procedure would do.
    void Cancel(bool force) override
    {
        if (!IsWindow(box_))
            return;
        int answer = CancelMessageBoxAnswer(flags_);
        if (force)
            EndDialog(box_, answer);
        else
            SendMessage(box_, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), LPARAM(GetDlgItem(box_, answer)));
    }

private:
    HWND box_;
    uint32_t flags_;
};

} // namespace

void RouteMessageBoxes()
{
    SetMessageBoxHandler([](const MessageBoxRequest& box) { return ShowMessageBox(box); });
    // Popup menus: the user picks among the enabled commands.
    SetMenuChoiceHandler([](const MenuRequest& m) -> uint32_t {
        PopupRequest r;
        r.owner = m.owner;
        r.menu = m.resource;
        for (const MenuEntry& e : m.entries) {
            // Entries that yield no command are left out: separators, heads of submenus, greyed or
            // disabled entries and those without an id.
            if (e.id == 0 || e.submenu || (e.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)))
                continue;
            r.items.push_back({ int(e.id), e.text });
        }
        return uint32_t(CurrentUser().PopupChoice(r));
    });
}

int ShowMessageBox(const MessageBoxRequest& box)
{
    // Answers are positive ids and 0 means that the window could not be created, so r > 0 tells
    // the two apart.
    int r = MessageBoxWindow(box.owner, box.text, box.caption, box.flags);
    // A box that could not be shown still answers, as nobody pressed anything.
    return r > 0 ? r : CurrentUser().MessageBoxAnswer(box);
}

} // namespace kexplat::dlg

namespace kexplat {

int MessageBoxWindow(HWND owner, std::string_view text, std::string_view caption, uint32_t flags)
{
    dlg::EnsureDialogClass();
    // A stale owner counts as none, which also affects the modality chosen further down.
    if (owner && !IsWindow(owner))
        owner = 0;
    HICON icon = dlg::BoxIcon(flags);
    // Measure the text with the dialog font.
    std::string body;
    // Carriage returns are dropped, so "\r\n" breaks a line once through its "\n". The request
    // given to the user below keeps the text as passed.
    for (char c : text)
        if (c != '\r')
            body += c;
    HDC screen = GetDC(0);
    // As wide as the longest line, broken at words only past the widest a box gets.
    RECT measure { 0, 0, 0, 0 };
    // The first pass measures without wrapping and gives the natural width. A line of 600 pixels
    // exceeds 420, so the second pass wraps at 420 and yields the greater height. DT_NOPREFIX
    // matches SS_NOPREFIX on the label, so an & is measured as it is drawn.
    DrawText(screen, body, &measure, DT_CALCRECT | DT_NOPREFIX);
    if (measure.Width() > dlg::kMaxTextWidth) {
        measure = RECT { 0, 0, dlg::kMaxTextWidth, 0 };
        DrawText(screen, body, &measure, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    }
    ReleaseDC(0, screen);
    dlg::Buttons buttons = dlg::ButtonsOf(flags);
    // With an icon the text starts at 12 + 32 + 12 = 56, without one at 12.
    int textX = dlg::kMargin + (icon ? dlg::kIconSize + dlg::kMargin : 0);
    int textH = std::max(int(measure.Height()), icon ? dlg::kIconSize : 0);
    // Gaps lie only between buttons: three of them take 3 * 75 + 2 * 8 = 241.
    int buttonsW = int(buttons.ids.size()) * dlg::kButtonWidth + int(buttons.ids.size() - 1) * dlg::kGap;
    DialogTemplate t;
    t.caption = std::string(caption);
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.cx = std::max(textX + int(measure.Width()) + dlg::kMargin, buttonsW + 2 * dlg::kMargin);
    t.cy = dlg::kMargin + textH + dlg::kMargin + dlg::kButtonHeight + dlg::kMargin;
    if (icon)
        t.items.push_back(
            Label(dlg::kIconId, "", dlg::kMargin, dlg::kMargin, dlg::kIconSize, dlg::kIconSize, SS_ICON));
    // Text lower than the icon is centred beside it: a height of 16 starts at 12 + (32 - 16) / 2 =
    // 20.
    t.items.push_back(Label(dlg::kTextId, body, textX, dlg::kMargin + (textH - measure.Height()) / 2,
        int(measure.Width()) + 2, int(measure.Height()), SS_NOPREFIX));
    size_t def = (flags & MB_DEFBUTTON3) ? 2 : (flags & MB_DEFBUTTON2) ? 1 : 0;
    // A default beyond the last button falls back to the first: MB_DEFBUTTON3 on a Yes/No box
    // selects Yes.
    if (def >= buttons.ids.size())
        def = 0;
    int x = (t.cx - buttonsW) / 2, y = t.cy - dlg::kMargin - dlg::kButtonHeight;
    for (size_t i = 0; i < buttons.ids.size(); ++i) {
        int id = buttons.ids[i];
        t.items.push_back(i == def
                ? DefPushButton(id, dlg::Label(id), x, y, dlg::kButtonWidth, dlg::kButtonHeight)
                : PushButton(id, dlg::Label(id), x, y, dlg::kButtonWidth, dlg::kButtonHeight));
        x += dlg::kButtonWidth + dlg::kGap;
    }
    bool hasCancel = std::find(buttons.ids.begin(), buttons.ids.end(), int(IDCANCEL)) != buttons.ids.end();
    bool loneOk = buttons.ids.size() == 1;
    int defId = buttons.ids[def];
    // Captures by value, so the procedure does not depend on the locals of this function.
    DLGPROC proc = [icon, hasCancel, loneOk, defId](HWND h, uint32_t msg, WPARAM w, LPARAM) -> intptr_t {
        switch (msg) {
        case WM_INITDIALOG:
            if (icon)
                SendDlgItemMessage(h, dlg::kIconId, STM_SETICON, WPARAM(icon), 0);
            // The default button takes the focus once the box is shown.
            if (dlg::DialogState* st = dlg::FindDialog(h))
                st->initialFocus = GetDlgItem(h, defId);
            return 0;
        case WM_COMMAND: {
            int id = LOWORD(w);
            if (id == IDCANCEL && !hasCancel) {
                // Esc or the close box: a lone OK answers OK; Yes/No and Abort/Retry/Ignore
                // boxes cannot be cancelled.
                if (loneOk)
                    EndDialog(h, IDOK);
                return 1;
            }
            // Only the id of a control in this box ends it, and that id becomes the answer; other
            // commands are swallowed.
            if (GetDlgItem(h, id))
                EndDialog(h, id);
            return 1;
        }
        default:
            return 0;
        }
    };
    HWND box = dlg::CreateDialogFrom(0, t, "", owner, false, proc, 0, true);
    if (!box)
        return 0;
    // Changes the stacking order only; the flags make the zero position and size ignored and leave
    // the activation alone.
    if (flags & (MB_TOPMOST | MB_SYSTEMMODAL))
        SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ModalRequest request;
    request.kind = ModalKind::MessageBox;
    request.caption = std::string(caption);
    request.text = std::string(text);
    request.flags = flags;
    request.owner = owner;
    dlg::BoxTarget target(box, flags);
    // Without an owner there is no single window to block, so the box becomes task modal unless
    // system modal was asked for.
    bool taskModal = (flags & MB_TASKMODAL) || (!owner && !(flags & MB_SYSTEMMODAL));
    intptr_t r = dlg::RunModalDialog(box, owner, taskModal, request, target);
    // A loop that ended without a positive answer counts as cancelled, which keeps 0 for the case
    // that no window was created.
    return r > 0 ? int(r) : CancelMessageBoxAnswer(flags);
}

} // namespace kexplat
