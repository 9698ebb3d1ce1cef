// The composition of the configuration sheet: each subsystem's page factory for its bit. The
// monitor (1), scanner (4), storage (8) and layout (16) pages join here as they are built; the
// scanner page's factory makes no page while no scanner exists.
#include "colour/kexcmmdlg.h"
#include "host/kexconfigdlg.h"

void RegisterConfigurationPages()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    SetConfigPageFactory(32, [](const KEXConfigPageContext& c) -> std::unique_ptr<KEXPropertyPage> {
        return std::make_unique<KEXColorManagementPage>(c.instance, *c.bank);
    });
}
