/*
 * Runs the file dialogs, installs a profile into the colour directory, paints colour buttons and
 * an XOR rectangle, reads registry text, and drives the settings page for untagged images. The
 * page writes each change to the bank at once; OnInit records the earlier values, and the
 * destructor puts them back unless OnApply has run. Refresh carries the bank's state to the
 * controls, OnCommand the user's choices to the bank. AddColourDialogResources registers the
 * dialog template and the icons, which are drawn with GDI calls rather than loaded from files.
 */
#include "colour/kexcmmdlg.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/kexatomicfile.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexres.h"

using namespace kexplat;

namespace {

// Profiles are copied whole; one larger than this is no profile anyone installs.
constexpr uint64_t kMaxInstallBytes = uint64_t { 256 } << 20;

constexpr char kProfileFilter[] = "ICC Profiles\0*.icm;*.icc;*.pf\0";

// A zero code means that the user cancelled, which shows no box.
void ReportDialogError()
{
    if (uint32_t code = CommDlgExtendedError())
        ErrorBox("Common dialog reported Error!\nErrCode=%x", code);
}

// The filter of a caller as the dialog takes it: pairs of NUL-terminated texts, the list ended
// by an empty text. Callers write their filters as string literals, whose own NUL ends the list.
std::string RunFileDialog(OPENFILENAME& ofn, bool save)
{
    // The buffer starts as all NULs and at most its size less one is copied, so a long initial
    // name is cut but still terminated.
    std::string path(kFileDialogPathBytes, '\0');
    if (ofn.lpstrFile && *ofn.lpstrFile)
        std::strncpy(path.data(), ofn.lpstrFile, kFileDialogPathBytes - 1);
    // The initial name must be copied before this line replaces the pointer to it. Afterwards ofn
    // points into a local buffer, so callers use the returned string and not ofn.lpstrFile.
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<uint32_t>(kFileDialogPathBytes);
    ofn.nFilterIndex = 1;
    bool ok = save ? GetSaveFileName(&ofn) : GetOpenFileName(&ofn);
    // Cancelling and failing both give "", so a caller cannot tell them apart.
    if (!ok) {
        ReportDialogError();
        return "";
    }
    // Without this the string would keep its full buffer length, NULs included.
    path.resize(std::strlen(path.c_str()));
    return path;
}

// Device and inode are compared, not the texts, so a symbolic or hard link to the installed file
// counts as the same file. If either path cannot be examined, as on a first install, the answer is
// false.
bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

// lstat does not follow links, so a dangling link at the destination also leads to the overwrite
// question.
bool Exists(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

// ---- file dialogs ------------------------------------------------------------------------------

std::string OpenFileDialog(
    HWND owner, const char* title, const char* filter, const char* initialDir, const char* defaultExt)
{
    OPENFILENAME ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter;
    ofn.lpstrInitialDir = initialDir;
    ofn.lpstrTitle = title;
    ofn.lpstrDefExt = defaultExt;
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    return RunFileDialog(ofn, false);
}

std::string SaveFileDialog(
    HWND owner, const char* title, const char* filter, const char* defaultExt, const char* initialFile)
{
    OPENFILENAME ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter;
    ofn.lpstrTitle = title;
    ofn.lpstrDefExt = defaultExt;
    ofn.lpstrFile = const_cast<char*>(initialFile); // copied into the dialog's own buffer first
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    return RunFileDialog(ofn, true);
}

// ---- installing a profile ---------------------------------------------------------------------

int InstallProfile(HWND owner)
{
    // The result is 1 only after a completed copy. Cancelling, picking the installed file,
    // answering No and failing all give 0.
    OPENFILENAME ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = kProfileFilter;
    ofn.lpstrTitle = LoadText(15);
    ofn.lpstrDefExt = "icm";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    const std::string source = NormalizeSlashes(RunFileDialog(ofn, false));
    if (source.empty())
        return 0;

    const std::string name = FileNameWithExtension(source);
    const std::string directory = ColorDirectory();
    const std::string destination = directory + name;

    // Reinstalling the installed file itself: it is already in place, and copying it onto itself
    // would truncate it.
    if (SameFile(source, destination))
        return 0;

    // Asked before anything is created or read, so No leaves the disk as it was.
    if (Exists(destination)) {
        std::string question = KexFormat(LoadText(16), name.c_str());
        if (MessageBox(owner, question, "Aviso", MB_YESNO | MB_ICONWARNING) != IDYES)
            return 0;
    }

    std::error_code ec;
    // The return value is false for a directory that already exists, so ec is what tells a
    // failure.
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        ErrorBox("InstallProfile: cannot create the colour directory '%s': %s", directory.c_str(),
            ec.message().c_str());
        return 0;
    }
    std::string bytes;
    // The whole source is in memory before the destination is opened; a source that cannot be read
    // leaves the installed profile alone.
    if (ReadRegularFile(source, kMaxInstallBytes, bytes) != ReadResult::Ok) {
        ErrorBox("InstallProfile: cannot read '%s'", source.c_str());
        return 0;
    }
    // The copy replaces the old profile only once it is whole.
    AtomicFile out = SaveAtomically(destination);
    // The chain stops at the first failure, so Commit does not run after a failed open or write.
    if (!out || !out.Write(bytes) || !out.Commit()) {
        ErrorBox("InstallProfile: cannot write '%s': %s", destination.c_str(), out.ErrorText().c_str());
        return 0;
    }
    return 1;
}

// ---- colour button, rubber band, registry ---------------------------------------------------------

int ChooseColorButton(HWND dialog, int id, COLORREF* colour, bool ask)
{
    // Returns 0 only when the dialog has no such control; cancelling the colour choice still
    // repaints the button and returns 1. With ask false the button just shows the given colour,
    // black when colour is null.
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        return 0;
    COLORREF value = colour ? *colour : 0;
    if (ask) {
        // Static, so the user's custom colours last from one call to the next and are shared by
        // all buttons.
        static COLORREF custom[16] = {};
        CHOOSECOLOR cc;
        cc.hwndOwner = dialog;
        cc.rgbResult = value;
        cc.lpCustColors = custom;
        cc.Flags = CC_FULLOPEN | CC_RGBINIT;
        if (ChooseColor(&cc))
            value = cc.rgbResult;
    }

    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 48;
    bi.bmiHeader.biHeight = -18;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP swatch = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
    if (swatch) {
        HDC dc = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(dc, swatch);
        RECT r { 0, 0, 48, 18 };
        HBRUSH fill = CreateSolidBrush(value);
        FillRect(dc, &r, fill);
        FrameRect(dc, &r, HBRUSH(GetStockObject(BLACK_BRUSH)));
        DeleteObject(fill);
        // A bitmap can be selected into one DC at a time, so the swatch is released before the
        // button receives it.
        SelectObject(dc, old);
        DeleteDC(dc);
        // The button hands back its former image, which is deleted here; the new swatch stays
        // alive until the next call. An image set on this button by other means is deleted too, so
        // it must not be shared.
        LRESULT previous = SendMessage(button, BM_SETIMAGE, IMAGE_BITMAP, LPARAM(swatch));
        if (previous)
            DeleteObject(HGDIOBJ(previous));
    }
    if (colour)
        *colour = value;
    return 1;
}

// Right and bottom are exclusive. For { 0, 0, 4, 3 } the rows at y 0 and 2 take 4 pixels each and
// the columns at x 0 and 3 one each, at y 1: 10 pixels, each inverted once.
void DrawXorRectangle(HDC dc, const RECT& rect)
{
    // Each edge once: the corners are not inverted twice, so a second call restores every pixel.
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0)
        return;
    PatBlt(dc, rect.left, rect.top, w, 1, DSTINVERT);
    // With h 1 the bottom row is the top row, and a second inversion would erase it. The test of w
    // below does the same for a single column.
    if (h > 1)
        PatBlt(dc, rect.left, rect.bottom - 1, w, 1, DSTINVERT);
    // The columns leave out the first and last rows, so a height of 2 has nothing left for them.
    if (h > 2) {
        PatBlt(dc, rect.left, rect.top + 1, 1, h - 2, DSTINVERT);
        if (w > 1)
            PatBlt(dc, rect.right - 1, rect.top + 1, 1, h - 2, DSTINVERT);
    }
}

std::optional<std::string> ReadRegistryText(HKEY key, const char* subKey, const char* valueName)
{
    HKEY opened = 0;
    if (RegOpenKeyEx(key, subKey ? subKey : "", &opened) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::string> text;
    uint32_t type = 0, size = 0;
    // This first call has no buffer and asks only for the size. A value under 2 bytes counts as
    // absent, so an empty text stored as a lone NUL gives nullopt.
    if (RegQueryValueEx(opened, valueName ? valueName : "", &type, nullptr, &size) == ERROR_SUCCESS
        && size >= 2) {
        std::string data(size, '\0');
        if (RegQueryValueEx(
                opened, valueName ? valueName : "", &type, reinterpret_cast<uint8_t*>(data.data()), &size)
            == ERROR_SUCCESS) {
            // The second call sets size to the bytes it delivered. Stored text may or may not
            // carry its NUL, so the string is cut at the first one if there is one.
            data.resize(size);
            size_t nul = data.find('\0');
            if (nul != std::string::npos)
                data.resize(nul);
            text = std::move(data);
        }
    }
    RegCloseKey(opened);
    return text;
}

// ---- the "Color management" page -------------------------------------------------------------------

namespace {

// Each row joins the combo's text, the ICC colourspace signature and the setting holding the
// profile name. The settings are leaves that DefaultInputProfileName reads. ChosenSpace finds a
// row by its text, so the texts must differ.
constexpr KEXColorManagementPage::Space kSpaces[] = {
    { "RGB", 0x52474220, "/sys/cms/definput/rgb" }, // 'RGB '
    { "CMY", 0x434D5920, "/sys/cms/definput/cmy" }, // 'CMY '
    { "CMYK", 0x434D594B, "/sys/cms/definput/cmyk" }, // 'CMYK'
    { "YCbCr", 0x59436272, "/sys/cms/definput/YCbCr" }, // 'YCbr'
    { "6 inks", 0x4D434836, "/sys/cms/definput/H6" }, // 'MCH6'
};
constexpr const char* kUseDefaultsSetting = "/sys/cms/definput/UseDefaults";
constexpr const char* kFlags = "/sys/cms/flags";

} // namespace

// A text that matches no row, such as an empty selection, falls back to the RGB row. The reference
// is to static data and stays valid.
const KEXColorManagementPage::Space& KEXColorManagementPage::ChosenSpace(const std::string& choice)
{
    for (const Space& s : kSpaces)
        if (choice == s.text)
            return s;
    return kSpaces[0];
}

// The bank is held by reference and the destructor may write to it, so it must outlive the page.
KEXColorManagementPage::KEXColorManagementPage(HINSTANCE instance, KEXPropBank& bank)
    : KEXPropertyPage(instance, kTemplate, 0, "ICONICC")
    , bank_(bank)
    , brush_(CreateSolidBrush(kInfoColour))
{
}

KEXColorManagementPage::~KEXColorManagementPage()
{
    // If OnInit has not run, nothing was recorded and nothing is put back. KEXError is caught
    // because an exception leaving a destructor ends the program.
    if (!applied_) {
        try {
            PutBack();
        } catch (const KEXError& e) {
            TraceWarning("KEXColorManagementPage", "settings not put back: %s", e.Message().c_str());
        }
    }
    if (brush_)
        DeleteObject(brush_);
}

// Settings that still hold their old value are not written again. The flags go back as one whole
// number, not just the black point bit.
void KEXColorManagementPage::PutBack()
{
    for (const Kept& k : kept_) {
        if (k.integer) {
            if (bank_.GetInt(k.path) != k.number)
                bank_.SetInt(k.path, k.number);
        } else if (bank_.GetString(k.path) != k.text) {
            bank_.SetString(k.path, k.text);
        }
    }
}

// There is nothing to write, as the bank already holds the changes. OnInit does not clear
// applied_, so changes made after this call stay too.
int KEXColorManagementPage::OnApply()
{
    applied_ = true;
    return 0;
}

int KEXColorManagementPage::OnInit()
{
    // What the page may change, as it is before the page changes it.
    kept_.clear();
    kept_.push_back({ kUseDefaultsSetting, true, bank_.GetInt(kUseDefaultsSetting), "" });
    kept_.push_back({ kFlags, true, bank_.GetInt(kFlags), "" });
    for (const Space& s : kSpaces)
        kept_.push_back({ s.setting, false, 0, bank_.GetString(s.setting) });

    // Refresh reads both combos, so they must exist, and the colourspace must be selected, before
    // it is called.
    spaces_ = std::make_unique<KEXCombo>(window_, kColorSpace);
    std::vector<std::string> texts;
    for (const Space& s : kSpaces)
        texts.emplace_back(s.text);
    spaces_->Fill(texts);
    spaces_->SelectText("RGB");
    profiles_ = std::make_unique<KEXSelectProfileCombo>(window_, kProfile);
    Refresh();
    return 1;
}

void KEXColorManagementPage::Refresh()
{
    // The black point box is shown unchecked and disabled, but its bit in the flags is left alone
    // and shows again once the defaults are switched off.
    if (bank_.GetInt(kUseDefaultsSetting) != 0) {
        CheckDlgButton(window_, kUseDefaults, BST_CHECKED);
        CheckDlgButton(window_, kBlackPoint, BST_UNCHECKED);
        EnableWindow(GetDlgItem(window_, kBlackPoint), false);
        SetDlgItemText(window_, kInfo, LoadText(18));
        EnableWindow(spaces_->Window(), false);
        EnableWindow(profiles_->Window(), false);
        return;
    }
    CheckDlgButton(window_, kUseDefaults, BST_UNCHECKED);
    EnableWindow(GetDlgItem(window_, kBlackPoint), true);
    CheckDlgButton(
        window_, kBlackPoint, (bank_.GetInt(kFlags) & kBlackPointFlag) ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(spaces_->Window(), true);
    EnableWindow(profiles_->Window(), true);
    // The profile list depends on the chosen colourspace, so it is refilled with that signature
    // and the setting's present value. The info text is fetched after the refill so that it
    // belongs to the new list.
    const Space& space = ChosenSpace(spaces_->SelectedText());
    const std::string current = bank_.GetString(space.setting);
    profiles_->Fill(-1, static_cast<int32_t>(space.signature), current.c_str());
    SetDlgItemText(window_, kInfo, profiles_->ProfileInfo());
}

int KEXColorManagementPage::OnCommand(int id, int code, HWND control)
{
    switch (id) {
    case kProfile:
        // CBN_SELENDOK comes when the user accepts an entry; a list closed without a choice
        // changes nothing.
        if (code == CBN_SELENDOK) {
            // An entry without a file leaves the setting as it is.
            const std::string file = profiles_->SelectedFile();
            if (!file.empty())
                bank_.SetString(ChosenSpace(spaces_->SelectedText()).setting, file);
            SetDlgItemText(window_, kInfo, profiles_->ProfileInfo());
        }
        break;
    // Another colourspace changes no setting; it just shows that colourspace's own profile.
    case kColorSpace:
        if (code == CBN_SELENDOK)
            Refresh();
        break;
    case kUseDefaults:
        if (code == BN_CLICKED) {
            // The setting must be written before Refresh, which sets the box from the bank and
            // would otherwise undo the click.
            bank_.SetInt(
                kUseDefaultsSetting, IsDlgButtonChecked(window_, kUseDefaults) == BST_CHECKED ? 1 : 0);
            Refresh();
        }
        break;
    case kBlackPoint:
        if (code == BN_CLICKED) {
            // Only this bit changes: the other flags are the transforms' own.
            int32_t flags = bank_.GetInt(kFlags);
            if (IsDlgButtonChecked(window_, kBlackPoint) == BST_CHECKED)
                flags |= kBlackPointFlag;
            else
                flags &= ~kBlackPointFlag;
            bank_.SetInt(kFlags, flags);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Gives the info text its own background: the transparent mode lets the brush show behind the
// letters. The brush stays the page's and is deleted in its destructor; 0 leaves the other
// controls to default colouring.
HBRUSH KEXColorManagementPage::OnCtlColor(int id, HDC dc)
{
    if (id != kInfo)
        return 0;
    SetBkMode(dc, TRANSPARENT);
    return brush_;
}

// ---- resources ---------------------------------------------------------------------------------------

namespace {

// A 32 x 32 icon picture on the button face, drawn by `draw` with a black pen.
template <typename F> Picture DrawIconPicture(F draw)
{
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
    HDC dc = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(dc, bm);
    RECT all { 0, 0, 32, 32 };
    // The system owns this brush, so it is not deleted, unlike the pen below.
    FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    draw(dc);
    // The picture must be taken while the bitmap is still selected. It is returned after the
    // bitmap is gone, so it must not depend on it.
    Picture p = GetDCPicture(dc);
    // Pen and bitmap are deselected first, because GDI objects must not be deleted while a DC
    // holds them.
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bm);
    return p;
}

// As in any RECT, r and b are exclusive: 3, 3, 29, 23 covers 26 x 20 pixels.
void Fill(HDC dc, int l, int t, int r, int b, COLORREF c)
{
    RECT rc { l, t, r, b };
    HBRUSH brush = CreateSolidBrush(c);
    FillRect(dc, &rc, brush);
    DeleteObject(brush);
}

// The line lies inside the rectangle, on its outermost pixels, so a Fill of the same area has to
// come before it.
void Frame(HDC dc, int l, int t, int r, int b)
{
    RECT rc { l, t, r, b };
    FrameRect(dc, &rc, HBRUSH(GetStockObject(BLACK_BRUSH)));
}

// Three bands of the primaries: what each calibration is about.
void Primaries(HDC dc, int l, int t, int r, int b)
{
    // The division drops the remainder and the last band runs to r to take it up: from 6 to 26 the
    // width is 6, giving bands of 6, 6 and 8.
    const int w = (r - l) / 3;
    Fill(dc, l, t, l + w, b, RGB(220, 0, 0));
    Fill(dc, l + w, t, l + 2 * w, b, RGB(0, 180, 0));
    Fill(dc, l + 2 * w, t, r, b, RGB(0, 0, 220));
}

void Monitor(HDC dc)
{
    Fill(dc, 3, 3, 29, 23, RGB(64, 64, 64));
    Frame(dc, 3, 3, 29, 23);
    Primaries(dc, 6, 6, 26, 20);
    Fill(dc, 13, 23, 19, 26, RGB(96, 96, 96));
    Fill(dc, 8, 26, 24, 29, RGB(96, 96, 96));
    Frame(dc, 8, 26, 24, 29);
}

// The order of drawing makes the overlaps: the body from y 12 covers the foot of the upper sheet,
// and the lower sheet from y 22 covers the foot of the body.
void Printer(HDC dc)
{
    Fill(dc, 8, 2, 24, 14, RGB(255, 255, 255));
    Frame(dc, 8, 2, 24, 14);
    Fill(dc, 2, 12, 30, 24, RGB(160, 160, 160));
    Frame(dc, 2, 12, 30, 24);
    Fill(dc, 7, 22, 25, 30, RGB(255, 255, 255));
    Frame(dc, 7, 22, 25, 30);
    Primaries(dc, 10, 25, 22, 28);
}

void Scanner(HDC dc)
{
    Fill(dc, 2, 8, 30, 14, RGB(128, 128, 128));
    Frame(dc, 2, 8, 30, 14);
    Fill(dc, 2, 14, 30, 26, RGB(192, 192, 192));
    Frame(dc, 2, 14, 30, 26);
    Fill(dc, 4, 17, 28, 19, RGB(255, 255, 160)); // the light bar
    Primaries(dc, 5, 21, 23, 24);
}

void Document(HDC dc)
{
    // Polygon closes the outline itself and draws it with the black pen that DrawIconPicture has
    // selected.
    POINT page[] = { { 6, 2 }, { 20, 2 }, { 26, 8 }, { 26, 30 }, { 6, 30 } };
    HBRUSH white = HBRUSH(GetStockObject(WHITE_BRUSH));
    HGDIOBJ old = SelectObject(dc, white);
    Polygon(dc, page, 5);
    SelectObject(dc, old);
    POINT fold[] = { { 20, 2 }, { 20, 8 }, { 26, 8 } };
    Polyline(dc, fold, 3);
    // Four lines, at y 12, 16, 20 and 24; the next, 28, is past the limit. LineTo leaves out its
    // end point, so each covers x 9 to 22.
    for (int y = 12; y <= 26; y += 4) {
        MoveToEx(dc, 9, y, nullptr);
        LineTo(dc, 23, y);
    }
}

void Layout(HDC dc)
{
    Fill(dc, 2, 4, 30, 28, RGB(255, 255, 255));
    Frame(dc, 2, 4, 30, 28);
    const COLORREF tones[] = { RGB(220, 0, 0), RGB(0, 180, 0), RGB(0, 0, 220), RGB(230, 200, 0),
        RGB(0, 170, 200), RGB(200, 0, 180) };
    for (int i = 0; i < 6; ++i) {
        // Three columns 8 apart and two rows 10 apart: i = 4 gives x 13, y 17. Swatches of 6 x 7
        // leave gaps of 2 and 3 pixels.
        int x = 5 + (i % 3) * 8, y = 7 + (i / 3) * 10;
        Fill(dc, x, y, x + 6, y + 7, tones[i]);
        Frame(dc, x, y, x + 6, y + 7);
    }
}

// Three overlapping discs of the primaries: a colour profile.
void Profile(HDC dc)
{
    // Without a pen the discs have no outline. Later discs cover earlier ones, so blue lies on
    // top.
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    const struct {
        int x, y;
        COLORREF c;
    } discs[] = { { 10, 7, RGB(220, 0, 0) }, { 4, 16, RGB(0, 180, 0) }, { 16, 16, RGB(0, 0, 220) } };
    for (const auto& d : discs) {
        HBRUSH b = CreateSolidBrush(d.c);
        HGDIOBJ old = SelectObject(dc, b);
        Ellipse(dc, d.x, d.y, d.x + 13, d.y + 13);
        // The brush leaves the DC before it is deleted; each disc has its own.
        SelectObject(dc, old);
        DeleteObject(b);
    }
    SelectObject(dc, oldPen);
}

void LoadProfile(HDC dc)
{
    // A folder with a profile coming out of it.
    Fill(dc, 2, 14, 24, 30, RGB(230, 190, 90));
    Frame(dc, 2, 14, 24, 30);
    Fill(dc, 2, 11, 11, 14, RGB(230, 190, 90));
    // The frame goes one row below the fill, to y 14, so that the tab and the folder's top edge
    // share one line.
    Frame(dc, 2, 11, 11, 15);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    const struct {
        int x, y;
        COLORREF c;
    } discs[] = { { 19, 2, RGB(220, 0, 0) }, { 15, 9, RGB(0, 180, 0) }, { 23, 9, RGB(0, 0, 220) } };
    // Drawn after the folder, so the lower discs, which reach down to y 18, cover its top edge at
    // 14.
    for (const auto& d : discs) {
        HBRUSH b = CreateSolidBrush(d.c);
        HGDIOBJ old = SelectObject(dc, b);
        Ellipse(dc, d.x, d.y, d.x + 9, d.y + 9);
        SelectObject(dc, old);
        DeleteObject(b);
    }
    SelectObject(dc, oldPen);
}

DialogTemplate ColorManagementTemplate()
{
    DialogTemplate t;
    t.caption = "&Color management";
    t.cx = 400;
    t.cy = 300;
    // Each label stands just before its combo because its "&" key moves the focus to the next
    // control. The combos' heights, 160 and 200, include the dropped list. Items with id -1 are
    // not addressed by the page; the others use the ids that OnCommand and Refresh work with.
    t.items = {
        GroupBox(-1, "Untagged images", 10, 8, 380, 222),
        CheckBox(KEXColorManagementPage::kUseDefaults, "&Use default colorspaces", 22, 30, 250, 20),
        Label(-1, "Color&space:", 22, 62, 90, 18),
        ComboList(KEXColorManagementPage::kColorSpace, 120, 60, 120, 160, CBS_DROPDOWNLIST),
        Label(-1, "&Profile:", 22, 94, 90, 18),
        ComboList(KEXColorManagementPage::kProfile, 120, 92, 258, 200, CBS_DROPDOWNLIST),
        Label(KEXColorManagementPage::kInfo, "", 22, 124, 356, 96),
        CheckBox(KEXColorManagementPage::kBlackPoint, "&Black point compensation", 22, 244, 250, 20),
    };
    return t;
}

} // namespace

// kTemplate and "ICONICC" are what the page's constructor hands to its base class, so they must
// stay the same in both places.
void AddColourDialogResources(HINSTANCE module)
{
    RegisterDialogTemplate(module, KEXColorManagementPage::kTemplate, ColorManagementTemplate());
    AddIconResource(module, "ICONMNTCAL", DrawIconPicture(Monitor));
    AddIconResource(module, "ICONPRNCAL", DrawIconPicture(Printer));
    AddIconResource(module, "ICONSCNCAL", DrawIconPicture(Scanner));
    AddIconResource(module, "ICONFILE", DrawIconPicture(Document));
    AddIconResource(module, "ICONDESIGN", DrawIconPicture(Layout));
    AddIconResource(module, "ICONICC", DrawIconPicture(Profile));
    AddIconResource(module, "ICCLOAD", DrawIconPicture(LoadProfile));
}
