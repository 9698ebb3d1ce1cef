#pragma once
// Property sheets (tabbed) and wizards (Back / Next / Finish / Cancel) over pages made from page
// records, with the classic page notifications and their results, the sheet messages (set
// buttons, press a button, change page, ...), the initialisation callback and the return values.
//
// A page is a child dialog of its template, created when it is first shown; its procedure gets
// WM_INITDIALOG with the address of the sheet's copy of its page record (so lParam of the record
// reaches the page), then WM_NOTIFY with a PSHNOTIFY for each notification. A notification's
// result is the page's message result (SetDialogMsgResult):
//
//   PSN_SETACTIVE    0 accept; -1 skip to the next page in the direction of travel (wizards);
//                    a template number: go to that page instead
//   PSN_KILLACTIVE   0 let the page go; non-zero keeps it (OK, Apply, tab change, Back, Next)
//   PSN_APPLY        PSNRET_NOERROR; PSNRET_INVALID makes the page current and stops;
//                    PSNRET_INVALID_NOCHANGEPAGE stops. Sent to every created page on OK / Apply
//   PSN_RESET        sent to every created page when the sheet is cancelled
//   PSN_QUERYCANCEL  non-zero refuses the cancel
//   PSN_WIZBACK/NEXT 0 the previous / next page; -1 stay; a template number: that page. Then
//                    PSN_KILLACTIVE to the page being left and PSN_SETACTIVE to the new one
//   PSN_WIZFINISH    0 finish (only the current page is told); non-zero keeps the wizard open
//
// PropertySheet returns 1 after OK or Finish, 0 after Cancel, and -1 with the last-error code set
// when the sheet cannot be shown (no pages, a bad page handle, a missing template).
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dlg/kexdlg.h"

namespace kexplat {

using HPROPSHEETPAGE = uint32_t;

inline constexpr uint32_t PSP_DEFAULT = 0x0, PSP_DLGINDIRECT = 0x1, PSP_USEHICON = 0x2, PSP_USEICONID = 0x4,
                          PSP_USETITLE = 0x8, PSP_HASHELP = 0x20;
// The page record. dwSize is kept for callers that check it (the library writes 48, the size of
// the classic 32-bit record); nothing here depends on it.
struct PROPSHEETPAGE {
    uint32_t dwSize = 48;
    uint32_t dwFlags = PSP_DEFAULT;
    HINSTANCE hInstance = 0;
    const char* pszTemplate = nullptr; // template name or MAKEINTRESOURCE(number)
    const char* pszIcon = nullptr; // icon resource name with PSP_USEICONID
    const char* pszTitle = nullptr; // tab text with PSP_USETITLE (else the template caption)
    DLGPROC pfnDlgProc;
    LPARAM lParam = 0;
};
// Makes a page from a record (the record is copied); 0 when the record is unusable.
KEXPLAT_API HPROPSHEETPAGE CreatePropertySheetPage(const PROPSHEETPAGE* page);
// Destroys a page that no sheet has taken; a sheet destroys its pages when it closes, so a later
// call for them finds nothing and returns false.
KEXPLAT_API bool DestroyPropertySheetPage(HPROPSHEETPAGE page);
KEXPLAT_API size_t LivePropertySheetPageCount();

inline constexpr uint32_t PSH_DEFAULT = 0x0, PSH_PROPTITLE = 0x1, PSH_USEHICON = 0x2, PSH_USEICONID = 0x4,
                          PSH_WIZARD = 0x20, PSH_USEPSTARTPAGE = 0x40, PSH_NOAPPLYNOW = 0x80,
                          PSH_USECALLBACK = 0x100, PSH_HASHELP = 0x200, PSH_NOCONTEXTHELP = 0x02000000;
inline constexpr uint32_t PSCB_INITIALIZED = 1, PSCB_PRECREATE = 2;
using PFNPROPSHEETCALLBACK = std::function<int(HWND sheet, uint32_t msg, LPARAM l)>;
struct PROPSHEETHEADER {
    uint32_t dwSize = 0;
    uint32_t dwFlags = PSH_DEFAULT;
    HWND hwndParent = 0;
    HINSTANCE hInstance = 0;
    const char* pszCaption = "";
    uint32_t nPages = 0;
    uint32_t nStartPage = 0;
    const HPROPSHEETPAGE* phpage = nullptr;
    PFNPROPSHEETCALLBACK pfnCallback; // with PSH_USECALLBACK
};
KEXPLAT_API intptr_t PropertySheet(const PROPSHEETHEADER* header);

// Messages to the sheet (the page's parent).
inline constexpr uint32_t PSM_SETCURSEL = 0x465, PSM_REMOVEPAGE = 0x466, PSM_ADDPAGE = 0x467,
                          PSM_CHANGED = 0x468, PSM_RESTARTWINDOWS = 0x469, PSM_REBOOTSYSTEM = 0x46A,
                          PSM_CANCELTOCLOSE = 0x46B, PSM_QUERYSIBLINGS = 0x46C, PSM_UNCHANGED = 0x46D,
                          PSM_APPLY = 0x46E, PSM_SETTITLE = 0x46F, PSM_SETWIZBUTTONS = 0x470,
                          PSM_PRESSBUTTON = 0x471, PSM_SETCURSELID = 0x472, PSM_SETFINISHTEXT = 0x473,
                          PSM_GETTABCONTROL = 0x474, PSM_ISDIALOGMESSAGE = 0x475,
                          PSM_GETCURRENTPAGEHWND = 0x476;
inline constexpr uint32_t PSWIZB_BACK = 0x1, PSWIZB_NEXT = 0x2, PSWIZB_FINISH = 0x4,
                          PSWIZB_DISABLEDFINISH = 0x8;
inline constexpr int PSBTN_BACK = 0, PSBTN_NEXT = 1, PSBTN_FINISH = 2, PSBTN_OK = 3, PSBTN_APPLYNOW = 4,
                     PSBTN_CANCEL = 5, PSBTN_HELP = 6;
// Identifiers of the sheet's own buttons.
inline constexpr int IDHELP = 9, ID_APPLY_NOW = 0x3021, ID_WIZBACK = 0x3023, ID_WIZNEXT = 0x3024,
                     ID_WIZFINISH = 0x3025;
inline constexpr int ID_PSRESTARTWINDOWS = 2, ID_PSREBOOTSYSTEM = 3;

// Notifications to a page.
inline constexpr int PSN_SETACTIVE = -200, PSN_KILLACTIVE = -201, PSN_APPLY = -202, PSN_RESET = -203,
                     PSN_HELP = -205, PSN_WIZBACK = -206, PSN_WIZNEXT = -207, PSN_WIZFINISH = -208,
                     PSN_QUERYCANCEL = -209;
inline constexpr int PSNRET_NOERROR = 0, PSNRET_INVALID = 1, PSNRET_INVALID_NOCHANGEPAGE = 2;
struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam = 0; // PSN_APPLY: 1 when the sheet closes (OK), 0 for Apply
};

} // namespace kexplat
