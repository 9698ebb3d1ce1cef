#pragma once
// The common dialogs: opening and saving a file, printing (returning a printer device context)
// and choosing a colour. Nobody sits in front of the machine, so each dialog asks the user of
// kexuser.h (the scripted user in tests, the USER global in kexhost) for its answer: a file name,
// a printer and pages, a colour, a cancel or a failure. Each returns false on cancel and on
// failure; CommDlgExtendedError then tells them apart (0 for a cancel, else the error code).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dlg/kexuser.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

namespace kexplat {

// Extended error codes (the classic numbers).
inline constexpr uint32_t CDERR_DIALOGFAILURE
    = 0xFFFF,
    CDERR_STRUCTSIZE = 0x0001, CDERR_INITIALIZATION = 0x0002, CDERR_NOTEMPLATE = 0x0003,
    CDERR_FINDRESFAILURE = 0x0006, CDERR_MEMALLOCFAILURE = 0x0009, PDERR_SETUPFAILURE = 0x1001,
    PDERR_PARSEFAILURE = 0x1002, PDERR_RETDEFFAILURE = 0x1003, PDERR_LOADDRVFAILURE = 0x1004,
    PDERR_GETDEVMODEFAIL = 0x1005, PDERR_INITFAILURE = 0x1006, PDERR_NODEVICES = 0x1007,
    PDERR_NODEFAULTPRN = 0x1008, PDERR_DNDMMISMATCH = 0x1009, PDERR_CREATEICFAILURE = 0x100A,
    PDERR_PRINTERNOTFOUND = 0x100B, CCERR_CHOOSECOLORCODES = 0x5000, FNERR_SUBCLASSFAILURE = 0x3001,
    FNERR_INVALIDFILENAME = 0x3002, FNERR_BUFFERTOOSMALL = 0x3003;
// The error of the last common dialog (0 after a success or a cancel).
KEXPLAT_API uint32_t CommDlgExtendedError();

// ---- open and save ------------------------------------------------------------------------------
inline constexpr uint32_t OFN_READONLY = 0x1, OFN_OVERWRITEPROMPT = 0x2, OFN_HIDEREADONLY = 0x4,
                          OFN_NOCHANGEDIR = 0x8, OFN_NOVALIDATE = 0x100, OFN_PATHMUSTEXIST = 0x800,
                          OFN_FILEMUSTEXIST = 0x1000, OFN_CREATEPROMPT = 0x2000,
                          OFN_NOREADONLYRETURN = 0x8000, OFN_EXPLORER = 0x80000;
struct OPENFILENAME {
    uint32_t lStructSize = sizeof(OPENFILENAME);
    HWND hwndOwner = 0;
    HINSTANCE hInstance = 0;
    // Pairs of description and patterns, each NUL-terminated, the list ended by a second NUL:
    // "ICC Profiles\0*.icm;*.icc;*.pf\0\0".
    const char* lpstrFilter = nullptr;
    uint32_t nFilterIndex = 0;
    char* lpstrFile = nullptr; // in: the initial name (may be empty); out: the chosen path
    uint32_t nMaxFile = 0; // size of lpstrFile in bytes, NUL included
    char* lpstrFileTitle = nullptr; // out: the name without its directory (when given)
    uint32_t nMaxFileTitle = 0;
    const char* lpstrInitialDir = nullptr;
    const char* lpstrTitle = nullptr;
    uint32_t Flags = 0;
    uint16_t nFileOffset = 0; // out: where the name starts in lpstrFile
    uint16_t nFileExtension = 0; // out: where the extension starts (0: none)
    const char* lpstrDefExt = nullptr; // added ("." + it) to a name without an extension
};
// A relative answer is taken in the initial directory; "\\" reads as "/". With
// OFN_FILEMUSTEXIST (open) a missing file, and with OFN_OVERWRITEPROMPT (save) an existing one,
// is shown in a message box and the user is asked again. A path that does not fit nMaxFile fails
// with FNERR_BUFFERTOOSMALL, the size it needs in the first two bytes of lpstrFile.
KEXPLAT_API bool GetOpenFileName(OPENFILENAME* ofn);
KEXPLAT_API bool GetSaveFileName(OPENFILENAME* ofn);

// ---- print ----------------------------------------------------------------------------------------
inline constexpr uint32_t PD_ALLPAGES = 0x0, PD_SELECTION = 0x1, PD_PAGENUMS = 0x2, PD_NOSELECTION = 0x4,
                          PD_NOPAGENUMS = 0x8, PD_COLLATE = 0x10, PD_PRINTTOFILE = 0x20, PD_PRINTSETUP = 0x40,
                          PD_NOWARNING = 0x80, PD_RETURNDC = 0x100, PD_RETURNIC = 0x200,
                          PD_RETURNDEFAULT = 0x400, PD_USEDEVMODECOPIESANDCOLLATE = 0x40000;
struct PRINTDLG {
    uint32_t lStructSize = sizeof(PRINTDLG);
    HWND hwndOwner = 0;
    HDC hDC = 0; // out with PD_RETURNDC: the printer's device context (the caller deletes it)
    uint32_t Flags = 0;
    uint16_t nFromPage = 0, nToPage = 0, nMinPage = 0, nMaxPage = 0, nCopies = 1;
    std::string printer; // out: the chosen printer's name
};
// The printers the print dialog offers. The printing layer installs its provider; without one
// there is no printer, and the print dialog fails with PDERR_NODEFAULTPRN.
struct PrinterProvider {
    std::function<std::vector<std::string>()> names;
    std::function<std::string()> defaultName;
    std::function<HDC(const std::string& name)> createDC; // 0 when the printer cannot be opened
};
KEXPLAT_API PrinterProvider SetPrinterProvider(PrinterProvider provider);
// A page range outside nMinPage .. nMaxPage, or one the flags do not allow, is shown in a message
// box and the user is asked again; an unknown printer fails with PDERR_PRINTERNOTFOUND and a
// printer whose context cannot be made with PDERR_CREATEICFAILURE.
KEXPLAT_API bool PrintDlg(PRINTDLG* pd);

// ---- colour -----------------------------------------------------------------------------------------
inline constexpr uint32_t CC_RGBINIT = 0x1, CC_FULLOPEN = 0x2, CC_PREVENTFULLOPEN = 0x4, CC_SOLIDCOLOR = 0x80,
                          CC_ANYCOLOR = 0x100;
struct CHOOSECOLOR {
    uint32_t lStructSize = sizeof(CHOOSECOLOR);
    HWND hwndOwner = 0;
    COLORREF rgbResult = 0;
    COLORREF* lpCustColors = nullptr; // sixteen custom colours, required
    uint32_t Flags = 0;
};
KEXPLAT_API bool ChooseColor(CHOOSECOLOR* cc);

} // namespace kexplat
