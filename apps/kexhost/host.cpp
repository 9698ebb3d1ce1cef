/*
 * Hosts a KEX extension library for Lua scripts. The library calls back through a table of plain
 * functions, the slots, which find the one Host through a global pointer. Each call into the
 * library runs in a Frame: Host::Invoke converts the script's arguments into it, the library pops
 * them and pushes a result, and Invoke checks the frame and hands the result to Lua. Errors met in
 * slots are recorded in the frame and raised in Lua only after the library has returned. Start
 * must succeed before scripts run, and Shutdown releases what the library registered.
 */
#include "host.h"

#include "hostwindow.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace kexhostapp {

void OpenUserLibrary(lua_State* L); // user.cpp: the USER global
void AddPictureFunctions(lua_State* L); // pictures.cpp: kexhost.snapshot, kexhost.pixel
void AddPresentingFunctions(lua_State* L); // presenting.cpp: kexhost.showform, run, mouse, ...

namespace {

// Registry keys: the first names the metatable that marks a userdata as a host object, the second
// the table from object id to its Lua value.
constexpr const char* kObjectMeta = "kexhost.object";
constexpr const char* kObjectCache = "kexhost.objects";
// A token that the result callbacks hand back; handlers return it as their own result.
constexpr intptr_t kResultToken = 1;
// A library that never ends its declaration list is cut off here.
constexpr int32_t kMaxDeclarations = 4096;

// The slots get no context argument, so this pointer is how they reach the host. It is set by the
// constructor and cleared by the destructor.
Host* g_host = nullptr;

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const char* TypeName(int32_t type)
{
    switch (type) {
    case KEX_TYPE_VOID:
        return "no value";
    case KEX_TYPE_INTEGER:
        return "integer";
    case KEX_TYPE_STRING:
        return "string";
    case KEX_TYPE_NATIVE:
        return "native handle";
    default:
        return "unknown type";
    }
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    // The first pass works on a copy because a va_list cannot be read twice, and the second pass
    // needs args when the text exceeds 511 characters.
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        // One byte more than the text is reserved for the terminator vsnprintf writes, then cut
        // off again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// ---- the callback table ------------------------------------------------------------------
// Each slot is a plain function on the one host. None of them throws or raises a Lua error.

KexString SlotMakeString(const char* text)
{
    Host& h = TheHost();
    if (!text) {
        // The misuse is recorded and will fail the call, but the library still gets a valid handle
        // to an empty string to continue with.
        h.Misuse("MakeString", "null text");
        text = "";
    }
    KexString s = h.NewString(text);
    // The frame lists the handle, so PopFrame frees the string if the library has not released it
    // by then.
    h.Top().strings.push_back(s);
    return s;
}

const char* SlotStringPointer(KexString handle)
{
    Host& h = TheHost();
    const std::string* s = h.FindString(handle);
    if (!s) {
        h.Misuse("StringPointer", Format("unknown string handle %d", handle));
        return "";
    }
    // The pointer leads into the stored string, so it is good only until the handle is released or
    // its frame ends.
    return s->c_str();
}

void SlotReleaseString(KexString handle)
{
    Host& h = TheHost();
    if (!h.ReleaseString(handle))
        h.Misuse("ReleaseString", Format("unknown string handle %d", handle));
}

void SlotRegisterGlobal(const char* name, KexObject object, int32_t)
{
    Host& h = TheHost();
    if (!name || !*name) {
        h.Misuse("RegisterGlobal", "empty name");
        return;
    }
    if (!h.FindObject(object)) {
        h.Misuse("RegisterGlobal", Format("%s: no object %d", name, object));
        return;
    }
    lua_State* L = h.Lua();
    if (!lua_checkstack(L, 2))
        return;
    PushObject(L, object);
    lua_setglobal(L, name);
    h.NoteGlobal(object);
}

int32_t SlotEventResult()
{
    // The answer of the last event fired within the current call, as Fire left it.
    return TheHost().Top().event_result;
}

bool PopArgument(const char* slot, int32_t type, Value& out)
{
    Host& h = TheHost();
    Frame& f = h.Top();
    if (f.arguments.empty()) {
        h.Misuse(slot, "popped past the arguments");
        return false;
    }
    // Arguments come off the end: after a call with (1, "a") the library pops the string first and
    // the integer second. A value of the wrong type is consumed all the same.
    out = std::move(f.arguments.back());
    f.arguments.pop_back();
    if (out.type != type) {
        h.Misuse(slot, Format("the argument is a %s", TypeName(out.type)));
        return false;
    }
    return true;
}

int32_t SlotPopInteger()
{
    Value v;
    // The 0 returned on a mismatch merely lets the library run on. The recorded misuse turns the
    // whole call into an error.
    return PopArgument("PopInteger", KEX_TYPE_INTEGER, v) ? v.integer : 0;
}

KexString SlotPopString()
{
    Value v;
    if (!PopArgument("PopString", KEX_TYPE_STRING, v))
        return 0;
    Host& h = TheHost();
    KexString s = h.NewString(v.text);
    h.Top().strings.push_back(s);
    return s;
}

intptr_t SlotReturnVoid()
{
    TheHost().Top().returned_void = true;
    return kResultToken;
}

intptr_t SlotPushInteger(int32_t value)
{
    Value v;
    v.type = KEX_TYPE_INTEGER;
    v.integer = value;
    // Pushed values serve two purposes: Fire takes those present as the arguments of the event,
    // and what is left at the end of the call is its result.
    TheHost().Top().pushed.push_back(std::move(v));
    return kResultToken;
}

intptr_t SlotPushString(KexString handle)
{
    Host& h = TheHost();
    const std::string* s = h.FindString(handle);
    if (!s) {
        h.Misuse("PushString", Format("unknown string handle %d", handle));
        return 0;
    }
    Value v;
    v.type = KEX_TYPE_STRING;
    v.text = *s;
    // Pushing uses up the handle: the text has been copied into the value, and a second push of
    // the same handle is misuse.
    h.ReleaseString(handle);
    h.Top().pushed.push_back(std::move(v));
    return kResultToken;
}

void SlotDeclareProperty(KexObject object, const char* name, int32_t type, int32_t)
{
    Host& h = TheHost();
    HostObject* o = h.FindObject(object);
    if (!o) {
        h.Misuse("DeclareProperty", Format("no object %d", object));
        return;
    }
    if (!name || !*name) {
        h.Misuse("DeclareProperty", "empty property name");
        return;
    }
    if (type != KEX_TYPE_INTEGER && type != KEX_TYPE_NATIVE) {
        h.Misuse("DeclareProperty", Format("%s: property type %d is not supported", name, type));
        return;
    }
    // Declaring a property again changes its type but keeps its value and its place in the order.
    auto [it, added] = o->properties.try_emplace(name);
    it->second.type = type;
    if (added)
        o->property_order.push_back(name);
}

KexObject SlotCreateObject(KexObject owner)
{
    Host& h = TheHost();
    KexObject id = h.NewObject(owner, false);
    // Noting the new id in the frame lets Invoke recognise it when the same call returns it as an
    // integer.
    h.Top().created.push_back(id);
    return id;
}

void SlotDestroyObject(KexObject object)
{
    Host& h = TheHost();
    HostObject* o = h.FindObject(object);
    if (!o) {
        h.Misuse("DestroyObject", Format("no object %d", object));
        return;
    }
    // Objects the host made, such as FORM, may not be removed by the library.
    if (o->host_owned) {
        h.Misuse("DestroyObject", Format("object %d belongs to the host", object));
        return;
    }
    h.RemoveObject(object);
}

KexObject SlotCurrentObject()
{
    return TheHost().Top().current;
}

bool ValidArgumentType(int32_t t)
{
    return t == KEX_TYPE_INTEGER || t == KEX_TYPE_STRING || t == KEX_TYPE_NATIVE;
}

void SlotDeclareMethod(KexObject object, KexMethodHandler handler, int32_t flags, const char* name,
    int32_t result_type, int32_t argument_count, const int32_t* argument_types)
{
    Host& h = TheHost();
    HostObject* o = h.FindObject(object);
    if (!o) {
        h.Misuse("DeclareMethod", Format("no object %d", object));
        return;
    }
    if (!name || !*name || !handler) {
        h.Misuse("DeclareMethod", "a method needs a name and a handler");
        return;
    }
    if (result_type != KEX_TYPE_VOID && result_type != KEX_TYPE_INTEGER && result_type != KEX_TYPE_STRING) {
        h.Misuse("DeclareMethod", Format("%s: result type %d is not supported", name, result_type));
        return;
    }
    if (argument_count < 0 || argument_count > KEX_DECL_MAX_ARGS || (argument_count > 0 && !argument_types)) {
        h.Misuse("DeclareMethod", Format("%s: bad argument count %d", name, argument_count));
        return;
    }
    // The method is built aside and added only after every check has passed, so a bad declaration
    // leaves the object as it was.
    Method m;
    m.name = name;
    m.handler = handler;
    m.result = result_type;
    for (int32_t i = 0; i < argument_count; ++i) {
        if (!ValidArgumentType(argument_types[i])) {
            h.Misuse("DeclareMethod", Format("%s: argument %d has type %d", name, i + 1, argument_types[i]));
            return;
        }
        m.arguments.push_back(argument_types[i]);
    }
    (void)flags;
    for (Method& existing : o->methods) {
        // A duplicate is refused, as FindMethod returns the first match and the later handler
        // could not be reached.
        if (existing.name == m.name) {
            h.Misuse("DeclareMethod", Format("%s declared twice on object %d", name, object));
            return;
        }
    }
    o->methods.push_back(std::move(m));
}

int32_t SlotEventTarget(KexObject object)
{
    Host& h = TheHost();
    if (!h.FindObject(object))
        h.Misuse("EventTarget", Format("no object %d", object));
    // An object's id serves as its event target, and Fire looks the object up again by the same
    // number.
    return object;
}

void SlotSetObjectAttribute(KexObject object, int32_t attribute)
{
    Host& h = TheHost();
    if (HostObject* o = h.FindObject(object))
        o->attribute = attribute;
    else
        h.Misuse("SetObjectAttribute", Format("no object %d", object));
}

Property* FindProperty(const char* slot, KexObject object, const char* name)
{
    Host& h = TheHost();
    HostObject* o = h.FindObject(object);
    if (!o) {
        // Usually a script that passed something other than an object where one was expected.
        h.Fail(Format("%s: %d is not an object", slot, object));
        return nullptr;
    }
    if (!name) {
        h.Misuse(slot, "null property name");
        return nullptr;
    }
    auto it = o->properties.find(name);
    if (it == o->properties.end()) {
        h.Fail(Format("%s: object %d has no property \"%s\"", slot, object, name));
        return nullptr;
    }
    return &it->second;
}

void SlotSetProperty(KexObject object, const char* name, uint32_t value, int32_t)
{
    // When the property is missing nothing is written, and the error FindProperty recorded ends
    // the call.
    if (Property* p = FindProperty("SetProperty", object, name))
        p->value = value;
}

uint32_t SlotGetProperty(KexObject object, const char* name, int32_t)
{
    Property* p = FindProperty("GetProperty", object, name);
    return p ? p->value : 0;
}

void SlotFireEvent(int32_t target, const char* event)
{
    // A null name becomes an empty one, so the lookup in Fire works on a real string.
    TheHost().Fire(target, event ? event : "");
}

void SlotRaiseError(const char* format, va_list* args)
{
    std::string text = "RaiseError";
    if (format) {
        if (args) {
            va_list copy;
            // Formatting from a copy leaves the library's own argument list unread. Text beyond
            // 2047 characters is cut.
            va_copy(copy, *args);
            char buffer[2048];
            std::vsnprintf(buffer, sizeof buffer, format, copy);
            va_end(copy);
            text = buffer;
        } else {
            // Without arguments the text is taken literally, so a percent sign in it is not
            // treated as a format.
            text = format;
        }
    }
    // A fatal configuration error of the library: the host cannot go on.
    std::fprintf(stderr, "kexhost: fatal error from the library: %s\n", text.c_str());
    std::fflush(stderr);
    std::exit(1);
}

void SlotScriptError(const char* text)
{
    TheHost().Fail(text && *text ? text : "unknown library error");
}

// ---- Lua binding -------------------------------------------------------------------------

struct LuaObject {
    // Just the id is held, not a pointer, so a Lua value that outlives its object can be
    // recognised as destroyed by a failed lookup.
    KexObject id;
};

KexObject CheckObjectArg(lua_State* L, int index)
{
    auto* u = static_cast<LuaObject*>(luaL_testudata(L, index, kObjectMeta));
    // 0 means that the value is not a host object. A destroyed object still gives its id.
    return u ? u->id : 0;
}

// Adds the caller's position to an error message on top of the stack and raises it.
[[noreturn]] int RaiseWithPosition(lua_State* L)
{
    if (lua_type(L, -1) == LUA_TSTRING) {
        // Level 1 is the function that called into the host, so the message begins with the
        // script's own line.
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    lua_error(L);
    std::abort(); // not reached
}

// Converts the script's arguments by their type codes; on failure pushes a message.
bool ConvertArguments(lua_State* L, const std::string& what, const std::vector<int32_t>& types, int first,
    std::vector<Value>& out)
{
    for (size_t i = 0; i < types.size(); ++i) {
        int index = first + static_cast<int>(i);
        Value v;
        // Native handles travel as integers, so the library pops them with PopInteger.
        v.type = types[i] == KEX_TYPE_STRING ? KEX_TYPE_STRING : KEX_TYPE_INTEGER;
        if (v.type == KEX_TYPE_INTEGER) {
            if (KexObject id = CheckObjectArg(L, index)) {
                v.integer = id;
            } else {
                int isnum = 0;
                lua_Integer n = lua_tointegerx(L, index, &isnum);
                // Lua would convert a string such as "5" by itself, so strings are ruled out
                // explicitly. A float with a whole value such as 3.0 passes, 3.5 does not.
                if (!isnum || lua_type(L, index) == LUA_TSTRING) {
                    lua_pushfstring(L, "%s: argument %d must be an integer or an object, not %s",
                        what.c_str(), static_cast<int>(i) + 1, luaL_typename(L, index));
                    return false;
                }
                // Lua integers have 64 bits and the library's 32, so 2147483648 is refused here
                // instead of wrapping to a negative number.
                if (n < INT32_MIN || n > INT32_MAX) {
                    lua_pushfstring(L, "%s: argument %d (%I) does not fit in 32 bits", what.c_str(),
                        static_cast<int>(i) + 1, n);
                    return false;
                }
                v.integer = static_cast<int32_t>(n);
            }
        } else {
            int t = lua_type(L, index);
            // Numbers are accepted as strings, as Lua does elsewhere: 5 arrives as "5".
            if (t != LUA_TSTRING && t != LUA_TNUMBER) {
                lua_pushfstring(L, "%s: argument %d must be a string, not %s", what.c_str(),
                    static_cast<int>(i) + 1, luaL_typename(L, index));
                return false;
            }
            size_t len = 0;
            const char* s = lua_tolstring(L, index, &len);
            // The library reads C strings, which would end at the first NUL and silently lose the
            // rest.
            if (std::memchr(s, '\0', len)) {
                lua_pushfstring(
                    L, "%s: argument %d contains a NUL character", what.c_str(), static_cast<int>(i) + 1);
                return false;
            }
            v.text.assign(s, len);
        }
        out.push_back(std::move(v));
    }
    return true;
}

std::string CountText(size_t n)
{
    return Format("%zu argument%s", n, n == 1 ? "" : "s");
}

// obj:METHOD(...): upvalue 1 is the object id, upvalue 2 the method name.
int CallMethodInner(lua_State* L)
{
    Host& h = TheHost();
    KexObject id = static_cast<KexObject>(lua_tointeger(L, lua_upvalueindex(1)));
    std::string name = lua_tostring(L, lua_upvalueindex(2));
    // Catches obj.METHOD(...) written without the colon, and a method taken from one object but
    // called on another.
    if (CheckObjectArg(L, 1) != id) {
        lua_pushfstring(L, "%s: call it as obj:%s(...)", name.c_str(), name.c_str());
        return -1;
    }
    HostObject* o = h.FindObject(id);
    const Method* m = o ? o->FindMethod(name) : nullptr;
    if (!m) {
        lua_pushfstring(L, "%s: object %d was destroyed", name.c_str(), static_cast<int>(id));
        return -1;
    }
    // The object itself is the first argument and is not counted.
    int given = lua_gettop(L) - 1;
    if (given != static_cast<int>(m->arguments.size())) {
        lua_pushfstring(
            L, "%s: expected %s, got %d", name.c_str(), CountText(m->arguments.size()).c_str(), given);
        return -1;
    }
    Method copy = *m; // the handler may destroy the object
    int n = h.Invoke(L, copy.name, id, copy.handler, nullptr, copy.result, copy.arguments, 2);
    // The release is noted so that Shutdown does not call DESTROY a second time on an object the
    // script has already released.
    if (n >= 0 && copy.name == "DESTROY")
        h.NoteReleased(id);
    return n;
}

int CallMethod(lua_State* L)
{
    // lua_error may leave by a long jump that skips destructors. The inner function therefore
    // returns -1 with the message on the stack, and the error is raised here, where no C++ object
    // is alive. The other Inner functions are split off for the same reason.
    int n = CallMethodInner(L);
    if (n < 0)
        RaiseWithPosition(L);
    return n;
}

// A declared function: upvalue 1 is its index among the declarations.
int CallFunctionInner(lua_State* L)
{
    Host& h = TheHost();
    // The index points into the list built by Start, so the order of the declarations must not
    // change afterwards.
    size_t index = static_cast<size_t>(lua_tointeger(L, lua_upvalueindex(1)));
    const Declaration& d = h.Declarations().at(index);
    std::vector<int32_t> types(d.record.argument_types, d.record.argument_types + d.record.argument_count);
    int given = lua_gettop(L);
    if (given != d.record.argument_count) {
        lua_pushfstring(L, "%s: expected %s, got %d", d.name.c_str(), CountText(types.size()).c_str(), given);
        return -1;
    }
    // The low byte of the flags is taken as the result type. Arguments start at stack index 1, as
    // a function has no object before them.
    return h.Invoke(L, d.name, 0, nullptr, d.function, static_cast<int32_t>(d.record.flags & 0xFF), types, 1);
}

int CallFunction(lua_State* L)
{
    int n = CallFunctionInner(L);
    if (n < 0)
        RaiseWithPosition(L);
    return n;
}

int ObjectIndexInner(lua_State* L)
{
    Host& h = TheHost();
    KexObject id = CheckObjectArg(L, 1);
    if (lua_type(L, 2) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    std::string key = lua_tostring(L, 2);
    // Names are looked up in a fixed order: handle, properties, methods, then the script's own
    // fields. The handle is answered before the object is looked up, so it can be read even after
    // the object was destroyed.
    if (key == "handle") {
        lua_pushinteger(L, id);
        return 1;
    }
    HostObject* o = h.FindObject(id);
    if (!o) {
        lua_pushfstring(L, "object %d was destroyed (reading %s)", static_cast<int>(id), key.c_str());
        return -1;
    }
    auto p = o->properties.find(key);
    if (p != o->properties.end()) {
        // The same 32 bits are read by type: 0xFFFFFFFF gives 4294967295 as a native handle and -1
        // as an integer.
        if (p->second.type == KEX_TYPE_NATIVE)
            lua_pushinteger(L, static_cast<lua_Integer>(p->second.value));
        else
            lua_pushinteger(L, static_cast<int32_t>(p->second.value));
        return 1;
    }
    if (const Method* m = o->FindMethod(key)) {
        lua_pushinteger(L, id);
        // The name as declared goes into the closure, so obj.show carries SHOW when that is the
        // method found.
        lua_pushstring(L, m->name.c_str());
        lua_pushcclosure(L, CallMethod, 2);
        return 1;
    }
    // Fields the script stored (event handlers).
    lua_getiuservalue(L, 1, 1);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

int ObjectIndex(lua_State* L)
{
    int n = ObjectIndexInner(L);
    if (n < 0)
        RaiseWithPosition(L);
    return n;
}

int ObjectNewIndexInner(lua_State* L)
{
    Host& h = TheHost();
    KexObject id = CheckObjectArg(L, 1);
    if (lua_type(L, 2) != LUA_TSTRING) {
        lua_pushstring(L, "host objects take only named fields");
        return -1;
    }
    std::string key = lua_tostring(L, 2);
    HostObject* o = h.FindObject(id);
    if (!o) {
        lua_pushfstring(L, "object %d was destroyed (setting %s)", static_cast<int>(id), key.c_str());
        return -1;
    }
    if (key == "handle") {
        lua_pushstring(L, "the handle of an object cannot be changed");
        return -1;
    }
    auto p = o->properties.find(key);
    if (p != o->properties.end()) {
        // Scripts may change the properties of the host's own objects only. Those of library
        // objects change through SlotSetProperty.
        if (!o->host_owned) {
            lua_pushfstring(
                L, "property %s belongs to the library and cannot be set by a script", key.c_str());
            return -1;
        }
        int isnum = 0;
        lua_Integer n = lua_tointegerx(L, 3, &isnum);
        // The range covers signed and unsigned readings, so -1 and 4294967295 are both accepted
        // and store the same bits.
        if (!isnum || n < INT32_MIN || n > UINT32_MAX) {
            lua_pushfstring(L, "property %s takes a 32-bit integer", key.c_str());
            return -1;
        }
        p->second.value = static_cast<uint32_t>(n);
        return 0;
    }
    // A stored field of this name could not be read back, as ObjectIndex finds the method first,
    // so the assignment is refused.
    if (o->FindMethod(key)) {
        lua_pushfstring(L, "%s is a method and cannot be replaced", key.c_str());
        return -1;
    }
    // Anything else goes into the table attached to the userdata. Fire looks there for handlers,
    // so obj.Name = function is how a script subscribes to the event Name.
    lua_getiuservalue(L, 1, 1);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_rawset(L, -3);
    return 0;
}

int ObjectNewIndex(lua_State* L)
{
    int n = ObjectNewIndexInner(L);
    if (n < 0)
        RaiseWithPosition(L);
    return n;
}

int ObjectToString(lua_State* L)
{
    KexObject id = CheckObjectArg(L, 1);
    lua_pushfstring(
        L, "kexobject %d%s", static_cast<int>(id), TheHost().FindObject(id) ? "" : " (destroyed)");
    return 1;
}

// kexhost.methods(obj): the method names in declaration order.
int LibMethods(lua_State* L)
{
    KexObject id = CheckObjectArg(L, 1);
    HostObject* o = TheHost().FindObject(id);
    // An argument that is not a host object gives id 0, which is expected to find nothing, so one
    // test covers both wrong and destroyed values.
    if (!o)
        return luaL_argerror(L, 1, "a live host object expected");
    lua_createtable(L, static_cast<int>(o->methods.size()), 0);
    int i = 1;
    for (const Method& m : o->methods) {
        lua_pushstring(L, m.name.c_str());
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

// kexhost.properties(obj): the property names in declaration order.
int LibProperties(lua_State* L)
{
    KexObject id = CheckObjectArg(L, 1);
    HostObject* o = TheHost().FindObject(id);
    if (!o)
        return luaL_argerror(L, 1, "a live host object expected");
    lua_createtable(L, static_cast<int>(o->property_order.size()), 0);
    int i = 1;
    for (const std::string& p : o->property_order) {
        lua_pushstring(L, p.c_str());
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

// os.exit as the script sees it: the library's objects are released first, as at a normal end.
int ExitAfterShutdown(lua_State* L)
{
    TheHost().Shutdown();
    // Upvalue 1 is the original os.exit. It is moved below the script's arguments and called with
    // them unchanged.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// kexhost.isobject(v): true when v is a host object (live or destroyed).
int LibIsObject(lua_State* L)
{
    lua_pushboolean(L, CheckObjectArg(L, 1) != 0);
    return 1;
}

} // namespace

// ---- objects, strings, frames -------------------------------------------------------------

const Method* HostObject::FindMethod(const std::string& name) const
{
    // An exact match anywhere wins over an upper-case one. "show" finds SHOW, while a method
    // declared as "Show" is found only under that spelling. The pointer leads into the method
    // list, so callers copy the method before running code that may change it.
    for (const Method& m : methods)
        if (m.name == name)
            return &m;
    std::string upper = Upper(name);
    for (const Method& m : methods)
        if (m.name == upper)
            return &m;
    return nullptr;
}

Host& TheHost()
{
    // Requires a living Host, as the pointer is not tested.
    return *g_host;
}

Host::Host()
{
    g_host = this;
    const char* trace = std::getenv("KEXHOST_TRACE");
    trace_ = trace && *trace && std::strcmp(trace, "0") != 0;
    // This bottom frame stays for the host's whole life, so slots called outside any library call
    // still have a frame to work on. Fire recognises that state by a frame count of 1.
    frames_.emplace_back();
    frames_.back().what = "kexhost";
    BuildTable();
}

Host::~Host()
{
    if (g_host == this)
        g_host = nullptr;
    // The library stays loaded: its static objects may still be destroyed at exit.
}

void Host::BuildTable()
{
    // Slots that are not filled below stay 0.
    table_.assign(KEX_HOST_SLOT_COUNT, 0);
    auto set
        = [this](int slot, auto fn) { table_[static_cast<size_t>(slot)] = reinterpret_cast<uintptr_t>(fn); };
    set(KEX_SLOT_MAKE_STRING, &SlotMakeString);
    set(KEX_SLOT_STRING_POINTER, &SlotStringPointer);
    set(KEX_SLOT_RELEASE_STRING, &SlotReleaseString);
    set(KEX_SLOT_REGISTER_GLOBAL, &SlotRegisterGlobal);
    set(KEX_SLOT_EVENT_RESULT, &SlotEventResult);
    set(KEX_SLOT_POP_INTEGER, &SlotPopInteger);
    set(KEX_SLOT_POP_STRING, &SlotPopString);
    set(KEX_SLOT_RETURN_VOID, &SlotReturnVoid);
    set(KEX_SLOT_PUSH_INTEGER, &SlotPushInteger);
    set(KEX_SLOT_PUSH_STRING, &SlotPushString);
    set(KEX_SLOT_DECLARE_PROPERTY, &SlotDeclareProperty);
    set(KEX_SLOT_CREATE_OBJECT, &SlotCreateObject);
    set(KEX_SLOT_DESTROY_OBJECT, &SlotDestroyObject);
    set(KEX_SLOT_CURRENT_OBJECT, &SlotCurrentObject);
    set(KEX_SLOT_DECLARE_METHOD, &SlotDeclareMethod);
    set(KEX_SLOT_EVENT_TARGET, &SlotEventTarget);
    set(KEX_SLOT_SET_OBJECT_ATTRIBUTE, &SlotSetObjectAttribute);
    set(KEX_SLOT_SET_PROPERTY, &SlotSetProperty);
    set(KEX_SLOT_GET_PROPERTY, &SlotGetProperty);
    set(KEX_SLOT_FIRE_EVENT, &SlotFireEvent);
    set(KEX_SLOT_RAISE_ERROR, &SlotRaiseError);
    set(KEX_SLOT_SCRIPT_ERROR, &SlotScriptError);
    // The host's own module word: the main program's load address.
    table_[KEX_SLOT_MODULE_INSTANCE] = 0;
    Dl_info info {};
    // If the address cannot be found the slot keeps the 0 set above.
    if (dladdr(reinterpret_cast<const void*>(&TheHost), &info))
        table_[KEX_SLOT_MODULE_INSTANCE] = reinterpret_cast<uintptr_t>(info.dli_fbase);
}

KexObject Host::NewObject(KexObject owner, bool host_owned)
{
    // Ids count upwards, so the object made after a removal does not take over the removed one's
    // number, and an old Lua value goes on reading as destroyed.
    KexObject id = next_object_++;
    if (next_object_ <= 0)
        next_object_ = 1;
    auto o = std::make_unique<HostObject>();
    o->id = id;
    o->owner = owner;
    o->host_owned = host_owned;
    objects_[id] = std::move(o);
    return id;
}

HostObject* Host::FindObject(KexObject id)
{
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second.get();
}

void Host::RemoveObject(KexObject id)
{
    objects_.erase(id);
    // The Lua value stays valid as a destroyed object; only the cache forgets it.
    if (L_ && lua_checkstack(L_, 3)) {
        // Clearing the cache entry stops PushObject from handing out this value again and lets Lua
        // collect it once the script drops it.
        lua_getfield(L_, LUA_REGISTRYINDEX, kObjectCache);
        lua_pushnil(L_);
        lua_rawseti(L_, -2, id);
        lua_pop(L_, 1);
    }
}

KexString Host::NewString(const std::string& text)
{
    KexString id = next_string_++;
    if (next_string_ <= 0)
        next_string_ = 1;
    strings_[id] = text;
    return id;
}

const std::string* Host::FindString(KexString handle)
{
    auto it = strings_.find(handle);
    return it == strings_.end() ? nullptr : &it->second;
}

bool Host::ReleaseString(KexString handle)
{
    return strings_.erase(handle) != 0;
}

void Host::Fail(const std::string& text)
{
    Frame& f = Top();
    // The first error is kept, since later ones in the same call are often just its consequences.
    if (f.error.empty())
        f.error = text;
}

void Host::Misuse(const char* slot, const std::string& text)
{
    Fail(Format("%s: library misuse in %s: %s", Top().what.c_str(), slot, text.c_str()));
}

void Host::PushFrame(const std::string& what, KexObject current)
{
    frames_.emplace_back();
    // Frames nest: a library call may fire an event whose Lua handler calls the library again, and
    // each level keeps its own arguments, results and first error.
    frames_.back().what = what;
    frames_.back().current = current;
}

Frame Host::PopFrame()
{
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    // Handles released earlier are still listed here, and erasing them again does nothing. Objects
    // made during the call live on.
    for (KexString s : f.strings)
        strings_.erase(s);
    return f;
}

int Host::Invoke(lua_State* L, const std::string& what, KexObject current, KexMethodHandler handler,
    KexDeclaredFn function, int32_t result_type, const std::vector<int32_t>& types, int first)
{
    std::vector<Value> arguments;
    // Conversion comes before the frame is pushed, so the library is not called at all with bad
    // arguments.
    if (!ConvertArguments(L, what, types, first, arguments))
        return -1;
    std::string traced;
    // The arguments are written out now because the next steps move them into the frame and the
    // library consumes them.
    if (trace_) {
        for (const Value& v : arguments)
            traced += (traced.empty() ? "" : ", ")
                + (v.type == KEX_TYPE_STRING ? "\"" + v.text + "\"" : std::to_string(v.integer));
        traced = (current ? Format("object %d:", current) : std::string()) + what + "(" + traced + ")";
    }
    PushFrame(what, current);
    Top().arguments = std::move(arguments);
    // Callers give either a handler or a function and pass null for the other.
    if (handler)
        handler();
    else
        function();
    Frame f = PopFrame();
    if (trace_) {
        std::string result = !f.error.empty()     ? "error: " + f.error
            : f.returned_void                     ? std::string("(no value)")
            : f.pushed.empty()                    ? std::string("(nothing)")
            : f.pushed[0].type == KEX_TYPE_STRING ? "\"" + f.pushed[0].text + "\""
                                                  : std::to_string(f.pushed[0].integer);
        std::fprintf(stderr, "kexhost trace: %s -> %s\n", traced.c_str(), result.c_str());
    }

    // The recorded error is checked first: a library that stopped early also leaves arguments or
    // no result behind, and those messages would hide the cause.
    if (!f.error.empty()) {
        lua_pushstring(L, f.error.c_str());
        return -1;
    }
    if (!f.arguments.empty()) {
        lua_pushfstring(L, "%s: library misuse: %d argument(s) left unpopped", what.c_str(),
            static_cast<int>(f.arguments.size()));
        return -1;
    }
    // Exactly one result is expected, and declaring no value counts as one. ReturnVoid together
    // with one pushed integer makes 2 and is refused.
    size_t results = f.pushed.size() + (f.returned_void ? 1 : 0);
    if (results == 0) {
        lua_pushfstring(L, "%s: library misuse: returned without a result", what.c_str());
        return -1;
    }
    if (results > 1) {
        lua_pushfstring(L, "%s: library misuse: %d results", what.c_str(), static_cast<int>(results));
        return -1;
    }
    int32_t got = f.returned_void ? KEX_TYPE_VOID : f.pushed[0].type;
    if (got != result_type) {
        lua_pushfstring(L, "%s: library misuse: declared a result of %s but gave %s", what.c_str(),
            TypeName(result_type), TypeName(got));
        return -1;
    }
    if (got == KEX_TYPE_VOID)
        return 0;
    if (got == KEX_TYPE_STRING) {
        lua_pushlstring(L, f.pushed[0].text.data(), f.pushed[0].text.size());
        return 1;
    }
    int32_t n = f.pushed[0].integer;
    // An integer that names an object made by this very call comes back as that object.
    if (std::find(f.created.begin(), f.created.end(), n) != f.created.end() && FindObject(n))
        PushObject(L, n);
    else
        lua_pushinteger(L, n);
    return 1;
}

void Host::Fire(int32_t target, const char* event)
{
    Frame& f = Top();
    // The values pushed so far become the event's arguments and leave the frame, so Invoke does
    // not mistake them for the result of the call.
    std::vector<Value> values = std::move(f.pushed);
    f.pushed.clear();
    // An event without a handler thus answers 0, not the answer of an earlier event.
    f.event_result = 0;
    lua_State* L = L_;
    if (!FindObject(target)) {
        Misuse("FireEvent", Format("no object %d", target));
        return;
    }
    // The 4 extra places are for the object, its field table, the handler and the object again as
    // self.
    if (!lua_checkstack(L, static_cast<int>(values.size()) + 4))
        return;
    int top = lua_gettop(L);
    PushObject(L, target);
    lua_getiuservalue(L, -1, 1);
    // The fields sit in a plain table of their own, so a property or method with the event's name
    // is not taken for a handler.
    lua_getfield(L, -1, event);
    if (!lua_isfunction(L, -1)) {
        lua_settop(L, top);
        return;
    }
    lua_pushvalue(L, top + 1); // self
    for (const Value& v : values) {
        if (v.type == KEX_TYPE_STRING)
            lua_pushlstring(L, v.text.data(), v.text.size());
        else
            lua_pushinteger(L, v.integer);
    }
    // The protected call keeps a Lua error from jumping over the library's frames that lie between
    // the script and this handler. The extra argument is self.
    if (lua_pcall(L, static_cast<int>(values.size()) + 1, 1, 0) != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        std::string text = Format("%s handler: %s", event, msg ? msg : "error object is not a string");
        // An event outside any call (from a message loop of the host's own) has no call to end.
        if (frames_.size() == 1)
            std::fprintf(stderr, "kexhost: %s\n", text.c_str());
        else
            Fail(text);
    } else if (lua_isboolean(L, -1)) {
        // Top is asked again instead of using f, because calls made by the handler pushed and
        // popped frames and the reference may no longer hold.
        Top().event_result = lua_toboolean(L, -1) ? 1 : 0;
    } else {
        int isnum = 0;
        lua_Integer n = lua_tointegerx(L, -1, &isnum);
        // true gives 1, 3.0 gives 3, and nil or other values without a whole number give 0.
        Top().event_result = isnum ? static_cast<int32_t>(n) : 0;
    }
    lua_settop(L, top);
}

void Host::Shutdown()
{
    lua_State* L = L_;
    if (!L)
        return;
    // Objects are released in the reverse of the order they were registered in, so a later one
    // that relies on an earlier one goes first.
    for (auto it = globals_.rbegin(); it != globals_.rend(); ++it) {
        HostObject* o = FindObject(*it);
        const Method* m = o ? o->FindMethod("DESTROY") : nullptr;
        // Objects the script has released are passed over, and so are those whose DESTROY wants
        // arguments, as there are none to give.
        if (!m || !m->arguments.empty()
            || std::find(released_.begin(), released_.end(), *it) != released_.end())
            continue;
        Method destroy = *m;
        int top = lua_gettop(L);
        // The argument list is empty, so top + 1 is never read. A failure is reported and the
        // remaining objects are still released.
        if (Invoke(L, destroy.name, *it, destroy.handler, nullptr, destroy.result, destroy.arguments, top + 1)
            < 0)
            std::fprintf(stderr, "kexhost: releasing object %d: %s\n", *it, lua_tostring(L, -1));
        lua_settop(L, top);
    }
    // With the list empty and the window set to 0, a second Shutdown, such as one at the end of a
    // script after os.exit began, finds nothing to do.
    globals_.clear();
    if (window_) {
        DestroyHostWindow(window_);
        window_ = 0;
    }
}

bool Host::Start(lua_State* L, const std::string& library_path, std::string& error)
{
    L_ = L;
    library_path_ = library_path;
    // This must come before the library runs, as PushObject needs the metatable and the cache it
    // creates.
    OpenHostLibrary(L, *this);

    // RTLD_NOW resolves every symbol here, so a missing one is reported as a load error and not in
    // the middle of a script.
    library_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* why = dlerror();
        error = Format("cannot load the library %s: %s", library_path.c_str(), why ? why : "unknown reason");
        return false;
    }
    auto init = reinterpret_cast<KexInitFn>(dlsym(library_, KEX_ENTRY_INIT));
    auto decl = reinterpret_cast<KexDeclFn>(dlsym(library_, KEX_ENTRY_DECL));
    auto start = reinterpret_cast<KexStartFn>(dlsym(library_, KEX_ENTRY_START));
    if (!init || !decl || !start) {
        error = Format("%s is not a KEX extension (it lacks %s, %s or %s)", library_path.c_str(),
            KEX_ENTRY_INIT, KEX_ENTRY_DECL, KEX_ENTRY_START);
        return false;
    }

    // The host's own owner object; "_H" holds the host window (0 while the host has none).
    form_ = NewObject(KEX_NO_OWNER, true);
    // The slot is called directly, and it works on the bottom frame. The property has to exist
    // before its value is set two lines below.
    SlotDeclareProperty(form_, "_H", KEX_TYPE_NATIVE, 0);
    window_ = CreateHostWindow();
    FindObject(form_)->properties["_H"].value = window_;
    PushObject(L, form_);
    lua_setglobal(L, "FORM");

    // The entry points run in frames too, so misuse during start-up is collected and their strings
    // are freed.
    PushFrame(KEX_ENTRY_INIT, 0);
    int32_t count = init(table_.data());
    Frame f = PopFrame();
    if (!f.error.empty()) {
        error = f.error;
        return false;
    }
    (void)count; // the declarations are read until __ZQdecl32 says -1

    for (int32_t i = 0; i < kMaxDeclarations; ++i) {
        Declaration d;
        char name[KEX_DECL_NAME_BUFFER] = {};
        if (decl(i, &d.record, name) != 1)
            break;
        // The library fills the buffer, so the last byte is forced to zero in case a name takes
        // all of it.
        name[sizeof name - 1] = '\0';
        d.name = name;
        if (d.record.flags & KEX_DECL_FUNCTION) {
            // CallFunctionInner copies this many entries out of the record's fixed array, so the
            // count has to be checked here.
            if (d.record.argument_count < 0 || d.record.argument_count > KEX_DECL_MAX_ARGS) {
                error = Format("declaration %d (%s) has %d arguments", i, name, d.record.argument_count);
                return false;
            }
            d.function = reinterpret_cast<KexDeclaredFn>(dlsym(library_, name));
            if (!d.function) {
                error = Format("the library declares %s but does not export it", name);
                return false;
            }
        }
        declarations_.push_back(d);
    }
    for (size_t i = 0; i < declarations_.size(); ++i) {
        const Declaration& d = declarations_[i];
        if (!d.function)
            continue; // a global object: it appears when the library registers it
        // The closure carries just the index, and CallFunction looks up the name, types and
        // address when it is called.
        lua_pushinteger(L, static_cast<lua_Integer>(i));
        lua_pushcclosure(L, CallFunction, 1);
        lua_setglobal(L, d.name.c_str());
    }

    // A start that fails (say, a configuration that cannot be written) leaves the library's
    // functions usable; the script learns of it when it reaches for the missing object.
    PushFrame(KEX_ENTRY_START, 0);
    start(form_);
    f = PopFrame();
    if (!f.error.empty())
        std::fprintf(stderr, "kexhost: warning: the library did not start completely: %s\n", f.error.c_str());
    return true;
}

// ---- Lua values of host objects -----------------------------------------------------------

void PushObject(lua_State* L, KexObject id)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kObjectCache);
    // One object has one Lua value as long as it lives, so comparisons hold and fields the script
    // stored are found again.
    if (lua_rawgeti(L, -1, id) != LUA_TNIL) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    auto* u = static_cast<LuaObject*>(lua_newuserdatauv(L, sizeof(LuaObject), 1));
    u->id = id;
    luaL_setmetatable(L, kObjectMeta);
    lua_newtable(L);
    lua_setiuservalue(L, -2, 1);
    // Values of unknown ids are not cached, as no later RemoveObject would clear them out.
    if (TheHost().FindObject(id)) {
        lua_pushvalue(L, -1);
        lua_rawseti(L, -3, id);
    }
    // The cache table goes and the object's value stays, so the stack grows by exactly one on
    // either path.
    lua_remove(L, -2);
}

void OpenHostLibrary(lua_State* L, Host& host)
{
    // The cache holds strong references, so handlers stored on an object survive even when the
    // script keeps no variable for it.
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kObjectCache);

    luaL_newmetatable(L, kObjectMeta);
    lua_pushcfunction(L, ObjectIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, ObjectNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, ObjectToString);
    lua_setfield(L, -2, "__tostring");
    lua_pushstring(L, "kexobject");
    // luaL_newmetatable has already set this field to the registry key. The shorter name replaces
    // it in Lua's own messages.
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);

    static const luaL_Reg functions[] = {
        { "methods", LibMethods },
        { "properties", LibProperties },
        { "isobject", LibIsObject },
        { nullptr, nullptr },
    };
    luaL_newlib(L, functions);
    lua_pushstring(L, KEXHOST_VERSION);
    lua_setfield(L, -2, "version");
    lua_pushstring(L, host.LibraryPath().c_str());
    lua_setfield(L, -2, "library");
    // The new table is still on top of the stack here, before it becomes the global kexhost.
    AddPictureFunctions(L);
    AddPresentingFunctions(L);
    lua_setglobal(L, "kexhost");
    OpenUserLibrary(L);

    // A state without the os table is left as it is. Otherwise the original exit becomes the
    // upvalue of its replacement.
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        lua_getfield(L, -1, "exit");
        lua_pushcclosure(L, ExitAfterShutdown, 1);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
}

} // namespace kexhostapp
