// The library's five exported entry points. They are the only symbols libkexsys.so exports;
// each catches whatever escapes it and hands the report to the host as a script error.
#include <cstdint>

#include "host/kexdecl_pvt.h"
#include "host/kexhostapi.h"
#include "host/kexstart.h"

#define KEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library entry routine: loading the module records its instance, nothing more.
__attribute__((constructor)) void RecordModuleInstance()
{
    kexhost::SetModuleInstance(kexhost::FindOwnModule());
}

void FillDeclarations()
{
    using namespace kexhost;
    DeclarationTable& table = Declarations();
    table.Clear();
    table.AddGlobal("KEXSYS", 1);
    table.AddFunction(
        "KEXVIEWPORTNEW", kInteger, { kInteger, kInteger, kInteger, kInteger, kInteger, kInteger, kInteger });
    table.AddFunction("KEXIT8NEW", kInteger, { kString });
}

} // namespace

KEX_EXPORT int32_t __ZQinit32(const uintptr_t* table)
{
    using namespace kexhost;
    AttachHost(table);
    SetModuleInstance(HostModuleWord());
    Declarations().Clear();
    return Guard(KEX_ENTRY_INIT, [] {
        SetModuleInstance(FindOwnModule());
        RegisterWindowClasses(ModuleInstance());
        FillDeclarations();
        return Declarations().Count();
    });
}

KEX_EXPORT int32_t __ZQdecl32(int32_t index, KexDeclarationRecord* record, char* name)
{
    return kexhost::Declarations().Copy(index, record, name);
}

KEX_EXPORT int32_t __ZQstart32(KexObject owner)
{
    using namespace kexhost;
    Guard(KEX_ENTRY_START, [owner] {
        uint32_t owner_window = NativeHandle(owner);
        CreateSystemObject(owner, owner_window);
    });
    return 0;
}

KEX_EXPORT void KEXVIEWPORTNEW()
{
    kexhost::Guard("KEXVIEWPORTNEW", [] { kexhost::NewViewportObject(); });
}

KEX_EXPORT void KEXIT8NEW()
{
    kexhost::Guard("KEXIT8NEW", [] { kexhost::NewIT8Object(); });
}
