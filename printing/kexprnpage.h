#pragma once
// The "&Printer" page of the configuration sheet (template 10010, icon "ICONPRNCAL") and its
// dialog "PRINTERPROPS" ("Printer - Properties"): which printer KEX prints to by default, what
// is known of it, and the printer settings "/sys/dev/printer/./EnableColorMatching" and
// "/sys/dev/printer/./profile".
#include <memory>
#include <string>

#include "colour/kexcombo.h"
#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "platform/win/kexgdi.h"

class KEXPrinterPage : public KEXPropertyPage {
public:
    enum : int {
        kTemplate = 10010,
        kAdvanced = 240, // "A&dvanced": PRINTERPROPS
        kInfo = 250, // read-only printer information
        kPrinters = 260, // printer names
    };
    // The light yellow of the controls (a Windows colour value: RGB(255, 255, 220)).
    static constexpr kexplat::COLORREF kInfoColour = 0xDCFFFF;

    KEXPrinterPage(kexplat::HINSTANCE instance, KEXPropBank& bank);
    ~KEXPrinterPage() override;

    int OnInit() override;
    int OnSetActive() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;
    // OK: a printer chosen other than the default at opening becomes KEX's default printer (the
    // name alone in WIN.INI). Viewing or Cancel changes nothing.
    int OnApply() override;
    kexplat::HBRUSH OnCtlColor(int id, kexplat::HDC dc) override;

private:
    void Refresh();

    KEXPropBank& bank_;
    std::unique_ptr<KEXCombo> printers_;
    std::string initial_; // the printer selected at opening
    kexplat::HBRUSH brush_ = 0;
};

// "PRINTERPROPS": check box 104 "Use &ICC profile", profile combo 106 (output and display RGB
// profiles), description 107, button 101 ("ICCLOAD") installing a profile. Every change is
// written to the bank at once; OK only closes.
class KEXPrinterPropsDialog : public KEXPropertyDialog {
public:
    enum : int { kInstall = 101, kUseProfile = 104, kProfile = 106, kDescription = 107 };
    // The profile classes listed: output and display (the default sRGB is a display profile),
    // after an installation too.
    static constexpr int kClassMask = 14;

    KEXPrinterPropsDialog(KEXPropBank& bank, kexplat::HINSTANCE instance);
    ~KEXPrinterPropsDialog() override;
    int OnInit() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;

private:
    void Update();
    void Fill();

    std::unique_ptr<KEXSelectProfileCombo> profiles_;
    kexplat::HICON icon_ = 0;
};

// Adds the printing dialogs to a module: the printer page (10010) and "PRINTERPROPS".
void AddPrintingResources(kexplat::HINSTANCE module);
