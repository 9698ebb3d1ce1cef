#pragma once
// The built-in profile library: ICC profiles made at build time by kex_mkprofiles
// (colour/profiles/mkprofiles.cpp) and embedded here as data. Internal to the colour subsystem.
#include <cstddef>

namespace kexcolour_builtin {

struct BuiltInProfile {
    const char* name; // resource name: the file's base name, e.g. "sRGB"
    const unsigned char* data;
    size_t size;
};

extern const BuiltInProfile kBuiltInProfiles[];
extern const unsigned kBuiltInProfileCount;

} // namespace kexcolour_builtin
