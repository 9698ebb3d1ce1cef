#pragma once
// Controls of the dialog layer: static texts and frames, buttons, check boxes and radio buttons,
// edits, drop-down combo boxes, the list view (icon mode), the tree view, trackbars, progress
// bars, up-down controls, animations, and image lists with their drag API.
//
// The controls are window classes of the window system (kexwin.h) with the classic class names,
// messages, styles and notifications; the numbers are the classic ones (the library compares
// against them, and the list-view messages 4097, 4100, 4105, 4132, 4135, 4143 and 4146 are
// forwarded by number). Each control paints a plain, deterministic picture with the built-in
// font, and its state can be read back by control identifier (GetControlState), which is how
// tests and the scripted user's failure reports see a dialog.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

namespace kexplat {

// Registers the control classes (done by every dialog function; callers that create controls
// with CreateWindowEx themselves call it first). Safe to call any number of times.
KEXPLAT_API void InitCommonControls();

// ---- class names -----------------------------------------------------------------------------
inline constexpr const char* WC_STATIC = "STATIC";
inline constexpr const char* WC_BUTTON = "BUTTON";
inline constexpr const char* WC_EDIT = "EDIT";
inline constexpr const char* WC_COMBOBOX = "COMBOBOX";
inline constexpr const char* WC_LISTVIEW = "SysListView32";
inline constexpr const char* WC_TREEVIEW = "SysTreeView32";
inline constexpr const char* TRACKBAR_CLASS = "msctls_trackbar32";
inline constexpr const char* PROGRESS_CLASS = "msctls_progress32";
inline constexpr const char* UPDOWN_CLASS = "msctls_updown32";
inline constexpr const char* ANIMATE_CLASS = "SysAnimate32";

// ---- notification header (WM_NOTIFY) -----------------------------------------------------------
struct NMHDR {
    HWND hwndFrom = 0;
    uintptr_t idFrom = 0;
    int code = 0; // negative notification codes, as the classic system has them
};
inline constexpr int NM_CLICK = -2, NM_DBLCLK = -3, NM_RETURN = -4, NM_RCLICK = -5, NM_RDBLCLK = -6,
                     NM_SETFOCUS = -7, NM_KILLFOCUS = -8;
// Sends WM_NOTIFY from a control to its parent with a filled header; returns the parent's result.
KEXPLAT_API LRESULT SendNotify(HWND control, NMHDR* header, int code);

// ---- static controls -----------------------------------------------------------------------------
inline constexpr uint32_t SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_ICON = 0x3, SS_BLACKRECT = 0x4,
                          SS_GRAYRECT = 0x5, SS_WHITERECT = 0x6, SS_BLACKFRAME = 0x7, SS_GRAYFRAME = 0x8,
                          SS_WHITEFRAME = 0x9, SS_SIMPLE = 0xB, SS_LEFTNOWORDWRAP = 0xC, SS_BITMAP = 0xE,
                          SS_ETCHEDFRAME = 0x12, SS_TYPEMASK = 0x1F, SS_NOPREFIX = 0x80, SS_NOTIFY = 0x100,
                          SS_CENTERIMAGE = 0x200, SS_SUNKEN = 0x1000;
inline constexpr uint32_t STM_SETICON = 0x170, STM_GETICON = 0x171, STM_SETIMAGE = 0x172,
                          STM_GETIMAGE = 0x173;
inline constexpr int STN_CLICKED = 0, STN_DBLCLK = 1;
inline constexpr uint32_t IMAGE_BITMAP = 0, IMAGE_ICON = 1;

// ---- buttons ----------------------------------------------------------------------------------------
inline constexpr uint32_t BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1, BS_CHECKBOX = 0x2,
                          BS_AUTOCHECKBOX = 0x3, BS_RADIOBUTTON = 0x4, BS_3STATE = 0x5, BS_AUTO3STATE = 0x6,
                          BS_GROUPBOX = 0x7, BS_AUTORADIOBUTTON = 0x9, BS_OWNERDRAW = 0xB, BS_TYPEMASK = 0xF,
                          BS_LEFTTEXT = 0x20, BS_ICON = 0x40, BS_BITMAP = 0x80, BS_PUSHLIKE = 0x1000,
                          BS_NOTIFY = 0x4000;
inline constexpr uint32_t BM_GETCHECK = 0xF0, BM_SETCHECK = 0xF1, BM_GETSTATE = 0xF2, BM_SETSTATE = 0xF3,
                          BM_SETSTYLE = 0xF4, BM_CLICK = 0xF5, BM_GETIMAGE = 0xF6, BM_SETIMAGE = 0xF7;
inline constexpr int BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2, BST_PUSHED = 4, BST_FOCUS = 8;
inline constexpr int BN_CLICKED = 0, BN_DOUBLECLICKED = 5, BN_SETFOCUS = 6, BN_KILLFOCUS = 7;
// What WM_GETDLGCODE answers; dialogs use it for Enter, arrows and default buttons.
inline constexpr uint32_t DLGC_WANTARROWS = 0x1, DLGC_WANTTAB = 0x2, DLGC_WANTALLKEYS = 0x4,
                          DLGC_HASSETSEL = 0x8, DLGC_DEFPUSHBUTTON = 0x10, DLGC_UNDEFPUSHBUTTON = 0x20,
                          DLGC_RADIOBUTTON = 0x40, DLGC_WANTCHARS = 0x80, DLGC_STATIC = 0x100,
                          DLGC_BUTTON = 0x2000;

// Owner-drawn buttons: WM_DRAWITEM to the parent with this record.
inline constexpr uint32_t ODT_BUTTON = 4, ODT_STATIC = 5;
inline constexpr uint32_t ODA_DRAWENTIRE = 1, ODA_SELECT = 2, ODA_FOCUS = 4;
inline constexpr uint32_t ODS_SELECTED = 1, ODS_GRAYED = 2, ODS_DISABLED = 4, ODS_CHECKED = 8,
                          ODS_FOCUS = 0x10;
struct DRAWITEMSTRUCT {
    uint32_t CtlType = 0;
    uint32_t CtlID = 0;
    uint32_t itemID = 0;
    uint32_t itemAction = 0;
    uint32_t itemState = 0;
    HWND hwndItem = 0;
    HDC hDC = 0;
    RECT rcItem;
    uintptr_t itemData = 0;
};

// ---- edits ----------------------------------------------------------------------------------------
inline constexpr uint32_t ES_LEFT = 0x0, ES_CENTER = 0x1, ES_RIGHT = 0x2, ES_MULTILINE = 0x4,
                          ES_UPPERCASE = 0x8, ES_LOWERCASE = 0x10, ES_PASSWORD = 0x20, ES_AUTOVSCROLL = 0x40,
                          ES_AUTOHSCROLL = 0x80, ES_NOHIDESEL = 0x100, ES_READONLY = 0x800,
                          ES_WANTRETURN = 0x1000, ES_NUMBER = 0x2000;
inline constexpr uint32_t EM_GETSEL = 0xB0, EM_SETSEL = 0xB1, EM_GETMODIFY = 0xB8, EM_SETMODIFY = 0xB9,
                          EM_GETLINECOUNT = 0xBA, EM_REPLACESEL = 0xC2, EM_LIMITTEXT = 0xC5,
                          EM_SETLIMITTEXT = 0xC5, EM_SETREADONLY = 0xCF, EM_GETLIMITTEXT = 0xD5;
inline constexpr int EN_SETFOCUS = 0x100, EN_KILLFOCUS = 0x200, EN_CHANGE = 0x300, EN_UPDATE = 0x400,
                     EN_MAXTEXT = 0x501;

// ---- combo boxes ------------------------------------------------------------------------------------
inline constexpr uint32_t CBS_SIMPLE = 0x1, CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3,
                          CBS_OWNERDRAWFIXED = 0x10, CBS_AUTOHSCROLL = 0x40, CBS_SORT = 0x100,
                          CBS_HASSTRINGS = 0x200;
inline constexpr uint32_t CB_GETEDITSEL = 0x140, CB_LIMITTEXT = 0x141, CB_SETEDITSEL = 0x142,
                          CB_ADDSTRING = 0x143, CB_DELETESTRING = 0x144, CB_GETCOUNT = 0x146,
                          CB_GETCURSEL = 0x147, CB_GETLBTEXT = 0x148, CB_GETLBTEXTLEN = 0x149,
                          CB_INSERTSTRING = 0x14A, CB_RESETCONTENT = 0x14B, CB_FINDSTRING = 0x14C,
                          CB_SELECTSTRING = 0x14D, CB_SETCURSEL = 0x14E, CB_SHOWDROPDOWN = 0x14F,
                          CB_GETITEMDATA = 0x150, CB_SETITEMDATA = 0x151, CB_GETDROPPEDSTATE = 0x157,
                          CB_FINDSTRINGEXACT = 0x158;
inline constexpr int CB_OKAY = 0, CB_ERR = -1, CB_ERRSPACE = -2;
inline constexpr int CBN_ERRSPACE = -1, CBN_SELCHANGE = 1, CBN_DBLCLK = 2, CBN_SETFOCUS = 3,
                     CBN_KILLFOCUS = 4, CBN_EDITCHANGE = 5, CBN_EDITUPDATE = 6, CBN_DROPDOWN = 7,
                     CBN_CLOSEUP = 8, CBN_SELENDOK = 9, CBN_SELENDCANCEL = 10;
// Combo boxes keep at most this many items (CB_ERRSPACE beyond), so a runaway fill fails cleanly.
inline constexpr int kComboMaxItems = 32767;

// ---- image lists --------------------------------------------------------------------------------------
using HIMAGELIST = uint32_t;
inline constexpr uint32_t ILC_MASK = 0x1, ILC_COLOR = 0x0, ILC_COLOR4 = 0x4, ILC_COLOR8 = 0x8,
                          ILC_COLOR16 = 0x10, ILC_COLOR24 = 0x18, ILC_COLOR32 = 0x20;
inline constexpr uint32_t ILD_NORMAL = 0x0, ILD_TRANSPARENT = 0x1, ILD_BLEND50 = 0x4, ILD_SELECTED = 0x4,
                          ILD_FOCUS = 0x2;
inline constexpr COLORREF CLR_NONE = 0xFFFFFFFF;
inline constexpr COLORREF CLR_DEFAULT = 0xFF000000;
// A list of same-sized images. Images are kept as 32-bit pixels whatever the colour flag says;
// with ILC_MASK each image also has a mask (pixels of the mask colour, or set mask bits, are
// transparent). Colour references with the palette-relative high byte 0x02 are taken as RGB.
KEXPLAT_API HIMAGELIST ImageList_Create(int cx, int cy, uint32_t flags, int initial, int grow);
KEXPLAT_API bool ImageList_Destroy(HIMAGELIST list);
// Adds the images of a bitmap (a bitmap wider than the image width gives several images);
// returns the index of the first, or -1.
KEXPLAT_API int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
KEXPLAT_API int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask);
// Adds one image from pixels (top-down 0x00RRGGBB, cx * cy of them); for generated pictures.
KEXPLAT_API int ImageList_AddPixels(HIMAGELIST list, const std::vector<uint32_t>& pixels);
KEXPLAT_API bool ImageList_Replace(HIMAGELIST list, int index, HBITMAP image, HBITMAP mask);
KEXPLAT_API bool ImageList_Remove(HIMAGELIST list, int index); // -1 removes all
KEXPLAT_API int ImageList_GetImageCount(HIMAGELIST list);
KEXPLAT_API bool ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
KEXPLAT_API COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour); // returns the old one
KEXPLAT_API COLORREF ImageList_GetBkColor(HIMAGELIST list);
KEXPLAT_API bool ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, uint32_t style);
// Loads a bitmap resource of the module as an image list of images cx wide.
KEXPLAT_API HIMAGELIST ImageList_LoadBitmap(
    HINSTANCE instance, const char* name, int cx, int grow, COLORREF mask);
// The drag API: one drag image at a time, drawn over the locked window while dragging.
KEXPLAT_API bool ImageList_BeginDrag(HIMAGELIST list, int index, int dxHotspot, int dyHotspot);
KEXPLAT_API bool ImageList_DragEnter(HWND lock, int x, int y);
KEXPLAT_API bool ImageList_DragMove(int x, int y);
KEXPLAT_API bool ImageList_DragLeave(HWND lock);
KEXPLAT_API void ImageList_EndDrag();
// The drag state, for tests: whether a drag runs, the window it is locked to, the position of
// the drag image's top-left corner in that window's coordinates.
struct ImageListDragState {
    bool dragging = false;
    bool entered = false;
    HWND lock = 0;
    POINT position;
    HIMAGELIST list = 0;
};
KEXPLAT_API ImageListDragState ImageList_GetDragState();
KEXPLAT_API size_t LiveImageListCount();

// ---- list view (icon mode) ----------------------------------------------------------------------------
inline constexpr uint32_t LVS_ICON = 0x0, LVS_REPORT = 0x1, LVS_SMALLICON = 0x2, LVS_LIST = 0x3,
                          LVS_TYPEMASK = 0x3, LVS_SINGLESEL = 0x4, LVS_SHOWSELALWAYS = 0x8,
                          LVS_SORTASCENDING = 0x10, LVS_SHAREIMAGELISTS = 0x40, LVS_NOLABELWRAP = 0x80,
                          LVS_AUTOARRANGE = 0x100, LVS_EDITLABELS = 0x200, LVS_ALIGNTOP = 0x0,
                          LVS_ALIGNLEFT = 0x800, LVS_NOSCROLL = 0x2000;
inline constexpr uint32_t LVS_EX_INFOTIP = 0x400;
inline constexpr uint32_t LVM_FIRST
    = 0x1000,
    LVM_GETBKCOLOR = 0x1000, LVM_SETBKCOLOR = 0x1001, LVM_GETIMAGELIST = 0x1002, LVM_SETIMAGELIST = 0x1003,
    LVM_GETITEMCOUNT = 0x1004, LVM_GETITEM = 0x1005, LVM_SETITEM = 0x1006, LVM_INSERTITEM = 0x1007,
    LVM_DELETEITEM = 0x1008, LVM_DELETEALLITEMS = 0x1009, LVM_GETNEXTITEM = 0x100C, LVM_FINDITEM = 0x100D,
    LVM_GETITEMRECT = 0x100E, LVM_SETITEMPOSITION = 0x100F, LVM_GETITEMPOSITION = 0x1010,
    LVM_HITTEST = 0x1012, LVM_ENSUREVISIBLE = 0x1013, LVM_REDRAWITEMS = 0x1015, LVM_ARRANGE = 0x1016,
    LVM_CREATEDRAGIMAGE = 0x1021, LVM_GETTEXTCOLOR = 0x1023, LVM_SETTEXTCOLOR = 0x1024,
    LVM_GETTEXTBKCOLOR = 0x1025, LVM_SETTEXTBKCOLOR = 0x1026, LVM_GETTOPINDEX = 0x1027,
    LVM_SETITEMSTATE = 0x102B, LVM_GETITEMSTATE = 0x102C, LVM_GETITEMTEXT = 0x102D, LVM_SETITEMTEXT = 0x102E,
    LVM_SETITEMCOUNT = 0x102F, LVM_GETSELECTEDCOUNT = 0x1032, LVM_GETITEMSPACING = 0x1033,
    LVM_SETICONSPACING = 0x1035, LVM_SETEXTENDEDLISTVIEWSTYLE = 0x1036, LVM_GETEXTENDEDLISTVIEWSTYLE = 0x1037,
    LVM_SETWORKAREAS = 0x1041;
static_assert(LVM_SETBKCOLOR == 4097 && LVM_GETITEMCOUNT == 4100 && LVM_DELETEALLITEMS == 4105
    && LVM_SETTEXTCOLOR == 4132 && LVM_GETTOPINDEX == 4135 && LVM_SETITEMCOUNT == 4143
    && LVM_GETSELECTEDCOUNT == 4146);
inline constexpr uint32_t LVIF_TEXT = 0x1, LVIF_IMAGE = 0x2, LVIF_PARAM = 0x4, LVIF_STATE = 0x8;
inline constexpr uint32_t LVIS_FOCUSED = 0x1, LVIS_SELECTED = 0x2, LVIS_CUT = 0x4, LVIS_DROPHILITED = 0x8;
inline constexpr uint32_t LVNI_ALL = 0x0, LVNI_FOCUSED = 0x1, LVNI_SELECTED = 0x2;
inline constexpr uint32_t LVHT_NOWHERE = 0x1, LVHT_ONITEMICON = 0x2, LVHT_ONITEMLABEL = 0x4,
                          LVHT_ONITEMSTATEICON = 0x8, LVHT_ONITEM = 0xE;
inline constexpr int LVSIL_NORMAL = 0, LVSIL_SMALL = 1, LVSIL_STATE = 2;
inline constexpr int LVIR_BOUNDS = 0, LVIR_ICON = 1, LVIR_LABEL = 2;
inline constexpr int LVA_DEFAULT = 0x0, LVA_ALIGNLEFT = 0x1, LVA_ALIGNTOP = 0x2, LVA_SNAPTOGRID = 0x5;
inline constexpr int LVN_ITEMCHANGING = -100, LVN_ITEMCHANGED = -101, LVN_INSERTITEM = -102,
                     LVN_DELETEITEM = -103, LVN_DELETEALLITEMS = -104, LVN_BEGINDRAG = -109,
                     LVN_BEGINRDRAG = -111, LVN_ITEMACTIVATE = -114, LVN_KEYDOWN = -155,
                     LVN_GETINFOTIP = -157;
inline constexpr int LVN_GETINFOTIPA = LVN_GETINFOTIP;
struct LVITEM {
    uint32_t mask = 0;
    int iItem = 0;
    int iSubItem = 0;
    uint32_t state = 0;
    uint32_t stateMask = 0;
    char* pszText = nullptr; // LVIF_TEXT: the text to set, or the buffer to fill
    int cchTextMax = 0;
    int iImage = 0;
    LPARAM lParam = 0;
};
struct LVHITTESTINFO {
    POINT pt;
    uint32_t flags = 0;
    int iItem = -1;
    int iSubItem = 0;
};
struct LVFINDINFO {
    uint32_t flags = 0; // LVFI_PARAM or LVFI_STRING
    const char* psz = nullptr;
    LPARAM lParam = 0;
};
inline constexpr uint32_t LVFI_PARAM = 0x1, LVFI_STRING = 0x2;
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    uint32_t uNewState = 0;
    uint32_t uOldState = 0;
    uint32_t uChanged = 0;
    POINT ptAction;
    LPARAM lParam = 0;
};
struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    uint32_t uNewState = 0;
    uint32_t uOldState = 0;
    uint32_t uChanged = 0;
    POINT ptAction;
    LPARAM lParam = 0;
    uint32_t uKeyFlags = 0;
};
struct NMLVGETINFOTIP {
    NMHDR hdr;
    uint32_t dwFlags = 0;
    char* pszText = nullptr;
    int cchTextMax = 0;
    int iItem = -1;
    int iSubItem = 0;
    LPARAM lParam = 0;
};
struct NMLVKEYDOWN {
    NMHDR hdr;
    uint16_t wVKey = 0;
    uint32_t flags = 0;
};

// ---- tree view -----------------------------------------------------------------------------------------
using HTREEITEM = uint32_t; // ids per tree, from 1; 0 is no item
inline constexpr HTREEITEM TVI_ROOT = 0xFFFF0000u, TVI_FIRST = 0xFFFF0001u, TVI_LAST = 0xFFFF0002u,
                           TVI_SORT = 0xFFFF0003u;
inline constexpr uint32_t TVS_HASBUTTONS = 0x1, TVS_HASLINES = 0x2, TVS_LINESATROOT = 0x4,
                          TVS_DISABLEDRAGDROP = 0x10, TVS_SHOWSELALWAYS = 0x20;
inline constexpr uint32_t TVM_INSERTITEM = 0x1100, TVM_DELETEITEM = 0x1101, TVM_EXPAND = 0x1102,
                          TVM_GETITEMRECT = 0x1104, TVM_GETCOUNT = 0x1105, TVM_GETINDENT = 0x1106,
                          TVM_SETINDENT = 0x1107, TVM_GETIMAGELIST = 0x1108, TVM_SETIMAGELIST = 0x1109,
                          TVM_GETNEXTITEM = 0x110A, TVM_SELECTITEM = 0x110B, TVM_GETITEM = 0x110C,
                          TVM_SETITEM = 0x110D, TVM_HITTEST = 0x1111, TVM_ENSUREVISIBLE = 0x1114,
                          TVM_SETBKCOLOR = 0x111D, TVM_SETTEXTCOLOR = 0x111E;
inline constexpr uint32_t TVIF_TEXT = 0x1, TVIF_IMAGE = 0x2, TVIF_PARAM = 0x4, TVIF_STATE = 0x8,
                          TVIF_HANDLE = 0x10, TVIF_SELECTEDIMAGE = 0x20, TVIF_CHILDREN = 0x40;
inline constexpr uint32_t TVIS_SELECTED = 0x2, TVIS_BOLD = 0x10, TVIS_EXPANDED = 0x20;
inline constexpr uint32_t TVGN_ROOT = 0x0, TVGN_NEXT = 0x1, TVGN_PREVIOUS = 0x2, TVGN_PARENT = 0x3,
                          TVGN_CHILD = 0x4, TVGN_FIRSTVISIBLE = 0x5, TVGN_NEXTVISIBLE = 0x6,
                          TVGN_PREVIOUSVISIBLE = 0x7, TVGN_CARET = 0x9;
inline constexpr uint32_t TVE_COLLAPSE = 0x1, TVE_EXPAND = 0x2, TVE_TOGGLE = 0x3;
inline constexpr int TVSIL_NORMAL = 0;
inline constexpr uint32_t TVC_UNKNOWN = 0, TVC_BYMOUSE = 1, TVC_BYKEYBOARD = 2;
inline constexpr uint32_t TVHT_NOWHERE = 0x1, TVHT_ONITEMICON = 0x2, TVHT_ONITEMLABEL = 0x4,
                          TVHT_ONITEMBUTTON = 0x10;
inline constexpr int TVN_SELCHANGING = -401, TVN_SELCHANGED = -402, TVN_ITEMEXPANDING = -405,
                     TVN_ITEMEXPANDED = -406, TVN_DELETEITEM = -409, TVN_KEYDOWN = -412;
struct TVITEM {
    uint32_t mask = 0;
    HTREEITEM hItem = 0;
    uint32_t state = 0;
    uint32_t stateMask = 0;
    char* pszText = nullptr;
    int cchTextMax = 0;
    int iImage = 0;
    int iSelectedImage = 0;
    int cChildren = 0;
    LPARAM lParam = 0;
};
struct TVINSERTSTRUCT {
    HTREEITEM hParent = TVI_ROOT;
    HTREEITEM hInsertAfter = TVI_LAST;
    TVITEM item;
};
struct NMTREEVIEW {
    NMHDR hdr;
    uint32_t action = 0;
    TVITEM itemOld;
    TVITEM itemNew;
    POINT ptDrag;
};
struct TVHITTESTINFO {
    POINT pt;
    uint32_t flags = 0;
    HTREEITEM hItem = 0;
};

// ---- trackbar ---------------------------------------------------------------------------------------
inline constexpr uint32_t TBS_AUTOTICKS = 0x1, TBS_VERT = 0x2, TBS_HORZ = 0x0, TBS_TOP = 0x4, TBS_BOTH = 0x8,
                          TBS_NOTICKS = 0x10, TBS_ENABLESELRANGE = 0x20, TBS_FIXEDLENGTH = 0x40,
                          TBS_NOTHUMB = 0x80;
inline constexpr uint32_t TBM_GETPOS = 0x400, TBM_GETRANGEMIN = 0x401, TBM_GETRANGEMAX = 0x402,
                          TBM_SETPOS = 0x405, TBM_SETRANGE = 0x406, TBM_SETRANGEMIN = 0x407,
                          TBM_SETRANGEMAX = 0x408, TBM_SETPAGESIZE = 0x415, TBM_GETPAGESIZE = 0x416,
                          TBM_SETLINESIZE = 0x417, TBM_GETLINESIZE = 0x418, TBM_GETTHUMBRECT = 0x419,
                          TBM_GETCHANNELRECT = 0x41A, TBM_SETTHUMBLENGTH = 0x41B, TBM_GETTHUMBLENGTH = 0x41C;
// Scroll codes a trackbar sends to its parent in WM_HSCROLL / WM_VSCROLL (lParam: the trackbar).
inline constexpr int TB_LINEUP = 0, TB_LINEDOWN = 1, TB_PAGEUP = 2, TB_PAGEDOWN = 3, TB_THUMBPOSITION = 4,
                     TB_THUMBTRACK = 5, TB_TOP = 6, TB_BOTTOM = 7, TB_ENDTRACK = 8;
// Moves the thumb as a drag would: TB_THUMBTRACK at the new position, TB_THUMBPOSITION, then
// TB_ENDTRACK, each to the parent. Returns false for a window that is not a trackbar.
KEXPLAT_API bool DragTrackbarThumb(HWND trackbar, int position);

// ---- progress bar -------------------------------------------------------------------------------------
inline constexpr uint32_t PBM_SETRANGE = 0x401, PBM_SETPOS = 0x402, PBM_DELTAPOS = 0x403, PBM_SETSTEP = 0x404,
                          PBM_STEPIT = 0x405, PBM_SETRANGE32 = 0x406, PBM_GETRANGE = 0x407,
                          PBM_GETPOS = 0x408, PBM_SETBARCOLOR = 0x409, PBM_SETBKCOLOR = 0x2001;

// ---- up-down ----------------------------------------------------------------------------------------
inline constexpr uint32_t UDS_WRAP = 0x1, UDS_SETBUDDYINT = 0x2, UDS_ALIGNRIGHT = 0x4, UDS_ALIGNLEFT = 0x8,
                          UDS_AUTOBUDDY = 0x10, UDS_ARROWKEYS = 0x20, UDS_HORZ = 0x40, UDS_NOTHOUSANDS = 0x80;
inline constexpr uint32_t UDM_SETRANGE = 0x465, UDM_GETRANGE = 0x466, UDM_SETPOS = 0x467, UDM_GETPOS = 0x468,
                          UDM_SETBUDDY = 0x469, UDM_GETBUDDY = 0x46A, UDM_SETRANGE32 = 0x46F,
                          UDM_GETRANGE32 = 0x470, UDM_SETPOS32 = 0x471, UDM_GETPOS32 = 0x472;
inline constexpr int UDN_DELTAPOS = -722;
struct NMUPDOWN {
    NMHDR hdr;
    int iPos = 0;
    int iDelta = 0;
};

// ---- animation ----------------------------------------------------------------------------------------
inline constexpr uint32_t ACS_CENTER = 0x1, ACS_TRANSPARENT = 0x2, ACS_AUTOPLAY = 0x4;
inline constexpr uint32_t ACM_OPEN = 0x464, ACM_PLAY = 0x465, ACM_STOP = 0x466;
inline constexpr int ACN_START = 1, ACN_STOP = 2;
// An animation resource: frames of one size shown at a fixed rate. Modules register their
// animations by number (ACM_OPEN with MAKEINTRESOURCE(number) and the control's instance).
struct AnimationResource {
    int width = 0, height = 0;
    int frameMs = 100;
    std::vector<std::vector<uint32_t>> frames; // each width * height top-down 0x00RRGGBB pixels
};
KEXPLAT_API bool RegisterAnimation(HINSTANCE instance, int number, AnimationResource animation);
// ACM_PLAY with wParam = repeat count (-1 endless) and lParam = MAKELONG(from, to) (to -1: last).

// ---- reading controls back ------------------------------------------------------------------------------
// Everything a person could see of a control, by control identifier.
struct ControlState {
    std::string className; // "BUTTON", "EDIT", "SysTreeView32", ...
    std::string kind; // "push", "check", "radio", "group", "edit", "combo", "static", ...
    int id = 0;
    HWND hwnd = 0;
    std::string text; // caption or edit text; the selected item's text for combos and trees
    bool visible = false; // visible itself and every ancestor
    bool enabled = false;
    bool focused = false;
    int checked = -1; // buttons that check: BST_*; -1 otherwise
    int selection = -1; // combos, list views (first selected), trees (-1 none)
    std::vector<std::string> items; // combo items, list-view item texts, tree items (indented)
    int position = 0; // trackbar, progress bar, up-down, animation frame
    int rangeMin = 0, rangeMax = 0;
    uint32_t style = 0;
    std::string tip; // list views: the info tip of the item last hovered
};
KEXPLAT_API std::optional<ControlState> GetControlState(HWND dialog, int id);
// Every child control of a window, one line each ("420 check \"Monitor is calibrated...\" [ ]").
KEXPLAT_API std::string DescribeControls(HWND window);
KEXPLAT_API std::string DescribeControl(const ControlState& state);

} // namespace kexplat
