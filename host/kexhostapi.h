#pragma once
// The library's side of the host protocol: a small C++ API over the host callback table for
// the code that builds scripted objects and for method handlers.
//
// A method handler is a plain function `intptr_t Handler()` given to DeclareMethod. It finds
// its object with CurrentObject(), pops its arguments last first, and ends with exactly one of
// ReturnVoid(), PushInteger() or PushString(), returning what that call gave back. Handlers
// never let an exception reach the host: write them as
//
//     intptr_t Save()
//     {
//         return kexhost::Guard("SAVE", [] {
//             std::string file = kexhost::PopString();     // last argument first
//             return kexhost::PushInteger(DoSave(kexhost::NativeHandle(kexhost::CurrentObject()), file));
//         });
//     }
//
// Guard catches whatever escapes the body and hands the report text to the host as a script
// error (an ordinary, catchable error in the script), then returns normally.
//
// Every function here raises KEXError when the host table is missing or lacks the slot; the
// calls into the host themselves never throw.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>

#include "foundation/kexerror.h"
#include "host/kexhostproto.h"

namespace kexhost {

using Object = KexObject;
using MethodHandler = KexMethodHandler;

enum TypeCode : int32_t {
    kVoid = KEX_TYPE_VOID,
    kInteger = KEX_TYPE_INTEGER,
    kString = KEX_TYPE_STRING,
    kNative = KEX_TYPE_NATIVE,
};
inline constexpr Object kNoOwner = KEX_NO_OWNER;
// The name of the native-handle property of every object that wraps a native resource.
inline constexpr const char* kHandleProperty = "_H";

// ---- the table ---------------------------------------------------------------------------
// Kept by __ZQinit32 for the life of the process (tests may attach a table of their own).
void AttachHost(const uintptr_t* table);
const uintptr_t* HostTable();
bool HostAttached();
// The table's module-instance word.
uintptr_t HostModuleWord();

// ---- arguments and results of the running call -------------------------------------------
int32_t PopInteger();
// Pops a string argument, copies its text and gives the handle back to the host.
std::string PopString();
intptr_t ReturnVoid();
intptr_t PushInteger(int32_t value);
// Makes a host string of the text and sets it as the result.
intptr_t PushString(const std::string& text);

// ---- objects ------------------------------------------------------------------------------
Object CurrentObject();
Object CreateObject(Object owner = kNoOwner);
void DestroyObject(Object object);
void DeclareProperty(Object object, const char* name, TypeCode type);
void SetProperty(Object object, const char* name, uint32_t value);
uint32_t GetProperty(Object object, const char* name);
// "_H" of the object: the native handle it wraps (0 for none).
inline uint32_t NativeHandle(Object object)
{
    return GetProperty(object, kHandleProperty);
}
// Declares a method; argument types in script order (at most 16).
void DeclareMethod(Object object, const char* name, MethodHandler handler, TypeCode result,
    std::initializer_list<TypeCode> arguments = {});
// Every object the library creates has a "CREATE" method that does nothing.
void DeclareCreateMethod(Object object);
void SetObjectAttribute(Object object, int32_t attribute);
void RegisterGlobal(const char* name, Object object);

// ---- events -------------------------------------------------------------------------------
// Fires `event` on the object with the integers as arguments (in this order) and returns the
// script handler's result (0 when it has none).
int32_t FireEvent(Object object, const char* event, std::initializer_list<int32_t> values);
// The command event of an object that owns a window: nothing (0) when the window's control
// identifier is 0, else "WMCOMMAND" with (control id, first, low byte of second | low byte of
// third << 8). Never throws: it is called from window procedures.
int32_t CommandEvent(
    Object object, int32_t control_id, int32_t first, int32_t second, int32_t third) noexcept;

// ---- errors -------------------------------------------------------------------------------
// Hands a report to the host as the running call's script error (standard error when the host
// has no such slot). Never throws.
void ScriptError(const std::string& text) noexcept;
// What a script is told of an error: its message, with the system's reason when it carries one.
// The full report (source location, codes) goes to the trace output.
std::string ScriptErrorText(const KEXError& e) noexcept;
// Reports a fatal configuration error to the host (its RaiseError slot).
void RaiseError(const char* format, ...) KEX_PRINTF(1, 2);

// Runs a handler or entry-point body and turns whatever escapes it into a script error.
template <typename Body> auto Guard(const char* what, Body&& body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (const KEXError& e) {
        ScriptError(ScriptErrorText(e));
    } catch (const std::bad_alloc&) {
        ScriptError(std::string(what) + ": out of memory");
    } catch (const std::exception& e) {
        ScriptError(std::string(what) + ": " + e.what());
    } catch (...) {
        ScriptError(std::string(what) + ": unexpected failure");
    }
    return decltype(body())();
}

// ---- the module ---------------------------------------------------------------------------
// The process-wide module instance used for resources and window classes. It is set when the
// library is loaded, by __ZQinit32 from the host's word and then from the library itself: its
// load address, found with dladdr from one of its own symbols (never looked up by file name).
uintptr_t ModuleInstance();
void SetModuleInstance(uintptr_t instance);
uintptr_t FindOwnModule();
// The file the library was loaded from.
std::string ModulePath();

} // namespace kexhost
