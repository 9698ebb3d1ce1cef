// The PNG reader on arbitrary bytes: chunks, transforms, interlacing, profiles.
#include "imagefiles/kexpng.h"
#include "tiff/imagefuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kexfuzz::InitLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return kexfuzz::Run(
        [](std::unique_ptr<KEXByteSource> s) -> std::unique_ptr<KEXImageFile> {
            return std::make_unique<KEXPngFile>(nullptr, std::move(s));
        },
        data, size);
}
