#pragma once
// Combo boxes of the colour-management dialogs: the small wrapper every dialog uses
// (`KEXCombo`), the resize-filter combo and the profile combo that lists the ICC profiles a
// dialog may choose from.
//
// Using the profile combo in a dialog or page (a CBS_DROPDOWNLIST combo in the template):
//
//   KEXSelectProfileCombo profiles(dialog, 106);          // raises "KEXCombo: Combo not found"
//   profiles.Fill(14, 0x52474220 /* 'RGB ' */, bank.GetString("/sys/dev/printer/./profile").c_str());
//   ...on CBN_SELENDOK of 106:
//   std::string file = profiles.SelectedFile();           // "sRGB.ICM", "" when nothing is chosen
//   if (!file.empty()) bank.SetString("/sys/dev/printer/./profile", file);
//   SetDlgItemText(dialog, 107, profiles.ProfileInfo());  // the description and further texts
//
// Fill lists the profiles of the colour directory first (ColorDirectory), then the built-in
// profiles (BuiltInProfileNames) whose header class and colour space match; a directory file
// named like a built-in ("srgb.icm" beside "sRGB.ICM") is listed once, as the directory's. Item
// texts are the profiles' names as Little CMS 1 composed them (cmsTakeProductName: model and
// manufacturer, or the description, or "{no name}"); the item data of each item is a pointer to
// its file name ("sRGB.ICM" for a built-in), valid until the next Fill or the combo's end.
// Files that are not profiles, and FIFOs or devices in the directory, are skipped silently.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/win/kexwin.h"

// A dialog's combo box by item identifier.
class KEXCombo {
public:
    // Raises KEXError "KEXCombo: Combo not found" (code -1) when the dialog has no such item.
    KEXCombo(kexplat::HWND dialog, int id);
    virtual ~KEXCombo();
    KEXCombo(const KEXCombo&) = delete;
    KEXCombo& operator=(const KEXCombo&) = delete;

    // Empties the list and adds the texts in order: 1, or 0 as soon as an addition fails.
    int Fill(const char* const* texts, int count);
    int Fill(const std::vector<std::string>& texts);
    // The selected item's text; false (and "") when nothing is selected.
    bool SelectedText(std::string& text) const;
    std::string SelectedText() const;
    // 1 when an item with exactly this text exists (it becomes the selection), else 0 with the
    // selection cleared.
    int SelectText(const std::string& text);

    int Id() const { return id_; }
    kexplat::HWND Window() const { return combo_; }
    kexplat::HWND Dialog() const { return dialog_; }

protected:
    // The item whose data is `data` (the list may sort its items), or -1.
    int ItemOfData(const void* data) const;

    kexplat::HWND dialog_ = 0;
    kexplat::HWND combo_ = 0;
    int id_ = 0;
};

// The combo of the sixteen resize filters, filled at construction in the filters' order.
class KEXFilterCombo : public KEXCombo {
public:
    KEXFilterCombo(kexplat::HWND dialog, int id);
    static const std::vector<std::string>& FilterNames();
};

// Device class mask bits of KEXSelectProfileCombo::Fill (-1 accepts all five).
enum : int {
    kProfileClassInput = 1, // 'scnr'
    kProfileClassDisplay = 2, // 'mntr'
    kProfileClassColorSpace = 4, // 'spac'
    kProfileClassOutput = 8, // 'prtr'
    kProfileClassAbstract = 16, // 'abst'
};
// The mask bit of an ICC device class signature; 0 for the classes no mask lists.
int ProfileClassBit(uint32_t deviceClass);

class KEXSelectProfileCombo : public KEXCombo {
public:
    KEXSelectProfileCombo(kexplat::HWND dialog, int id);

    // Lists the profiles whose class matches the mask and whose colour space is colorSpace
    // (an ICC signature such as 'RGB ', or -1 for any). The item whose file name equals the
    // current name's (its directory ignored, letter case too) becomes the selection; with no
    // current name the first item does; with a name that matches nothing nothing is selected.
    // The colour library's errors are ignored while the profiles are probed. Returns the
    // number of items listed.
    int Fill(int classMask, int32_t colorSpace, const char* current);

    // The file name (as listed, without directory) of the selected item; "" when none.
    std::string SelectedFile() const;
    // The colour library's information text of the selected profile (its description, copyright
    // and white point as cmsTakeProductInfo composed them), at most 255 characters; "" when
    // nothing is selected or the profile cannot be opened.
    std::string ProfileInfo() const;

    // The file names listed by the last Fill, in item order.
    const std::deque<std::string>& Files() const { return files_; }

private:
    int FillList(int classMask, int32_t colorSpace, const char* current);
    std::deque<std::string> files_; // stable addresses: the items' data point into it
    std::vector<bool> builtIn_; // per listed file: a built-in profile, not a directory file
};

// The names of the entries of a directory that match a file pattern (the classic rules of
// MatchFilePattern) and are not directories, in name order without regard to case. Links are
// followed; whatever is not a regular file is refused later by the size-capped reader that opens
// it, so a FIFO or a device never blocks a listing.
std::vector<std::string> ListDirectoryFiles(const std::string& directory, const std::string& pattern);

// Longest ProfileInfo text.
inline constexpr size_t kProfileInfoMax = 255;
