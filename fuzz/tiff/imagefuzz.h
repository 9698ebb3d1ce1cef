#pragma once
// Shared body of the image-reader fuzz targets: open the bytes from memory with one reader,
// then exercise what a viewer does with a page (rows, levels, a reduced view, profile, texts).
// A malformed file may raise KEXError; anything else (a crash, a hang, an allocation past the
// limits set here) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/kexerror.h"
#include "imagefiles/internal/kexdecode.h"
#include "imagefiles/internal/kextiffio.h"
#include "imagefiles/keximage.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexpipe.h"
#include "platform/kexplat.h"

namespace kexfuzz {

inline void InitLimits()
{
    // Far below the fuzzer's 2 GiB: a hostile header is refused, not allocated.
    kexdecode::SetImageLimit(uint64_t(64) << 20);
    kextiff::SetMemoryLimit(uint64_t(32) << 20);
    kexplat::SetDebugSink([](std::string_view) {});
}

inline void ExercisePage(KEXImageFile& file, int page)
{
    if (!file.SelectPage(page) || !file.GetPipe())
        return;
    KEXPipe& pipe = *file.GetPipe();
    const int64_t pixels = int64_t(pipe.Width()) * pipe.Height();
    // Every row of a small page, three rows of a large one (the cache reads what they touch).
    KEXScanLine line(pipe.RowType(), pipe.Width() > 1 << 16 ? 1 << 16 : pipe.Width());
    pipe.BeginRead();
    if (pixels <= (int64_t(1) << 20)) {
        for (int32_t y = 0; y < pipe.Height(); ++y)
            pipe.Read(line, 0, y);
    } else {
        for (int32_t y : { 0, pipe.Height() / 2, pipe.Height() - 1 })
            pipe.Read(line, 0, y);
    }
    pipe.EndRead();
    file.GetLevels();
    file.GetInfo(KEX_INFO_PAGENAME);
    file.Describe(63);
    file.RequiresColorManagement();
    file.GetProfile();
    if (pixels <= (int64_t(1) << 18) && PixelColorSpace(pipe.GetPixelType()) != KEX_CS_PALETTE) {
        // A reduced view, as a thumbnail asks for it: the pyramid level choice and a resample.
        auto thumb = CreatePipe(pipe.RowType(), 16, 16);
        pipe.ResizeTo(*thumb, CreateFilter("box"), CreateFilter("box"));
    }
}

inline int Run(
    std::unique_ptr<KEXImageFile> (*open)(std::unique_ptr<KEXByteSource>), const uint8_t* data, size_t size)
{
    kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Ignore);
    try {
        auto file = open(MemoryViewSource(data, size, "fuzz"));
        if (!file)
            return 0;
        const int pages = file->GetPageCount();
        for (int p = 1; p <= pages && p <= 4; ++p) {
            try {
                ExercisePage(*file, p);
            } catch (const KEXError&) {
            }
        }
    } catch (const KEXError&) {
    }
    return 0;
}

} // namespace kexfuzz
