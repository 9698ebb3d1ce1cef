// The device module loader and the machine's date and name.
#include "platform/kexmodule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kexplat {

// Addresses obtained from Symbol must not be used after this, as dlclose may unmap the module.
DeviceModule::~DeviceModule()
{
    if (handle_)
        dlclose(handle_);
}

void* DeviceModule::Symbol(const char* name) const
{
    return handle_ ? dlsym(handle_, name) : nullptr;
}

namespace {

// Returns "" when both tests pass. Mode 0755 passes; 0775 is refused for its group write bit. It
// serves the file and its directory alike.
std::string CheckOwnerAndMode(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "not owned by the user or root";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by others";
    return {};
}

} // namespace

std::string CheckDeviceModulePath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "not an absolute path";
    // The file that will be opened is the one the links lead to; its own directory is checked.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::strerror(errno);
    std::string real(resolved);
    // realpath allocates its result when given a null buffer, so it is freed here once copied.
    std::free(resolved);
    struct stat st;
    if (stat(real.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (std::string why = CheckOwnerAndMode(st); !why.empty())
        return why;
    // For "/m.so" the last slash is at 0 and the cut leaves "", which stands for the root
    // directory.
    std::string dir = real.substr(0, real.rfind('/'));
    if (dir.empty())
        dir = "/";
    if (stat(dir.c_str(), &st) != 0)
        return std::strerror(errno);
    return CheckOwnerAndMode(st);
}

std::unique_ptr<DeviceModule> LoadDeviceModule(
    const std::string& path, const std::vector<std::string>& symbols, std::string* reason)
{
    // Has to come before dlopen, which already runs the module's initialisers; a refusal after it
    // would be too late.
    std::string why = CheckDeviceModulePath(path);
    if (!why.empty()) {
        if (reason)
            *reason = why;
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (reason) {
            // Read once into a variable, because dlerror clears its message when it is read and a
            // second call would return null.
            const char* e = dlerror();
            *reason = e ? e : "cannot be loaded";
        }
        return nullptr;
    }
    // Owns the handle from here on, so the early return for a missing symbol also closes the
    // module. The constructor is private and open to this friend only, which rules out
    // std::make_unique.
    std::unique_ptr<DeviceModule> module(new DeviceModule(handle, path));
    for (const std::string& s : symbols) {
        if (!module->Symbol(s.c_str())) {
            if (reason)
                *reason = "missing symbol " + s;
            return nullptr;
        }
    }
    // Clears text left from an earlier attempt, so an empty reason goes with success.
    if (reason)
        reason->clear();
    return module;
}

// Looks for the mapping whose range holds the address. A range with no file behind it, such as
// "[heap]", gives "", since only a name starting with "/" is taken.
std::string AbsoluteModulePathOf(const void* address)
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps)
        return {};
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    char line[4096];
    std::string found;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long lo = 0, hi = 0;
        int path_at = 0;
        // %n stores the offset where the path starts and is not counted, so a good line returns 2.
        // path_at stays 0 if the line ends too early. Taking the rest of the line from that offset
        // keeps paths with spaces whole.
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2 || path_at <= 0)
            continue;
        // The end is exclusive: in 7f10-7f20, address 7f20 belongs to the next mapping.
        if (a < lo || a >= hi)
            continue;
        std::string path(line + path_at);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.pop_back();
        if (!path.empty() && path[0] == '/')
            found = path;
        break;
    }
    std::fclose(maps);
    return found;
}

namespace {
// Guards both overrides below, which any thread may set or read.
std::mutex g_machine_mutex;
std::optional<LocalDateTime> g_when;
std::optional<std::string> g_name;

bool ParseDateTime(const char* text, LocalDateTime* out)
{
    LocalDateTime t;
    char tail = 0;
    // The extra %c catches trailing text: "2024:05:06 07:08:09" converts 6 items, the same with a
    // "Z" behind it 7, and is refused.
    if (std::sscanf(text, "%4d:%2d:%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour, &t.minute,
            &t.second, &tail)
        != 6)
        return false;
    // %d accepts a sign, so negative values have to be ruled out as well. Second 60 allows for a
    // leap second. *out is written only after every check, so a refused text leaves the caller's
    // value alone.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59
        || t.second > 60 || t.year < 0 || t.year > 9999 || t.hour < 0 || t.minute < 0 || t.second < 0)
        return false;
    *out = t;
    return true;
}
} // namespace

// The override wins, then KEX_FIXED_DATE, then the clock. A variable that does not parse is passed
// over and the clock is used. The lock covers only the override.
LocalDateTime CurrentLocalDateTime()
{
    {
        std::lock_guard<std::mutex> lock(g_machine_mutex);
        if (g_when)
            return *g_when;
    }
    LocalDateTime t;
    if (const char* fixed = std::getenv("KEX_FIXED_DATE"); fixed && ParseDateTime(fixed, &t))
        return t;
    time_t now = time(nullptr);
    struct tm tm { };
    localtime_r(&now, &tm);
    // struct tm counts years from 1900 and months from 0, so 124 and 4 become 2024 and 5.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

// nullopt removes the override, and the variable or the clock counts again.
void SetLocalDateTimeOverride(std::optional<LocalDateTime> when)
{
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    g_when = when;
}

std::string ComputerName()
{
    {
        std::lock_guard<std::mutex> lock(g_machine_mutex);
        if (g_name)
            return *g_name;
    }
    if (const char* name = std::getenv("KEX_COMPUTER_NAME"))
        return name;
    // Zeroed and passed one byte short, so the text ends in NUL even if a long host name is cut
    // without one.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return buffer;
}

void SetComputerNameOverride(std::optional<std::string> name)
{
    std::lock_guard<std::mutex> lock(g_machine_mutex);
    g_name = std::move(name);
}

} // namespace kexplat
