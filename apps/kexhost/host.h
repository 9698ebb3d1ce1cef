#pragma once
// The scripting host's side of the extension protocol: host objects with methods, properties
// and script fields; host strings; the argument stack of the running call; the callback table
// handed to the library; and the Lua binding that makes all of it visible to scripts.
//
// Everything the library can get wrong (popping past the arguments, an unknown string handle,
// a handler that returns without a result, ...) is recorded in the running call's frame and
// becomes a clear script error once the library has returned: the callbacks themselves never
// raise a Lua error or throw, because the library's C++ frames are between them and Lua.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/kexhostproto.h"

struct lua_State;

namespace kexhostapp {

struct Value {
    int32_t type = KEX_TYPE_VOID; // KEX_TYPE_INTEGER or KEX_TYPE_STRING
    int32_t integer = 0;
    std::string text;
};

struct Method {
    std::string name;
    KexMethodHandler handler = nullptr;
    int32_t result = KEX_TYPE_VOID;
    std::vector<int32_t> arguments;
};

struct Property {
    int32_t type = KEX_TYPE_INTEGER;
    uint32_t value = 0;
};

struct HostObject {
    KexObject id = 0;
    KexObject owner = KEX_NO_OWNER;
    bool host_owned = false; // FORM: the host's own object, which scripts may change
    int32_t attribute = 0;
    std::vector<Method> methods; // in declaration order
    std::vector<std::string> property_order;
    std::map<std::string, Property> properties;

    const Method* FindMethod(const std::string& name) const;
};

// One call into the library (an entry point, a declared function or a method).
struct Frame {
    std::string what;
    KexObject current = 0;
    std::vector<Value> arguments; // popped from the back
    std::vector<Value> pushed; // results, or event arguments before FireEvent
    bool returned_void = false;
    std::vector<KexObject> created;
    std::vector<KexString> strings; // made during the call, released when it ends
    std::string error; // the first failure: the call ends in this script error
    int32_t event_result = 0;
};

// A function the library declared, resolved among its exports.
struct Declaration {
    std::string name;
    KexDeclarationRecord record {};
    KexDeclaredFn function = nullptr; // null for a global object
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads the library, calls its entry points in protocol order and makes its declarations
    // Lua globals. On failure returns false with the reason in `error`.
    bool Start(lua_State* L, const std::string& library_path, std::string& error);
    const std::string& LibraryPath() const { return library_path_; }

    lua_State* Lua() const { return L_; }
    const uintptr_t* Table() const { return table_.data(); }

    // Objects and strings.
    KexObject NewObject(KexObject owner, bool host_owned);
    HostObject* FindObject(KexObject id);
    void RemoveObject(KexObject id);
    KexString NewString(const std::string& text);
    const std::string* FindString(KexString handle);
    bool ReleaseString(KexString handle);

    // Frames of the calls in progress; the bottom frame stands for "no call".
    Frame& Top() { return frames_.back(); }
    void Fail(const std::string& text); // records the first failure of the running call
    void Misuse(const char* slot, const std::string& text);

    // Runs one call into the library: arguments are taken from the Lua stack from index
    // `first` on (already counted); pushes the results. Returns the number of results, or -1
    // with the error message pushed.
    int Invoke(lua_State* L, const std::string& what, KexObject current, KexMethodHandler handler,
        KexDeclaredFn function, int32_t result_type, const std::vector<int32_t>& types, int first);

    // FireEvent: runs the script's handler for the event on the target's object.
    void Fire(int32_t target, const char* event);

    // At the end of a run: calls DESTROY of every object the library registered as a global
    // and has not destroyed, so that the library releases what it holds (the system object
    // removes its temporary files), then destroys the host window. Errors are written to
    // standard error.
    void Shutdown();
    void NoteGlobal(KexObject id) { globals_.push_back(id); }
    // The script released the object with its DESTROY: the host does not release it again at exit.
    void NoteReleased(KexObject id) { released_.push_back(id); }

    const std::vector<Declaration>& Declarations() const { return declarations_; }
    KexObject Form() const { return form_; }

private:
    void BuildTable();
    void PushFrame(const std::string& what, KexObject current);
    Frame PopFrame();

    lua_State* L_ = nullptr;
    void* library_ = nullptr;
    std::string library_path_;
    std::vector<uintptr_t> table_;
    std::vector<Frame> frames_;
    std::unordered_map<KexObject, std::unique_ptr<HostObject>> objects_;
    KexObject next_object_ = 1;
    std::unordered_map<KexString, std::string> strings_;
    KexString next_string_ = 1;
    std::vector<Declaration> declarations_;
    std::vector<KexObject> globals_;
    std::vector<KexObject> released_;
    KexObject form_ = 0;
    uint32_t window_ = 0;
    bool trace_ = false; // KEXHOST_TRACE: every call into the library on standard error
};

// The one host of the process (the callback table's functions have no context of their own).
Host& TheHost();

// Lua binding (host.cpp).
void PushObject(lua_State* L, KexObject id);
void OpenHostLibrary(lua_State* L, Host& host);

} // namespace kexhostapp
