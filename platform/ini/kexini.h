#pragma once
// Private INI files: the library's settings store ("KEX32.INI").
//
// Sections and keys are found without regard to (ASCII) case; the empty section name "[]" is a
// section like any other. Every read goes to the file, so a value another process wrote is seen
// at the next read. A write changes one key and keeps every other section, key, comment and line
// as it was; it replaces the file atomically (a temporary file beside it, flushed, renamed over)
// while holding an advisory lock, so concurrent writers never lose each other's keys and a crash
// leaves either the old file or the new one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kexplat.h"

namespace kexplat {

// Longest value text that is stored and read back whole.
inline constexpr size_t kProfileValueMax = 4095;
// Larger files are not read (a read gives the default) and not rewritten (a write fails).
inline constexpr size_t kProfileFileMax = 16u << 20;
// The same for files of more lines: every read and write parses the whole file line by line,
// and 16 MiB of empty lines would take well over a gigabyte to parse (a settings file has a few
// hundred lines).
inline constexpr size_t kProfileLineMax = size_t { 1 } << 16;

// Where an INI file lives: a bare name ("KEX32.INI") in ConfigDirectoryPath(), any other path as
// given, with "\\" read as "/".
KEXPLAT_API std::string ProfilePath(std::string_view file);

// The value of the key, or the default when the file, the section or the key is missing. Spaces
// around the value are dropped and one pair of enclosing double quotes is removed. At most
// kProfileValueMax characters are returned.
KEXPLAT_API std::string GetPrivateProfileString(
    std::string_view section, std::string_view key, std::string_view default_value, std::string_view file);

// Sets the key, creating the configuration directory, the file and the section on first use.
// Returns false and sets the last-error code when it cannot: EINVAL for a text that cannot be
// stored in an INI line (a line break or NUL anywhere, "]" in the section, "=" in the key, an
// empty key or one with spaces at its ends), E2BIG for a value over kProfileValueMax characters,
// EFBIG for a file over kProfileFileMax or kProfileLineMax, or the code of the failing file operation. On
// failure the file is as it was.
KEXPLAT_API bool WritePrivateProfileString(
    std::string_view section, std::string_view key, std::string_view value, std::string_view file);

// The same rules on a file's content in memory (for the fuzzer and tests): the value of a key
// (whole, without the length cut), the content after setting a key, and the error code a write
// of these texts is refused with (0 when they can be stored).
KEXPLAT_API std::optional<std::string> ProfileLookup(
    std::string_view data, std::string_view section, std::string_view key);
KEXPLAT_API std::string ProfileCompose(
    std::string_view old, std::string_view section, std::string_view key, std::string_view value);
KEXPLAT_API uint32_t ProfileRefusal(std::string_view section, std::string_view key, std::string_view value);

} // namespace kexplat
