// The composition of the configuration sheet: each subsystem's page factory for its bit. The
// printer page (2) is the printing subsystem's, storage (8) and layout (16) the viewing
// subsystem's, colour management (32) the colour subsystem's, the monitor page (1) the profiling
// subsystem's and the scanner page (4) the devices subsystem's; the scanner page's factory makes
// no page while no scanner exists.
#include "colour/kexcmmdlg.h"
#include "devices/kexscanpage.h"
#include "devices/kextwain.h"
#include "host/kexconfigdlg.h"
#include "printing/kexprnpage.h"
#include "profiling/kexwzmon.h"
#include "viewing/kexviewpages.h"

void RegisterConfigurationPages()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    SetConfigPageFactory(1, [](const KEXConfigPageContext& c) -> std::unique_ptr<KEXPropertyPage> {
        return std::make_unique<KEXMonitorPage>(c.instance, *c.bank);
    });
    SetConfigPageFactory(2, [](const KEXConfigPageContext& c) -> std::unique_ptr<KEXPropertyPage> {
        return std::make_unique<KEXPrinterPage>(c.instance, *c.bank);
    });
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
