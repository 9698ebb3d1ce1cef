/*
 * Lets the user choose a scanner source and adjust how it transfers images. The page works on a
 * scanner object it only refers to, starts the calibration wizard and opens the properties dialog
 * on that scanner's bank. Both classes own a background brush and have a Refresh that brings their
 * controls in line with the current state.
 */
#pragma once
// The scanner page of the configuration dialog (10020, "&Scanner") and the "Advanced scanner
// properties" dialog SCANPROPS.
#include <memory>

#include "config/kexgwiz.h"

class KEXScanner;
class KEXSelectProfileCombo;

class KEXScannerPage : public KEXPropertyPage {
public:
    enum : int {
        kTemplate = 10020,
        kWizard = 230, // "Scanner &calibration >>"
        kAdvanced = 240, // "&Advanced"
        kDescription = 250,
        kSources = 260,
    };
    // A COLORREF holds red in its lowest byte, so 0xDC, the 220, is the blue part.
    static constexpr kexplat::COLORREF kYellow = 0xDCFFFF; // RGB(255, 255, 220)

    KEXScannerPage(kexplat::HINSTANCE instance, KEXScanner& scanner);
    ~KEXScannerPage() override;
    int OnInit() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;
    kexplat::HBRUSH OnCtlColor(int id, kexplat::HDC dc) override;
    void Refresh();

private:
    // Not owned: the scanner must outlive the page.
    KEXScanner& scanner_;
    kexplat::HINSTANCE module_;
    kexplat::HBRUSH brush_;
};

class KEXScanPropsDialog : public KEXPropertyDialog {
public:
    enum : int {
        kInstall = 101,
        kEmbed = 104,
        kProfile = 106,
        kProfileInfo = 107,
        // The three mode ids must stay consecutive, because the mode number is computed as id -
        // kNative.
        kNative = 210,
        kFile = 211,
        kMemory = 212,
        kImageCount = 1046,
        kColorspace = 1104,
    };
    KEXScanPropsDialog(KEXPropBank& bank, kexplat::HINSTANCE instance);
    ~KEXScanPropsDialog() override;
    int OnInit() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;
    kexplat::HBRUSH OnCtlColor(int id, kexplat::HDC dc) override;
    int OnOK() override;
    void Refresh();

private:
    void FillProfiles();
    std::unique_ptr<KEXSelectProfileCombo> profiles_;
    kexplat::HBRUSH brush_;
};

// The page's and the dialog's templates and the bitmap 940 of the install button.
void AddScannerPageResources(kexplat::HINSTANCE module);
