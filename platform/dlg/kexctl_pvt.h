#pragma once
// Internals of the controls: the state object behind each control window, the class
// registration, and drawing helpers shared by the controls, dialogs and sheets.
#include <functional>
#include <memory>
#include <string>

#include "platform/dlg/kexctl.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

namespace kexplat::dlg {

// The state of one control window. The class procedure creates it at WM_NCCREATE, sends every
// message to Proc and deletes it after WM_NCDESTROY.
class Control {
public:
    virtual ~Control() = default;
    // The control's own handling; Default() for what it leaves to the shared handling.
    virtual LRESULT Proc(uint32_t msg, WPARAM w, LPARAM l) { return Default(msg, w, l); }
    // Paints the client area (the shared WM_PAINT handling calls it inside BeginPaint).
    virtual void Paint(HDC dc, const RECT& client) { }
    virtual void Describe(ControlState& state) const { }
    // What WM_GETDLGCODE answers.
    virtual uint32_t DlgCode() const { return 0; }

    // Shared handling: painting, focus repaint, enable repaint, WM_GETDLGCODE, the rest to
    // DefWindowProc.
    LRESULT Default(uint32_t msg, WPARAM w, LPARAM l);

    HWND hwnd = 0;
    uint32_t Style() const { return uint32_t(GetWindowLong(hwnd, GWL_STYLE)); }
    int Id() const { return GetDlgCtrlID(hwnd); }
    HWND Parent() const { return GetParent(hwnd); }
    bool Enabled() const { return IsWindowEnabled(hwnd); }
    bool Focused() const { return GetFocus() == hwnd; }
    void Invalidate() const { InvalidateRect(hwnd, nullptr, true); }
    // WM_COMMAND to the parent with the identifier and a notification code.
    void Command(int code) const;
    // Asks the parent for the control's colours (WM_CTLCOLOR*); the brush to fill with, after the
    // parent has had the chance to set text colour and background mode on dc.
    HBRUSH CtlColor(uint32_t msg, HDC dc) const;
    RECT Client() const
    {
        RECT r;
        GetClientRect(hwnd, &r);
        return r;
    }
};

// The control of a window, or null when the window is not one of ours (or is gone).
Control* FindControl(HWND hwnd);
template <typename T> T* FindControlAs(HWND hwnd)
{
    return dynamic_cast<T*>(FindControl(hwnd));
}

using ControlFactory = std::function<std::unique_ptr<Control>()>;
// Registers a control class (again after the window system was reset).
void RegisterControlClass(const char* name, uint32_t classStyle, HBRUSH background, ControlFactory factory);

// ---- the control classes (one registration function per source file) ------------------------
void RegisterStaticAndButton();
void RegisterEditAndCombo();
void RegisterListView();
void RegisterTreeView();
void RegisterBars();

// ---- drawing helpers -----------------------------------------------------------------------------
// Colour references as drawn: the palette-relative byte (0x02......) is dropped.
inline COLORREF PlainColor(COLORREF c)
{
    return c & 0x00FFFFFF;
}
void FillSolid(HDC dc, const RECT& r, COLORREF colour);
void Frame(HDC dc, const RECT& r, COLORREF colour);
void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF colour);
// Text in a rectangle with the given DrawText format, in a colour, transparent background.
void Text(HDC dc, const std::string& text, RECT r, uint32_t format, COLORREF colour);
// Text drawn greyed (disabled look): the grey-text colour.
void TextDisabled(HDC dc, const std::string& text, RECT r, uint32_t format);
// A push-button face: raised edge, pressed: sunken.
void ButtonFace(HDC dc, RECT r, bool pressed, bool isDefault);
// Draws an icon's picture, or a bitmap, with its top-left corner at (x, y); returns its size
// (0 x 0 when there is nothing to draw).
SIZE DrawIconAt(HDC dc, HICON icon, int x, int y);
SIZE DrawBitmapAt(HDC dc, HBITMAP bitmap, int x, int y);
SIZE IconSize(HICON icon);
SIZE BitmapSize(HBITMAP bitmap);
// Draws top-down 0x00RRGGBB pixels; pixels equal to transparent (a value outside the colours,
// when not CLR_NONE) are skipped.
void DrawPixels(
    HDC dc, const uint32_t* pixels, int width, int height, int x, int y, uint32_t transparent = CLR_NONE);
// Texts without '&' mnemonic marks ("&Ok" -> "Ok", "&&" -> "&").
std::string StripMnemonic(const std::string& text);

// Case rule of exact finds in combo boxes and list views: ASCII letters compared without regard
// to case, as the classic controls do; everything else compared exactly.
bool EqualNoCase(const std::string& a, const std::string& b);
bool StartsNoCase(const std::string& text, const std::string& prefix);

} // namespace kexplat::dlg

namespace kexplat::dlg {
// What the scripted user does to controls, as a person would (each notifies like real input).
bool ChooseComboItem(HWND combo, int index);
int FindComboItem(HWND combo, const std::string& text); // exact, without regard to ASCII case
// Selects a tree item by its text (depth-first, first match) or a list-view item by text or index.
bool SelectTreeItemByText(HWND tree, const std::string& text);
bool SelectTreeItemByIndex(HWND tree, int index); // depth-first order
bool SelectListItem(HWND list, const std::string& text, int index);
} // namespace kexplat::dlg

namespace kexplat::dlg {
bool NudgeUpDown(HWND updown, int delta);
// The controls of a window in their logical order: template order for dialogs (group boxes are
// moved to the bottom of the z-order so that they are drawn under their contents), else the
// z-order (creation order).
std::vector<HWND> ControlOrder(HWND parent);
} // namespace kexplat::dlg
