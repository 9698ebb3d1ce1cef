// Fuzzes the profile engine's text inputs from memory: a preset document (applied to a fresh
// scanner job) and a measurement sheet (loaded into the patch collection, completed, selected,
// searched for key patches and written back as the embedded target).
//
// Input: the preset text, a NUL byte, then the measurement text (without a NUL the whole input is
// the preset). The preset always goes through the in-memory parser: a line feed is appended when
// it has none, so no input is ever taken for a list of preset file names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "colour/kexlcms.h"
#include "engine/internal/charac.h"
#include "engine/internal/job.h"
#include "engine/internal/presets.h"
#include "engine/kexpatches.h"

namespace {

// Real presets and sheets are a few kilobytes; larger inputs only slow the fuzzer down.
constexpr size_t kMaxInput = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kexlcms::SetErrorAction(kexlcms::ErrorAction::Ignore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(data, 0, size);
    size_t presetSize = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::string preset(text, presetSize);
    std::string sheet = nul ? std::string(text + presetSize + 1, size - presetSize - 1) : std::string();

    kexengine::ProfileJob job;
    job.output = "out/profile.icc";
    std::string reports;
    job.progress = [&](const std::string& t, int, int, int) { reports += t; };
    if (!preset.empty()) {
        if (preset.find('\n') == std::string::npos)
            preset += '\n';
        if (kexengine::ApplyPresets(job, preset)) {
            // The parser keeps its values in their ranges and the output in its directory.
            if (job.prelinPoints < 2 || job.prelinPoints > 4096 || job.clutPoints > 65
                || job.output.rfind("out/", 0) != 0 || job.output.find('/', 4) != std::string::npos)
                __builtin_trap();
        }
    }

    if (sheet.empty())
        return 0;
    kexengine::KEXPatchCollection patches;
    if (!patches.AddSheetText(sheet))
        return 0;
    patches.Finish();
    for (uint32_t mask : { kexengine::kSelectLabRGB, kexengine::kSelectXYZRGB }) {
        if (patches.Select(mask) == 0)
            continue;
        kexengine::KeyPatches keys = kexengine::FindKeyPatches(patches);
        if (keys.white.index >= static_cast<int>(patches.Patches().size()))
            __builtin_trap();
        std::string back = patches.SaveText("LCMSEMBED", { { "ORIGINATOR", "Little cms" } });
        if (!back.empty()) {
            kexengine::KEXPatchCollection again;
            if (!again.LoadText(back, mask) || again.SelectedCount() != patches.SelectedCount())
                __builtin_trap();
        }
    }
    return 0;
}
