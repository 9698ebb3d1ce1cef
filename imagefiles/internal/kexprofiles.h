#pragma once
// The readers' way to the profile catalogue: profiles by file name in the colour directory and
// the configuration's default input profile per colourspace.
#include <cstdint>
#include <string>

#include "colour/kexlcms.h"

class KEXPropBank;

namespace kexprofiles {

kexlcms::ProfilePtr ByName(const std::string& name);
// Null when there is no bank or no default for the colourspace.
kexlcms::ProfilePtr DefaultInput(KEXPropBank* bank, uint32_t colorspace);

}  // namespace kexprofiles
