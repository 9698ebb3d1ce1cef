// The printer page and "PRINTERPROPS".
#include "printing/kexprnpage.h"

#include <cctype>
#include <vector>

#include "colour/kexcmmdlg.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/print/kexprint.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"
#include "printing/kexprn.h"

using namespace kexplat;

namespace {

constexpr const char* kMatching = "/sys/dev/printer/./EnableColorMatching";
constexpr const char* kProfileSetting = "/sys/dev/printer/./profile";
constexpr int32_t kRgbSpace = 0x52474220; // 'RGB '

// Compares names without regard to case, byte by byte, so "Laser" and "LASER" are the same
// printer. Two empty names match.
bool SameName(const std::string& a, const std::string& b)
{
    // Equal lengths are settled first because the loop indexes b with positions taken from a.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// ---- the printer page ----------------------------------------------------------------------------

KEXPrinterPage::KEXPrinterPage(HINSTANCE instance, KEXPropBank& bank)
    : KEXPropertyPage(instance, kTemplate, 0, "ICONPRNCAL")
    , bank_(bank)
    , brush_(CreateSolidBrush(kInfoColour))
{
}

KEXPrinterPage::~KEXPrinterPage()
{
    // OnCtlColor hands this brush out without giving it up, so it must live as long as the page
    // and is released only here.
    if (brush_)
        DeleteObject(brush_);
}

// Fills the combo and preselects the default printer. When no printer is enumerated, the combo is
// left unfilled and initial_ stays empty.
int KEXPrinterPage::OnInit()
{
    printers_ = std::make_unique<KEXCombo>(window_, kPrinters);
    std::string dflt = DefaultPrinterName();
    std::vector<PRINTER_INFO_2> printers;
    if (EnumPrinters(&printers) > 0) {
        std::vector<std::string> names;
        // Stays 0 when the default printer is not among those listed, so the first one is then
        // selected.
        int selected = 0;
        for (const auto& p : printers) {
            // The size before the push is the index this name is about to get: for a match on the
            // third printer it is 2.
            if (SameName(p.pPrinterName, dflt))
                selected = int(names.size());
            names.push_back(p.pPrinterName);
        }
        printers_->Fill(names);
        SendMessage(printers_->Window(), CB_SETCURSEL, WPARAM(selected), 0);
        // Taken from the actual selection, not from dflt, so that OnApply sees no change when the
        // user leaves the combo alone, even if the fallback entry was selected.
        initial_ = names[size_t(selected)];
    }
    return 1;
}

int KEXPrinterPage::OnSetActive()
{
    Refresh();
    return 0;
}

// Enumerates the printers anew on each call, so the text follows the current state. Message 22
// stands for no selection, message 21 for a selected name that is no longer enumerated.
void KEXPrinterPage::Refresh()
{
    std::string name;
    if (!printers_ || !printers_->SelectedText(name)) {
        SetDlgItemText(window_, kInfo, LoadText(22));
        return;
    }
    bool matching = bank_.GetInt(kMatching) != 0;
    std::vector<PRINTER_INFO_2> printers;
    EnumPrinters(&printers);
    // Points into the local vector, which must stay unchanged until the text has been built.
    const PRINTER_INFO_2* found = nullptr;
    for (const auto& p : printers)
        if (SameName(p.pPrinterName, name))
            found = &p;
    if (!found) {
        SetDlgItemText(window_, kInfo, LoadText(21));
        return;
    }
    SetDlgItemText(window_, kInfo, PrinterInformationText(*found, matching));
}

int KEXPrinterPage::OnCommand(int id, int code, HWND)
{
    if (id == kPrinters && code == CBN_SELENDOK) {
        Refresh();
    } else if (id == kAdvanced && code == BN_CLICKED) {
        KEXPrinterPropsDialog props(bank_, description_.hInstance);
        props.Run(window_);
        // The dialog writes its settings straight to the bank, so the text is rebuilt however the
        // dialog was closed.
        Refresh();
    }
    return 0;
}

int KEXPrinterPage::OnApply()
{
    std::string name;
    if (printers_ && printers_->SelectedText(name) && !SameName(name, initial_)) {
        SetDefaultPrinterName(name);
        // Moves the baseline, so a second apply with the same selection does not write the default
        // again.
        initial_ = name;
    }
    return 0;
}

HBRUSH KEXPrinterPage::OnCtlColor(int, HDC dc)
{
    // Lets the returned brush show behind the text instead of the device context's own background
    // colour.
    SetBkMode(dc, TRANSPARENT);
    return brush_;
}

// ---- PRINTERPROPS ---------------------------------------------------------------------------------

KEXPrinterPropsDialog::KEXPrinterPropsDialog(KEXPropBank& bank, HINSTANCE instance)
    : KEXPropertyDialog(bank, instance, "PRINTERPROPS")
{
}

KEXPrinterPropsDialog::~KEXPrinterPropsDialog() = default;

int KEXPrinterPropsDialog::OnInit()
{
    icon_ = LoadIcon(instance_, "ICCLOAD");
    // The template gives this button the BS_ICON style and an empty caption, so its face comes
    // from this message.
    SendDlgItemMessage(window_, kInstall, BM_SETIMAGE, IMAGE_ICON, LPARAM(icon_));
    // Must come before Fill and Update, which both use profiles_ without a null check.
    profiles_ = std::make_unique<KEXSelectProfileCombo>(window_, kProfile);
    Fill();
    Update();
    return 1;
}

void KEXPrinterPropsDialog::Fill()
{
    std::string current = bank_.GetString(kProfileSetting);
    profiles_->Fill(kClassMask, kRgbSpace, current.c_str());
}

// Brings the controls in line with the bank. Switching matching off disables the combo and blanks
// the description, but the stored profile name is kept.
void KEXPrinterPropsDialog::Update()
{
    bool on = bank_.GetInt(kMatching) == 1;
    CheckDlgButton(window_, kUseProfile, on ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(profiles_->Window(), on);
    EnableWindow(GetDlgItem(window_, kInstall), on);
    SetDlgItemText(window_, kDescription, on ? profiles_->ProfileInfo() : std::string());
}

int KEXPrinterPropsDialog::OnCommand(int id, int code, HWND)
{
    switch (id) {
    case kUseProfile:
        if (code == BN_CLICKED) {
            // Stored before Update, which reads the state back from the bank and not from the
            // check box.
            bank_.SetInt(kMatching, IsDlgButtonChecked(window_, kUseProfile) == BST_CHECKED ? 1 : 0);
            Update();
        }
        break;
    case kProfile:
        if (code == CBN_SELENDOK) {
            std::string file = profiles_->SelectedFile();
            // A selection without a file leaves the previously stored profile in place.
            if (!file.empty())
                bank_.SetString(kProfileSetting, file);
            SetDlgItemText(window_, kDescription, profiles_->ProfileInfo());
        }
        break;
    case kInstall:
        if (code == BN_CLICKED && InstallProfile(window_)) {
            // The same classes as at opening: display profiles (sRGB) stay listed.
            Fill();
            Update();
        }
        break;
    default:
        break;
    }
    return 0;
}

// ---- resources -------------------------------------------------------------------------------------

void AddPrintingResources(HINSTANCE module)
{
    DialogTemplate page;
    page.caption = "&Printer";
    page.cx = 400;
    page.cy = 300;
    page.items = {
        GroupBox(-1, "Default printer", 10, 8, 380, 280),
        Label(-1, "&Printer:", 22, 34, 70, 18),
        ComboList(KEXPrinterPage::kPrinters, 96, 32, 282, 200, CBS_DROPDOWNLIST),
        EditBox(KEXPrinterPage::kInfo, 22, 66, 356, 170, ES_MULTILINE | ES_READONLY),
        PushButton(KEXPrinterPage::kAdvanced, "A&dvanced", 278, 248, 100, 26),
    };
    // Registered under the same id that the page's constructor passes to its base class; the two
    // must stay equal.
    RegisterDialogTemplate(module, KEXPrinterPage::kTemplate, page);

    DialogTemplate props;
    props.caption = "Printer - Properties";
    props.cx = 380;
    props.cy = 200;
    props.items = {
        CheckBox(KEXPrinterPropsDialog::kUseProfile, "Use &ICC profile", 14, 14, 200, 20),
        ComboList(KEXPrinterPropsDialog::kProfile, 14, 44, 300, 200, CBS_DROPDOWNLIST),
        PushButton(KEXPrinterPropsDialog::kInstall, "", 326, 38, 40, 40, BS_ICON),
        EditBox(KEXPrinterPropsDialog::kDescription, 14, 86, 352, 64, ES_MULTILINE | ES_READONLY),
        DefPushButton(IDOK, "OK", 266, 162, 100, 26),
    };
    RegisterDialogTemplate(module, "PRINTERPROPS", props);
}
