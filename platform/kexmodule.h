#pragma once
// Loading device modules (the TWAIN data source manager, its sources' bridges, an instrument's
// library), and the two facts about the machine that device records carry: the local date and
// the computer's name.
//
// A device module runs inside the process with all its rights, so only a file that nobody but
// the user or root could have put there is loaded: an absolute path naming a regular file, the
// file and its directory owned by the user or root and writable by neither group nor others.
// It is opened with dlopen(RTLD_NOW | RTLD_LOCAL), so every symbol resolves at once and none
// leaks into the process's namespace.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kexplat.h"

namespace kexplat {

class KEXPLAT_API DeviceModule {
public:
    ~DeviceModule();
    DeviceModule(const DeviceModule&) = delete;
    DeviceModule& operator=(const DeviceModule&) = delete;

    // The address of a symbol of the module, or null.
    void* Symbol(const char* name) const;
    const std::string& Path() const { return path_; }

private:
    friend KEXPLAT_API std::unique_ptr<DeviceModule> LoadDeviceModule(
        const std::string&, const std::vector<std::string>&, std::string*);
    DeviceModule(void* handle, std::string path)
        : handle_(handle)
        , path_(std::move(path))
    {
    }
    void* handle_;
    std::string path_;
};

// Why a module would be refused, or "" when it may be loaded: "not an absolute path", the
// system's text when it cannot be examined ("No such file or directory"), "not a regular file",
// "not owned by the user or root" (the file or its directory), "writable by others" (group or
// world write permission on the file or its directory).
KEXPLAT_API std::string CheckDeviceModulePath(const std::string& path);

// Loads the module after the checks above and resolves each of `symbols`; null with the reason
// in *reason on refusal: a check's text, dlopen's message, or "missing symbol NAME".
KEXPLAT_API std::unique_ptr<DeviceModule> LoadDeviceModule(
    const std::string& path, const std::vector<std::string>& symbols, std::string* reason);

// The absolute path of the shared object that holds the address, from the process's own map of
// its mappings (a module loaded by a relative name still gets its absolute path); "" when none.
KEXPLAT_API std::string AbsoluteModulePathOf(const void* address);

// ---- the machine --------------------------------------------------------------------------
struct LocalDateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// The local date and time now; an override (tests) or KEX_FIXED_DATE ("YYYY:MM:DD HH:MM:SS")
// takes precedence.
KEXPLAT_API LocalDateTime CurrentLocalDateTime();
KEXPLAT_API void SetLocalDateTimeOverride(std::optional<LocalDateTime> when);
// The computer's name (the host name), "" when the system does not give one; an override
// (tests) or KEX_COMPUTER_NAME takes precedence.
KEXPLAT_API std::string ComputerName();
KEXPLAT_API void SetComputerNameOverride(std::optional<std::string> name);

} // namespace kexplat
