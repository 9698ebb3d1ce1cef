/*
 * Turns C++ calls into calls through the host's table of function pointers, which AttachHost must
 * set first. Most wrappers fetch a typed function with Slot, which raises KEXError when the table
 * or the entry is missing, and then pass the arguments on. The error path works the other way:
 * ScriptError reads the table directly and swallows exceptions, because Guard relies on it after
 * something has already failed. The module instance is kept here too, apart from the table, and
 * can be found without a host.
 */
#include "host/kexhostapi.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "platform/kexplat.h"

namespace kexhost {

namespace {

// Only the pointer is kept, so the host's array must stay in place as long as calls are made.
const uintptr_t* g_table = nullptr;

const char* SlotName(int slot)
{
    switch (slot) {
    case KEX_SLOT_MAKE_STRING:
        return "MakeString";
    case KEX_SLOT_STRING_POINTER:
        return "StringPointer";
    case KEX_SLOT_RELEASE_STRING:
        return "ReleaseString";
    case KEX_SLOT_REGISTER_GLOBAL:
        return "RegisterGlobal";
    case KEX_SLOT_EVENT_RESULT:
        return "EventResult";
    case KEX_SLOT_POP_INTEGER:
        return "PopInteger";
    case KEX_SLOT_POP_STRING:
        return "PopString";
    case KEX_SLOT_RETURN_VOID:
        return "ReturnVoid";
    case KEX_SLOT_PUSH_INTEGER:
        return "PushInteger";
    case KEX_SLOT_PUSH_STRING:
        return "PushString";
    case KEX_SLOT_DECLARE_PROPERTY:
        return "DeclareProperty";
    case KEX_SLOT_CREATE_OBJECT:
        return "CreateObject";
    case KEX_SLOT_DESTROY_OBJECT:
        return "DestroyObject";
    case KEX_SLOT_CURRENT_OBJECT:
        return "CurrentObject";
    case KEX_SLOT_DECLARE_METHOD:
        return "DeclareMethod";
    case KEX_SLOT_EVENT_TARGET:
        return "EventTarget";
    case KEX_SLOT_SET_OBJECT_ATTRIBUTE:
        return "SetObjectAttribute";
    case KEX_SLOT_SET_PROPERTY:
        return "SetProperty";
    case KEX_SLOT_GET_PROPERTY:
        return "GetProperty";
    case KEX_SLOT_FIRE_EVENT:
        return "FireEvent";
    case KEX_SLOT_RAISE_ERROR:
        return "RaiseError";
    case KEX_SLOT_SCRIPT_ERROR:
        return "ScriptError";
    default:
        return "?";
    }
}

// The function in a slot; raises when the host has not given one.
template <typename Fn> Fn Slot(int slot)
{
    // Checked at the call and not in AttachHost, so a host that lacks a slot fails only in the
    // operations that need it.
    if (!g_table)
        KEX_RAISE(-1, "Host: no host table (slot %d %s)", slot, SlotName(slot));
    uintptr_t entry = g_table[slot];
    if (!entry)
        KEX_RAISE(-1, "Host: the host has no slot %d (%s)", slot, SlotName(slot));
    return reinterpret_cast<Fn>(entry);
}

} // namespace

void AttachHost(const uintptr_t* table)
{
    g_table = table;
}
const uintptr_t* HostTable()
{
    return g_table;
}
bool HostAttached()
{
    return g_table != nullptr;
}
uintptr_t HostModuleWord()
{
    // This entry is a data word, so it bypasses Slot. Without a table the result is 0 instead of
    // an exception, which matters to __ZQinit32: it calls this outside its Guard.
    return g_table ? g_table[KEX_SLOT_MODULE_INSTANCE] : 0;
}

int32_t PopInteger()
{
    return Slot<KexPopIntegerFn>(KEX_SLOT_POP_INTEGER)();
}

std::string PopString()
{
    // The three slots are looked up before the pop, so a missing one raises while the argument is
    // still with the host.
    auto pop = Slot<KexPopStringFn>(KEX_SLOT_POP_STRING);
    auto pointer = Slot<KexStringPointerFn>(KEX_SLOT_STRING_POINTER);
    auto release = Slot<KexReleaseStringFn>(KEX_SLOT_RELEASE_STRING);
    KexString handle = pop();
    const char* text = pointer(handle);
    // The text must be copied before the handle is released, as the pointer belongs to the host's
    // string. A null pointer gives an empty string.
    std::string copy = text ? text : "";
    release(handle);
    return copy;
}

intptr_t ReturnVoid()
{
    return Slot<KexReturnVoidFn>(KEX_SLOT_RETURN_VOID)();
}
intptr_t PushInteger(int32_t value)
{
    return Slot<KexPushIntegerFn>(KEX_SLOT_PUSH_INTEGER)(value);
}

intptr_t PushString(const std::string& text)
{
    // Both slots are resolved first, so no host string is made that could not then be pushed.
    auto make = Slot<KexMakeStringFn>(KEX_SLOT_MAKE_STRING);
    auto push = Slot<KexPushStringFn>(KEX_SLOT_PUSH_STRING);
    return push(make(text.c_str()));
}

Object CurrentObject()
{
    return Slot<KexCurrentObjectFn>(KEX_SLOT_CURRENT_OBJECT)();
}
Object CreateObject(Object owner)
{
    return Slot<KexCreateObjectFn>(KEX_SLOT_CREATE_OBJECT)(owner);
}
void DestroyObject(Object object)
{
    Slot<KexDestroyObjectFn>(KEX_SLOT_DESTROY_OBJECT)(object);
}

void DeclareProperty(Object object, const char* name, TypeCode type)
{
    Slot<KexDeclarePropertyFn>(KEX_SLOT_DECLARE_PROPERTY)(object, name, type, 0);
}

void SetProperty(Object object, const char* name, uint32_t value)
{
    Slot<KexSetPropertyFn>(KEX_SLOT_SET_PROPERTY)(object, name, value, 0);
}

uint32_t GetProperty(Object object, const char* name)
{
    return Slot<KexGetPropertyFn>(KEX_SLOT_GET_PROPERTY)(object, name, 0);
}

void DeclareMethod(Object object, const char* name, MethodHandler handler, TypeCode result,
    std::initializer_list<TypeCode> arguments)
{
    // The type codes go into a fixed array of 16 below; this check keeps the loop inside it.
    if (arguments.size() > KEX_DECL_MAX_ARGS)
        KEX_RAISE(-1, "DeclareMethod: %s has %zu arguments (at most %d)", name, arguments.size(),
            KEX_DECL_MAX_ARGS);
    int32_t types[KEX_DECL_MAX_ARGS] = {};
    int32_t n = 0;
    for (TypeCode t : arguments)
        types[n++] = t;
    Slot<KexDeclareMethodFn>(KEX_SLOT_DECLARE_METHOD)(object, handler, 1, name, result, n, types);
}

// The handler does nothing, yet it still has to end with ReturnVoid, since a handler returns what
// its result call gave back.
static intptr_t CreateHandler()
{
    return Guard("CREATE", [] { return ReturnVoid(); });
}

void DeclareCreateMethod(Object object)
{
    DeclareMethod(object, "CREATE", CreateHandler, kVoid);
}

void SetObjectAttribute(Object object, int32_t attribute)
{
    Slot<KexSetObjectAttributeFn>(KEX_SLOT_SET_OBJECT_ATTRIBUTE)(object, attribute);
}

void RegisterGlobal(const char* name, Object object)
{
    Slot<KexRegisterGlobalFn>(KEX_SLOT_REGISTER_GLOBAL)(name, object, 0);
}

int32_t FireEvent(Object object, const char* event, std::initializer_list<int32_t> values)
{
    // With the four slots resolved up front, a missing one raises before any value is pushed, so
    // no arguments are left behind for an event that never fires.
    auto target_of = Slot<KexEventTargetFn>(KEX_SLOT_EVENT_TARGET);
    auto push = Slot<KexPushIntegerFn>(KEX_SLOT_PUSH_INTEGER);
    auto fire = Slot<KexFireEventFn>(KEX_SLOT_FIRE_EVENT);
    auto result = Slot<KexEventResultFn>(KEX_SLOT_EVENT_RESULT);
    int32_t target = target_of(object);
    // Pushed in list order, which means a script handler's last argument is the last one pushed.
    // The result is read only after the event has fired.
    for (int32_t v : values)
        push(v);
    fire(target, event);
    return result();
}

int32_t CommandEvent(Object object, int32_t control_id, int32_t first, int32_t second, int32_t third) noexcept
{
    if (control_id == 0)
        return 0;
    return Guard("WMCOMMAND", [&] {
        // With second 0x12 and third 0x34 this gives 0x3412; higher bits of both are dropped. If
        // firing raises, Guard reports it and the caller gets 0.
        int32_t packed = (second & 0xFF) | ((third & 0xFF) << 8);
        return FireEvent(object, "WMCOMMAND", { control_id, first, packed });
    });
}

void ScriptError(const std::string& text) noexcept
{
    try {
        // Slot is avoided here because it raises when the entry is missing, whereas this must fall
        // back to the debug output.
        if (g_table && g_table[KEX_SLOT_SCRIPT_ERROR]) {
            reinterpret_cast<KexScriptErrorFn>(g_table[KEX_SLOT_SCRIPT_ERROR])(text.c_str());
            return;
        }
        kexplat::DebugOutput(text + "\n");
    } catch (...) {
    }
}

std::string ScriptErrorText(const KEXError& e) noexcept
{
    try {
        // The source location is for tracing: with the host's trace switch (KEXHOST_TRACE) on.
        const char* trace = std::getenv("KEXHOST_TRACE");
        if (trace && *trace && std::strcmp(trace, "0") != 0)
            kexplat::DebugOutput(e.ErrorText() + "\n");
        std::string text = e.Message();
        // The system's reason is added only for a negative code with a nonzero system error,
        // giving "message (reason)"; otherwise the message stands alone.
        if (e.Code() < 0 && e.LastError() != 0) {
            std::optional<std::string> sys = kexplat::SystemErrorText(e.LastError());
            if (sys && !sys->empty())
                text += " (" + *sys + ")";
        }
        return text;
    } catch (...) {
        return "unexpected failure";
    }
}

void RaiseError(const char* format, ...)
{
    // Looked up before va_start, so a missing slot raises with no argument list open. The host
    // receives a pointer to the list, which is ended only after its call returns.
    auto raise = Slot<KexRaiseErrorFn>(KEX_SLOT_RAISE_ERROR);
    va_list args;
    va_start(args, format);
    raise(format, &args);
    va_end(args);
}

static uintptr_t g_instance = 0;

uintptr_t FindOwnModule()
{
    // dladdr maps the address of this function to the module containing it, whose load base serves
    // as the instance; 0 means the lookup failed.
    Dl_info info {};
    if (dladdr(reinterpret_cast<const void*>(&FindOwnModule), &info) && info.dli_fbase)
        return reinterpret_cast<uintptr_t>(info.dli_fbase);
    return 0;
}

void SetModuleInstance(uintptr_t instance)
{
    g_instance = instance;
}

uintptr_t ModuleInstance()
{
    // A stored 0 counts as not set, so the instance is then worked out afresh from the module
    // itself.
    return g_instance ? g_instance : FindOwnModule();
}

std::string ModulePath()
{
    return kexplat::ModulePathOf(reinterpret_cast<const void*>(&FindOwnModule));
}

} // namespace kexhost
