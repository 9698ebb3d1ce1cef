#pragma once
// The configuration sheet of "CONFIGUREDLG": one page for each bit of the page set, in a fixed
// order, each made by the factory that the subsystem owning the page registered for its bit.
//
// The table is open: a subsystem's page joins by registering a factory for its bit, which the
// composition root does in kexconfigpages.cpp (RegisterConfigurationPages). A factory may decline
// to make its page (the scanner page while no scanner exists) by returning null.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "config/kexgwiz.h"
#include "config/kexprop.h"

class KEXScanner;

// What a page factory is given: the module instance, the bank and, for the scanner page, the
// scanner (null while none exists).
struct KEXConfigPageContext {
    kexplat::HINSTANCE instance = 0;
    KEXPropBank* bank = nullptr;
    KEXScanner* scanner = nullptr;
};
using KEXConfigPageFactory = std::function<std::unique_ptr<KEXPropertyPage>(const KEXConfigPageContext&)>;

// The page bits in the sheet's order, with the page each stands for.
struct KEXConfigPageSlot {
    int bit;
    const char* page; // "monitor", "printer", ...
    const char* caption; // the page template's caption
    const char* icon;
};
inline constexpr KEXConfigPageSlot kConfigPageSlots[] = {
    { 1, "monitor", "&Monitor", "ICONMNTCAL" },
    { 2, "printer", "&Printer", "ICONPRNCAL" },
    { 4, "scanner", "&Scanner", "ICONSCNCAL" },
    { 8, "storage", "&Storage", "ICONFILE" },
    { 16, "layout", "&Layout", "ICONDESIGN" },
    { 32, "colour management", "&Color management", "ICONICC" },
};

// Registers (or with an empty function removes) the factory of a page bit and returns the one it
// replaces. Raises KEXError for a bit that is not one of the table's.
KEXConfigPageFactory SetConfigPageFactory(int bit, KEXConfigPageFactory factory);
// Whether a bit has a factory.
bool HasConfigPageFactory(int bit);

// The pages of the bit set, in the table's order (bits without a factory, and pages a factory
// declines, are left out).
std::vector<std::unique_ptr<KEXPropertyPage>> MakeConfigurationPages(
    const KEXConfigPageContext& context, int pages);

// Shows the sheet "Imaging options" (string 28) over the owner with the pages of the bit set and
// returns its result (1 after OK, 0 after Cancel); 0 without a sheet when the set yields no page.
// Every page is deleted when the sheet has closed. Raises "Internal error (%x)" when the sheet
// cannot be shown.
intptr_t RunConfigurationSheet(const KEXConfigPageContext& context, kexplat::HWND owner, int pages);

// The factories of the pages this build contains, registered once (kexconfigpages.cpp).
void RegisterConfigurationPages();

namespace kexhost {
// The module whose resources the pages use (the library's, registered at __ZQinit32; made here
// when the library was not initialised through the host, as in tests).
kexplat::HINSTANCE ResourceModule();
// The handler of "CONFIGUREDLG" (owner object, page bits) → the sheet's result.
intptr_t ConfigureDialog();
} // namespace kexhost
