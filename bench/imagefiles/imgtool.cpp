// The image readers and the writer timed from the shell, for the scripts that compare them with
// their peers (pyramid-view.sh, decode-vs-peers.sh):
//   keximgtool view FILE W H     open, render a W × H view of the whole first page (box filter)
//   keximgtool decode FILE       open and decode the first page
// Each prints "seconds <wall> rss_mib <peak resident set>" on one line.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexpipe.h"
#include "platform/kexplat.h"

static double PeakMiB()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

int main(int argc, char** argv)
{
    kexplat::SetDebugSink([](std::string_view) {});
    if (argc < 3) {
        std::fprintf(stderr, "usage: keximgtool view FILE W H | decode FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    auto t0 = std::chrono::steady_clock::now();
    try {
        auto file = OpenImageFile(nullptr, argv[2]);
        if (!file) {
            std::fprintf(stderr, "not an image: %s\n", argv[2]);
            return 1;
        }
        file->SelectPage(1);
        KEXPipe* pipe = file->GetPipe();
        if (mode == "view" && argc >= 5) {
            auto view = CreatePipe(pipe->RowType(), std::atoi(argv[3]), std::atoi(argv[4]));
            pipe->ResizeTo(*view, CreateFilter("box"), CreateFilter("box"));
        } else if (mode == "decode") {
            pipe->BeginRead();
            // The tiled TIFF pipe decodes on demand: touch every row.
            if (pipe->StorageKind() == KEX_STORAGE_TILED) {
                KEXScanLine line(pipe->RowType(), pipe->Width());
                for (int32_t y = 0; y < pipe->Height(); ++y)
                    pipe->Read(line, 0, y);
            }
            pipe->EndRead();
        } else {
            return 2;
        }
    } catch (const KEXError& e) {
        std::fprintf(stderr, "kex: %s\n", e.Message().c_str());
        return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("seconds %.3f rss_mib %.1f\n", s, PeakMiB());
    return 0;
}
