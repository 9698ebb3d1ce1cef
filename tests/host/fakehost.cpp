/*
 * Fills a callback table with functions that record into one live FakeHost, so a test can hand
 * Table() to the library and then inspect what it did. The slot functions take no context
 * argument, so the constructor publishes the object and its argument vector through two file-wide
 * pointers, and slots may run only while that object lives. Call() stores arguments and the
 * current object, then runs a declared handler, which pops its arguments and pushes results
 * through the slots. Bad pops and unknown string handles raise misuse and the test goes on.
 */
#include "fakehost.h"

#include <cstdio>

namespace kextest {

namespace {

FakeHost* g = nullptr;
std::vector<FakeHost::Arg>* g_args = nullptr;

KexString MakeString(const char* t)
{
    g->log.push_back("MakeString");
    KexString h = g->next_string++;
    g->strings[h] = t ? t : "";
    return h;
}
const char* StringPointer(KexString h)
{
    g->log.push_back("StringPointer");
    auto it = g->strings.find(h);
    if (it == g->strings.end()) {
        // Counted, not fatal: the caller gets a valid empty text and the test checks misuse at the
        // end.
        ++g->misuse;
        return "";
    }
    // The pointer goes into the map's own string, so it holds only until this handle is released
    // or pushed.
    return it->second.c_str();
}
void ReleaseString(KexString h)
{
    g->log.push_back("ReleaseString");
    // erase returns how many entries it removed, so a second release of one handle counts as
    // misuse.
    if (!g->strings.erase(h))
        ++g->misuse;
}
void RegisterGlobal(const char* name, KexObject o, int32_t)
{
    g->globals[name] = o;
}
int32_t EventResult()
{
    return g->next_event_result;
}
int32_t PopInteger()
{
    g->log.push_back("PopInteger");
    // The fake keeps arguments in script order and pops from the back.
    if (g_args->empty() || !std::holds_alternative<int32_t>(g_args->back())) {
        // A missing argument or one of the other type; the latter stays on the stack, so
        // ArgumentsLeft shows it.
        ++g->misuse;
        return 0;
    }
    int32_t v = std::get<int32_t>(g_args->back());
    g_args->pop_back();
    return v;
}
KexString PopString()
{
    g->log.push_back("PopString");
    if (g_args->empty() || !std::holds_alternative<std::string>(g_args->back())) {
        ++g->misuse;
        return 0;
    }
    // The handler owns this new handle and must release or push it, or it stays in strings.
    KexString h = g->next_string++;
    g->strings[h] = std::get<std::string>(g_args->back());
    g_args->pop_back();
    return h;
}
intptr_t ReturnVoid()
{
    g->log.push_back("ReturnVoid");
    g->returned_void = true;
    return 7;
}
intptr_t PushInteger(int32_t v)
{
    g->log.push_back("PushInteger");
    g->pushed.emplace_back(v);
    // An integer may be a result or an event value, so it goes to both lists; FireEvent takes the
    // values and clears pushed.
    g->pending_event_values.push_back(v);
    return 7;
}
intptr_t PushString(KexString h)
{
    g->log.push_back("PushString");
    auto it = g->strings.find(h);
    if (it == g->strings.end()) {
        ++g->misuse;
        return 0;
    }
    g->pushed.emplace_back(it->second);
    // Pushing consumes the handle: a ReleaseString after it counts as misuse.
    g->strings.erase(it);
    return 7;
}
void DeclareProperty(KexObject o, const char* name, int32_t, int32_t)
{
    g->properties[o][name] = 0;
}
KexObject CreateObject(KexObject)
{
    return g->next_object++;
}
void DestroyObject(KexObject o)
{
    g->destroyed.push_back(o);
}
KexObject CurrentObject()
{
    return g->current;
}
void DeclareMethod(KexObject o, KexMethodHandler h, int32_t flags, const char* name, int32_t result,
    int32_t n, const int32_t* types)
{
    g->methods.push_back({ o, name, h, flags, result, std::vector<int32_t>(types, types + n) });
}
int32_t EventTarget(KexObject o)
{
    // The offset tells targets from objects: object 500 has target 10500.
    return o + 10000;
}
void SetObjectAttribute(KexObject, int32_t)
{
}
void SetProperty(KexObject o, const char* name, uint32_t v, int32_t)
{
    g->properties[o][name] = v;
}
uint32_t GetProperty(KexObject o, const char* name, int32_t)
{
    auto it = g->properties.find(o);
    if (it == g->properties.end())
        return 0;
    auto p = it->second.find(name);
    return p == it->second.end() ? 0 : p->second;
}
void FireEvent(int32_t target, const char* name)
{
    g->events.push_back({ target, name, g->pending_event_values });
    g->pending_event_values.clear();
    g->pushed.clear();
}
void RaiseError(const char* format, va_list* args)
{
    char buf[1024];
    // Longer messages are cut to 1023 characters and a terminator.
    std::vsnprintf(buf, sizeof buf, format, *args);
    g->raised.push_back(buf);
}
void ScriptError(const char* text)
{
    g->script_errors.push_back(text);
}

} // namespace

FakeHost::FakeHost()
    : table_(KEX_HOST_SLOT_COUNT, 0)
{
    g = this;
    g_args = &args_;
    auto set
        = [this](int slot, auto fn) { table_[static_cast<size_t>(slot)] = reinterpret_cast<uintptr_t>(fn); };
    set(KEX_SLOT_MAKE_STRING, &MakeString);
    set(KEX_SLOT_STRING_POINTER, &StringPointer);
    set(KEX_SLOT_RELEASE_STRING, &ReleaseString);
    set(KEX_SLOT_REGISTER_GLOBAL, &RegisterGlobal);
    set(KEX_SLOT_EVENT_RESULT, &EventResult);
    set(KEX_SLOT_POP_INTEGER, &PopInteger);
    set(KEX_SLOT_POP_STRING, &PopString);
    set(KEX_SLOT_RETURN_VOID, &ReturnVoid);
    set(KEX_SLOT_PUSH_INTEGER, &PushInteger);
    set(KEX_SLOT_PUSH_STRING, &PushString);
    set(KEX_SLOT_DECLARE_PROPERTY, &DeclareProperty);
    set(KEX_SLOT_CREATE_OBJECT, &CreateObject);
    set(KEX_SLOT_DESTROY_OBJECT, &DestroyObject);
    set(KEX_SLOT_CURRENT_OBJECT, &CurrentObject);
    set(KEX_SLOT_DECLARE_METHOD, &DeclareMethod);
    set(KEX_SLOT_EVENT_TARGET, &EventTarget);
    set(KEX_SLOT_SET_OBJECT_ATTRIBUTE, &SetObjectAttribute);
    set(KEX_SLOT_SET_PROPERTY, &SetProperty);
    set(KEX_SLOT_GET_PROPERTY, &GetProperty);
    set(KEX_SLOT_FIRE_EVENT, &FireEvent);
    set(KEX_SLOT_RAISE_ERROR, &RaiseError);
    set(KEX_SLOT_SCRIPT_ERROR, &ScriptError);
    table_[KEX_SLOT_MODULE_INSTANCE] = 0x1234;
}

FakeHost::~FakeHost()
{
    // A later FakeHost may have taken the pointers over; then they are left as they are.
    if (g == this) {
        g = nullptr;
        g_args = nullptr;
    }
}

void FakeHost::ResetCall()
{
    returned_void = false;
    pushed.clear();
    log.clear();
}

const FakeHost::Method* FakeHost::FindMethod(KexObject object, const std::string& name) const
{
    for (const Method& m : methods)
        if (m.object == object && m.name == name)
            return &m;
    return nullptr;
}

intptr_t FakeHost::Call(KexObject object, const std::string& name, std::vector<Arg> args)
{
    const Method* m = FindMethod(object, name);
    // Returned before ResetCall, so the record of the previous call is still there.
    if (!m)
        return -999;
    ResetCall();
    args_ = std::move(args);
    current = object;
    return m->handler();
}

} // namespace kextest
