// kexresize IN.ppm OUT.ppm WIDTH HEIGHT FILTER: resizes an 8-bit RGB PPM with ResizeTo on one
// thread and prints the seconds of the resize alone ("resize_seconds=") on standard error.
// kexresize --make OUT.ppm WIDTH HEIGHT: writes a test picture (gradients with fine detail).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/kexerror.h"
#include "pipes/kexfilter.h"
#include "pipes/kexmemp.h"

namespace {

// Turns a binary PPM into a resized one through two memory pipes, or draws a test picture when
// called with --make. ReadPPM fills the source pipe, ResizeTo fills a destination that is already
// allocated, and WritePPM stores it. Both file functions flip the row order, so a picture keeps
// its orientation from file to file. Failures are raised as KEXError and reach main, which prints
// them and returns 1, while unique_ptr closes an open file on the way out.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::unique_ptr<KEXMemoryPipe> ReadPPM(const char* path)
{
    File f(std::fopen(path, "rb"));
    if (!f)
        KEX_RAISE(-1, "cannot open %s", path);
    int w = 0, h = 0, maxval = 0;
    // The sizes are checked before they reach the pipe. A header with a comment line stops the
    // number conversions early and is refused here too.
    if (std::fscanf(f.get(), "P6 %d %d %d", &w, &h, &maxval) != 3 || maxval != 255 || w <= 0 || h <= 0)
        KEX_RAISE(-1, "%s: not an 8-bit P6 file", path);
    // One whitespace byte separates the 255 from the samples. Left unread, it would shift each
    // sample by one byte.
    std::fgetc(f.get());
    auto p = std::make_unique<KEXMemoryPipe>(KEX_PT_RGB_8, w, h);
    p->Allocate();
    KEXScanLine line(KEX_PT_RGB_8, w);
    // File rows run top-down; row 0 of a pipe is the bottom row.
    for (int k = 0; k < h; ++k) {
        if (std::fread(line.Data(), 1, line.Size(), f.get()) != line.Size())
            KEX_RAISE(-1, "%s: short file", path);
        // With h = 3, file rows 0, 1, 2 go to pipe rows 2, 1, 0.
        p->Write(line, 0, h - 1 - k);
    }
    return p;
}

void WritePPM(KEXPipe& p, const char* path)
{
    File f(std::fopen(path, "wb"));
    if (!f)
        KEX_RAISE(-1, "cannot create %s", path);
    std::fprintf(f.get(), "P6\n%d %d\n255\n", p.Width(), p.Height());
    KEXScanLine line(KEX_PT_RGB_8, p.Width());
    for (int k = 0; k < p.Height(); ++k) {
        // The same flip as in ReadPPM: the top pipe row is written first.
        p.Read(line, 0, p.Height() - 1 - k);
        if (std::fwrite(line.Data(), 1, line.Size(), f.get()) != line.Size())
            KEX_RAISE(-1, "%s: write failed", path);
    }
}

} // namespace

void MakePicture(const char* path, int w, int h)
{
    KEXMemoryPipe p(KEX_PT_RGB_8, w, h);
    p.Allocate();
    KEXScanLine line(KEX_PT_RGB_8, w);
    for (int y = 0; y < h; ++y) {
        uint8_t* d = line.Data();
        for (int x = 0; x < w; ++x) {
            // The 64-bit product cannot overflow for wide pictures. With w = 256 the last column
            // gives 255 * 255 / 256 = 254.
            d[x * 3 + 0] = uint8_t((int64_t(x) * 255) / w);
            d[x * 3 + 1] = uint8_t((int64_t(y) * 255) / h);
            // Blocks of 3 x 5 pixels; the cast wraps modulo 256, so x = 120, y = 0 gives 40 * 7 =
            // 280, stored as 24.
            d[x * 3 + 2] = uint8_t(((x / 3) ^ (y / 5)) * 7);
        }
        p.Write(line, 0, y);
    }
    WritePPM(p, path);
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--make") {
        try {
            MakePicture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        } catch (const KEXError& e) {
            std::fprintf(stderr, "kexresize: %s\n", e.Message().c_str());
            return 1;
        }
        return 0;
    }
    if (argc != 6) {
        std::fprintf(stderr, "usage: kexresize IN.ppm OUT.ppm WIDTH HEIGHT FILTER\n");
        return 2;
    }
    try {
        auto src = ReadPPM(argv[1]);
        const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
        const KEXFilter* f = nullptr;
        SetFilterByName(f, argv[5]);
        KEXMemoryPipe dst(KEX_PT_RGB_8, w, h);
        dst.Allocate();
        // The call takes the horizontal scale and the ratio of vertical to horizontal: 4000 x 3000
        // to 1000 x 600 gives sx = 0.25, sy = 0.2 and a ratio of 0.8.
        const double sx = double(w) / src->Width(), sy = double(h) / src->Height();
        auto t0 = std::chrono::steady_clock::now();
        if (src->ResizeTo(dst, f, f, sy / sx, 0.0, 0.0, sx, 0) != 1)
            KEX_RAISE(-1, "resize refused");
        auto t1 = std::chrono::steady_clock::now();
        std::fprintf(stderr, "resize_seconds=%.3f\n", std::chrono::duration<double>(t1 - t0).count());
        WritePPM(dst, argv[2]);
    } catch (const KEXError& e) {
        std::fprintf(stderr, "kexresize: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
