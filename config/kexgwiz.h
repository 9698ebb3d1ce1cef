#pragma once
// The dialog machinery of the library's configuration interface: modal dialogs, property pages,
// property sheets and wizards, placement over the parent, dialogs whose controls are bound to
// property paths, and the property editor "PROPEDIT" over the whole tree.
//
// The objects live in C++ and the windows in the dialog layer (platform/dlg); a dialog or page
// object is bound to its window through the window property "OBJ" while the window exists.
// Errors raised in a handler (an INI write that fails, a missing path) leave the handler and the
// run that shows the dialog, with the windows destroyed on the way out.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/kexprop.h"
#include "platform/dlg/kexdlg.h"
#include "platform/dlg/kexpsheet.h"

// ---- modal dialogs -----------------------------------------------------------------------------
class KEXModalDialog {
public:
    // A template by name ("PROPEDIT") or by MAKEINTRESOURCE(number).
    KEXModalDialog(kexplat::HINSTANCE instance, const char* templateName);
    virtual ~KEXModalDialog();
    KEXModalDialog(const KEXModalDialog&) = delete;
    KEXModalDialog& operator=(const KEXModalDialog&) = delete;

    // Each handler does nothing and returns 0 in the base.
    virtual int OnInit();
    virtual kexplat::HBRUSH OnCtlColor(int id, kexplat::HDC dc);
    virtual int OnCommand(int id, int code, kexplat::HWND control);
    virtual int OnNotify(int id, kexplat::NMHDR* header);
    virtual int OnHScroll(kexplat::HWND control, int code, int position);
    virtual int OnVScroll(kexplat::HWND control, int code, int position);
    virtual int OnOK();

    // Shows the dialog modally over the owner and returns its end code (-1 when the template
    // is missing).
    intptr_t Run(kexplat::HWND owner);

    kexplat::HWND Window() const { return window_; }
    kexplat::HINSTANCE Instance() const { return instance_; }

    // The object bound to a dialog window ("OBJ"), or null.
    static KEXModalDialog* FromWindow(kexplat::HWND window);

protected:
    kexplat::HINSTANCE instance_;
    std::string templateName_;
    bool templateIsNumber_ = false;
    int templateNumber_ = 0;
    kexplat::HWND window_ = 0;

private:
    const char* TemplateRef() const;
    static intptr_t Procedure(kexplat::HWND h, uint32_t msg, kexplat::WPARAM w, kexplat::LPARAM l);
};

// ---- property pages ------------------------------------------------------------------------------
class KEXPropertyPage {
public:
    // flags are page flags (PSP_*); PSP_USEICONID is added when an icon name is given.
    KEXPropertyPage(kexplat::HINSTANCE instance, int templateId, uint32_t flags, const char* iconName);
    virtual ~KEXPropertyPage();
    KEXPropertyPage(const KEXPropertyPage&) = delete;
    KEXPropertyPage& operator=(const KEXPropertyPage&) = delete;

    virtual int OnInit();
    virtual int OnCommand(int id, int code, kexplat::HWND control);
    virtual int OnSetActive();
    virtual int OnKillActive();
    virtual int OnApply();
    virtual kexplat::HBRUSH OnCtlColor(int id, kexplat::HDC dc);

    // Posted to the sheet (the page's parent): PSM_SETWIZBUTTONS and PSM_PRESSBUTTON.
    void SetWizardButtons(uint32_t buttons);
    void PressButton(int button);

    // The buttons the page enables when it becomes active in a wizard (PSWIZB_FINISH at first).
    uint32_t WizardButtons() const { return wizardButtons_; }
    void SetWizardButtonSet(uint32_t buttons) { wizardButtons_ = buttons; }
    kexplat::HPROPSHEETPAGE Handle() const { return handle_; }
    kexplat::HWND Window() const { return window_; }
    const kexplat::PROPSHEETPAGE& Description() const { return description_; }

    static KEXPropertyPage* FromWindow(kexplat::HWND window);

protected:
    kexplat::PROPSHEETPAGE description_;
    std::string icon_;
    uint32_t wizardButtons_ = kexplat::PSWIZB_FINISH;
    kexplat::HPROPSHEETPAGE handle_ = 0;
    kexplat::HWND window_ = 0;

private:
    static intptr_t Procedure(kexplat::HWND h, uint32_t msg, kexplat::WPARAM w, kexplat::LPARAM l);
};

// Shows the pages as a modal tabbed sheet (no Apply button, no context help, placed over the
// owner when it is initialised) and returns the sheet's result: 1 after OK, 0 after Cancel.
// Raises "Internal error (%x)" (code -1, the system error code) when the sheet cannot be shown.
intptr_t RunPropertySheet(kexplat::HINSTANCE instance, kexplat::HWND owner, const char* caption, int count,
    KEXPropertyPage* const* pages);
// Shows the pages as a modal wizard; each page's buttons become Next (Finish on the last) and
// Back on every page after the first. Returns 1 after Finish, 0 after Cancel; raises as above.
intptr_t RunWizard(kexplat::HINSTANCE instance, kexplat::HWND owner, const char* caption, int count,
    KEXPropertyPage* const* pages);

// Moves a dialog or sheet over its parent (the desktop without one): centred horizontally less
// the width of a caption button, a third of the free height down, kept on the screen.
void PlaceDialog(kexplat::HWND window);
// The width of a caption button, which PlaceDialog subtracts (two thirds of it for a window
// without a system menu).
inline constexpr int kCaptionButtonWidth = 18;

// ---- dialogs bound to properties ------------------------------------------------------------------
class KEXPropertyDialog : public KEXModalDialog {
public:
    KEXPropertyDialog(KEXPropBank& bank, kexplat::HINSTANCE instance, const char* templateName);

    // Binds controls to properties; each path is found now (a missing path raises the tree's
    // error). A plain leaf shows texts and reals in an edit and integers in a check box; a
    // choice leaf fills a combo box with its names; a leaf bound with a range drives a trackbar.
    void Bind(const std::vector<std::pair<int, const char*>>& bindings);
    void Bind(int count, ...); // count pairs of (int control, const char* path)
    void BindRange(int control, const char* path, double minimum, double maximum);

    void LoadControls();
    void StoreControls();

    KEXPropBank& Bank() const { return bank_; }

protected:
    struct Binding {
        KEXProp* property = nullptr;
        int control = 0;
        bool ranged = false;
        double minimum = 0, maximum = 0;
    };
    KEXPropBank& bank_;
    std::vector<Binding> bindings_;
};

// ---- the property editor --------------------------------------------------------------------------
// Dialog "PROPEDIT" (caption "Properties"): the tree control 400 shows the start node and
// everything below it; selecting a leaf shows its editor: an integer simple leaf as the check box
// 420, a choice leaf as the text 410 and the combo box 450. A simple leaf holding a real or a text
// is shown read-only as the text 410 and the edit 440 (with the label 430), never through the
// check box, which would store 1 or 0 over it. Every change is written through the bank at once.
class KEXPropertyEditor : public KEXModalDialog {
public:
    enum : int {
        kTree = 400,
        kLabel = 410,
        kCheck = 420,
        kValueLabel = 430,
        kValue = 440,
        kCombo = 450,
        kFrame = 460
    };

    KEXPropertyEditor(kexplat::HINSTANCE instance, KEXPropBank& bank, KEXProp* start = nullptr);
    ~KEXPropertyEditor() override;

    int OnInit() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;
    int OnNotify(int id, kexplat::NMHDR* header) override;

    KEXProp* Selected() const { return selected_; }

private:
    void Insert(KEXProp& property, kexplat::HTREEITEM parent);
    void ShowEditor();
    void Show(int id, bool visible);

    KEXPropBank& bank_;
    KEXProp* start_;
    KEXProp* selected_ = nullptr;
    kexplat::HIMAGELIST images_ = 0;
};

// Registers the resources of this file in a module: the template "PROPEDIT" and the bitmap
// "PROPSBMP" of the editor's images (generated: a node and a leaf picture). The editor does it
// for its module when they are missing.
void RegisterPropertyEditorResources(kexplat::HINSTANCE instance);
