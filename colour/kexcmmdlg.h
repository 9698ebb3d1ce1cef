#pragma once
// The colour-management dialogs and the routines the library's dialogs share: installing a
// profile into the colour directory, the open and save file dialogs, the colour swatch button,
// the rubber-band rectangle, the registry text reader and the "Color management" page of the
// configuration sheet (template 10050, icon "ICONICC").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colour/kexcombo.h"
#include "config/kexgwiz.h"
#include "config/kexprop.h"
#include "platform/reg/kexreg.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

// Longest path the file dialogs return: 4095 bytes and the NUL.
inline constexpr size_t kFileDialogPathBytes = 4096;

// The open-file dialog: title, a filter of pairs ("ICC Profiles\0*.icm;*.icc;*.pf\0\0", the first
// entry chosen), starting in the directory; hides the read-only box, default extension "icm"
// unless given.
// The chosen path, or "" on cancel. A dialog error (not a cancel) is shown by ErrorBox as
// "Common dialog reported Error!\nErrCode=%x".
std::string OpenFileDialog(kexplat::HWND owner, const char* title, const char* filter, const char* initialDir,
    const char* defaultExt = "icm");
// The save-file dialog: as above with a default extension and an initial file name (or null);
// asks before overwriting.
std::string SaveFileDialog(kexplat::HWND owner, const char* title, const char* filter, const char* defaultExt,
    const char* initialFile);

// Asks for a profile ("Install new color profile", "ICC Profiles" *.icm;*.icc;*.pf) and copies it
// into the colour directory, made when missing; a file of that name there is replaced only after
// the user says Yes to "'%s' already exists.\nDo you want to reinstall anyway?" ("Aviso"). The copy
// goes to a temporary file beside the destination that then replaces it, so a failed copy leaves
// the old profile whole; choosing the installed file itself copies nothing and asks nothing. 1
// when a profile was copied; 0 on cancel, on No, for the installed file itself, and on a failure
// (shown in the error box).
int InstallProfile(kexplat::HWND owner);

// Colours the button with a 48 x 18 swatch (black frame, filled with *colour), asking the system
// colour chooser first when `ask` is set (sixteen custom colours kept for the process); the old
// swatch is deleted. 0 when the dialog has no such item, else 1.
int ChooseColorButton(kexplat::HWND dialog, int id, kexplat::COLORREF* colour, bool ask);

// Inverts the pixels under the four edges of the rectangle; drawing it twice erases it.
void DrawXorRectangle(kexplat::HDC dc, const kexplat::RECT& rect);

// The data of a registry value as text (the caller owns it): nothing when the key cannot be
// opened, the value is missing or its data is shorter than 2 bytes. A value without a final NUL
// is taken whole.
std::optional<std::string> ReadRegistryText(kexplat::HKEY key, const char* subKey, const char* valueName);

// ---- the "Color management" page --------------------------------------------------------------
// The profiles assumed for untagged images and black point compensation. Every change is written
// through the bank at once (the page has no apply step of its own), and a sheet that ends without
// OK (Cancel, or an error) puts back the settings the page changed, so cancelling changes nothing.
class KEXColorManagementPage : public KEXPropertyPage {
public:
    enum : int {
        kTemplate = 10050,
        kInfo = 250, // information text, on the page's pale yellow
        kProfile = 260, // profile combo
        kColorSpace = 360, // colour space combo
        kUseDefaults = 370, // "Use default colorspaces"
        kBlackPoint = 380, // "Black point compensation"
    };
    // The pale yellow under the information text (a Windows colour value: RGB(255, 255, 220)).
    static constexpr kexplat::COLORREF kInfoColour = 0xDCFFFF;
    // Bit of "/sys/cms/flags": black point compensation.
    static constexpr int32_t kBlackPointFlag = 0x2000;

    KEXColorManagementPage(kexplat::HINSTANCE instance, KEXPropBank& bank);
    ~KEXColorManagementPage() override;

    int OnInit() override;
    int OnCommand(int id, int code, kexplat::HWND control) override;
    int OnApply() override;
    kexplat::HBRUSH OnCtlColor(int id, kexplat::HDC dc) override;

    // The setting of the colour space chosen in 360 ("/sys/cms/definput/rgb" for "RGB" and for
    // no choice) and its ICC signature.
    struct Space {
        const char* text;
        uint32_t signature;
        const char* setting;
    };
    static const Space& ChosenSpace(const std::string& choice);

private:
    void Refresh();
    void PutBack();

    // A setting as the page found it.
    struct Kept {
        const char* path;
        bool integer;
        int32_t number;
        std::string text;
    };
    std::vector<Kept> kept_;
    bool applied_ = false;

    KEXPropBank& bank_;
    std::unique_ptr<KEXCombo> spaces_;
    std::unique_ptr<KEXSelectProfileCombo> profiles_;
    kexplat::HBRUSH brush_ = 0;
};

// Adds the colour-management resources to a module: the template of the "Color management"
// page (10050) and the icons of the configuration pages and profile buttons, drawn here:
// "ICONMNTCAL", "ICONPRNCAL", "ICONSCNCAL", "ICONFILE", "ICONDESIGN", "ICONICC", "ICCLOAD"
// (32 x 32). Adding them twice replaces them.
void AddColourDialogResources(kexplat::HINSTANCE module);
