#pragma once
// Dialogs: templates defined in code, modal and modeless dialogs with the classic dialog
// procedure protocol, the modal loop (which asks the user of kexuser.h at its idle point, so it
// always ends), keyboard navigation (IsDialogMessage), the dialog-item helpers and message boxes
// drawn as dialogs.
//
// Templates are data: each module registers its dialogs by name or number with a caption, a
// client size in pixels and the controls (class, identifier, text, style, rectangle in pixels).
// There are no dialog units: a template's numbers are the pixels the dialog shows.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexuser.h"
#include "platform/win/kexwin.h"

namespace kexplat {

// ---- templates --------------------------------------------------------------------------------
struct DialogItemTemplate {
    std::string className; // "BUTTON", "EDIT", "STATIC", "COMBOBOX", "SysTreeView32", ...
    int id = 0;
    std::string text;
    uint32_t style = 0; // WS_CHILD is implied; a control without WS_VISIBLE starts hidden
    int x = 0, y = 0, cx = 0, cy = 0;
    uint32_t exStyle = 0;
};
struct DialogTemplate {
    std::string caption;
    uint32_t style = 0; // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME by default (0)
    int x = 0, y = 0; // position relative to the owner (DS_CENTER centres it)
    int cx = 0, cy = 0; // client size in pixels
    std::vector<DialogItemTemplate> items;
};
inline constexpr uint32_t DS_SETFONT = 0x40, DS_MODALFRAME = 0x80, DS_SETFOREGROUND = 0x200,
                          DS_CONTROL = 0x400, DS_CENTER = 0x800;

// Registers a template of a module by name ("PROPEDIT") or by number (112, or the name "#112").
// A second registration of the same name replaces the first.
KEXPLAT_API void RegisterDialogTemplate(HINSTANCE instance, std::string_view name, DialogTemplate t);
KEXPLAT_API void RegisterDialogTemplate(HINSTANCE instance, int number, DialogTemplate t);
// Finds a template by a name or MAKEINTRESOURCE(number); null when there is none.
KEXPLAT_API const DialogTemplate* FindDialogTemplate(HINSTANCE instance, const char* name);
// "PROPEDIT" or "#112": how a template reference is written in transcripts.
KEXPLAT_API std::string ResourceIdText(const char* name);

// Small builders for the template tables of the Parts. Each adds WS_CHILD | WS_VISIBLE and, for
// controls that take the focus, WS_TABSTOP; clear WS_VISIBLE for a control that starts hidden.
KEXPLAT_API DialogItemTemplate PushButton(
    int id, std::string text, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate DefPushButton(
    int id, std::string text, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate CheckBox(
    int id, std::string text, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate RadioButton(
    int id, std::string text, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate GroupBox(int id, std::string text, int x, int y, int cx, int cy);
KEXPLAT_API DialogItemTemplate Label(
    int id, std::string text, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate EditBox(int id, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate ComboList(int id, int x, int y, int cx, int cy, uint32_t style = 0);
KEXPLAT_API DialogItemTemplate Control(
    std::string className, int id, std::string text, uint32_t style, int x, int y, int cx, int cy);

// ---- dialog procedures ----------------------------------------------------------------------------
// A dialog procedure returns non-zero when it handled the message; its message result is then
// taken from the DWLP_MSGRESULT slot (except for WM_INITDIALOG and the WM_CTLCOLOR* messages,
// whose return value is the result: the focus flag and the brush).
using DLGPROC = std::function<intptr_t(HWND, uint32_t, WPARAM, LPARAM)>;
inline constexpr int DWLP_MSGRESULT = 0, DWLP_DLGPROC = 8, DWLP_USER = 16;
// The dialog class ("#32770"): every dialog window, property sheet and page has it.
inline constexpr const char* WC_DIALOG = "#32770";
inline constexpr uint32_t DM_GETDEFID = 0x400, DM_SETDEFID = 0x401;
inline constexpr uint32_t DC_HASDEFID = 0x534B;

// Sets the message result of the message being handled (the DWLP_MSGRESULT slot).
KEXPLAT_API void SetDialogMsgResult(HWND dialog, LRESULT result);
// The default processing of dialog windows after the procedure: Esc / WM_CLOSE become IDCANCEL,
// the WM_CTLCOLOR* messages give the button-face brush, and the rest goes to DefWindowProc.
KEXPLAT_API LRESULT DefDlgProc(HWND dialog, uint32_t msg, WPARAM w, LPARAM l);

// ---- running dialogs ---------------------------------------------------------------------------------
// Creates a modeless dialog (hidden unless the template's style has WS_VISIBLE), sends
// WM_INITDIALOG and returns its window, or 0 with the last-error code set.
KEXPLAT_API HWND CreateDialogParam(
    HINSTANCE instance, const char* name, HWND owner, DLGPROC proc, LPARAM param);
// Creates a child dialog of a parent from a template (property sheet pages).
KEXPLAT_API HWND CreateChildDialog(
    HINSTANCE instance, const char* name, HWND parent, DLGPROC proc, LPARAM param);
// Runs a modal dialog: the owner is disabled while it runs, the loop asks the user at its idle
// point, and the result is what EndDialog gave; -1 when the template is missing (last error
// ERROR_RESOURCE_NAME_NOT_FOUND) or the dialog could not be created. A WM_QUIT ends the dialog
// with IDCANCEL and is posted again for the caller.
KEXPLAT_API intptr_t DialogBoxParam(
    HINSTANCE instance, const char* name, HWND owner, DLGPROC proc, LPARAM param);
// Ends a modal dialog with a result (the loop returns once the current message is handled).
KEXPLAT_API bool EndDialog(HWND dialog, intptr_t result);
// Keyboard navigation of a dialog: Tab / Shift+Tab move the focus among WS_TABSTOP controls,
// arrows move among the radio buttons of a group, Enter presses the default button (unless the
// focus is a multi-line edit that wants it), Esc presses Cancel. Every other message for the
// dialog or its controls is dispatched. Alt + a letter goes to the control whose text marks that
// letter with '&' (a button is clicked, a label passes the focus on). Returns false when the
// message is not for the dialog.
KEXPLAT_API bool IsDialogMessage(HWND dialog, MSG* msg);
KEXPLAT_API HWND GetNextDlgTabItem(HWND dialog, HWND control, bool previous);
KEXPLAT_API HWND GetNextDlgGroupItem(HWND dialog, HWND control, bool previous);

// ---- dialog items -------------------------------------------------------------------------------------
KEXPLAT_API LRESULT SendDlgItemMessage(HWND dialog, int id, uint32_t msg, WPARAM w, LPARAM l);
KEXPLAT_API bool SetDlgItemText(HWND dialog, int id, std::string_view text);
KEXPLAT_API std::string GetDlgItemText(HWND dialog, int id);
// Copies at most max - 1 characters and a NUL; returns the characters copied.
KEXPLAT_API int GetDlgItemText(HWND dialog, int id, char* buffer, int max);
KEXPLAT_API bool SetDlgItemInt(HWND dialog, int id, int32_t value, bool isSigned);
// Parses the item's text as a decimal integer (blanks around it allowed, a sign only when signed,
// nothing else after the digits, no overflow); *translated tells whether it parsed, and the
// result is 0 when it did not.
KEXPLAT_API int32_t GetDlgItemInt(HWND dialog, int id, bool* translated, bool isSigned);
KEXPLAT_API bool CheckDlgButton(HWND dialog, int id, int check);
KEXPLAT_API int IsDlgButtonChecked(HWND dialog, int id);
// Checks one radio button of first..last and unchecks the others.
KEXPLAT_API bool CheckRadioButton(HWND dialog, int first, int last, int check);

// ---- modal loops for other layers -----------------------------------------------------------------------
// Runs a modal loop for a modal the dialog layer did not create (the calibration screen, a
// device's loop): the user is told it began, is asked at every idle point and may cancel it
// through the target; returns when done() is true, or when a WM_QUIT arrives (reposted; false).
KEXPLAT_API bool RunUserModal(const ModalRequest& request, ModalTarget& target,
    const std::function<bool()>& done, HWND keyboardDialog = 0);
// A target for such a loop over any window: the user's control actions reach the window's
// controls (as in a dialog), Press OK / Cancel click the IDOK / IDCANCEL buttons when there are
// any, and cancelling calls the given function (which must make done() true).
class KEXPLAT_API WindowTarget : public ModalTarget {
public:
    WindowTarget(HWND window, std::function<void()> cancel)
        : window_(window)
        , cancel_(std::move(cancel))
    {
    }
    uint32_t Window() const override { return window_; }
    std::string Perform(const UserAction& action) override;
    void Cancel(bool force) override;
    std::string Describe() const override;

private:
    HWND window_;
    std::function<void()> cancel_;
};

// ---- message boxes ----------------------------------------------------------------------------------------
// kexplat::MessageBox (kexplat.h) shows its boxes here as dialogs with the buttons and icon of the
// flags. MB_APPLMODAL disables the owner, MB_TASKMODAL every enabled top-level window, while
// the box runs; MB_TOPMOST and MB_SYSTEMMODAL make it topmost. The box's window is "#32770"
// with the caption; its buttons have the answers as identifiers.
KEXPLAT_API int MessageBoxWindow(HWND owner, std::string_view text, std::string_view caption, uint32_t flags);

} // namespace kexplat
