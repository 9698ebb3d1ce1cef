// "CONFIGUREDLG": the configuration sheet over the page factories of the subsystems.
#include "host/kexconfigdlg.h"

#include <map>

#include "foundation/kexerror.h"
#include "foundation/kexlist.h"
#include "host/kexhostapi.h"
#include "host/kexstart.h"
#include "host/kexsystem.h"
#include "platform/win/kexwin.h"

namespace {

std::map<int, KEXConfigPageFactory>& Factories()
{
    static std::map<int, KEXConfigPageFactory> factories;
    return factories;
}

bool IsPageBit(int bit)
{
    for (const KEXConfigPageSlot& s : kConfigPageSlots)
        if (s.bit == bit)
            return true;
    return false;
}

} // namespace

KEXConfigPageFactory SetConfigPageFactory(int bit, KEXConfigPageFactory factory)
{
    if (!IsPageBit(bit))
        KEX_RAISE(-1, "CONFIGUREDLG: %d is not a page bit", bit);
    KEXConfigPageFactory previous;
    auto it = Factories().find(bit);
    if (it != Factories().end()) {
        previous = std::move(it->second);
        Factories().erase(it);
    }
    if (factory)
        Factories()[bit] = std::move(factory);
    return previous;
}

bool HasConfigPageFactory(int bit)
{
    return Factories().count(bit) != 0;
}

std::vector<std::unique_ptr<KEXPropertyPage>> MakeConfigurationPages(
    const KEXConfigPageContext& context, int pages)
{
    std::vector<std::unique_ptr<KEXPropertyPage>> made;
    for (const KEXConfigPageSlot& slot : kConfigPageSlots) {
        if ((pages & slot.bit) == 0)
            continue;
        auto it = Factories().find(slot.bit);
        if (it == Factories().end())
            continue;
        if (std::unique_ptr<KEXPropertyPage> page = it->second(context))
            made.push_back(std::move(page));
    }
    return made;
}

intptr_t RunConfigurationSheet(const KEXConfigPageContext& context, kexplat::HWND owner, int pages)
{
    std::vector<std::unique_ptr<KEXPropertyPage>> made = MakeConfigurationPages(context, pages);
    if (made.empty())
        return 0;
    std::vector<KEXPropertyPage*> raw;
    for (const auto& p : made)
        raw.push_back(p.get());
    // The pages go with `made` when the sheet has closed, and on the way out of an error.
    return RunPropertySheet(context.instance, owner, LoadText(28), static_cast<int>(raw.size()), raw.data());
}

namespace kexhost {

kexplat::HINSTANCE ResourceModule()
{
    kexplat::HINSTANCE module = kexplat::GetModuleHandle("KEXSYS.DLL");
    if (module == 0) {
        RegisterWindowClasses(ModuleInstance());
        module = kexplat::GetModuleHandle("KEXSYS.DLL");
    }
    return module;
}

intptr_t ConfigureDialog()
{
    return Guard("CONFIGUREDLG", [] {
        int32_t pages = PopInteger(); // the last argument comes first
        Object ownerObject = static_cast<Object>(PopInteger());
        (void)NativeHandle(ownerObject); // the owner's window is read, as the host expects; the sheet is
                                         // owned by the system's owner window
        KEXSystem* system = SystemInstance();
        if (!system)
            KEX_RAISE(-1, "KEXSYS: the system object has been destroyed");
        RegisterConfigurationPages();
        KEXConfigPageContext context;
        context.instance = ResourceModule();
        context.bank = &system->Bank();
        context.scanner = system->Scanner();
        // An owner window that is gone (or never was one) owns nothing: the sheet still shows.
        kexplat::HWND owner = kexplat::IsWindow(system->OwnerWindow()) ? system->OwnerWindow() : 0;
        return PushInteger(static_cast<int32_t>(RunConfigurationSheet(context, owner, pages)));
    });
}

} // namespace kexhost
