// The scanner page and SCANPROPS.
#include "devices/kexscanpage.h"

#include <algorithm>

#include "colour/kexcmmdlg.h"
#include "colour/kexcombo.h"
#include "config/kexprop.h"
#include "devices/kexscanwiz.h"
#include "devices/kextwain.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"

using namespace kexplat;

namespace {
// Ends in a slash so that leaf names can be appended directly.
constexpr const char* kNode = "/sys/dev/scanner/./";
constexpr uint32_t kRGBSignature = 0x52474220;
} // namespace

// Both the page and the dialog call this from their constructors, so it has to be harmless when
// repeated: the page template is registered first and its presence ends later calls early.
void AddScannerPageResources(HINSTANCE module)
{
    // Looking up and registering resources can change the last-error code. The guard's destructor
    // puts the caller's code back on the early return as well as at the end.
    uint32_t last_error = GetLastError();
    struct Restore {
        uint32_t code;
        ~Restore() { SetLastError(code); }
    } restore { last_error };
    if (FindDialogTemplate(module, MAKEINTRESOURCE(KEXScannerPage::kTemplate)))
        return;
    DialogTemplate page;
    page.caption = "&Scanner";
    page.cx = 400;
    page.cy = 300;
    page.items = {
        Label(-1, "&Device:", 12, 14, 70, 18),
        ComboList(KEXScannerPage::kSources, 90, 10, 298, 160, CBS_DROPDOWNLIST),
        EditBox(KEXScannerPage::kDescription, 12, 44, 376, 170, ES_MULTILINE | ES_READONLY),
        PushButton(KEXScannerPage::kWizard, "Scanner &calibration >>", 12, 230, 200, 28),
        PushButton(KEXScannerPage::kAdvanced, "&Advanced", 288, 230, 100, 28),
    };
    RegisterDialogTemplate(module, KEXScannerPage::kTemplate, std::move(page));
    DialogTemplate props;
    props.caption = "Advanced scanner properties";
    props.cx = 420;
    props.cy = 300;
    props.items = {
        GroupBox(-1, "Transfer mode", 10, 8, 190, 110),
        RadioButton(KEXScanPropsDialog::kNative, "&Native", 22, 30, 160, 20),
        RadioButton(KEXScanPropsDialog::kFile, "&File", 22, 56, 160, 20),
        RadioButton(KEXScanPropsDialog::kMemory, "&Memory", 22, 82, 160, 20),
        Label(-1, "Images per scan:", 214, 14, 110, 18),
        EditBox(KEXScanPropsDialog::kImageCount, 330, 10, 80, 22),
        Label(-1, "Default colorspace :", 214, 48, 120, 18),
        ComboList(KEXScanPropsDialog::kColorspace, 214, 70, 196, 160, CBS_DROPDOWNLIST),
        CheckBox(KEXScanPropsDialog::kEmbed, "Embed color profile", 10, 130, 200, 20),
        ComboList(KEXScanPropsDialog::kProfile, 10, 156, 350, 160, CBS_DROPDOWNLIST),
        PushButton(KEXScanPropsDialog::kInstall, "...", 370, 154, 40, 26),
        Label(KEXScanPropsDialog::kProfileInfo, "", 10, 188, 400, 64),
        DefPushButton(IDOK, "OK", 230, 262, 86, 28),
        PushButton(IDCANCEL, "Cancel", 324, 262, 86, 28),
    };
    RegisterDialogTemplate(module, "SCANPROPS", std::move(props));
    // Bitmap 940: a profile file going into the colour directory, drawn here.
    Picture p;
    // Pixels are stored row by row, so (x, y) is at y * 24 + x in a buffer of 432 entries.
    p.width = 24;
    p.height = 18;
    p.pixels.assign(size_t(p.width * p.height), 0xC0C0C0);
    // The sheet covers columns 4 to 13 and rows 2 to 15, with its outermost pixels dark and the
    // rest white.
    for (int y = 2; y < 16; ++y)
        for (int x = 4; x < 14; ++x)
            p.pixels[size_t(y * p.width + x)]
                = (x == 4 || x == 13 || y == 2 || y == 15) ? 0x202020 : 0xFFFFFF;
    // A stroke of seven pixels on row 9 that starts right beside the sheet's edge at column 13.
    for (int x = 14; x < 21; ++x)
        p.pixels[size_t(9 * p.width + x)] = 0x2040C0;
    AddResource(module, MAKEINTRESOURCE(RT_BITMAP), MAKEINTRESOURCE(940), MakePackedDib(p));
}

// ---- the page ---------------------------------------------------------------------------------------
KEXScannerPage::KEXScannerPage(HINSTANCE instance, KEXScanner& scanner)
    : KEXPropertyPage(instance, kTemplate, 0, "ICONSCNCAL")
    , scanner_(scanner)
    , module_(instance)
    , brush_(CreateSolidBrush(kYellow))
{
    AddScannerPageResources(instance);
}

// OnCtlColor hands this brush out without giving it away, so it is deleted here, once the page is
// done with it.
KEXScannerPage::~KEXScannerPage()
{
    if (brush_)
        DeleteObject(brush_);
}

// Sources are added in the scanner's own order to a list without a sort style, so a list position
// is also a source index. Refresh and OnCommand rely on that when they pass the selection straight
// to the scanner.
int KEXScannerPage::OnInit()
{
    for (int i = 0; i < scanner_.SourceCount(); ++i)
        SendDlgItemMessage(window_, kSources, CB_ADDSTRING, 0, LPARAM(scanner_.SourceName(i).c_str()));
    int index = scanner_.DefaultSourceIndex();
    SendDlgItemMessage(window_, kSources, CB_SETCURSEL, WPARAM(index), 0);
    // A negative index means there is no default source, and neither button has anything to work
    // on.
    EnableWindow(GetDlgItem(window_, kWizard), index >= 0);
    EnableWindow(GetDlgItem(window_, kAdvanced), index >= 0);
    Refresh();
    return 1;
}

// Chooses the description: text 27 without a selection or a source node, the source's own
// description when it can scan, and text 26 when a source is selected but cannot scan yet. The
// scanner must have a bank, which is used without a test.
void KEXScannerPage::Refresh()
{
    scanner_.Bank()->ChangeDirectory(kNode);
    int selection = int(SendDlgItemMessage(window_, kSources, CB_GETCURSEL, 0, 0));
    if (selection < 0 || scanner_.CurrentNode().empty())
        SetDlgItemText(window_, kDescription, LoadText(27));
    else if (scanner_.CanScan())
        SetDlgItemText(window_, kDescription, scanner_.SourceDescription(selection));
    else
        SetDlgItemText(window_, kDescription, LoadText(26));
}

// Handled commands leave the switch by break and reach the common Refresh, because each can change
// whether the source is able to scan or what is described. Other notifications return 0 and change
// nothing.
int KEXScannerPage::OnCommand(int id, int code, HWND)
{
    switch (id) {
    case kWizard:
        if (code != BN_CLICKED)
            return 0;
        scanner_.RunScannerWizard(GetParent(window_));
        break;
    case kAdvanced: {
        if (code != BN_CLICKED)
            return 0;
        KEXScanPropsDialog props(*scanner_.Bank(), module_);
        props.Run(GetParent(window_));
        break;
    }
    case kSources:
        // CBN_SELENDOK arrives when the user accepts a choice, so merely moving through the open
        // list does not switch the source.
        if (code != CBN_SELENDOK)
            return 0;
        scanner_.SelectDefaultSource(int(SendDlgItemMessage(window_, kSources, CB_GETCURSEL, 0, 0)));
        break;
    default:
        return 0;
    }
    Refresh();
    return 1;
}

// One brush serves every control. The transparent mode lets the yellow show behind the text
// instead of a box in the text background colour.
HBRUSH KEXScannerPage::OnCtlColor(int, HDC dc)
{
    SetBkMode(dc, TRANSPARENT);
    return brush_;
}

// ---- SCANPROPS ---------------------------------------------------------------------------------------
KEXScanPropsDialog::KEXScanPropsDialog(KEXPropBank& bank, HINSTANCE instance)
    : KEXPropertyDialog(bank, instance, "SCANPROPS")
    , brush_(CreateSolidBrush(KEXScannerPage::kYellow))
{
    AddScannerPageResources(instance);
}

KEXScanPropsDialog::~KEXScanPropsDialog()
{
    if (brush_)
        DeleteObject(brush_);
}

// Run at start and again after an installation, so a new profile can appear in the list. The
// stored file name is read afresh each time and handed to the list.
void KEXScanPropsDialog::FillProfiles()
{
    std::string current = bank_.GetString(std::string(kNode) + "Profile");
    profiles_->Fill(kProfileClassInput | kProfileClassColorSpace, int32_t(kRGBSignature), current.c_str());
}

// The order matters: LoadControls needs the binding made just before it, and Refresh uses
// profiles_, which must exist by then.
int KEXScanPropsDialog::OnInit()
{
    // The image count lives outside the scanner node and is not bound, so it is loaded here and
    // stored by hand in OnOK.
    SetDlgItemInt(window_, kImageCount, bank_.GetInt("/sys/desktop/ImageCount"), true);
    bank_.ChangeDirectory(kNode);
    Bind({ { kColorspace, "/sys/dev/scanner/./DefaultPixelType" } });
    LoadControls();
    // If the bitmap cannot be loaded, the button simply keeps its "..." caption.
    if (uint32_t bitmap = LoadBitmap(instance_, MAKEINTRESOURCE(940)))
        SendDlgItemMessage(window_, kInstall, BM_SETIMAGE, 0, LPARAM(bitmap));
    profiles_ = std::make_unique<KEXSelectProfileCombo>(window_, kProfile);
    FillProfiles();
    Refresh();
    return 1;
}

// Sets the controls from the bank alone, so OnCommand has to store a change before calling it.
void KEXScanPropsDialog::Refresh()
{
    int modes = bank_.GetInt(std::string(kNode) + "SupportedCaps/SupportedTransferModes");
    // Bit n of the mask stands for transfer mode n: a mask of 5 enables native and memory and
    // disables file.
    EnableWindow(GetDlgItem(window_, kNative), (modes & 1) != 0);
    EnableWindow(GetDlgItem(window_, kFile), (modes & 2) != 0);
    EnableWindow(GetDlgItem(window_, kMemory), (modes & 4) != 0);
    int mode = bank_.GetInt(std::string(kNode) + "CurrentTransferMode");
    // The clamp keeps the checked button inside the group: mode 1 checks 211, and a stored 7 is
    // taken as 2 and checks 212.
    CheckRadioButton(window_, kNative, kMemory, kNative + std::clamp(mode, 0, 2));
    bool embed = bank_.GetInt(std::string(kNode) + "ColorMethod") != 0;
    CheckDlgButton(window_, kEmbed, embed ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(profiles_->Window(), embed);
    EnableWindow(GetDlgItem(window_, kInstall), embed);
    SetDlgItemText(window_, kProfileInfo, embed ? profiles_->ProfileInfo() : std::string());
}

// The embedding switch, the profile and the transfer mode go into the bank as soon as they are
// clicked. Only the default pixel type and the image count wait for OnOK.
int KEXScanPropsDialog::OnCommand(int id, int code, HWND)
{
    switch (id) {
    case kInstall:
        if (code != BN_CLICKED)
            return 0;
        if (InstallProfile(window_))
            FillProfiles();
        break;
    case kEmbed:
        if (code != BN_CLICKED)
            return 0;
        bank_.SetInt(
            std::string(kNode) + "ColorMethod", IsDlgButtonChecked(window_, kEmbed) == BST_CHECKED ? 1 : 0);
        break;
    case kProfile:
        if (code != CBN_SELENDOK)
            return 0;
        // An empty file name means nothing usable is selected, and the stored profile is then
        // kept.
        if (std::string file = profiles_->SelectedFile(); !file.empty())
            bank_.SetString(std::string(kNode) + "Profile", file);
        break;
    case kNative:
    case kFile:
    case kMemory:
        if (code != BN_CLICKED)
            return 0;
        // The inverse of the mapping in Refresh: kFile is 211, so 211 - 210 stores mode 1.
        bank_.SetInt(std::string(kNode) + "CurrentTransferMode", id - kNative);
        break;
    default:
        return 0;
    }
    Refresh();
    return 1;
}

// Only the profile information gets the yellow background; 0 leaves the other controls to the
// default handling.
HBRUSH KEXScanPropsDialog::OnCtlColor(int id, HDC dc)
{
    if (id != kProfileInfo)
        return 0;
    SetBkMode(dc, TRANSPARENT);
    return brush_;
}

// Text that does not parse as a number leaves the stored image count alone, and the result is
// still 1.
int KEXScanPropsDialog::OnOK()
{
    StoreControls();
    bool ok = false;
    int32_t count = GetDlgItemInt(window_, kImageCount, &ok, true);
    if (ok)
        bank_.SetInt("/sys/desktop/ImageCount", count);
    return 1;
}
