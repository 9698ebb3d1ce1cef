#pragma once
// A small in-memory registry: keys under the classic roots, named values holding bytes. Nothing
// is persisted; the process (or a test) puts in what the library reads back, such as the
// monitor driver's description or the default printer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kexplat.h"
#include "platform/win/kexwin.h"

namespace kexplat {

using HKEY = uintptr_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u, HKEY_CURRENT_USER = 0x80000001u,
                      HKEY_LOCAL_MACHINE = 0x80000002u, HKEY_USERS = 0x80000003u,
                      HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr uint32_t REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4,
                          REG_MULTI_SZ = 7;
// Result codes (the classic numbers; a bad key handle is ERROR_INVALID_HANDLE of kexwin.h).
inline constexpr int32_t ERROR_SUCCESS = 0, ERROR_FILE_NOT_FOUND = 2, ERROR_MORE_DATA = 234;

// Sub-keys are paths with "\\" (or "/") between their names, compared without regard to case.
// Setting a value makes the keys on its way. An empty value name is the key's default value.
KEXPLAT_API int32_t RegSetValue(
    HKEY root, std::string_view subKey, std::string_view name, uint32_t type, std::vector<uint8_t> data);
// A text as REG_SZ, with its terminating NUL.
KEXPLAT_API int32_t RegSetText(
    HKEY root, std::string_view subKey, std::string_view name, std::string_view text);
KEXPLAT_API int32_t RegDeleteKey(HKEY root, std::string_view subKey); // and everything below it

// Opening a key gives a handle to close with RegCloseKey (0 and ERROR_FILE_NOT_FOUND when the key
// does not exist).
KEXPLAT_API int32_t RegOpenKeyEx(HKEY root, std::string_view subKey, HKEY* result);
KEXPLAT_API int32_t RegCloseKey(HKEY key);
// The classic query: with data null only the size is told; a buffer too small gives
// ERROR_MORE_DATA and the size needed.
KEXPLAT_API int32_t RegQueryValueEx(
    HKEY key, std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size);
// The value's bytes, or nothing when the key or the value is missing.
KEXPLAT_API std::optional<std::vector<uint8_t>> RegGetValue(
    HKEY key, std::string_view name, uint32_t* type = nullptr);

// Forgets every key and value (tests).
KEXPLAT_API void RegReset();
KEXPLAT_API size_t RegOpenHandleCount();

} // namespace kexplat
