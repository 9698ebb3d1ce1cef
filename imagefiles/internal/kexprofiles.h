#pragma once
// The readers' way to the profile catalogue (colour/kexcatalog.h): profiles by name and the
// default input profile of a colourspace, with or without a configuration.
#include <cstdint>
#include <string>

#include "colour/kexlcms.h"

class KEXPropBank;

namespace kexprofiles {

kexlcms::ProfilePtr ByName(const std::string& name);
// Null when there is no bank or no default for the colourspace.
kexlcms::ProfilePtr DefaultInput(KEXPropBank* bank, uint32_t colorspace);

} // namespace kexprofiles
