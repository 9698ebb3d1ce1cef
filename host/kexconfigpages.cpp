// The composition of the configuration sheet: each subsystem's page factory for its bit. The
// storage (8) and layout (16) pages are the viewing subsystem's, colour management (32) the
// colour subsystem's; the monitor (1) and scanner (4) pages join here as they are built, and the
// scanner page's factory makes no page while no scanner exists.
#include "colour/kexcmmdlg.h"
#include "devices/kexscanpage.h"
#include "devices/kextwain.h"
#include "host/kexconfigdlg.h"
#include "viewing/kexviewpages.h"

void RegisterConfigurationPages()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    SetConfigPageFactory(
        8, [](const KEXConfigPageContext& c) { return CreateStoragePage(c.instance, *c.bank); });
    SetConfigPageFactory(
        16, [](const KEXConfigPageContext& c) { return CreateLayoutPage(c.instance, *c.bank); });
    // The scanner page, while a scanner exists.
    SetConfigPageFactory(4, [](const KEXConfigPageContext& c) -> std::unique_ptr<KEXPropertyPage> {
        if (!c.scanner)
            return nullptr;
        return std::make_unique<KEXScannerPage>(c.instance, *c.scanner);
    });
    SetConfigPageFactory(32, [](const KEXConfigPageContext& c) -> std::unique_ptr<KEXPropertyPage> {
        return std::make_unique<KEXColorManagementPage>(c.instance, *c.bank);
    });
}
