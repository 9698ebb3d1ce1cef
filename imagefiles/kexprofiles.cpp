#include "imagefiles/internal/kexprofiles.h"

#include "foundation/kexfile.h"

namespace kexprofiles {

// Until the catalogue is part of the build, a profile by name is looked up in the colour
// directory only, and there is no configured default.
kexlcms::ProfilePtr ByName(const std::string& name)
{
    std::string path = ColorDirectory() + name;
    if (!IsRegularFile(path))
        return nullptr;
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    return kexlcms::ProfilePtr(cmsOpenProfileFromFileTHR(kexlcms::Context(), path.c_str(), "r"));
}

kexlcms::ProfilePtr DefaultInput(KEXPropBank*, uint32_t) { return nullptr; }

}  // namespace kexprofiles
