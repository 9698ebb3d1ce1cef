#pragma once
// The profile catalogue: how a profile is found from a file name (the colour directory first,
// then the built-in profile library), which built-in profile stands for each colourspace, and
// which profile an untagged image of each colourspace is given.
//
// Built-in profiles are looked up by base name without regard to case ("sRGB.icm",
// "/any/dir/SRGB.ICM" and "sRGB" all name the built-in "sRGB"). The built-in library holds one
// profile for each name of BuiltInProfileName and for the default names of the settings
// ("YCbCr", "Luv", "h5", "h6"); docs/colour.md says how each is made.
#include <cstdint>
#include <string>
#include <vector>

#include "colour/kexlcms.h"

class KEXPropBank;

// The name unchanged when it has a directory part ("/" or "\\"), else the colour directory
// followed by the name.
std::string CompleteProfilePath(const std::string& name);

// Opens a profile by name: the completed path when it names an existing file (for a bare name
// also a file of the colour directory whose name differs only in case; null when the colour
// library cannot parse it, its error going through the colour library's error action), else
// the built-in profile of the name's base name, else null.
kexlcms::ProfilePtr OpenProfileByName(const std::string& name);

// Why OpenProfileByName gives null for the name, as a person reads it: the system's reason for
// a file that cannot be read ("No such file or directory"), "not an ICC profile", "truncated
// (N of M bytes)", else "damaged (the colour library cannot read it)".
std::string ProfileFailureReason(const std::string& name);
// The same for the file at that path, as it stands.
std::string ProfileFileFailureReason(const std::string& path);

// The built-in profile's file name for a colourspace code ("sRGB.ICM" for 4), or null for the
// codes that have none (0, 14, 16 and above).
const char* BuiltInProfileName(uint32_t colorspace);

// The profile an untagged image of a colourspace is given: with "/sys/cms/definput/UseDefaults"
// 0 the settings leaf of the colourspace ("rgb", "cmy", "cmyk", "YCbCr", "LUV", "H6" for 4, 5,
// 6, 7, 8 and 15), else (and for every other colourspace, and for an empty leaf)
// BuiltInProfileName; "" when there is none. Leaves the bank's current directory at
// "/sys/cms/definput/".
std::string DefaultInputProfileName(KEXPropBank& bank, uint32_t colorspace);

// The bytes of the built-in profile of that base name (without regard to case), or null.
struct BuiltInProfileBytes {
    const unsigned char* data = nullptr;
    size_t size = 0;
};
BuiltInProfileBytes FindBuiltInProfile(const std::string& name);
// The resource names of the built-in library, in its order.
std::vector<std::string> BuiltInProfileNames();
