// A test extension for kexhost: a library that speaks the host protocol with nothing of KEX in
// it, so that the host's handling of events, nested calls and a misbehaving library can be
// tested. Its one function TESTNEW() makes an object whose methods each do one thing.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/kexhostproto.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Every call into the host goes through this table. `__ZQinit32` sets it, so it must run before
// the other functions here.
const uintptr_t* g_table = nullptr;

// The cast is unchecked: the function type and the slot constant must name the same host function,
// since the compiler cannot see a mismatch.
template <typename Fn> Fn Slot(int slot)
{
    return reinterpret_cast<Fn>(g_table[slot]);
}

int32_t PopInt()
{
    return Slot<KexPopIntegerFn>(KEX_SLOT_POP_INTEGER)();
}
intptr_t PushInt(int32_t v)
{
    return Slot<KexPushIntegerFn>(KEX_SLOT_PUSH_INTEGER)(v);
}
intptr_t Void()
{
    return Slot<KexReturnVoidFn>(KEX_SLOT_RETURN_VOID)();
}
KexObject Current()
{
    return Slot<KexCurrentObjectFn>(KEX_SLOT_CURRENT_OBJECT)();
}

// Two steps: the host makes a string handle from the text, then the handle is pushed. It is not
// released here, unlike the popped strings in `Join`.
intptr_t PushText(const char* text)
{
    KexString s = Slot<KexMakeStringFn>(KEX_SLOT_MAKE_STRING)(text);
    return Slot<KexPushStringFn>(KEX_SLOT_PUSH_STRING)(s);
}

// FIRE(a, b, c): fires "WMCOMMAND" with (a, b, c) and gives back the handler's result.
intptr_t Fire()
{
    // Arguments come off last first, and the declarators are initialised from left to right: for
    // FIRE(1, 2, 3) c is 3, b is 2 and a is 1.
    int32_t c = PopInt(), b = PopInt(), a = PopInt();
    KexObject self = Current();
    int32_t target = Slot<KexEventTargetFn>(KEX_SLOT_EVENT_TARGET)(self);
    // Pushed in call order, so these become the arguments of the event fired below.
    PushInt(a);
    PushInt(b);
    PushInt(c);
    Slot<KexFireEventFn>(KEX_SLOT_FIRE_EVENT)(target, "WMCOMMAND");
    // Read right after the event, then pushed as FIRE's own result.
    int32_t r = Slot<KexEventResultFn>(KEX_SLOT_EVENT_RESULT)();
    return PushInt(r);
}

// JOIN(a, b): the two strings joined with "+" (string arguments, last popped first).
intptr_t Join()
{
    KexString b = Slot<KexPopStringFn>(KEX_SLOT_POP_STRING)();
    KexString a = Slot<KexPopStringFn>(KEX_SLOT_POP_STRING)();
    char buffer[512];
    // Text beyond 511 characters is cut off to fit the buffer.
    std::snprintf(buffer, sizeof buffer, "%s+%s", Slot<KexStringPointerFn>(KEX_SLOT_STRING_POINTER)(a),
        Slot<KexStringPointerFn>(KEX_SLOT_STRING_POINTER)(b));
    // Released only now, because snprintf reads through the pointers the host gave for both
    // strings.
    Slot<KexReleaseStringFn>(KEX_SLOT_RELEASE_STRING)(a);
    Slot<KexReleaseStringFn>(KEX_SLOT_RELEASE_STRING)(b);
    return PushText(buffer);
}

// The misbehaviours.
intptr_t OverPop()
{
    // OVERPOP is declared with one integer, so the second pop asks for more than the call passed.
    PopInt();
    PopInt();
    return PushInt(0);
}
intptr_t BadString()
{
    // A number this library never received from the host as a string handle.
    Slot<KexStringPointerFn>(KEX_SLOT_STRING_POINTER)(987654);
    return PushInt(0);
}
intptr_t NoResult()
{
    // Declared with an integer result, but nothing is pushed.
    return 0;
}
intptr_t TwoResults()
{
    PushInt(1);
    return PushInt(2);
}
intptr_t WrongType()
{
    return PushText("text where an integer was declared");
}
intptr_t LeaveArgs()
{
    // The one declared argument is left unpopped.
    return PushInt(0);
}
intptr_t WrongPop()
{
    // The argument is declared as a string but popped as an integer.
    return PushInt(PopInt());
}
intptr_t Failing()
{
    Slot<KexScriptErrorFn>(KEX_SLOT_SCRIPT_ERROR)("testext(1): #-1 - deliberate failure");
    return Void();
}
intptr_t BadProperty()
{
    // TESTNEW declares only the property "_H" on its object, so "NOPE" is unknown there.
    return PushInt(static_cast<int32_t>(Slot<KexGetPropertyFn>(KEX_SLOT_GET_PROPERTY)(Current(), "NOPE", 0)));
}
intptr_t Raise()
{
    va_list* none = nullptr;
    Slot<KexRaiseErrorFn>(KEX_SLOT_RAISE_ERROR)("Demasiadas funciones!", none);
    return Void();
}
intptr_t DestroySelf()
{
    // The object is destroyed while its own method is still running, and the method still reports
    // its void result afterwards.
    Slot<KexDestroyObjectFn>(KEX_SLOT_DESTROY_OBJECT)(Current());
    return Void();
}
intptr_t MakeChild()
{
    // The child is owned by the current object, whereas TESTNEW makes its object with
    // `KEX_NO_OWNER`. Its number goes back as a plain integer.
    KexObject child = Slot<KexCreateObjectFn>(KEX_SLOT_CREATE_OBJECT)(Current());
    Slot<KexDeclarePropertyFn>(KEX_SLOT_DECLARE_PROPERTY)(child, "_H", KEX_TYPE_NATIVE, 0);
    Slot<KexSetPropertyFn>(KEX_SLOT_SET_PROPERTY)(child, "_H", 77, 0);
    return PushInt(child);
}
intptr_t Number()
{
    return PushInt(Slot<KexCurrentObjectFn>(KEX_SLOT_CURRENT_OBJECT)());
}

// `n` must equal the length of `types`, which is null for methods without arguments.
void Declare(
    KexObject o, const char* name, KexMethodHandler h, int32_t result, int32_t n, const int32_t* types)
{
    Slot<KexDeclareMethodFn>(KEX_SLOT_DECLARE_METHOD)(o, h, 1, name, result, n, types);
}

// The global object's DESTROY leaves a mark in $KEXHOST_TESTEXT_MARK, so that a test can see
// that the host released it at the end of a run.
intptr_t GlobalDestroy()
{
    // Without the variable nothing is written. Append mode gives each release its own line, so a
    // test can count them.
    if (const char* mark = std::getenv("KEXHOST_TESTEXT_MARK")) {
        if (FILE* f = std::fopen(mark, "a")) {
            std::fputs("destroyed\n", f);
            std::fclose(f);
        }
    }
    return Void();
}

// Three declarations: TESTNEW, a global object TESTSYS (empty record name), and a function whose
// name is longer than the record's 31 characters, found by its full name.
constexpr const char* kLongName = "TestFunctionWithANameLongerThanTheRecord";

} // namespace

EXPORT int32_t __ZQinit32(const uintptr_t* table)
{
    g_table = table;
    // The number of declarations, matching the indices 0 to 2 that `__ZQdecl32` accepts.
    return 3;
}

EXPORT int32_t __ZQdecl32(int32_t index, KexDeclarationRecord* record, char* name)
{
    if (index < 0 || index > 2)
        return -1;
    // The branches below fill in only what differs from zero: the second leaves the record's name
    // empty, the first leaves the argument count at 0.
    std::memset(record, 0, sizeof *record);
    if (index == 0) {
        std::strcpy(record->name, "TESTNEW");
        record->flags = KEX_DECL_FUNCTION | KEX_TYPE_INTEGER;
        std::strcpy(name, "TESTNEW");
    } else if (index == 1) {
        record->flags = 1;
        std::strcpy(name, "TESTSYS");
    } else {
        // Exactly the first 31 characters, in upper case and copied without a terminator; the
        // 40-character name goes out through `name`.
        std::memcpy(record->name, "TESTFUNCTIONWITHANAMELONGERTHAN", 31);
        record->flags = KEX_DECL_FUNCTION | KEX_TYPE_STRING;
        record->argument_count = 2;
        record->argument_types[0] = KEX_TYPE_INTEGER;
        record->argument_types[1] = KEX_TYPE_STRING;
        std::strcpy(name, kLongName);
    }
    return 1;
}

// Makes the global object under the given owner, gives it its DESTROY method, and registers it
// last, under the name `__ZQdecl32` reports for index 1.
EXPORT int32_t __ZQstart32(KexObject owner)
{
    KexObject o = Slot<KexCreateObjectFn>(KEX_SLOT_CREATE_OBJECT)(owner);
    Declare(o, "DESTROY", GlobalDestroy, KEX_TYPE_VOID, 0, nullptr);
    Slot<KexSetObjectAttributeFn>(KEX_SLOT_SET_OBJECT_ATTRIBUTE)(o, 3);
    Slot<KexRegisterGlobalFn>(KEX_SLOT_REGISTER_GLOBAL)("TESTSYS", o, 0);
    return 0;
}

// (integer, string) -> string: "<n>:<text>".
EXPORT void TestFunctionWithANameLongerThanTheRecord()
{
    // The string is the last argument, so it is popped before the integer.
    KexString s = Slot<KexPopStringFn>(KEX_SLOT_POP_STRING)();
    int32_t n = PopInt();
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%d:%s", n, Slot<KexStringPointerFn>(KEX_SLOT_STRING_POINTER)(s));
    Slot<KexReleaseStringFn>(KEX_SLOT_RELEASE_STRING)(s);
    PushText(buffer);
}

// Makes an ownerless object and pushes its number as the integer result. The signatures declared
// here are what the misbehaving handlers are measured against, so changing a type or a count can
// change what a method tests.
EXPORT void TESTNEW()
{
    KexObject o = Slot<KexCreateObjectFn>(KEX_SLOT_CREATE_OBJECT)(KEX_NO_OWNER);
    Slot<KexDeclarePropertyFn>(KEX_SLOT_DECLARE_PROPERTY)(o, "_H", KEX_TYPE_NATIVE, 0);
    const int32_t three_ints[] = { KEX_TYPE_INTEGER, KEX_TYPE_INTEGER, KEX_TYPE_INTEGER };
    const int32_t two_strings[] = { KEX_TYPE_STRING, KEX_TYPE_STRING };
    const int32_t one_int[] = { KEX_TYPE_INTEGER };
    const int32_t one_string[] = { KEX_TYPE_STRING };
    Declare(o, "FIRE", Fire, KEX_TYPE_INTEGER, 3, three_ints);
    Declare(o, "JOIN", Join, KEX_TYPE_STRING, 2, two_strings);
    Declare(o, "OVERPOP", OverPop, KEX_TYPE_INTEGER, 1, one_int);
    Declare(o, "BADSTRING", BadString, KEX_TYPE_INTEGER, 0, nullptr);
    Declare(o, "NORESULT", NoResult, KEX_TYPE_INTEGER, 0, nullptr);
    Declare(o, "TWORESULTS", TwoResults, KEX_TYPE_INTEGER, 0, nullptr);
    Declare(o, "WRONGTYPE", WrongType, KEX_TYPE_INTEGER, 0, nullptr);
    Declare(o, "LEAVEARGS", LeaveArgs, KEX_TYPE_INTEGER, 1, one_int);
    Declare(o, "WRONGPOP", WrongPop, KEX_TYPE_INTEGER, 1, one_string);
    Declare(o, "FAILING", Failing, KEX_TYPE_VOID, 0, nullptr);
    Declare(o, "BADPROPERTY", BadProperty, KEX_TYPE_INTEGER, 0, nullptr);
    Declare(o, "RAISE", Raise, KEX_TYPE_VOID, 0, nullptr);
    Declare(o, "DESTROYSELF", DestroySelf, KEX_TYPE_VOID, 0, nullptr);
    Declare(o, "MAKECHILD", MakeChild, KEX_TYPE_INTEGER, 0, nullptr);
    Declare(o, "NUMBER", Number, KEX_TYPE_INTEGER, 0, nullptr);
    PushInt(o);
}
