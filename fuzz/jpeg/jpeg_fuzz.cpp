// The JPEG reader on arbitrary bytes: markers, colour spaces, densities, profiles.
#include "imagefiles/kexjpeg.h"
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
            return std::make_unique<KEXJpegFile>(nullptr, std::move(s));
        },
        data, size);
}
