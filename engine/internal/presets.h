#pragma once
// Presets: IT8 documents of sheet type "PRESET" whose keywords tune a profile job.
#include <string>

#include "engine/internal/job.h"

namespace kexengine {

// Applies a preset list to the job: "" (none), a text holding a line feed (one IT8 document in
// memory), or a comma-separated list of preset files applied in order. False, with a report,
// when a preset cannot be read or holds a refused value; the job may then be half changed.
bool ApplyPresets(ProfileJob& job, const std::string& presets);

} // namespace kexengine
