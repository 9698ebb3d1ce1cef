#include "imagefiles/internal/kexprofiles.h"

#include "colour/kexcatalog.h"
#include "config/kexprop.h"

namespace kexprofiles {

kexlcms::ProfilePtr ByName(const std::string& name)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    return OpenProfileByName(name);
}

kexlcms::ProfilePtr DefaultInput(KEXPropBank* bank, uint32_t colorspace)
{
    std::string name;
    if (bank) {
        name = DefaultInputProfileName(*bank, colorspace);
    } else if (const char* builtin = BuiltInProfileName(colorspace)) {
        // Without a configuration, an untagged image gets the built-in profile of its
        // colourspace, as the configuration's defaults would give it.
        name = builtin;
    }
    if (name.empty())
        return nullptr;
    return ByName(name);
}

} // namespace kexprofiles
