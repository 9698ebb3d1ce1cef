/*
 * Turns a profile name into an opened lcms profile, explains a failed open, and chooses the
 * profile of an untagged image. A bare name is tried in the colour directory, first as written and
 * then in any letter case, before the embedded table is searched by base name. A name with a
 * directory skips the search by case. The failure text repeats the same file search, so it speaks
 * of the file that the open would have used.
 */
#include "colour/kexcatalog.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <system_error>

#include "colour/kexbuiltin.h"
#include "config/kexprop.h"
#include "foundation/kexfile.h"
#include "platform/kexplat.h"

namespace {

// Default names of the untagged-image settings whose profile the built-in library holds under
// the name of the colourspace table.
struct Alias {
    const char* name;
    const char* resource;
};
// FindBuiltInProfile compares these without regard to case, so "LUV.icm" leads to "YUV". Its loop
// goes on after a match, so a resource equal to a later name here would be mapped a second time.
constexpr Alias kAliases[] = {
    { "YCbCr", "YCC601" },
    { "Luv", "YUV" },
    { "h6", "HEXA" },
};

bool HasDirectory(const std::string& path)
{
    return path.find('/') != std::string::npos;
}

// Base name: no directory, no extension.
std::string BaseName(const std::string& name)
{
    std::string n = kexplat::NormalizeSlashes(name);
    size_t slash = n.rfind('/');
    if (slash != std::string::npos)
        n.erase(0, slash + 1);
    // The directory is already gone, so a dot in it does no harm: "/x.y/sRGB" gives "sRGB". Only
    // the last extension is cut: "a.b.icm" gives "a.b".
    size_t dot = n.rfind('.');
    if (dot != std::string::npos)
        n.erase(dot);
    return n;
}

// A bare name that names no file in the colour directory may still name one there in other
// letter case ("sRGB.icm" for "sRGB.ICM"): profile names from the settings and from other
// systems are written without regard to case. The first such entry in directory order wins.
std::string FindWithoutCase(const std::string& directory, const std::string& name)
{
    // With the error_code overloads a missing or unreadable directory ends the loop instead of
    // throwing, and the result is "".
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (strcasecmp(entry.c_str(), name.c_str()) == 0 && IsRegularFile(it->path().string()))
            return it->path().string();
    }
    return "";
}

} // namespace

// Directory and name are joined without a separator, so ColorDirectory() has to end in a slash.
std::string CompleteProfilePath(const std::string& name)
{
    std::string n = kexplat::NormalizeSlashes(name);
    if (HasDirectory(n))
        return n;
    return ColorDirectory() + n;
}

// The result points into the embedded table; the caller must not free it.
BuiltInProfileBytes FindBuiltInProfile(const std::string& name)
{
    std::string base = BaseName(name);
    for (const Alias& a : kAliases)
        if (strcasecmp(a.name, base.c_str()) == 0)
            base = a.resource;
    for (unsigned i = 0; i < kexcolour_builtin::kBuiltInProfileCount; ++i) {
        const auto& p = kexcolour_builtin::kBuiltInProfiles[i];
        if (strcasecmp(p.name, base.c_str()) == 0)
            return { p.data, p.size };
    }
    return {};
}

std::vector<std::string> BuiltInProfileNames()
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < kexcolour_builtin::kBuiltInProfileCount; ++i)
        names.emplace_back(kexcolour_builtin::kBuiltInProfiles[i].name);
    return names;
}

kexlcms::ProfilePtr OpenProfileByName(const std::string& name)
{
    if (name.empty())
        return nullptr;
    std::string path = CompleteProfilePath(name);
    // A failed search sets path to "", which skips the file step below and leads on to the
    // built-in library.
    if (!IsRegularFile(path) && !HasDirectory(kexplat::NormalizeSlashes(name)))
        path = FindWithoutCase(ColorDirectory(), kexplat::NormalizeSlashes(name));
    if (!path.empty() && IsRegularFile(path))
        return kexlcms::ProfilePtr(cmsOpenProfileFromFileTHR(kexlcms::Context(), path.c_str(), "r"));
    // A path whose file is missing also gets here: "/gone/sRGB.icm" opens the built-in "sRGB".
    BuiltInProfileBytes b = FindBuiltInProfile(name);
    if (!b.data)
        return nullptr;
    // lcms copies the bytes, so the profile does not refer to the embedded data.
    return kexlcms::ProfilePtr(cmsOpenProfileFromMemTHR(kexlcms::Context(), b.data, cmsUInt32Number(b.size)));
}

std::string ProfileFailureReason(const std::string& name)
{
    if (name.empty())
        return "no profile named";
    std::string path = CompleteProfilePath(name);
    // Unlike OpenProfileByName, this keeps the completed path when the search finds nothing, so
    // that stat has a path to give its reason for.
    if (!IsRegularFile(path) && !HasDirectory(kexplat::NormalizeSlashes(name))) {
        std::string found = FindWithoutCase(ColorDirectory(), kexplat::NormalizeSlashes(name));
        if (!found.empty())
            path = found;
    }
    return ProfileFileFailureReason(path);
}

std::string ProfileFileFailureReason(const std::string& path)
{
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::strerror(errno);
    uint8_t head[128] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const uint64_t size = uint64_t(st.st_size);
    // The ICC signature fills bytes 36 to 39 of the header, so fewer than 40 bytes cannot hold it.
    if (n < 40 || std::memcmp(head + 36, "acsp", 4) != 0)
        return "not an ICC profile";
    // The header starts with the profile's size, high byte first: 00 00 02 0C is 524.
    const uint64_t declared
        = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
    // The larger of the declared size and the 128-byte header is reported, so 60 bytes declaring 0
    // read "60 of 128". A file longer than declared passes.
    if (n < sizeof head || declared > size)
        return "truncated (" + std::to_string(size) + " of "
            + std::to_string(std::max<uint64_t>(declared, 128)) + " bytes)";
    // Reached by elimination: no tag is parsed here, so the text fits only a file that lcms has
    // already refused.
    return "damaged (the colour library cannot read it)";
}

const char* BuiltInProfileName(uint32_t colorspace)
{
    switch (colorspace) {
    case 1:
        return "GRAY.ICM";
    case 2:
        return "sRGB.ICM";
    case 3:
        return "GRAY.ICM";
    case 4:
        return "sRGB.ICM";
    case 5:
        return "CMY.ICM";
    case 6:
        return "CMYK.ICM";
    case 7:
        return "YCC601.ICM";
    case 8:
        return "YUV.ICM";
    case 9:
        return "LCMSXYZI.ICM";
    case 10:
        return "LCMSLABI.ICM";
    case 11:
        return "YUVK.ICM";
    case 12:
        return "HSV.ICM";
    case 13:
        return "HLS.ICM";
    case 15:
        return "HEXA.ICM";
    default:
        return nullptr;
    }
}

std::string DefaultInputProfileName(KEXPropBank& bank, uint32_t colorspace)
{
    // The leaf names below are relative, so this must come before the reads.
    bank.ChangeDirectory("/sys/cms/definput/");
    const char* leaf = nullptr;
    switch (colorspace) {
    case 4:
        leaf = "rgb";
        break;
    case 5:
        leaf = "cmy";
        break;
    case 6:
        leaf = "cmyk";
        break;
    case 7:
        leaf = "YCbCr";
        break;
    case 8:
        leaf = "LUV";
        break;
    case 15:
        leaf = "H6";
        break;
    default:
        break;
    }
    // For code 7, UseDefaults 0 and a leaf "my.icm" give "my.icm"; with UseDefaults 1 the result
    // is "YCC601.ICM".
    if (leaf && bank.GetInt("UseDefaults") == 0) {
        std::string name = bank.GetString(leaf);
        if (!name.empty())
            return name;
    }
    const char* builtin = BuiltInProfileName(colorspace);
    // A std::string must not be built from a null pointer, hence the "".
    return builtin ? builtin : "";
}
