#pragma once
// Internals of dialogs shared by dialogs, property sheets and message boxes.
#include <functional>
#include <string>
#include <vector>

#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexuser.h"

namespace kexplat::dlg {

// Runs a function when the scope ends, also when an error leaves a handler: modal loops must
// put the idle handler, the owner and the user's session back whatever happens inside them.
template <typename F> class ScopeExit {
public:
    explicit ScopeExit(F f)
        : f_(std::move(f))
    {
    }
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

// The state of a dialog window (dialogs, sheets, pages, message boxes).
struct DialogState {
    DLGPROC proc;
    bool modal = false;
    bool ended = false;
    intptr_t result = 0;
    int defId = IDOK;
    std::string resource; // "PROPEDIT", "#112"
    HWND lastFocus = 0;
    HWND initialFocus = 0; // set once the dialog is shown (a hidden window takes no focus)
    std::vector<HWND> order; // the controls in template order: the tab and group order
};
DialogState* FindDialog(HWND hwnd);

// Gives the focus to the control chosen at WM_INITDIALOG, once the dialog is visible.
void ApplyInitialFocus(HWND dialog);
// Creates a dialog window from a template: popup (owned by parent) or child (of parent).
HWND CreateDialogFrom(HINSTANCE instance, const DialogTemplate& t, const std::string& resource, HWND parent,
    bool child, DLGPROC proc, LPARAM param, bool modal);
void EnsureDialogClass();

// Runs the modal loop of a target until done(): the user is asked at every idle point; keys go
// through IsDialogMessage of the window keys() names (0: none), or through the filter when given.
// Returns false when a WM_QUIT ended the loop (it is posted again).
bool RunLoop(ModalTarget& target, const std::function<bool()>& done, const std::function<HWND()>& keys,
    const std::function<bool(MSG*)>& filter = nullptr);

// Performs a control action on the controls of a window (a dialog or a sheet's page).
std::string PerformOnControls(HWND window, const UserAction& action);
// Finds a control by identifier below a window (direct child first, then visible descendants).
HWND FindItem(HWND window, int id);

// The modal target of a plain dialog.
class DialogTarget : public ModalTarget {
public:
    explicit DialogTarget(HWND dialog)
        : dialog_(dialog)
    {
    }
    uint32_t Window() const override { return dialog_; }
    std::string Perform(const UserAction& action) override;
    void Cancel(bool force) override;
    std::string Describe() const override;

private:
    HWND dialog_;
};

// Shows a created modal dialog, runs its loop with the user and destroys it; the end code.
intptr_t RunModalDialog(
    HWND dialog, HWND owner, bool taskModal, const ModalRequest& request, ModalTarget& target);

// Disables the windows a modal makes unusable and enables them again when it ends.
class ModalDisabler {
public:
    ModalDisabler(HWND owner, bool taskModal, HWND except);
    ~ModalDisabler();
    ModalDisabler(const ModalDisabler&) = delete;
    ModalDisabler& operator=(const ModalDisabler&) = delete;

private:
    std::vector<HWND> disabled_;
};

} // namespace kexplat::dlg
