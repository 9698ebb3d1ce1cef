#include "platform/reg/kexreg.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>

namespace kexplat {

namespace {

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct Value {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};
// A key by its full path ("#80000001\\Software\\KEX"), with its values.
using Values = std::map<std::string, Value, CaseLess>;

struct Registry {
    std::mutex lock;
    std::map<std::string, Values, CaseLess> keys;
    std::map<HKEY, std::string> handles;
    HKEY next = 0x1000;
};

Registry& Reg()
{
    static Registry r;
    return r;
}

bool IsRoot(HKEY k)
{
    return k == HKEY_CLASSES_ROOT || k == HKEY_CURRENT_USER || k == HKEY_LOCAL_MACHINE || k == HKEY_USERS
        || k == HKEY_CURRENT_CONFIG;
}

// The full path of a sub-key below a root or an open key; "" for a bad handle. Empty names
// ("a\\\\b", a leading or trailing separator) are dropped.
std::string PathOf(Registry& r, HKEY key, std::string_view subKey)
{
    std::string base;
    if (IsRoot(key)) {
        char root[16];
        snprintf(root, sizeof root, "#%08lx", static_cast<unsigned long>(key));
        base = root;
    } else {
        auto it = r.handles.find(key);
        if (it == r.handles.end())
            return "";
        base = it->second;
    }
    std::string part;
    auto flush = [&] {
        if (!part.empty())
            base += "\\" + part;
        part.clear();
    };
    for (char c : subKey) {
        if (c == '\\' || c == '/')
            flush();
        else
            part += c;
    }
    flush();
    return base;
}

} // namespace

int32_t RegSetValue(
    HKEY root, std::string_view subKey, std::string_view name, uint32_t type, std::vector<uint8_t> data)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    std::string path = PathOf(r, root, subKey);
    if (path.empty())
        return int32_t(ERROR_INVALID_HANDLE);
    // The keys on the way exist too, as the classic create does.
    for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1))
        r.keys[path.substr(0, at)];
    r.keys[path][std::string(name)] = Value { type, std::move(data) };
    return ERROR_SUCCESS;
}

int32_t RegSetText(HKEY root, std::string_view subKey, std::string_view name, std::string_view text)
{
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return RegSetValue(root, subKey, name, REG_SZ, std::move(data));
}

int32_t RegDeleteKey(HKEY root, std::string_view subKey)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    std::string path = PathOf(r, root, subKey);
    if (path.empty())
        return int32_t(ERROR_INVALID_HANDLE);
    size_t removed = 0;
    for (auto it = r.keys.begin(); it != r.keys.end();) {
        const std::string& k = it->first;
        bool below = strcasecmp(k.c_str(), path.c_str()) == 0
            || (k.size() > path.size() && k[path.size()] == '\\'
                && strncasecmp(k.c_str(), path.c_str(), path.size()) == 0);
        if (below) {
            it = r.keys.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

int32_t RegOpenKeyEx(HKEY root, std::string_view subKey, HKEY* result)
{
    if (result)
        *result = 0;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    std::string path = PathOf(r, root, subKey);
    if (path.empty())
        return int32_t(ERROR_INVALID_HANDLE);
    if (!r.keys.count(path) && path.find('\\') != std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    HKEY h = r.next++;
    r.handles[h] = path;
    if (result)
        *result = h;
    return ERROR_SUCCESS;
}

int32_t RegCloseKey(HKEY key)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.handles.erase(key) ? ERROR_SUCCESS : int32_t(ERROR_INVALID_HANDLE);
}

std::optional<std::vector<uint8_t>> RegGetValue(HKEY key, std::string_view name, uint32_t* type)
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    std::string path = PathOf(r, key, "");
    auto k = r.keys.find(path);
    if (path.empty() || k == r.keys.end())
        return std::nullopt;
    auto v = k->second.find(std::string(name));
    if (v == k->second.end())
        return std::nullopt;
    if (type)
        *type = v->second.type;
    return v->second.data;
}

int32_t RegQueryValueEx(HKEY key, std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size)
{
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        if (!IsRoot(key) && !r.handles.count(key))
            return int32_t(ERROR_INVALID_HANDLE);
    }
    std::optional<std::vector<uint8_t>> v = RegGetValue(key, name, type);
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    const uint32_t needed = static_cast<uint32_t>(v->size());
    if (!size)
        return data ? int32_t(ERROR_INVALID_HANDLE) : ERROR_SUCCESS;
    if (!data) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed)
        std::memcpy(data, v->data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

void RegReset()
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.keys.clear();
    r.handles.clear();
}

size_t RegOpenHandleCount()
{
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.handles.size();
}

} // namespace kexplat
