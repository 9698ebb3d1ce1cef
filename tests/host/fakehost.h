#pragma once
// A small in-process host for the library's unit tests: a callback table whose slots record
// what the library does, with an argument stack the test fills.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "host/kexhostproto.h"

namespace kextest {

class FakeHost {
public:
    using Arg = std::variant<int32_t, std::string>;
    struct Method {
        KexObject object;
        std::string name;
        KexMethodHandler handler;
        int32_t flags;
        int32_t result;
        std::vector<int32_t> types;
    };
    struct Event {
        int32_t target;
        std::string name;
        std::vector<int32_t> values;
    };

    FakeHost();
    ~FakeHost();
    const uintptr_t* Table() const { return table_.data(); }
    uintptr_t* MutableTable() { return table_.data(); }

    // Arguments of the next call, in script order.
    void SetArguments(std::vector<Arg> args) { args_ = std::move(args); }
    size_t ArgumentsLeft() const { return args_.size(); }
    // Calls a method by name on an object, as a host would; returns the handler's result.
    intptr_t Call(KexObject object, const std::string& name, std::vector<Arg> args);

    // What the library did.
    std::vector<std::string> log; // slot calls in order, e.g. "PopInteger"
    std::vector<Method> methods;
    std::map<KexObject, std::map<std::string, uint32_t>> properties;
    std::map<std::string, KexObject> globals;
    std::vector<KexObject> destroyed;
    std::vector<Event> events;
    std::vector<int32_t> pending_event_values;
    int32_t next_event_result = 0;
    std::vector<std::string> script_errors;
    std::vector<std::string> raised; // RaiseError texts
    // The running call's result.
    bool returned_void = false;
    std::vector<Arg> pushed;
    KexObject current = 0;
    std::map<KexString, std::string> strings;
    int32_t next_string = 100;
    KexObject next_object = 500;
    int32_t misuse = 0; // pops past the end, unknown strings

    const Method* FindMethod(KexObject object, const std::string& name) const;
    void ResetCall();

private:
    std::vector<uintptr_t> table_;
    std::vector<Arg> args_;
};

} // namespace kextest
