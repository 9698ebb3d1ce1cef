/*
 * Builds menus, a dialog template, cursors and an accelerator table in code and adds them to a
 * module under the names or numbers by which they are looked up. Menus are kept as script text,
 * while cursors are drawn with GDI into a temporary bitmap and captured as pictures. One function
 * adds everything, drawing the cursors as it goes, and finishes with the browser's own resources.
 */
#include "viewing/kexviewres.h"

#include <cstring>
#include <vector>

#include "platform/dlg/kexdlg.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexres.h"
#include "viewing/kexthumbdlg.h"

using namespace kexplat;

namespace {

// The labels are shown as they are, spelling included.
const char* const kZoomPopup = "POPUP \"ZOOMPOPUP\"\n"
                               "  ITEM \"Move / Zoom\", 1070\n"
                               "  SEPARATOR\n"
                               "  ITEM \"Fit to screen\", 1000\n"
                               "  ITEM \"Fit to &page\", 1010\n"
                               "  SEPARATOR\n"
                               "  ITEM \"&100% - &original size\", 1020\n"
                               "  SEPARATOR\n"
                               "  ITEM \"+10% - Coarse zoom\tShift-Click\", 1040\n"
                               "  ITEM \"-10% - Coarse zoom \tShift-Ctrl-Click\", 1060\n"
                               "  ITEM \" +5% - fine zoom\tClick \", 1030\n"
                               "  ITEM \" -5% - fine zoom\tCtrl-Click\", 1050\n"
                               "  SEPARATOR\n"
                               "  POPUP \"&Autoajust\"\n"
                               "    ITEM \"&Screen autoadjust\", 1201\n"
                               "    ITEM \"&Page autoadjust\", 1202\n"
                               "    ITEM \"&No autoajust\", 1200\n"
                               "  END\n"
                               "END\n";

// Command 1320 is also used by the Properties item of ANNOPOPUP, so its meaning depends on which
// menu was shown.
const char* const kPickerPopup = "POPUP \"PICKERPOPUP\"\n"
                                 "  ITEM \"&Template...\", 1320\n"
                                 "END\n";

// The markup tool's menu; the third item is the one that needs a selected mark.
const char* const kAnnoPopup = "POPUP \"ANNOPOPUP\"\n"
                               "  ITEM \"&Select\", 1321\n"
                               "  ITEM \"&Highlight\", 1322\n"
                               "  ITEM \"&Properties...\", 1320\n"
                               "  SEPARATOR\n"
                               "  ITEM \"&Rectangle\", 1323\n"
                               "END\n";

// The text after a tab is only a label in the shortcut column and binds no key or click. Commands
// 1203 to 1205 continue directly after 1200 to 1202 of ZOOMPOPUP, so a new id has to avoid both
// menus.
const char* const kThumbMenu = "POPUP \"THUMBMENU\"\n"
                               "  ITEM \"&Visualize\tDbl Click\", 1300\n"
                               "  ITEM \"&Distribute icons\", 1204\n"
                               "  ITEM \"&Print\", 1203\n"
                               "  SEPARATOR\n"
                               "  ITEM \"&Delete page\", 1310\n"
                               "  SEPARATOR\n"
                               "  ITEM \"&Properties\", 1205\n"
                               "END\n";

// Draws a 32 x 32 cursor picture, white ground with black ink.
template <typename F> Picture DrawCursor(F draw)
{
    // The callback gets a device context with a white ground and a black pen two pixels wide
    // already selected. It has to deselect any object it creates before deleting it.
    BITMAPINFO bi {};
    bi.bmiHeader.biWidth = 32;
    // A negative height makes the bitmap top-down, so row 0 is the top row.
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bm = CreateDIBSection(0, &bi, DIB_RGB_COLORS, &bits);
    HDC dc = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(dc, bm);
    RECT all { 0, 0, 32, 32 };
    FillRect(dc, &all, HBRUSH(GetStockObject(WHITE_BRUSH)));
    HPEN pen = CreatePen(PS_SOLID, 2, RGB(0, 0, 0));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    draw(dc);
    // The picture is taken while the bitmap is still selected and before anything is torn down.
    Picture p = GetDCPicture(dc);
    // GDI does not delete an object that is selected into a device context, so the old pen and the
    // old bitmap go back in before their replacements are deleted.
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bm);
    return p;
}

// The flag gives the direction of the drag, not of the bar: true draws an upright arrow across a
// level bar. Shaft and bar cross at (16, 16), which is also the hot spot given to both splitter
// cursors.
void Arrow(HDC dc, bool vertical)
{
    // A double arrow across a bar: the splitter can be dragged this way.
    POINT a[3], b[3];
    if (vertical) {
        MoveToEx(dc, 16, 3, nullptr);
        LineTo(dc, 16, 29);
        // Each head is an open line of three points with its tip at an end of the shaft, here (16,
        // 3) and (16, 29), and wings 6 pixels back and to either side.
        a[0] = { 10, 9 }, a[1] = { 16, 3 }, a[2] = { 22, 9 };
        b[0] = { 10, 23 }, b[1] = { 16, 29 }, b[2] = { 22, 23 };
        MoveToEx(dc, 6, 16, nullptr);
        LineTo(dc, 27, 16);
    } else {
        MoveToEx(dc, 3, 16, nullptr);
        LineTo(dc, 29, 16);
        a[0] = { 9, 10 }, a[1] = { 3, 16 }, a[2] = { 9, 22 };
        b[0] = { 23, 10 }, b[1] = { 29, 16 }, b[2] = { 23, 22 };
        MoveToEx(dc, 16, 6, nullptr);
        LineTo(dc, 16, 27);
    }
    Polyline(dc, a, 3);
    Polyline(dc, b, 3);
}

// Draws the open or the closed hand from the same shapes; closed only lowers the tops of the
// fingers and the thumb. The order matters, because each filled shape covers the outline of those
// drawn before it.
void Hand(HDC dc, bool closed)
{
    HGDIOBJ old = SelectObject(dc, GetStockObject(LTGRAY_BRUSH));
    RoundRect(dc, 7, 13, 25, 29, 8, 8); // the palm
    // The fingers end at y 16, so the open hand has fingers 13 pixels long and the closed one 6.
    int fingerTop = closed ? 10 : 3;
    // Each finger is 4 pixels wide and starts where the last one ends: they span x 8 to 24, within
    // the palm's 7 to 25. Their lower ends overlap the palm, which begins at y 13.
    for (int i = 0; i < 4; ++i)
        RoundRect(dc, 8 + i * 4, fingerTop, 12 + i * 4, 16, 4, 4);
    RoundRect(dc, 3, closed ? 15 : 12, 9, 20, 4, 4); // the thumb
    // The grey brush is a stock object, so it is only deselected and not deleted.
    SelectObject(dc, old);
}

} // namespace

void AddViewingResources(HINSTANCE module)
{
    AddMenuResource(module, "ZOOMPOPUP", kZoomPopup);
    AddMenuResource(module, "PICKERPOPUP", kPickerPopup);
    AddMenuResource(module, "ANNOPOPUP", kAnnoPopup);

    // The properties of a mark: its colour.
    DialogTemplate marks;
    marks.caption = "Mark properties";
    marks.cx = 220;
    marks.cy = 70;
    marks.items = { PushButton(470, "&Colour...", 10, 10, 100, 24), DefPushButton(IDOK, "OK", 10, 40, 95, 24),
        PushButton(IDCANCEL, "Cancel", 115, 40, 95, 24) };
    // The template is moved from here and must not be used afterwards.
    RegisterDialogTemplate(module, 10060, std::move(marks));
    AddMenuResource(module, "THUMBMENU", kThumbMenu);

    AddCursorResource(module, "LUPA", DrawCursor([](HDC dc) {
        // An empty brush keeps the lens hollow, so that Ellipse draws only the rim.
        SelectObject(dc, GetStockObject(NULL_BRUSH));
        Ellipse(dc, 3, 3, 21, 21); // a magnifying glass
        HPEN handle = CreatePen(PS_SOLID, 3, RGB(0, 0, 0));
        HGDIOBJ old = SelectObject(dc, handle);
        // The handle starts on the rim: the circle has its centre at (12, 12) and radius 9, which
        // puts its lower right point near (18, 18). The hot spot is that centre, so the cursor
        // points with the middle of the lens.
        MoveToEx(dc, 18, 18, nullptr);
        LineTo(dc, 28, 28);
        // The handle pen has to leave the device context before it can be deleted; this also
        // brings back the pen of DrawCursor.
        SelectObject(dc, old);
        DeleteObject(handle);
        SelectObject(dc, GetStockObject(WHITE_BRUSH));
    }),
        { 12, 12 });
    AddCursorResource(module, "MANO", DrawCursor([](HDC dc) { Hand(dc, false); }), { 16, 16 });
    AddCursorResource(module, "MANOOP", DrawCursor([](HDC dc) { Hand(dc, true); }), { 16, 16 });
    AddCursorResource(module, "SPLITH", DrawCursor([](HDC dc) { Arrow(dc, true); }), { 16, 16 });
    AddCursorResource(module, "SPLITV", DrawCursor([](HDC dc) { Arrow(dc, false); }), { 16, 16 });

    // Alt+1 ... Alt+9 -> 901 ... 909, for the host.
    std::vector<uint8_t> table(9 * sizeof(KEXAccelerator));
    for (uint16_t i = 0; i < 9; ++i) {
        // Digit keys have their ASCII codes as virtual key codes, so '1' + i fits KEX_FVIRTKEY.
        // For i = 0 the record is Alt+1 with command 901, for i = 8 Alt+9 with 909.
        KEXAccelerator a { uint16_t(KEX_FVIRTKEY | KEX_FALT), uint16_t('1' + i), uint16_t(901 + i) };
        // Records are stored back to back without a header or count. With three 16-bit fields each
        // takes 6 bytes, so the last one fills bytes 48 to 53 of 54.
        std::memcpy(&table[i * sizeof a], &a, sizeof a);
    }
    AddResource(module, MAKEINTRESOURCE(RT_ACCELERATOR), "QOR_ACCELERATORS", std::move(table));

    // The browser's class, dialog 112, the viewing pages and their pictures.
    AddBrowserResources(module);
}
