// Dialog 112 (thumbnail properties) and the browser's resources.
#include "viewing/kexthumbdlg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "pipes/kexdib.h"
#include "pipes/kexfilter.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "viewing/kexthumb.h"
#include "viewing/kexviewpages.h"

using namespace kexplat;

namespace {

// The template in RegisterDialog112 and the handlers of the dialog class meet through these
// numbers. The six title check boxes are not listed here; their numbers stand in kTitleParts.
enum : int {
    kWidthEdit = 1019,
    kHeightEdit = 1018,
    kWidthBar = 1008,
    kHeightBar = 1009,
    kSmall = 1011,
    kMedium = 1012,
    kBig = 1013,
    kBackButton = 1031,
    kTextButton = 1042,
    kPageAdjust = 1033,
    kFilterCombo = 1039,
    kIntentCombo = 1040,
    kDefaults = 1045,
    kPreview = 8000,
};

// A preset counts as selected only when both width and height match exactly, so 85 x 110 checks
// Medium and 85 x 111 checks none.
struct Preset {
    int id, width, height;
};
constexpr Preset kPresets[] = { { kSmall, 63, 82 }, { kMedium, 85, 110 }, { kBig, 113, 147 } };

struct TitlePart {
    int id;
    uint32_t bit;
};
// Pairs each title check box with its bit in the setting "FileParts". The ids do not follow the
// bit order, so the pairing must come from this table. File and Page checked together give 0x01 |
// 0x08 = 0x09.
constexpr TitlePart kTitleParts[]
    = { { 1037, 0x01 }, { 1038, 0x02 }, { 1035, 0x04 }, { 1034, 0x08 }, { 1036, 0x10 }, { 1032, 0x20 } };

// 8421504 is 0x808080, a middle grey, and 0 is black.
constexpr COLORREF kDefaultBack = 8421504, kDefaultText = 0;

// A test picture for the previews: colour bars, a grey ramp, fine lines and circles, so that
// each resize filter shows its character.
Picture ZoomTestPicture()
{
    Picture p;
    p.width = 192;
    p.height = 144;
    p.pixels.assign(size_t(p.width) * size_t(p.height), 0xFFFFFF);
    const uint32_t bars[]
        = { 0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000 };
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            uint32_t c;
            if (y < 48) {
                // Eight bars of 24 pixels each: x = 23 still gives bar 0, x = 24 gives bar 1, and
                // x = 191 gives 1528 / 192 = 7, so the index stays inside the array.
                c = bars[x * 8 / p.width];
            } else if (y < 72) {
                // Dividing by width - 1 lets the ramp reach both ends: x = 0 gives 0 and x = 191
                // gives 255.
                const uint32_t g = uint32_t(x * 255 / (p.width - 1));
                c = (g << 16) | (g << 8) | g;
            } else if (x < 96) {
                // Halving both coordinates makes each checker cell 2 x 2 pixels.
                c = ((x / 2 + y / 2) % 2) ? 0x000000 : 0xFFFFFF; // a fine checker
            } else {
                // (144, 108) is the middle of the lower right area, which spans x 96 to 191 and y
                // 72 to 143.
                const double dx = x - 144.0, dy = y - 108.0;
                // Each ring is 3 pixels wide: distances from 3 up to 6 give ring 1, which is dark,
                // and distances from 6 up to 9 give ring 2, which is light.
                const int ring = int(std::sqrt(dx * dx + dy * dy)) / 3;
                c = (ring % 2) ? 0x202020 : 0xF0F0F0; // rings
            }
            p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = c;
        }
    }
    return p;
}

// Paints a 32 x 32 icon on white by testing each pixel against a simple shape. A kind outside 0 to
// 4 takes the default branch, two crossing diagonals.
Picture IconPicture(uint32_t ink, int kind)
{
    Picture p;
    p.width = p.height = 32;
    p.pixels.assign(32 * 32, 0xFFFFFF);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            bool on = false;
            switch (kind) {
            case 0:
                // The inner test keeps only columns and rows 4, 5, 26 and 27 of the square, which
                // leaves a frame 2 pixels thick.
                on = x >= 4 && x < 28 && y >= 4 && y < 28 && (x < 6 || x > 25 || y < 6 || y > 25);
                break;
            case 1:
                // Six rows inked and two left blank, repeated over 32 rows, give four blocks; the
                // next case does the same along x.
                on = x >= 2 && x < 10 && (y % 8) < 6;
                break; // a column of thumbnails
            case 2:
                on = y >= 22 && y < 30 && (x % 8) < 6;
                break; // a row of thumbnails
            case 3:
                on = x >= 8 && x < 24 && y >= 2 && y < 30;
                break; // a page
            case 4:
                on = x >= 2 && x < 30 && y >= 6 && y < 26;
                break; // the screen
            default:
                on = (x == y || x == 31 - y);
                break; // no adjust
            }
            if (on)
                p.pixels[size_t(y) * 32 + size_t(x)] = ink;
        }
    return p;
}

void RegisterDialog112(HINSTANCE module)
{
    DialogTemplate t;
    t.caption = "Thumbnails - properties";
    t.cx = 520;
    t.cy = 372;
    // The two colour buttons have no caption because ShowSwatch gives them a bitmap. The preview
    // is a real KEXTHUMB window, so that class must be registered before the dialog is created. As
    // a dialog control it gets no creation parameter and therefore starts with flags 0 and without
    // a tree.
    t.items = {
        GroupBox(-1, "Thumbnail size", 8, 6, 250, 196),
        EditBox(kWidthEdit, 20, 28, 44, 22, ES_NUMBER),
        Label(-1, "X", 70, 31, 12, 18),
        EditBox(kHeightEdit, 86, 28, 44, 22, ES_NUMBER),
        Control(TRACKBAR_CLASS, kWidthBar, "", TBS_HORZ | WS_TABSTOP, 16, 58, 190, 28),
        Control(TRACKBAR_CLASS, kHeightBar, "", TBS_VERT | WS_TABSTOP, 214, 24, 32, 170),
        RadioButton(kSmall, "&Small", 20, 96, 120, 22, WS_GROUP),
        RadioButton(kMedium, "&Medium", 20, 122, 120, 22),
        RadioButton(kBig, "&Big", 20, 148, 120, 22),
        GroupBox(-1, "Title", 8, 208, 250, 104),
        CheckBox(1037, "File", 20, 228, 110, 22),
        CheckBox(1038, "Type", 20, 254, 110, 22),
        CheckBox(1035, "Document", 20, 280, 110, 22),
        CheckBox(1034, "Page", 136, 228, 110, 22),
        CheckBox(1036, "Description", 136, 254, 116, 22),
        CheckBox(1032, "Date/Time", 136, 280, 110, 22),
        GroupBox(-1, "Colors", 266, 6, 246, 62),
        Label(-1, "Back", 276, 32, 40, 18),
        PushButton(kBackButton, "", 318, 26, 60, 28, BS_BITMAP),
        Label(-1, "Text", 390, 32, 40, 18),
        PushButton(kTextButton, "", 432, 26, 60, 28, BS_BITMAP),
        CheckBox(kPageAdjust, "Page adjust", 272, 76, 150, 22),
        Label(-1, "Filter:", 272, 106, 60, 18),
        ComboList(kFilterCombo, 336, 102, 170, 200),
        Label(-1, "Intent:", 272, 138, 60, 18),
        ComboList(kIntentCombo, 336, 134, 170, 200),
        Control("KEXTHUMB", kPreview, "", WS_BORDER, 272, 168, 240, 150),
        DefPushButton(IDOK, "&Ok", 266, 332, 76, 28),
        PushButton(IDCANCEL, "&Cancel", 350, 332, 76, 28),
        PushButton(kDefaults, "&Defaults", 434, 332, 76, 28),
    };
    RegisterDialogTemplate(module, 112, std::move(t));
}

// Fills a combo box with the filter names and selects the named one (without regard to case).
void FillFilterCombo(HWND dialog, int id, const std::string& selected)
{
    // Emptying the list first lets Defaults call this again without doubling the names.
    SendDlgItemMessage(dialog, id, CB_RESETCONTENT, 0, 0);
    // Stays -1 when no filter has the wanted name; CB_SETCURSEL then clears the selection, and
    // ComboText returns an empty string. A match is stored as the filter's index, so the combo box
    // must keep the names in the order they are added.
    int chosen = -1;
    for (int i = 0; i < FilterCount(); ++i) {
        SendDlgItemMessage(dialog, id, CB_ADDSTRING, 0, LPARAM(FilterNameAt(i)));
        if (strcasecmp(FilterNameAt(i), selected.c_str()) == 0)
            chosen = i;
    }
    SendDlgItemMessage(dialog, id, CB_SETCURSEL, WPARAM(chosen), 0);
}

std::string ComboText(HWND dialog, int id)
{
    const int sel = int(SendDlgItemMessage(dialog, id, CB_GETCURSEL, 0, 0));
    if (sel < 0)
        return {};
    const int len = int(SendDlgItemMessage(dialog, id, CB_GETLBTEXTLEN, WPARAM(sel), 0));
    // One extra byte for the terminating NUL; the max keeps an error result of -1 from turning
    // into a huge size.
    std::string text(size_t(std::max(len, 0)) + 1, '\0');
    SendDlgItemMessage(dialog, id, CB_GETLBTEXT, WPARAM(sel), LPARAM(text.data()));
    // CB_GETLBTEXTLEN may report more than the real length, so the string is cut at the NUL
    // actually written.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Moves the settings through three stages: OnInit reads the tree into the controls, the handlers
// change controls and preview, and OnOK writes the values back. No other method of this class sets
// a value in the tree, which is held by reference and must outlive the dialog.
class ThumbPropertiesDialog : public KEXModalDialog {
public:
    ThumbPropertiesDialog(HINSTANCE module, KEXPropBank& tree)
        : KEXModalDialog(module, MAKEINTRESOURCE(112))
        , tree_(tree)
    {
    }
    // The page table holds a share of the preview's pipe until its id is released here; 0 means
    // MakePreview registered nothing. The swatch bitmaps also stay the dialog's own, since
    // BM_SETIMAGE does not hand them to the button.
    ~ThumbPropertiesDialog() override
    {
        if (page_id_)
            ReleaseMemoryPage(page_id_);
        for (HBITMAP b : swatches_)
            if (b)
                DeleteObject(b);
    }

    int OnInit() override
    {
        HWND d = Window();
        // The keys below are relative to this directory; OnOK selects it again before it writes.
        tree_.ChangeDirectory("/sys/thumbnails/");
        FillFilterCombo(d, kFilterCombo, tree_.GetString("resizefilter/x"));
        // A stored size outside the bounds is pulled to the nearest one, so a width of 10 opens as
        // 32.
        const int w = std::clamp(int(tree_.GetInt("iconsize/x")), kThumbMinWidth, kThumbMaxWidth);
        const int h = std::clamp(int(tree_.GetInt("iconsize/y")), kThumbMinHeight, kThumbMaxHeight);
        CheckPreset(w, h);
        // The range is set before the position, because a trackbar limits its position to the
        // current range.
        SendDlgItemMessage(d, kWidthBar, TBM_SETRANGE, 1, LPARAM(MAKELONG(kThumbMinWidth, kThumbMaxWidth)));
        SendDlgItemMessage(d, kWidthBar, TBM_SETPOS, 1, w);
        SendDlgItemMessage(
            d, kHeightBar, TBM_SETRANGE, 1, LPARAM(MAKELONG(kThumbMinHeight, kThumbMaxHeight)));
        SendDlgItemMessage(d, kHeightBar, TBM_SETPOS, 1, h);
        BarsToEdits();
        for (const char* name : kThumbIntentNames)
            SendDlgItemMessage(d, kIntentCombo, CB_ADDSTRING, 0, LPARAM(name));
        // The list index is the stored intent plus 2: -2 selects entry 0 and 3 selects entry 5.
        // Values beyond that are clamped to the first or last entry.
        SendDlgItemMessage(
            d, kIntentCombo, CB_SETCURSEL, WPARAM(std::clamp(tree_.GetInt("intent") + 2, 0, 5)), 0);
        back_ = COLORREF(uint32_t(tree_.GetInt("BkColor")));
        text_ = COLORREF(uint32_t(tree_.GetInt("TxtColor")));
        ShowSwatch(kBackButton, back_);
        ShowSwatch(kTextButton, text_);
        const uint32_t parts = uint32_t(tree_.GetInt("FileParts"));
        for (const TitlePart& p : kTitleParts)
            CheckDlgButton(d, p.id, (parts & p.bit) ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(d, kPageAdjust, tree_.GetInt("autoadjust") ? BST_CHECKED : BST_UNCHECKED);
        MakePreview();
        return 1;
    }

    // A handled command leaves the switch by break, so the preview is repainted and 1 returned;
    // other commands and notification codes return 0 at once. The edits, the intent combo and the
    // check boxes have no case here, and OnOK reads them from the controls.
    int OnCommand(int id, int code, HWND) override
    {
        HWND d = Window();
        switch (id) {
        case kBackButton:
        case kTextButton: {
            if (code != BN_CLICKED)
                return 0;
            // A reference, so that the chosen colour lands directly in back_ or text_, where
            // ApplySize and OnOK pick it up.
            COLORREF& colour = id == kBackButton ? back_ : text_;
            // Static, so the user's custom colours last from one opening of the dialog to the next
            // within the process.
            static COLORREF custom[16] = {};
            CHOOSECOLOR cc;
            cc.hwndOwner = d;
            cc.rgbResult = colour;
            cc.lpCustColors = custom;
            cc.Flags = CC_FULLOPEN | CC_RGBINIT;
            // A cancelled colour dialog leaves the colour as it was; the swatch and preview are
            // then just set to the same value again.
            if (ChooseColor(&cc))
                colour = cc.rgbResult;
            ShowSwatch(id, colour);
            SendPreview(id == kBackButton ? LVM_SETBKCOLOR : LVM_SETTEXTCOLOR, 0, LPARAM(colour));
            break;
        }
        case kFilterCombo: {
            if (code != CBN_SELENDOK)
                return 0;
            const std::string name = ComboText(d, kFilterCombo);
            // The local string may be passed by pointer because SendMessage returns only after the
            // message is handled. One name serves both axes, as it does in OnOK.
            if (!name.empty())
                SendPreview(THM_SETFILTER, thm::kFilterX | thm::kFilterY, LPARAM(name.c_str()));
            break;
        }
        case kSmall:
        case kMedium:
        case kBig:
            if (code != BN_CLICKED)
                return 0;
            for (const Preset& p : kPresets)
                if (p.id == id) {
                    SendDlgItemMessage(d, kWidthBar, TBM_SETPOS, 1, p.width);
                    SendDlgItemMessage(d, kHeightBar, TBM_SETPOS, 1, p.height);
                }
            // ApplySize takes the size from the edits, not from the bars, so the edits must be
            // filled first. Big travels as 113 and 147 from the bars to the edits and from there
            // to the preview.
            BarsToEdits();
            ApplySize();
            break;
        case kDefaults:
            if (code != BN_CLICKED)
                return 0;
            Defaults();
            break;
        default:
            return 0;
        }
        InvalidateRect(GetDlgItem(d, kPreview), nullptr, false);
        return 1;
    }

    int OnHScroll(HWND control, int code, int) override { return Track(control, code); }
    int OnVScroll(HWND control, int code, int) override { return Track(control, code); }

    int OnOK() override
    {
        HWND d = Window();
        tree_.ChangeDirectory("/sys/thumbnails/");
        const std::string filter = ComboText(d, kFilterCombo);
        tree_.SetString("resizefilter/x", filter);
        tree_.SetString("resizefilter/y", filter);
        int w = 0, h = 0;
        // When either edit does not parse, both stored sizes keep their old values while the other
        // settings are still saved.
        if (ReadEdits(&w, &h)) {
            tree_.SetInt("iconsize/x", w);
            tree_.SetInt("iconsize/y", h);
        }
        // Takes off the list offset of 2, so entry 0 is stored as -2.
        tree_.SetInt("Intent", int(SendDlgItemMessage(d, kIntentCombo, CB_GETCURSEL, 0, 0)) - 2);
        tree_.SetInt("BkColor", int32_t(back_));
        tree_.SetInt("TxtColor", int32_t(text_));
        uint32_t parts = 0;
        for (const TitlePart& p : kTitleParts)
            if (IsDlgButtonChecked(d, p.id) == BST_CHECKED)
                parts |= p.bit;
        tree_.SetInt("FileParts", int32_t(parts));
        tree_.SetInt("autoadjust", IsDlgButtonChecked(d, kPageAdjust) == BST_CHECKED ? 1 : 0);
        return 1;
    }

private:
    LRESULT SendPreview(uint32_t msg, WPARAM w, LPARAM l)
    {
        HWND preview = GetDlgItem(Window(), kPreview);
        return preview ? SendMessage(preview, msg, w, l) : 0;
    }

    // The edits follow every movement of a bar, but the preview is resized only at TB_ENDTRACK,
    // which spares it a new size for each step of a drag. Scroll messages from other controls
    // return 0.
    int Track(HWND control, int code)
    {
        const int id = GetDlgCtrlID(control);
        if (id != kWidthBar && id != kHeightBar)
            return 0;
        BarsToEdits();
        if (code == TB_ENDTRACK)
            ApplySize();
        return 1;
    }

    void CheckPreset(int w, int h)
    {
        for (const Preset& p : kPresets)
            CheckDlgButton(Window(), p.id, (p.width == w && p.height == h) ? BST_CHECKED : BST_UNCHECKED);
    }

    // The copy goes one way only: a number typed into an edit does not move its bar.
    void BarsToEdits()
    {
        HWND d = Window();
        SetDlgItemInt(d, kWidthEdit, int32_t(SendDlgItemMessage(d, kWidthBar, TBM_GETPOS, 0, 0)), false);
        SetDlgItemInt(d, kHeightEdit, int32_t(SendDlgItemMessage(d, kHeightBar, TBM_GETPOS, 0, 0)), false);
    }

    // The two edits as numbers, kept within the thumbnail bounds; false when either does not parse.
    bool ReadEdits(int* w, int* h)
    {
        // Both edits are parsed before either output is written, so on failure the caller's values
        // are untouched. A typed width of 250 is returned as 200, while the edit goes on showing
        // 250.
        bool ok_w = false, ok_h = false;
        const int32_t x = GetDlgItemInt(Window(), kWidthEdit, &ok_w, false);
        const int32_t y = GetDlgItemInt(Window(), kHeightEdit, &ok_h, false);
        if (!ok_w || !ok_h)
            return false;
        *w = std::clamp(int(x), kThumbMinWidth, kThumbMaxWidth);
        *h = std::clamp(int(y), kThumbMinHeight, kThumbMaxHeight);
        return true;
    }

    // Brings the preset buttons and the preview in line with the edits; if these do not parse,
    // nothing changes. The colours are sent along because Defaults changes back_ and text_ and
    // relies on this call to pass them on.
    void ApplySize()
    {
        int w = 0, h = 0;
        if (!ReadEdits(&w, &h))
            return;
        CheckPreset(w, h);
        SendPreview(LVM_SETBKCOLOR, 0, LPARAM(back_));
        SendPreview(LVM_SETTEXTCOLOR, 0, LPARAM(text_));
        // Width goes in the low word and height in the high word: 85 x 110 is 110 * 65536 + 85 =
        // 7209045.
        SendPreview(THM_SETICONSIZE, WPARAM(MAKELONG(uint32_t(w), uint32_t(h))), 0);
    }

    // Resets the controls, the two colour members and the preview, but not the tree, so the
    // defaults are stored only if the user then confirms with Ok.
    void Defaults()
    {
        HWND d = Window();
        FillFilterCombo(d, kFilterCombo, "mitchell");
        SendPreview(THM_SETFILTER, thm::kFilterX | thm::kFilterY, LPARAM("mitchell"));
        // Medium is not lost by this: ApplySize at the end finds 85 x 110 and checks it again.
        for (const Preset& p : kPresets)
            CheckDlgButton(d, p.id, BST_UNCHECKED);
        SendDlgItemMessage(d, kWidthBar, TBM_SETPOS, 1, 85);
        SendDlgItemMessage(d, kHeightBar, TBM_SETPOS, 1, 110);
        SendDlgItemMessage(d, kIntentCombo, CB_SETCURSEL, 0, 0);
        back_ = kDefaultBack;
        text_ = kDefaultText;
        ShowSwatch(kBackButton, back_);
        ShowSwatch(kTextButton, text_);
        for (const TitlePart& p : kTitleParts)
            CheckDlgButton(d, p.id, p.bit == 0x08 ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(d, kPageAdjust, BST_CHECKED);
        // Must follow the new bar positions and precede ApplySize, which reads the edits.
        BarsToEdits();
        ApplySize();
    }

    // A 48 x 18 swatch of the colour with a black outline on the button.
    void ShowSwatch(int id, COLORREF colour)
    {
        BITMAPINFO bi {};
        bi.bmiHeader.biWidth = 48;
        // A negative height makes the bitmap top-down, with row 0 at the top.
        bi.bmiHeader.biHeight = -18;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
        if (!bm)
            return;
        HDC dc = CreateCompatibleDC(0);
        HGDIOBJ old = SelectObject(dc, bm);
        HBRUSH brush = CreateSolidBrush(colour & 0xFFFFFF);
        RECT all { 0, 0, 48, 18 };
        FillRect(dc, &all, brush);
        DeleteObject(brush);
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        // With the null brush Rectangle draws only the outline and leaves the colour inside
        // intact.
        HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
        Rectangle(dc, 0, 0, 48, 18);
        // Everything is selected out again before it is deleted, as GDI objects must not be
        // deleted while a device context uses them. The bitmap must also leave this context before
        // the button can select it for drawing.
        SelectObject(dc, oldBrush);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        SelectObject(dc, old);
        DeleteDC(dc);
        HBITMAP& slot = swatches_[id == kBackButton ? 0 : 1];
        // The button gets the new bitmap before the old one is deleted, so it never refers to a
        // deleted image.
        SendDlgItemMessage(Window(), id, BM_SETIMAGE, IMAGE_BITMAP, LPARAM(bm));
        if (slot)
            DeleteObject(slot);
        slot = bm;
    }

    void MakePreview()
    {
        // The section takes the screen's resolution (the dialog's device context is the screen's).
        auto pipe = std::make_shared<KEXDIBSectionPipe>(0, KEXPixelType(0x40419), 0, 0);
        // On failure the preview stays without pages and settings, and page_id_ stays 0, so the
        // destructor has nothing to release.
        if (!pipe->LoadBitmapResource(Instance(), "ZOOMTEST"))
            return;
        // The table's share keeps the pipe alive after the local pointer goes out of scope.
        page_id_ = RegisterMemoryPage(pipe);
        // The three records differ only in their page number; all name the same pipe, so one
        // picture serves them all.
        for (int page = 1; page <= 3; ++page) {
            PageRecord r;
            std::memset(&r, 0, sizeof r);
            std::strcpy(r.file, "archivo.ext");
            r.page = page;
            // 0xED is the accented i in Latin-1. The escape ends there because the t after it is
            // not a hexadecimal digit.
            std::strcpy(r.title, "T\xEDtulo");
            std::strcpy(r.tip, "Estos son los comentarios");
            r.pipe = page_id_;
            r.flags = kPageInMemory;
            SendPreview(THM_ADDTHUMB, 1, LPARAM(&r));
        }
        // Gives the preview the tree it was created without, so it starts from the same settings
        // that OnInit has read.
        SendPreview(THM_LOADSETTINGS, 0, LPARAM(&tree_));
    }

    KEXPropBank& tree_;
    COLORREF back_ = kDefaultBack, text_ = kDefaultText;
    uint32_t page_id_ = 0;
    HBITMAP swatches_[2] = { 0, 0 };
};

} // namespace

// May be called repeatedly: the template, the bitmap and each icon are added only when the look-up
// finds none, so a resource the module already has is kept.
void AddBrowserResources(HINSTANCE module)
{
    // The look-ups below fail while the resources are missing; their error codes are no one's.
    const uint32_t last_error = GetLastError();
    RegisterThumbBrowserClass(module);
    if (!FindDialogTemplate(module, MAKEINTRESOURCE(112)))
        RegisterDialog112(module);
    if (!FindResource(module, "ZOOMTEST", MAKEINTRESOURCE(RT_BITMAP)))
        AddResource(module, MAKEINTRESOURCE(RT_BITMAP), "ZOOMTEST", MakePackedDib(ZoomTestPicture(), 24));
    // The kind selects the shape in IconPicture. ICONFILE and ICONDESIGN share the frame and
    // differ only in ink, and kind 5 falls to the default branch with the diagonals.
    const struct {
        const char* name;
        uint32_t ink;
        int kind;
    } icons[] = { { "ICONFILE", 0x3060A0, 0 }, { "ICONDESIGN", 0x308030, 0 }, { "ICONTHUMBV", 0x404040, 1 },
        { "ICONTHUMBH", 0x404040, 2 }, { "ICONPAG", 0x404040, 3 }, { "ICONTODO", 0x404040, 4 },
        { "ICONNOADJ", 0xA03030, 5 } };
    for (const auto& icon : icons)
        if (!FindResource(module, icon.name, MAKEINTRESOURCE(RT_ICON)))
            AddIconResource(module, icon.name, IconPicture(icon.ink, icon.kind));
    RegisterViewingPageTemplates(module);
    SetLastError(last_error);
}

// The resources come first because the dialog needs template 112 and the KEXTHUMB class to be
// created, and MakePreview loads ZOOMTEST by name.
intptr_t RunThumbPropertiesDialog(HINSTANCE module, KEXPropBank& tree, HWND owner)
{
    AddBrowserResources(module);
    ThumbPropertiesDialog dialog(module, tree);
    return dialog.Run(owner);
}
