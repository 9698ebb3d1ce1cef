#pragma once
// The window system of libkexplat.so: windows, window classes and procedures, the message queue,
// painting, input, capture and focus, timers and scroll-bar state. It runs headless on the one
// thread of the library: every window draws into a 32-bit framebuffer of its own (see kexgdi.h),
// and a window's picture can be written to a PNG file to see what the library shows.
//
// The interface keeps the classic shapes (handles, messages with two parameters, procedures with
// a default procedure) because the library's windows are written as procedures over messages.
// Handles are 32-bit ids from one table (never pointers): a stale or wrong-kind handle finds
// nothing. Message numbers are facts of the classic window system and written down as such;
// private message families are per class (their numbers overlap between classes).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kexplat.h"

namespace kexplat {

// ---- handles and basic records ------------------------------------------------------------
using HWND = uint32_t;
using HMENU = uint32_t;
using HCURSOR = uint32_t;
using HICON = uint32_t;
using HBRUSH = uint32_t;
using HINSTANCE = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = uint32_t; // 0x00BBGGRR

struct POINT {
    int32_t x = 0, y = 0;
    bool operator==(const POINT&) const = default;
};
struct SIZE {
    int32_t cx = 0, cy = 0;
    bool operator==(const SIZE&) const = default;
};
struct RECT {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const RECT&) const = default;
};

inline constexpr uint16_t LOWORD(uint64_t v)
{
    return uint16_t(v & 0xFFFF);
}
inline constexpr uint16_t HIWORD(uint64_t v)
{
    return uint16_t((v >> 16) & 0xFFFF);
}
inline constexpr uint32_t MAKELONG(uint32_t lo, uint32_t hi)
{
    return (lo & 0xFFFF) | ((hi & 0xFFFF) << 16);
}
inline constexpr LPARAM MAKELPARAM(int lo, int hi)
{
    return LPARAM(int32_t(MAKELONG(uint32_t(lo), uint32_t(hi))));
}
inline constexpr WPARAM MAKEWPARAM(int lo, int hi)
{
    return WPARAM(MAKELONG(uint32_t(lo), uint32_t(hi)));
}
// Signed coordinates packed in an lParam (mouse messages).
inline constexpr int GET_X_LPARAM(LPARAM l)
{
    return int16_t(LOWORD(uint64_t(l)));
}
inline constexpr int GET_Y_LPARAM(LPARAM l)
{
    return int16_t(HIWORD(uint64_t(l)));
}
inline constexpr COLORREF RGB(int r, int g, int b)
{
    return uint32_t(r & 255) | uint32_t(g & 255) << 8 | uint32_t(b & 255) << 16;
}
inline constexpr int GetRValue(COLORREF c)
{
    return int(c & 255);
}
inline constexpr int GetGValue(COLORREF c)
{
    return int((c >> 8) & 255);
}
inline constexpr int GetBValue(COLORREF c)
{
    return int((c >> 16) & 255);
}
// A numbered resource or class name passed where a name is expected.
inline const char* MAKEINTRESOURCE(int id)
{
    return reinterpret_cast<const char*>(uintptr_t(uint16_t(id)));
}
inline bool IS_INTRESOURCE(const char* p)
{
    return (reinterpret_cast<uintptr_t>(p) >> 16) == 0;
}

// ---- last-error codes of the window layer (the classic numbers) ---------------------------
enum : uint32_t {
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INVALID_WINDOW_HANDLE = 1400,
    ERROR_INVALID_MENU_HANDLE = 1401,
    ERROR_INVALID_CURSOR_HANDLE = 1402,
    ERROR_CANNOT_FIND_WND_CLASS = 1407,
    ERROR_CLASS_ALREADY_EXISTS = 1410,
    ERROR_CLASS_DOES_NOT_EXIST = 1411,
    ERROR_INVALID_INDEX = 1413,
    ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
    ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
};

// ---- messages (classic numbers) -----------------------------------------------------------
enum : uint32_t {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_MOVE = 0x0003,
    WM_SIZE = 0x0005,
    WM_ACTIVATE = 0x0006,
    WM_SETFOCUS = 0x0007,
    WM_KILLFOCUS = 0x0008,
    WM_ENABLE = 0x000A,
    WM_SETREDRAW = 0x000B,
    WM_SETTEXT = 0x000C,
    WM_GETTEXT = 0x000D,
    WM_GETTEXTLENGTH = 0x000E,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_ERASEBKGND = 0x0014,
    WM_SHOWWINDOW = 0x0018,
    WM_SETCURSOR = 0x0020,
    WM_MOUSEACTIVATE = 0x0021,
    WM_GETMINMAXINFO = 0x0024,
    WM_DRAWITEM = 0x002B,
    WM_MEASUREITEM = 0x002C,
    WM_SETFONT = 0x0030,
    WM_GETFONT = 0x0031,
    WM_WINDOWPOSCHANGED = 0x0047,
    WM_NOTIFY = 0x004E,
    WM_CONTEXTMENU = 0x007B,
    WM_SETICON = 0x0080,
    WM_NCCREATE = 0x0081,
    WM_NCDESTROY = 0x0082,
    WM_NCHITTEST = 0x0084,
    WM_GETDLGCODE = 0x0087,
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_CHAR = 0x0102,
    WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105,
    WM_SYSCHAR = 0x0106,
    WM_INITDIALOG = 0x0110,
    WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_HSCROLL = 0x0114,
    WM_VSCROLL = 0x0115,
    WM_INITMENU = 0x0116,
    WM_INITMENUPOPUP = 0x0117,
    WM_MENUSELECT = 0x011F,
    WM_ENTERIDLE = 0x0121,
    WM_CTLCOLORMSGBOX = 0x0132,
    WM_CTLCOLOREDIT = 0x0133,
    WM_CTLCOLORLISTBOX = 0x0134,
    WM_CTLCOLORBTN = 0x0135,
    WM_CTLCOLORDLG = 0x0136,
    WM_CTLCOLORSCROLLBAR = 0x0137,
    WM_CTLCOLORSTATIC = 0x0138,
    WM_MOUSEMOVE = 0x0200,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
    WM_RBUTTONDBLCLK = 0x0206,
    WM_MBUTTONDOWN = 0x0207,
    WM_MBUTTONUP = 0x0208,
    WM_MBUTTONDBLCLK = 0x0209,
    WM_MOUSEWHEEL = 0x020A,
    WM_PARENTNOTIFY = 0x0210,
    WM_ENTERMENULOOP = 0x0211,
    WM_EXITMENULOOP = 0x0212,
    WM_CAPTURECHANGED = 0x0215,
    WM_ENTERSIZEMOVE = 0x0231,
    WM_EXITSIZEMOVE = 0x0232,
    WM_DROPFILES = 0x0233,
    WM_USER = 0x0400,
    WM_APP = 0x8000,
};

// ---- window and class styles --------------------------------------------------------------
enum : uint32_t {
    WS_OVERLAPPED = 0x00000000,
    WS_POPUP = 0x80000000,
    WS_CHILD = 0x40000000,
    WS_MINIMIZE = 0x20000000,
    WS_VISIBLE = 0x10000000,
    WS_DISABLED = 0x08000000,
    WS_CLIPSIBLINGS = 0x04000000,
    WS_CLIPCHILDREN = 0x02000000,
    WS_MAXIMIZE = 0x01000000,
    WS_CAPTION = 0x00C00000,
    WS_BORDER = 0x00800000,
    WS_DLGFRAME = 0x00400000,
    WS_VSCROLL = 0x00200000,
    WS_HSCROLL = 0x00100000,
    WS_SYSMENU = 0x00080000,
    WS_THICKFRAME = 0x00040000,
    WS_GROUP = 0x00020000,
    WS_TABSTOP = 0x00010000,
    WS_MINIMIZEBOX = 0x00020000,
    WS_MAXIMIZEBOX = 0x00010000,
    WS_OVERLAPPEDWINDOW = 0x00CF0000,
    WS_EX_DLGMODALFRAME = 0x1,
    WS_EX_TOPMOST = 0x8,
    WS_EX_ACCEPTFILES = 0x10,
    WS_EX_TOOLWINDOW = 0x80,
    WS_EX_WINDOWEDGE = 0x100,
    WS_EX_CLIENTEDGE = 0x200,
    WS_EX_CONTROLPARENT = 0x10000,
    WS_EX_STATICEDGE = 0x20000,
    CS_VREDRAW = 0x1,
    CS_HREDRAW = 0x2,
    CS_DBLCLKS = 0x8,
    CS_OWNDC = 0x20,
    CS_CLASSDC = 0x40,
    CS_PARENTDC = 0x80,
    CS_SAVEBITS = 0x800,
    CS_BYTEALIGNCLIENT = 0x1000,
    CS_BYTEALIGNWINDOW = 0x2000,
    CS_GLOBALCLASS = 0x4000,
};
// CreateWindowEx's "use the default" position and size.
inline constexpr int32_t CW_USEDEFAULT = int32_t(0x80000000);

enum : int {
    SW_HIDE = 0,
    SW_SHOWNORMAL = 1,
    SW_SHOWMINIMIZED = 2,
    SW_MAXIMIZE = 3,
    SW_SHOWNOACTIVATE = 4,
    SW_SHOW = 5,
    SW_MINIMIZE = 6,
    SW_SHOWNA = 8,
    SW_RESTORE = 9,
};
enum : uint32_t {
    SWP_NOSIZE = 0x1,
    SWP_NOMOVE = 0x2,
    SWP_NOZORDER = 0x4,
    SWP_NOREDRAW = 0x8,
    SWP_NOACTIVATE = 0x10,
    SWP_FRAMECHANGED = 0x20,
    SWP_SHOWWINDOW = 0x40,
    SWP_HIDEWINDOW = 0x80,
};
// Insert-after values of SetWindowPos.
inline constexpr HWND HWND_TOP = 0, HWND_BOTTOM = 1, HWND_TOPMOST = 0xFFFFFFFF, HWND_NOTOPMOST = 0xFFFFFFFE;
enum : uint32_t {
    GW_HWNDFIRST = 0,
    GW_HWNDLAST = 1,
    GW_HWNDNEXT = 2,
    GW_HWNDPREV = 3,
    GW_OWNER = 4,
    GW_CHILD = 5
};
enum : uint32_t { GA_PARENT = 1, GA_ROOT = 2, GA_ROOTOWNER = 3 };
// Window slots of GetWindowLongPtr; offsets >= 0 address the class's extra bytes.
enum : int {
    GWLP_WNDPROC = -4,
    GWLP_HINSTANCE = -6,
    GWLP_HWNDPARENT = -8,
    GWLP_ID = -12,
    GWL_STYLE = -16,
    GWL_EXSTYLE = -20,
    GWLP_USERDATA = -21,
};
enum : uint32_t { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2 };
// Hit-test codes of WM_NCHITTEST (low word of WM_SETCURSOR's lParam).
enum : int {
    HTERROR = -2,
    HTTRANSPARENT = -1,
    HTNOWHERE = 0,
    HTCLIENT = 1,
    HTCAPTION = 2,
    HTSYSMENU = 3,
    HTHSCROLL = 6,
    HTVSCROLL = 7,
    HTBORDER = 18,
};
enum : uint32_t {
    RDW_INVALIDATE = 0x1,
    RDW_INTERNALPAINT = 0x2,
    RDW_ERASE = 0x4,
    RDW_VALIDATE = 0x8,
    RDW_NOERASE = 0x20,
    RDW_NOCHILDREN = 0x40,
    RDW_ALLCHILDREN = 0x80,
    RDW_UPDATENOW = 0x100,
    RDW_ERASENOW = 0x200,
    RDW_FRAME = 0x400,
};

// ---- input ---------------------------------------------------------------------------------
enum : uint32_t { MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8, MK_MBUTTON = 0x10 };
enum : int {
    VK_LBUTTON = 0x01,
    VK_RBUTTON = 0x02,
    VK_CANCEL = 0x03,
    VK_MBUTTON = 0x04,
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_RETURN = 0x0D,
    VK_SHIFT = 0x10,
    VK_CONTROL = 0x11,
    VK_MENU = 0x12,
    VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20,
    VK_PRIOR = 0x21,
    VK_NEXT = 0x22,
    VK_END = 0x23,
    VK_HOME = 0x24,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_INSERT = 0x2D,
    VK_DELETE = 0x2E,
    VK_ADD = 0x6B,
    VK_SUBTRACT = 0x6D,
    VK_F1 = 0x70,
};
enum : uint32_t { PM_NOREMOVE = 0x0, PM_REMOVE = 0x1 };

// ---- scroll bars ----------------------------------------------------------------------------
enum : int { SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2, SB_BOTH = 3 };
enum : int {
    SB_LINEUP = 0,
    SB_LINELEFT = 0,
    SB_LINEDOWN = 1,
    SB_LINERIGHT = 1,
    SB_PAGEUP = 2,
    SB_PAGELEFT = 2,
    SB_PAGEDOWN = 3,
    SB_PAGERIGHT = 3,
    SB_THUMBPOSITION = 4,
    SB_THUMBTRACK = 5,
    SB_TOP = 6,
    SB_BOTTOM = 7,
    SB_ENDSCROLL = 8,
};
enum : uint32_t {
    SIF_RANGE = 0x1,
    SIF_PAGE = 0x2,
    SIF_POS = 0x4,
    SIF_DISABLENOSCROLL = 0x8,
    SIF_TRACKPOS = 0x10,
    SIF_ALL = 0x17
};
struct SCROLLINFO {
    uint32_t fMask = 0;
    int32_t nMin = 0, nMax = 0;
    uint32_t nPage = 0;
    int32_t nPos = 0, nTrackPos = 0;
};

// ---- system colours (indices of GetSysColor; a class brush may be index + 1) ---------------
enum : int {
    COLOR_SCROLLBAR = 0,
    COLOR_BACKGROUND = 1,
    COLOR_ACTIVECAPTION = 2,
    COLOR_INACTIVECAPTION = 3,
    COLOR_MENU = 4,
    COLOR_WINDOW = 5,
    COLOR_WINDOWFRAME = 6,
    COLOR_MENUTEXT = 7,
    COLOR_WINDOWTEXT = 8,
    COLOR_CAPTIONTEXT = 9,
    COLOR_HIGHLIGHT = 13,
    COLOR_HIGHLIGHTTEXT = 14,
    COLOR_BTNFACE = 15,
    COLOR_BTNSHADOW = 16,
    COLOR_GRAYTEXT = 17,
    COLOR_BTNTEXT = 18,
    COLOR_3DHILIGHT = 20,
    COLOR_3DDKSHADOW = 21,
    COLOR_3DLIGHT = 22,
    COLOR_INFOTEXT = 23,
    COLOR_INFOBK = 24,
};
KEXPLAT_API COLORREF GetSysColor(int index);
// A stock brush of the system colour (never deleted).
KEXPLAT_API HBRUSH GetSysColorBrush(int index);

// ---- window classes ------------------------------------------------------------------------
// A window procedure. Procedures are functions so that tests and subclassing can capture state.
using WNDPROC = std::function<LRESULT(HWND, uint32_t, WPARAM, LPARAM)>;

struct WNDCLASS {
    uint32_t style = 0;
    WNDPROC lpfnWndProc;
    int cbClsExtra = 0;
    int cbWndExtra = 0; // extra bytes per window, addressed by GetWindowLong(offset)
    HINSTANCE hInstance = 0;
    HICON hIcon = 0;
    HCURSOR hCursor = 0;
    HBRUSH hbrBackground = 0; // a brush handle, or a system colour index + 1
    std::string lpszMenuName;
    std::string lpszClassName;
};
// Registers a class; names are compared without regard to case. Returns a non-zero atom, or 0
// with ERROR_CLASS_ALREADY_EXISTS.
KEXPLAT_API uint16_t RegisterClass(const WNDCLASS& wc);
KEXPLAT_API bool UnregisterClass(std::string_view className, HINSTANCE instance);
KEXPLAT_API bool GetClassInfo(HINSTANCE instance, std::string_view className, WNDCLASS* out);
// The class name of a window ("" for an invalid handle).
KEXPLAT_API std::string GetClassName(HWND hwnd);
KEXPLAT_API uint32_t GetClassStyle(HWND hwnd);

// ---- creation and destruction ---------------------------------------------------------------
// What WM_NCCREATE and WM_CREATE receive through lParam.
struct CREATESTRUCT {
    void* lpCreateParams = nullptr;
    HINSTANCE hInstance = 0;
    HMENU hMenu = 0; // the control identifier of a child
    HWND hwndParent = 0;
    int32_t cy = 0, cx = 0, y = 0, x = 0;
    uint32_t style = 0;
    const char* lpszName = "";
    const char* lpszClass = "";
    uint32_t dwExStyle = 0;
};

// Creates a window: WM_NCCREATE (FALSE fails the creation), WM_CREATE (-1 fails it), then WM_SIZE
// and WM_MOVE, then shows it when WS_VISIBLE is given. For a WS_CHILD window, parent is the parent
// and idOrMenu its control identifier; for any other window, parent is the owner and idOrMenu is
// kept as its identifier too. Children are listed in creation order, the first on top.
// Returns 0 with the last-error code set on failure.
KEXPLAT_API HWND CreateWindowEx(uint32_t exStyle, std::string_view className, std::string_view windowName,
    uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height, HWND parent, uint32_t idOrMenu,
    HINSTANCE instance, void* param);
// Destroys the owned windows and children first (each gets WM_DESTROY, then WM_NCDESTROY, deepest
// first), releases capture and focus held by them and drops their queued messages.
KEXPLAT_API bool DestroyWindow(HWND hwnd);
KEXPLAT_API bool IsWindow(HWND hwnd);

// ---- window state ---------------------------------------------------------------------------
KEXPLAT_API bool ShowWindow(HWND hwnd, int command); // returns whether it was visible before
KEXPLAT_API bool IsWindowVisible(HWND hwnd); // visible itself and every ancestor
KEXPLAT_API bool EnableWindow(HWND hwnd, bool enable); // returns whether it was disabled before
KEXPLAT_API bool IsWindowEnabled(HWND hwnd);
KEXPLAT_API bool IsIconic(HWND hwnd);
KEXPLAT_API bool MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
KEXPLAT_API bool SetWindowPos(
    HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags);
KEXPLAT_API bool BringWindowToTop(HWND hwnd);
// The window rectangle in screen coordinates, the client rectangle at (0, 0).
KEXPLAT_API bool GetWindowRect(HWND hwnd, RECT* rect);
KEXPLAT_API bool GetClientRect(HWND hwnd, RECT* rect);
// The outer rectangle a window of these styles needs for the given client rectangle.
KEXPLAT_API bool AdjustWindowRectEx(RECT* rect, uint32_t style, bool menu, uint32_t exStyle);

KEXPLAT_API bool SetWindowText(HWND hwnd, std::string_view text); // sends WM_SETTEXT
KEXPLAT_API std::string GetWindowText(HWND hwnd); // sends WM_GETTEXT
KEXPLAT_API int GetWindowTextLength(HWND hwnd);

KEXPLAT_API intptr_t GetWindowLongPtr(HWND hwnd, int index);
KEXPLAT_API intptr_t SetWindowLongPtr(HWND hwnd, int index, intptr_t value); // returns the old value
// 32-bit slots of the extra bytes (and the same negative indices as above).
KEXPLAT_API int32_t GetWindowLong(HWND hwnd, int index);
KEXPLAT_API int32_t SetWindowLong(HWND hwnd, int index, int32_t value);
// The procedure slot: subclassing replaces it and calls the old one through CallWindowProc.
KEXPLAT_API WNDPROC GetWindowProc(HWND hwnd);
KEXPLAT_API WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc);
KEXPLAT_API LRESULT CallWindowProc(const WNDPROC& proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
// The control identifier (kept for popups too).
KEXPLAT_API int GetDlgCtrlID(HWND hwnd);
KEXPLAT_API HWND GetDlgItem(HWND parent, int id);
KEXPLAT_API HINSTANCE GetWindowInstance(HWND hwnd);

// Named properties ("OBJ", "ZQ_HZQ"); names are compared without regard to case.
KEXPLAT_API bool SetProp(HWND hwnd, std::string_view name, intptr_t value);
KEXPLAT_API intptr_t GetProp(HWND hwnd, std::string_view name); // 0 when absent
KEXPLAT_API intptr_t RemoveProp(HWND hwnd, std::string_view name);

// ---- the window tree ------------------------------------------------------------------------
KEXPLAT_API HWND GetParent(HWND hwnd); // the parent of a child, the owner of a popup
KEXPLAT_API HWND SetParent(HWND hwnd, HWND newParent);
KEXPLAT_API HWND GetAncestor(HWND hwnd, uint32_t flags);
KEXPLAT_API HWND GetWindow(HWND hwnd, uint32_t relation);
KEXPLAT_API bool IsChild(HWND parent, HWND hwnd); // any descendant
// Children in z-order (top first); top-level windows when parent is 0.
KEXPLAT_API std::vector<HWND> GetChildren(HWND parent);
KEXPLAT_API HWND FindWindow(std::string_view className, std::string_view windowName);

// ---- coordinates -----------------------------------------------------------------------------
// The virtual desktop; its size is configurable for tests (default 1920 x 1080).
KEXPLAT_API void SetScreenSize(int32_t width, int32_t height);
KEXPLAT_API HWND GetDesktopWindow();
KEXPLAT_API bool ClientToScreen(HWND hwnd, POINT* pt);
KEXPLAT_API bool ScreenToClient(HWND hwnd, POINT* pt);
// Maps points between the client areas of two windows (0 = the screen).
KEXPLAT_API int MapWindowPoints(HWND from, HWND to, POINT* points, unsigned count);
// The deepest visible, enabled window under a screen point, or 0.
KEXPLAT_API HWND WindowFromPoint(POINT screen);
// The visible child of parent under a point in parent's client coordinates, parent itself, or 0.
KEXPLAT_API HWND ChildWindowFromPoint(HWND parent, POINT client);

// ---- messages ---------------------------------------------------------------------------------
struct MSG {
    HWND hwnd = 0;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    uint32_t time = 0;
    POINT pt;
};
// Calls the window procedure at once. An invalid handle returns 0 with ERROR_INVALID_WINDOW_HANDLE.
KEXPLAT_API LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
// Queues a message (hwnd 0: a thread message, returned with hwnd 0).
KEXPLAT_API bool PostMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
// Asks the queue to return WM_QUIT with this code once the posted messages before it are taken.
KEXPLAT_API void PostQuitMessage(int exitCode);
// Waits for a message: posted ones first, then WM_QUIT, then WM_PAINT of invalid windows, then
// due timers. When nothing is left, the idle handler is asked to act (the scripted user); when it
// does nothing either, no message can ever arrive, so GetMessage returns WM_QUIT (code 0) rather
// than hang, and traces that it did; after the idle handler acted without posting anything it
// returns WM_NULL so that the loop can look at its own state. Returns false for WM_QUIT.
// Filters: a window with its descendants (0 = any) and a message range (0, 0 = any).
KEXPLAT_API bool GetMessage(MSG* msg, HWND hwnd, uint32_t first, uint32_t last);
KEXPLAT_API bool PeekMessage(MSG* msg, HWND hwnd, uint32_t first, uint32_t last, uint32_t remove);
KEXPLAT_API LRESULT DispatchMessage(const MSG* msg);
// WM_KEYDOWN of a character key queues WM_CHAR.
KEXPLAT_API bool TranslateMessage(const MSG* msg);
// The default procedure: WM_NCCREATE keeps the title, WM_SETTEXT/WM_GETTEXT the text, WM_CLOSE
// destroys, WM_PAINT validates, WM_ERASEBKGND fills with the class brush (1 when it did),
// WM_SETCURSOR asks the parent first and then sets the class cursor in the client area,
// WM_NCHITTEST answers by position, WM_CONTEXTMENU and WM_MOUSEWHEEL go up to the parent.
KEXPLAT_API LRESULT DefWindowProc(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);

// Called when a loop waits and the queue has nothing; returns whether it did something (posted or
// injected input, ended a loop). The dialogs layer installs the scripted user here.
using IdleHandler = std::function<bool()>;
KEXPLAT_API IdleHandler SetIdleHandler(IdleHandler handler);
// Runs a modal loop until done() is true after a message, or WM_QUIT arrives. A WM_QUIT is
// posted again for the caller, and the result is then false.
KEXPLAT_API bool RunModalLoop(const std::function<bool()>& done);
// Dispatches everything that is pending now (posted messages, paints, due timers) without
// waiting and without asking the idle handler; returns the number of messages dispatched.
// A WM_QUIT found on the way stays queued.
KEXPLAT_API int PumpMessages();
// Whether a WM_QUIT is waiting (for loops that must end at once).
KEXPLAT_API bool QuitPending();
KEXPLAT_API uint32_t GetMessageTime();
// The message clock in milliseconds. It runs with real time, and skips forward when a loop waits
// for a timer, so tests never sleep.
KEXPLAT_API uint32_t GetTickCount();

// ---- painting ---------------------------------------------------------------------------------
using HDC = uint32_t;
struct PAINTSTRUCT {
    HDC hdc = 0;
    bool fErase = false; // true when WM_ERASEBKGND left the background to the painter
    RECT rcPaint;
};
// Update areas are collected per window (as a bounding rectangle) and delivered as one WM_PAINT.
KEXPLAT_API bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
KEXPLAT_API bool ValidateRect(HWND hwnd, const RECT* rect);
KEXPLAT_API bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase);
KEXPLAT_API bool UpdateWindow(HWND hwnd); // sends WM_PAINT now when the window is invalid
KEXPLAT_API bool RedrawWindow(HWND hwnd, const RECT* rect, uint32_t flags);
KEXPLAT_API HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
KEXPLAT_API bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
KEXPLAT_API HDC GetDC(HWND hwnd); // 0: the screen
KEXPLAT_API int ReleaseDC(HWND hwnd, HDC hdc);

// ---- input ---------------------------------------------------------------------------------
// Mouse and keyboard input as a user would give it. Mouse events go to the capture window, else
// to the window under the point (WM_NCHITTEST and WM_SETCURSOR are sent first); a second button
// press within the double-click time and distance becomes a double click when the class has
// CS_DBLCLKS. Messages are queued, as input is; PumpMessages or a loop delivers them.
enum class MouseAction { Move, LeftDown, LeftUp, RightDown, RightUp, MiddleDown, MiddleUp, Wheel };
KEXPLAT_API void InjectMouse(MouseAction action, POINT screen, int wheelDelta = 0);
// The same at a point in a window's client coordinates.
KEXPLAT_API void InjectMouseClient(HWND hwnd, MouseAction action, POINT client, int wheelDelta = 0);
// A click (down and up) and a double click (two clicks) at a client point.
KEXPLAT_API void InjectClick(HWND hwnd, POINT client, bool right = false);
KEXPLAT_API void InjectDoubleClick(HWND hwnd, POINT client);
// Key down or up to the focus window (WM_SYSKEYDOWN while Alt is down); keeps the key state.
KEXPLAT_API void InjectKey(int virtualKey, bool down);
// A typed character (WM_CHAR to the focus window).
KEXPLAT_API void InjectChar(uint32_t ch);
// Sets a key's state without a message (e.g. Shift held for the next click).
KEXPLAT_API void SetKeyState(int virtualKey, bool down);
// Bit 15 set while the key is down.
KEXPLAT_API int16_t GetKeyState(int virtualKey);
KEXPLAT_API int16_t GetAsyncKeyState(int virtualKey);
KEXPLAT_API bool GetCursorPos(POINT* pt);
KEXPLAT_API bool SetCursorPos(int32_t x, int32_t y);

KEXPLAT_API HWND SetCapture(HWND hwnd); // returns the previous capture window
KEXPLAT_API bool ReleaseCapture(); // WM_CAPTURECHANGED to the window losing it
KEXPLAT_API HWND GetCapture();
KEXPLAT_API HWND SetFocus(HWND hwnd); // WM_KILLFOCUS to the old, WM_SETFOCUS to the new
KEXPLAT_API HWND GetFocus();
KEXPLAT_API HWND SetActiveWindow(HWND hwnd);
KEXPLAT_API HWND GetActiveWindow();
KEXPLAT_API bool SetForegroundWindow(HWND hwnd);
KEXPLAT_API HWND GetForegroundWindow();

// ---- cursors ---------------------------------------------------------------------------------
// System cursor ids for LoadCursor(0, MAKEINTRESOURCE(id)).
enum : int {
    IDC_ARROW = 32512,
    IDC_IBEAM = 32513,
    IDC_WAIT = 32514,
    IDC_CROSS = 32515,
    IDC_UPARROW = 32516,
    IDC_SIZENWSE = 32642,
    IDC_SIZENESW = 32643,
    IDC_SIZEWE = 32644,
    IDC_SIZENS = 32645,
    IDC_SIZEALL = 32646,
    IDC_NO = 32648,
    IDC_HAND = 32649,
    IDC_APPSTARTING = 32650,
};
// A system cursor (instance 0) or a cursor resource of the module; 0 when there is none.
KEXPLAT_API HCURSOR LoadCursor(HINSTANCE instance, const char* name);
KEXPLAT_API HCURSOR SetCursor(HCURSOR cursor); // returns the previous one
KEXPLAT_API HCURSOR GetCursor();
// The name a cursor was loaded by ("IDC_ARROW", "SPLITH"), for tests.
KEXPLAT_API std::string CursorName(HCURSOR cursor);
KEXPLAT_API int ShowCursor(bool show);

// ---- scroll bars -------------------------------------------------------------------------------
// The state of a window's scroll bars (SB_HORZ, SB_VERT) or of a scroll-bar control (SB_CTL).
KEXPLAT_API int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, bool redraw);
KEXPLAT_API bool GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
KEXPLAT_API int SetScrollPos(HWND hwnd, int bar, int pos, bool redraw);
KEXPLAT_API int GetScrollPos(HWND hwnd, int bar);
KEXPLAT_API bool SetScrollRange(HWND hwnd, int bar, int minPos, int maxPos, bool redraw);
KEXPLAT_API bool GetScrollRange(HWND hwnd, int bar, int* minPos, int* maxPos);
KEXPLAT_API bool ShowScrollBar(HWND hwnd, int bar, bool show);

// ---- timers -------------------------------------------------------------------------------------
// WM_TIMER (wParam the id) is delivered by the loops when the queue is otherwise empty.
KEXPLAT_API uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t elapseMs);
KEXPLAT_API bool KillTimer(HWND hwnd, uintptr_t id);

// ---- modules -------------------------------------------------------------------------------------
// Module instances: the library registers itself under its file name ("KEXSYS.DLL") and its
// resources hang off that instance (see kexres.h).
KEXPLAT_API HINSTANCE RegisterModule(std::string_view fileName);
KEXPLAT_API HINSTANCE GetModuleHandle(std::string_view fileName); // 0 when not registered

// ---- the host's window -----------------------------------------------------------------------
// A hidden top-level window for a script host's own object (FORM): its handle is what the
// object's "_H" holds, so that library windows have a real owner. The class "KEXHOSTFORM" is
// registered on first use; the window answers with the default procedure and keeps the given
// control identifier.
KEXPLAT_API HWND CreateHiddenHostWindow(std::string_view title, int controlId = 0);

// ---- tests ---------------------------------------------------------------------------------------
// Destroys every window and object, empties the queue and forgets classes, timers, key state and
// handlers, so that each test starts from a fresh desktop.
KEXPLAT_API void ResetWindowSystem();
// Counts of live windows and of live drawing objects (leak checks in tests).
KEXPLAT_API size_t LiveWindowCount();
KEXPLAT_API size_t LiveGdiObjectCount();

} // namespace kexplat
