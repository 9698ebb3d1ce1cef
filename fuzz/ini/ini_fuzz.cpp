// The INI file rules on arbitrary content. The input is "section NUL key NUL value NUL" and
// then the file. Setting the key must read back as the value, change no other key's value, and
// setting it again must change nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini/kexini.h"

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Section and key names that appear in the file, found roughly: they serve only as probes.
std::vector<std::pair<std::string, std::string>> Probes(std::string_view data)
{
    std::vector<std::pair<std::string, std::string>> probes;
    std::string section;
    while (!data.empty() && probes.size() < 64) {
        size_t nl = data.find('\n');
        std::string_view line = Trim(data.substr(0, nl));
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        if (!line.empty() && line.front() == '[') {
            size_t close = line.find(']');
            section = std::string(Trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1)));
        } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
            probes.emplace_back(section, std::string(Trim(line.substr(0, eq))));
        }
    }
    return probes;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string_view Field(std::string_view& in)
{
    size_t nul = in.find('\0');
    std::string_view f = in.substr(0, nul);
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(bytes), size);
    std::string_view section = Field(in);
    std::string_view key = Field(in);
    std::string_view value = Field(in);
    std::string_view data = in;

    (void)kexplat::ProfileLookup(data, section, key);
    if (kexplat::ProfileRefusal(section, key, value) != 0)
        return 0;
    std::string updated = kexplat::ProfileCompose(data, section, key, value);
    auto got = kexplat::ProfileLookup(updated, section, key);
    if (!got || *got != value)
        std::abort();
    for (const auto& [s, k] : Probes(data)) {
        if (SameIgnoringCase(s, section) && SameIgnoringCase(k, key))
            continue;
        if (kexplat::ProfileLookup(data, s, k) != kexplat::ProfileLookup(updated, s, k))
            std::abort();
    }
    if (kexplat::ProfileCompose(updated, section, key, value) != updated)
        std::abort();
    return 0;
}
