// The composition of the configuration sheet: each subsystem's page factory for its bit. The
// monitor (1), scanner (4), storage (8) and layout (16) pages join here as they are built; the
// scanner page's factory makes no page while no scanner exists.
#include "colour/kexcmmdlg.h"
#include "devices/kexscanpage.h"
#include "devices/kextwain.h"
#include "host/kexconfigdlg.h"

void RegisterConfigurationPages()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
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
