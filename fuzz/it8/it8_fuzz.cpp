// Fuzzes IT8/CGATS loading from memory through the IT8 object's code: the text pre-pass, the
// colour library's parser, every query at and beyond the table's edges, a header change and the
// save text with its load-back check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "colour/kexlcms.h"
#include "measurements/kexit8.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The colour library's messages would go to the (headless) error box on every input.
    kexlcms::SetErrorAction(kexlcms::ErrorAction::Ignore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto it8 = KEXIT8Data::LoadMemory(data, size);
    if (!it8)
        return 0;
    std::string sink = it8->SheetType();
    for (const std::string& key : it8->PropertyKeys())
        sink += it8->Property(key);
    sink += JoinNames(it8->DataFormat());
    int32_t samples = it8->SampleCount();
    int32_t patches = it8->PatchCount();
    for (int32_t r = -1; r <= patches && r < 64; ++r) {
        sink += it8->PatchName(r);
        for (int32_t c = -1; c <= samples && c < 64; ++c)
            sink += it8->Value(c, r);
    }
    sink += it8->Value(samples, patches);
    sink += it8->Value(INT32_MAX, INT32_MAX);
    it8->SetProperty("FUZZ_KEY", "2A1");
    it8->SetSheetType("CTI3   ");
    // The save text must load back; ToText checks that itself and says no otherwise.
    if (auto text = it8->ToText()) {
        auto back = KEXIT8Data::LoadMemory(text->data(), text->size());
        if (!back)
            __builtin_trap();
    }
    return sink.size() == 1 ? 1 : 0;
}
