// Modal dialogs, property pages, sheets, wizards, placement, property-bound dialogs and the
// property editor.
#include "config/kexgwiz.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "foundation/kexerror.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"

using namespace kexplat;

namespace {

// Modal dialogs and property pages share this key, and both FromWindow functions cast the stored
// value without checking its type. Ask each class only about windows of its own kind.
constexpr const char* kObjectProperty = "OBJ";

// Accepts '#' followed by digits only: "#120" gives 120, while "#", "120" and "#12a" are refused
// and leave *number untouched.
bool IsNumberName(const std::string& name, int* number)
{
    if (name.size() < 2 || name[0] != '#' || name.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    *number = std::stoi(name.substr(1));
    return true;
}

// Gives -1 when the message carries no control, so a colour handler can tell that case from a real
// id.
int CtlId(LPARAM control)
{
    return control ? GetDlgCtrlID(HWND(control)) : -1;
}

} // namespace

// ---- KEXModalDialog ---------------------------------------------------------------------------

KEXModalDialog::KEXModalDialog(HINSTANCE instance, const char* templateName)
    : instance_(instance)
{
    // This test has to come before any use as a string: a MAKEINTRESOURCE value is a small integer
    // in a pointer's clothing, and reading it as text would fault.
    if (templateName && IS_INTRESOURCE(templateName)) {
        templateIsNumber_ = true;
        templateNumber_ = int(reinterpret_cast<uintptr_t>(templateName));
    } else {
        // The name is copied, so the caller's buffer need not outlive the constructor. A name such
        // as "#120" ends up as number 120, the same as MAKEINTRESOURCE(120).
        templateName_ = templateName ? templateName : "";
        templateIsNumber_ = IsNumberName(templateName_, &templateNumber_);
    }
}

KEXModalDialog::~KEXModalDialog() = default;

int KEXModalDialog::OnInit()
{
    return 0;
}
HBRUSH KEXModalDialog::OnCtlColor(int, HDC)
{
    return 0;
}
int KEXModalDialog::OnCommand(int, int, HWND)
{
    return 0;
}
int KEXModalDialog::OnNotify(int, NMHDR*)
{
    return 0;
}
int KEXModalDialog::OnHScroll(HWND, int, int)
{
    return 0;
}
int KEXModalDialog::OnVScroll(HWND, int, int)
{
    return 0;
}
// Procedure ignores the result and ends the dialog afterwards, so an override cannot keep the
// dialog open by its return value.
int KEXModalDialog::OnOK()
{
    return 0;
}

// For a named template the pointer leads into templateName_, so it is good only while this object
// lives and the name is unchanged.
const char* KEXModalDialog::TemplateRef() const
{
    return templateIsNumber_ ? MAKEINTRESOURCE(templateNumber_) : templateName_.c_str();
}

KEXModalDialog* KEXModalDialog::FromWindow(HWND window)
{
    return reinterpret_cast<KEXModalDialog*>(GetProp(window, kObjectProperty));
}

// Passes the object as the init parameter, which Procedure picks up in WM_INITDIALOG. The call
// returns only when the dialog has ended, with the id given to EndDialog: IDOK, 4 or IDCANCEL.
intptr_t KEXModalDialog::Run(HWND owner)
{
    return DialogBoxParam(
        instance_, TemplateRef(), owner, &KEXModalDialog::Procedure, reinterpret_cast<LPARAM>(this));
}

// Messages that arrive before WM_INITDIALOG or after WM_DESTROY find no bound object, so each case
// must cope with a null self.
intptr_t KEXModalDialog::Procedure(HWND h, uint32_t msg, WPARAM w, LPARAM l)
{
    if (msg == WM_INITDIALOG) {
        auto* self = reinterpret_cast<KEXModalDialog*>(l);
        if (!self)
            return 0;
        // The window and the property are set before OnInit runs, so that an override can use
        // window_ and any message it causes already reaches the object.
        self->window_ = h;
        SetProp(h, kObjectProperty, reinterpret_cast<intptr_t>(self));
        return self->OnInit();
    }
    KEXModalDialog* self = FromWindow(h);
    switch (msg) {
    case WM_NOTIFY:
        return self ? self->OnNotify(int(w), reinterpret_cast<NMHDR*>(l)) : 0;
    case WM_COMMAND: {
        if (!self)
            return 0;
        int id = LOWORD(w);
        // The id 4 closes the dialog just as IDOK does, and Run then returns 4, which lets the
        // caller tell the two apart.
        if (id == IDOK || id == 4) {
            // OnOK runs before EndDialog, while the controls still exist and can be read.
            self->OnOK();
            EndDialog(h, id);
            return 1;
        }
        // Cancel skips OnOK. Neither this id nor the two above ever reach OnCommand, so overrides
        // need not handle them there.
        if (id == IDCANCEL) {
            EndDialog(h, id);
            return 1;
        }
        return self->OnCommand(id, HIWORD(w), HWND(l));
    }
    case WM_HSCROLL:
        return self ? self->OnHScroll(HWND(l), LOWORD(w), HIWORD(w)) : 0;
    case WM_VSCROLL:
        return self ? self->OnVScroll(HWND(l), LOWORD(w), HIWORD(w)) : 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
        // The brush itself is the procedure's result for colour messages; 0 leaves the default
        // colours in place.
        return self ? intptr_t(self->OnCtlColor(CtlId(l), HDC(w))) : 0;
    case WM_DESTROY:
        RemoveProp(h, kObjectProperty);
        // Clearing the handle makes Window() return 0 once the dialog is gone, and leaves the
        // object ready for another Run.
        if (self)
            self->window_ = 0;
        return 0;
    default:
        return 0;
    }
}

// ---- KEXPropertyPage ------------------------------------------------------------------------------

KEXPropertyPage::KEXPropertyPage(HINSTANCE instance, int templateId, uint32_t flags, const char* iconName)
{
    // description_ keeps only a pointer to the icon name, so a textual name is copied into the
    // object. A resource number is no string and must not be copied.
    if (iconName && !IS_INTRESOURCE(iconName))
        icon_ = iconName;
    description_.dwSize = 48;
    description_.dwFlags = flags | (iconName ? uint32_t(PSP_USEICONID) : 0u);
    description_.hInstance = instance;
    description_.pszTemplate = MAKEINTRESOURCE(templateId);
    // Three cases: a resource number is passed on as it is, a name points into icon_, and without
    // an icon the field is null.
    description_.pszIcon
        = iconName && IS_INTRESOURCE(iconName) ? iconName : (icon_.empty() ? nullptr : icon_.c_str());
    description_.pszTitle = nullptr;
    description_.pfnDlgProc = &KEXPropertyPage::Procedure;
    // Carries the object to Procedure, which receives this record, not the object, in
    // WM_INITDIALOG.
    description_.lParam = reinterpret_cast<LPARAM>(this);
    // Comes last because the page is created from the record, which must be complete by then.
    handle_ = CreatePropertySheetPage(&description_);
}

KEXPropertyPage::~KEXPropertyPage()
{
    // A sheet that ran destroyed the page already; this only releases a page never shown.
    DestroyPropertySheetPage(handle_);
    // If the page's window outlives the object, dropping the property makes later messages find
    // null instead of a destroyed object.
    if (window_ && IsWindow(window_))
        RemoveProp(window_, kObjectProperty);
}

int KEXPropertyPage::OnInit()
{
    return 0;
}
int KEXPropertyPage::OnCommand(int, int, HWND)
{
    return 0;
}
// Called after the page's button set has been posted; the result is ignored.
int KEXPropertyPage::OnSetActive()
{
    return 0;
}
// Any nonzero result keeps the page current; this is the one page handler besides OnCtlColor whose
// result Procedure uses.
int KEXPropertyPage::OnKillActive()
{
    return 0;
}
int KEXPropertyPage::OnApply()
{
    return 0;
}
HBRUSH KEXPropertyPage::OnCtlColor(int, HDC)
{
    return 0;
}

// Posted, not sent, so it takes effect after the current handler returns. Called from OnSetActive,
// it lands behind the set that Procedure posted first and therefore wins. The page's window must
// exist.
void KEXPropertyPage::SetWizardButtons(uint32_t buttons)
{
    PostMessage(GetParent(window_), PSM_SETWIZBUTTONS, 0, LPARAM(buttons));
}

// Posting lets the running handler finish before the sheet acts on the button, so the page is not
// switched or closed underneath it.
void KEXPropertyPage::PressButton(int button)
{
    PostMessage(GetParent(window_), PSM_PRESSBUTTON, WPARAM(button), 0);
}

KEXPropertyPage* KEXPropertyPage::FromWindow(HWND window)
{
    return reinterpret_cast<KEXPropertyPage*>(GetProp(window, kObjectProperty));
}

intptr_t KEXPropertyPage::Procedure(HWND h, uint32_t msg, WPARAM w, LPARAM l)
{
    if (msg == WM_INITDIALOG) {
        // For a page the init parameter is the page record; the object is in its lParam, where the
        // constructor put it.
        auto* record = reinterpret_cast<const PROPSHEETPAGE*>(l);
        auto* self = record ? reinterpret_cast<KEXPropertyPage*>(record->lParam) : nullptr;
        if (!self)
            return 0;
        self->window_ = h;
        SetProp(h, kObjectProperty, reinterpret_cast<intptr_t>(self));
        // A wizard gets no initialisation callback from ShowSheet, so this is what places it. It
        // runs for each page initialised, so the sheet is placed again at that moment.
        PlaceDialog(GetParent(h));
        self->OnInit();
        return 1;
    }
    KEXPropertyPage* self = FromWindow(h);
    if (!self)
        return 0;
    switch (msg) {
    case WM_NOTIFY: {
        auto* nm = reinterpret_cast<NMHDR*>(l);
        if (!nm)
            return 0;
        switch (nm->code) {
        case PSN_SETACTIVE:
            PostMessage(GetParent(h), PSM_SETWIZBUTTONS, 0, LPARAM(self->wizardButtons_));
            self->OnSetActive();
            break;
        case PSN_KILLACTIVE:
            // A page that refuses to be left (its values are not acceptable) stays current.
            if (self->OnKillActive() != 0) {
                // The sheet reads its answer from the message result, while the return value only
                // says that the notification was handled. Both are needed: 1 here refuses the
                // change of page.
                SetDialogMsgResult(h, 1);
                return 1;
            }
            break;
        case PSN_APPLY:
        // OK in a tabbed sheet and Finish in a wizard both end here. The result set below is 0
        // whatever OnApply returns, so the handler cannot hold the sheet open that way.
        case PSN_WIZFINISH:
            self->OnApply();
            break;
        case PSN_RESET:
            break;
        default:
            // Other notifications, including those of the page's own controls, are reported as
            // unhandled, with the message result untouched.
            return 0;
        }
        // Tells the sheet to go on, and overwrites a 1 that a command or a refused page change may
        // have left as the message result.
        SetDialogMsgResult(h, 0);
        return 1;
    }
    case WM_COMMAND:
        self->OnCommand(LOWORD(w), HIWORD(w), HWND(l));
        SetDialogMsgResult(h, 1);
        return 1;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
        return intptr_t(self->OnCtlColor(CtlId(l), HDC(w)));
    case WM_DESTROY:
        RemoveProp(h, kObjectProperty);
        self->window_ = 0;
        return 0;
    default:
        return 0;
    }
}

// ---- sheets and wizards ---------------------------------------------------------------------------

static intptr_t ShowSheet(HINSTANCE instance, HWND owner, const char* caption, int count,
    KEXPropertyPage* const* pages, bool wizard)
{
    // Null entries are skipped, so the number of handles, not count, is what the header reports.
    // The vector must live until PropertySheet returns, which it does because the sheet is modal.
    std::vector<HPROPSHEETPAGE> handles;
    for (int i = 0; i < count; ++i)
        if (pages && pages[i])
            handles.push_back(pages[i]->Handle());
    PROPSHEETHEADER h;
    h.dwSize = sizeof h;
    h.dwFlags = PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP | (wizard ? PSH_WIZARD : PSH_USECALLBACK);
    h.hwndParent = owner;
    h.hInstance = instance;
    h.pszCaption = caption ? caption : "";
    h.nPages = uint32_t(handles.size());
    h.phpage = handles.data();
    // The callback goes together with PSH_USECALLBACK, which is set only for a tabbed sheet.
    // Waiting for PSCB_INITIALIZED means the sheet window exists and can be measured and moved.
    if (!wizard)
        h.pfnCallback = [](HWND sheet, uint32_t msg, LPARAM) {
            if (msg == PSCB_INITIALIZED)
                PlaceDialog(sheet);
            return 0;
        };
    intptr_t r = PropertySheet(&h);
    // Only a negative result is a failure; 0 is an ordinary Cancel and is returned to the caller.
    if (r < 0)
        KEX_RAISE(-1, "Internal error (%x)", GetLastError());
    return r;
}

intptr_t RunPropertySheet(
    HINSTANCE instance, HWND owner, const char* caption, int count, KEXPropertyPage* const* pages)
{
    return ShowSheet(instance, owner, caption, count, pages, false);
}

intptr_t RunWizard(
    HINSTANCE instance, HWND owner, const char* caption, int count, KEXPropertyPage* const* pages)
{
    for (int i = 0; i < count; ++i) {
        if (!pages || !pages[i])
            continue;
        // Three pages get Next, then Next and Back, then Finish and Back; a single page gets
        // Finish alone.
        uint32_t buttons = i == count - 1 ? PSWIZB_FINISH : PSWIZB_NEXT;
        if (i > 0)
            buttons |= PSWIZB_BACK;
        // Stored before the sheet is shown, because each page posts this set from its
        // PSN_SETACTIVE handling.
        pages[i]->SetWizardButtonSet(buttons);
    }
    return ShowSheet(instance, owner, caption, count, pages, true);
}

// With an 800 x 600 parent client area at (100, 50) and a 400 x 300 window with a system menu, x
// is 100 + 400 / 2 - 18 = 282 and y is 50 + 300 / 3 = 150.
void PlaceDialog(HWND window)
{
    if (!IsWindow(window))
        return;
    HWND parent = GetParent(window);
    RECT client;
    if (parent) {
        GetClientRect(parent, &client);
        // GetClientRect counts from the client area's own corner, so the rectangle is moved to
        // screen coordinates, which SetWindowPos needs for a top-level window.
        POINT origin { 0, 0 };
        ClientToScreen(parent, &origin);
        client = RECT { origin.x, origin.y, origin.x + client.Width(), origin.y + client.Height() };
    } else {
        GetWindowRect(GetDesktopWindow(), &client);
    }
    RECT screen;
    GetWindowRect(GetDesktopWindow(), &screen);
    RECT self;
    GetWindowRect(window, &self);
    // Gives 18 with a system menu and 18 - 6 = 12 without one.
    int b = kCaptionButtonWidth;
    if (!(GetWindowLong(window, GWL_STYLE) & WS_SYSMENU))
        b -= b / 3;
    // The clamp to 0 matters when the window is larger than the parent: the free space counts as
    // none instead of pulling the window further left or up.
    int x = client.left + std::max(0, client.Width() - self.Width()) / 2 - b;
    int y = client.top + std::max(0, client.Height() - self.Height()) / 3;
    // On a screen 1920 wide, a 400 wide window at x = 1700 is moved back to 1520. One wider than
    // the screen starts at 0.
    if (x + self.Width() > screen.Width())
        x = std::max(0, screen.Width() - self.Width());
    if (y + self.Height() > screen.Height())
        y = std::max(0, screen.Height() - self.Height());
    SetWindowPos(window, 0, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- KEXPropertyDialog ------------------------------------------------------------------------------

KEXPropertyDialog::KEXPropertyDialog(KEXPropBank& bank, HINSTANCE instance, const char* templateName)
    : KEXModalDialog(instance, templateName)
    , bank_(bank)
{
}

// Adds to the existing bindings, so it can be called repeatedly. Each binding keeps a pointer to
// the property found, which must stay alive as long as the dialog uses it.
void KEXPropertyDialog::Bind(const std::vector<std::pair<int, const char*>>& bindings)
{
    for (const auto& [control, path] : bindings) {
        Binding b;
        b.property = &bank_.Find(path ? path : "");
        b.control = control;
        bindings_.push_back(b);
    }
}

// The compiler cannot check these arguments: count must match the number of pairs, and each pair
// must be exactly an int and a const char*.
void KEXPropertyDialog::Bind(int count, ...)
{
    std::vector<std::pair<int, const char*>> list;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) {
        int control = va_arg(ap, int);
        const char* path = va_arg(ap, const char*);
        list.push_back({ control, path });
    }
    va_end(ap);
    // All arguments are read and the list is closed before any path is looked up, so an error for
    // a missing path cannot leave between va_start and va_end.
    Bind(list);
}

void KEXPropertyDialog::BindRange(int control, const char* path, double minimum, double maximum)
{
    Binding b;
    b.property = &bank_.Find(path ? path : "");
    b.control = control;
    b.ranged = true;
    b.minimum = minimum;
    b.maximum = maximum;
    bindings_.push_back(b);
}

// Push buttons and group boxes share the button window class with check boxes, so the class alone
// does not decide. The type is a number in the low style bits, not a set of flags, hence the mask
// before comparing.
static bool IsCheckButton(HWND control)
{
    if (GetClassName(control) != WC_BUTTON)
        return false;
    uint32_t type = uint32_t(GetWindowLong(control, GWL_STYLE)) & BS_TYPEMASK;
    return type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON && type != BS_GROUPBOX && type != BS_OWNERDRAW;
}

// Needs the dialog window, so OnInit is the earliest place to call it. The order of the cases
// counts: a range wins over the property's kind, and the kind over the control's class.
void KEXPropertyDialog::LoadControls()
{
    for (Binding& b : bindings_) {
        HWND c = GetDlgItem(window_, b.control);
        if (!c)
            continue;
        KEXProp& p = *b.property;
        if (b.ranged) {
            // The limits go in before the position because a trackbar holds its position within
            // the current range. Fractions are cut off: limits of 0.5 and 9.9 become 0 and 9.
            SendMessage(c, TBM_SETRANGEMIN, 0, LPARAM(int(b.minimum)));
            SendMessage(c, TBM_SETRANGEMAX, 1, LPARAM(int(b.maximum)));
            SendMessage(c, TBM_SETPOS, 1, LPARAM(int(p.GetDouble())));
        } else if (p.GetKind() == KEXProp::kChoice) {
            int value = p.GetInt();
            // Emptying the list first lets the controls be loaded again without doubling the
            // names.
            SendMessage(c, CB_RESETCONTENT, 0, 0);
            const char* const* names = p.ChoiceNames();
            for (int v = p.Lowest(); v <= p.Highest(); ++v) {
                // Names are indexed by the value itself, not by its place in the list; a value
                // without a name is shown as its number.
                std::string name = names && names[v] ? names[v] : std::to_string(v);
                SendMessage(c, CB_ADDSTRING, 0, LPARAM(name.c_str()));
            }
            // With a lowest value of 2, the value 5 selects entry 3. This relies on the combo box
            // keeping the order of insertion, so it must not sort.
            SendMessage(c, CB_SETCURSEL, WPARAM(value - p.Lowest()), 0);
        } else if (IsCheckButton(c)) {
            SendMessage(c, BM_SETCHECK, p.GetInt() != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
        } else {
            SetWindowText(c, p.GetString());
        }
    }
}

// Takes the same cases in the same order as LoadControls; a change to one must be made in the
// other. OnOK is a suitable place to call it, since the controls still exist then.
void KEXPropertyDialog::StoreControls()
{
    for (Binding& b : bindings_) {
        HWND c = GetDlgItem(window_, b.control);
        if (!c)
            continue;
        KEXProp& p = *b.property;
        if (b.ranged) {
            p.SetInt(int(SendMessage(c, TBM_GETPOS, 0, 0)));
        } else if (p.GetKind() == KEXProp::kChoice) {
            LRESULT sel = SendMessage(c, CB_GETCURSEL, 0, 0);
            // A combo box without a selection reports a negative index, and the property then
            // keeps its value. Otherwise entry 3 over a lowest value of 2 stores 5.
            if (sel >= 0)
                p.SetInt(p.Lowest() + int(sel));
        } else if (IsCheckButton(c)) {
            // A check box stores 1 or 0 only over an integer: over a real or a text it would
            // destroy the setting, so such a binding is left unchanged.
            if (p.GetValueType() == KEXProp::kInteger || p.GetValueType() == KEXProp::kNone)
                p.SetInt(SendMessage(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0);
            else
                TraceWarning("KEXPropertyDialog", "check box %d not stored over the non-integer '%s'",
                    b.control, p.GetPath().c_str());
        } else {
            std::string text = GetWindowText(c);
            // Longer text is cut: of 300 characters, the first 255 are stored.
            if (text.size() > 255)
                text.resize(255);
            p.SetString(text);
        }
    }
}

// ---- the property editor ------------------------------------------------------------------------------

void RegisterPropertyEditorResources(HINSTANCE instance)
{
    DialogTemplate t;
    t.caption = "Properties";
    t.cx = 700;
    t.cy = 360;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    // The editing controls overlap on the right of the tree, the check box lying exactly over the
    // label. They start hidden and ShowEditor reveals the set that suits the selection.
    auto hidden = [](DialogItemTemplate item) {
        item.style &= ~uint32_t(WS_VISIBLE);
        return item;
    };
    t.items = {
        Control(WC_TREEVIEW, KEXPropertyEditor::kTree, "",
            WS_BORDER | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS, 8,
            8, 420, 344),
        hidden(Label(KEXPropertyEditor::kLabel, "", 438, 8, 254, 36)),
        hidden(CheckBox(KEXPropertyEditor::kCheck, "", 438, 8, 254, 36)),
        hidden(Label(KEXPropertyEditor::kValueLabel, "Value:", 438, 54, 48, 18)),
        hidden(EditBox(KEXPropertyEditor::kValue, 488, 50, 204, 22, ES_READONLY)),
        hidden(ComboList(KEXPropertyEditor::kCombo, 438, 50, 254, 160)),
        hidden(Label(KEXPropertyEditor::kFrame, "", 438, 84, 254, 2, SS_ETCHEDFRAME)),
        DefPushButton(IDOK, "&Close", 617, 329, 75, 23),
    };
    RegisterDialogTemplate(instance, "PROPEDIT", std::move(t));

    // Two 16 x 16 pictures on the mask colour: 0 a leaf (a filled square), 1 a node (a folder).
    Picture pic;
    pic.width = 32;
    pic.height = 16;
    // Starts with every pixel in the mask colour that OnInit names when loading the bitmap, so
    // whatever is not drawn below stays transparent.
    pic.pixels.assign(size_t(pic.width) * size_t(pic.height), 0xFF00FF);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x)
            pic.pixels[size_t(y) * 32 + size_t(x)]
                = (x == 4 || x == 11 || y == 4 || y == 11) ? 0x404040 : 0x80A0C0;
    for (int y = 3; y < 13; ++y)
        for (int x = 17; x < 31; ++x) {
            // Leaves the top two rows empty to the right of x = 22, so the folder's tab covers x
            // 17 to 22. Row 5 is then drawn as an edge there to close the top of the body.
            bool tab = y < 5 && x > 22;
            if (tab)
                continue;
            bool edge = x == 17 || x == 30 || y == 3 || y == 12 || (y == 5 && x > 22);
            pic.pixels[size_t(y) * 32 + size_t(x)] = edge ? 0x806000 : 0xF0D070;
        }
    AddResource(instance, MAKEINTRESOURCE(RT_BITMAP), "PROPSBMP", MakePackedDib(pic, 24));
}

KEXPropertyEditor::KEXPropertyEditor(HINSTANCE instance, KEXPropBank& bank, KEXProp* start)
    : KEXModalDialog(instance, "PROPEDIT")
    , bank_(bank)
    , start_(start ? start : bank.Root())
{
    // An existing template and bitmap in the module are kept; if either is missing, both are
    // registered.
    if (!FindDialogTemplate(instance, "PROPEDIT")
        || !FindResource(instance, "PROPSBMP", MAKEINTRESOURCE(RT_BITMAP)))
        RegisterPropertyEditorResources(instance);
}

KEXPropertyEditor::~KEXPropertyEditor()
{
    // The image list belongs to this object, not to the window, so it survives the dialog and
    // OnInit reuses it on another run.
    if (images_)
        ImageList_Destroy(images_);
}

void KEXPropertyEditor::Show(int id, bool visible)
{
    if (HWND c = GetDlgItem(window_, id))
        ShowWindow(c, visible ? SW_SHOW : SW_HIDE);
}

// Adds the property and then, depth first, everything below it, so the whole tree is filled at
// once. Each item holds a pointer to its property, which must outlive the tree window.
void KEXPropertyEditor::Insert(KEXProp& property, HTREEITEM parent)
{
    TVINSERTSTRUCT is;
    is.hParent = parent;
    is.hInsertAfter = TVI_LAST;
    is.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
    // The item takes a writable pointer, and the text has to last until the insert message
    // returns; a named local string gives both.
    std::string text = property.Description();
    is.item.pszText = text.data();
    // The schema gives every property icon 0; a node is shown with the folder (1) so that nodes
    // and leaves can be told apart. A property with an icon of its own keeps it.
    const int32_t icon = property.Icon() == 0 && property.SubNodeCount() > 0 ? 1 : property.Icon();
    is.item.iImage = icon;
    is.item.iSelectedImage = icon;
    is.item.lParam = reinterpret_cast<LPARAM>(&property);
    is.item.state = 0;
    is.item.stateMask = TVIS_BOLD;
    HTREEITEM item = HTREEITEM(SendDlgItemMessage(window_, kTree, TVM_INSERTITEM, 0, LPARAM(&is)));
    if (property.IsNode())
        for (int32_t i = 0; i < property.SubNodeCount(); ++i)
            Insert(property.GetSubNode(i), item);
}

int KEXPropertyEditor::OnInit()
{
    if (!images_) {
        images_ = ImageList_LoadBitmap(instance_, "PROPSBMP", 16, 32, 0xFF00FF);
        if (images_)
            ImageList_SetBkColor(images_, 0x02FFFFFF);
    }
    SendDlgItemMessage(window_, kTree, TVM_SETIMAGELIST, TVSIL_NORMAL, LPARAM(images_));
    // Covers a bank that had no root when the editor was constructed; if there is still none, the
    // tree stays empty.
    if (!start_)
        start_ = bank_.Root();
    if (start_)
        Insert(*start_, TVI_ROOT);
    // The constructor keeps a PROPEDIT template that the module already has, so the controls are
    // hidden here without relying on the template's styles.
    for (int id : { kLabel, kCheck, kValueLabel, kValue, kCombo, kFrame })
        Show(id, false);
    return 1;
}

// Hides all editing controls first, then shows one set, so nothing of the previous selection
// remains. A node, or no selection, leaves the right side empty.
void KEXPropertyEditor::ShowEditor()
{
    for (int id : { kLabel, kCheck, kValueLabel, kValue, kCombo, kFrame })
        Show(id, false);
    if (!selected_ || selected_->IsNode())
        return;
    int value = selected_->GetInt(); // refreshes the value from the store
    if (selected_->GetKind() == KEXProp::kChoice) {
        SetDlgItemText(window_, kLabel, selected_->Description());
        HWND combo = GetDlgItem(window_, kCombo);
        SendMessage(combo, CB_RESETCONTENT, 0, 0);
        const char* const* names = selected_->ChoiceNames();
        for (int v = selected_->Lowest(); v <= selected_->Highest(); ++v) {
            std::string name = names && names[v] ? names[v] : std::to_string(v);
            SendMessage(combo, CB_ADDSTRING, 0, LPARAM(name.c_str()));
        }
        // Setting the selection from code sends no CBN_SELENDOK, so showing a property does not
        // write it back.
        SendMessage(combo, CB_SETCURSEL, WPARAM(value - selected_->Lowest()), 0);
        Show(kLabel, true);
        Show(kCombo, true);
        return;
    }
    KEXProp::ValueType type = selected_->GetValueType();
    if (type == KEXProp::kReal || type == KEXProp::kText) {
        // Shown as text, read-only: the check box would store 1 or 0 over the value.
        SetDlgItemText(window_, kLabel, selected_->Description());
        SetDlgItemText(window_, kValue, selected_->GetString());
        Show(kLabel, true);
        Show(kValueLabel, true);
        Show(kValue, true);
        return;
    }
    // Only integers and properties without a value type get this far. A value such as 5 shows as
    // checked and stays 5 until the user clicks, which stores 0.
    SetDlgItemText(window_, kCheck, selected_->Description());
    CheckDlgButton(window_, kCheck, value != 0 ? BST_CHECKED : BST_UNCHECKED);
    Show(kCheck, true);
}

int KEXPropertyEditor::OnNotify(int id, NMHDR* header)
{
    if (id != kTree || !header || header->code != TVN_SELCHANGED)
        return 0;
    auto* nm = reinterpret_cast<NMTREEVIEW*>(header);
    // Takes back the pointer that Insert stored with the item.
    selected_ = reinterpret_cast<KEXProp*>(nm->itemNew.lParam);
    ShowEditor();
    return 1;
}

int KEXPropertyEditor::OnCommand(int id, int code, HWND)
{
    // The Close button never comes here, since the base procedure handles IDOK itself; there is
    // nothing to save then, as each change has already been stored.
    if (!selected_ || selected_->IsNode())
        return 0;
    if (id == kCheck && code == BN_CLICKED && selected_->GetKind() == KEXProp::kSimple) {
        KEXProp::ValueType type = selected_->GetValueType();
        // Checks the value type again at the moment of writing, so a click cannot replace a real
        // or a text with 1 or 0.
        if (type == KEXProp::kInteger || type == KEXProp::kNone)
            selected_->SetInt(IsDlgButtonChecked(window_, kCheck) == BST_CHECKED ? 1 : 0);
        return 1;
    }
    // This code means the user has accepted an entry, so dropping the list down and cancelling it
    // stores nothing.
    if (id == kCombo && code == CBN_SELENDOK && selected_->GetKind() == KEXProp::kChoice) {
        LRESULT sel = SendDlgItemMessage(window_, kCombo, CB_GETCURSEL, 0, 0);
        if (sel >= 0)
            selected_->SetInt(selected_->Lowest() + int(sel));
        return 1;
    }
    return 0;
}
