// Many open tiled TIFFs read in turn under one tile budget: N copies of a SIDE × SIDE 8-bit RGB
// file (tiles of 256, Deflate, flat tiles so that the files are small on disk) are opened at
// once, their first pages selected, then every row of each is read in turn. Prints the budget,
// the sum of the pipes' own bounds, the store's peak, the process's peak resident set (VmHWM)
// and their ratio to the budget, the descriptors open, and the time.
// Usage: kextilecache [FILES [SIDE [BUDGET_MIB [DIR]]]]
#include <dirent.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "pipes/kexcache.h"
#include "pipes/kextilep.h"

namespace fs = std::filesystem;

namespace {

// Shared by the writer and the pixel check; both derive tile positions from it.
constexpr uint32_t kTile = 256;

// The colour of the tile at (tx, ty): flat within the tile, different between tiles.
void TileColour(uint32_t tx, uint32_t ty, uint8_t rgb[3])
{
    // Each channel wraps at 256. Tile (2, 1) gets 37, 34, 21, while tx = 15 gives 258, stored as
    // 2. As 17 and 29 are odd, red and green repeat only after 256 tiles along their axis, so a
    // tile delivered in the wrong place shows up in the check.
    rgb[0] = uint8_t(tx * 17 + 3);
    rgb[1] = uint8_t(ty * 29 + 5);
    rgb[2] = uint8_t((tx + ty) * 7);
}

bool WriteMaster(const std::string& path, uint32_t side)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    std::vector<uint8_t> tile(size_t(kTile) * kTile * 3);
    bool ok = true;
    // Rounds up to whole tiles: a side of 4000 takes 16 each way, the last starting at 3840 and
    // reaching 96 pixels past the edge.
    for (uint32_t ty = 0; ty * kTile < side; ++ty) {
        for (uint32_t tx = 0; tx * kTile < side; ++tx) {
            uint8_t c[3];
            TileColour(tx, ty, c);
            for (size_t i = 0; i < size_t(kTile) * kTile; ++i)
                std::memcpy(&tile[i * 3], c, 3);
            // After the first failed write, ok stays false and short-circuits the remaining
            // writes, but the file is still closed below.
            ok = ok && TIFFWriteTile(tif, tile.data(), tx * kTile, ty * kTile, 0, 0) >= 0;
        }
    }
    TIFFClose(tif);
    return ok;
}

// A field of /proc/self/status in kB.
long StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    // Requiring the colon right after the name stops a field from matching a longer one that
    // begins the same way. atol skips the blanks and stops before the unit. A field that is not
    // found gives -1.
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Standard input, output and error are included in the count. If the directory cannot be opened
// the result is -3.
int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

double MiB(double bytes)
{
    return bytes / 1048576.0;
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 500;
    const uint32_t side = argc > 2 ? uint32_t(std::atoi(argv[2])) : 4000;
    const size_t budget_mib = argc > 3 ? size_t(std::atol(argv[3])) : 256;
    std::string dir = argc > 4 ? argv[4] : "";
    bool own_dir = false;
    // Without a DIR argument the files go to a fresh temporary directory that is deleted at the
    // end. A named directory is kept, and files already in it are used again.
    if (dir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "kex-tilecache.XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so dir may be set only
        // afterwards.
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
        own_dir = true;
    }
    int status = 0;
    try {
        const std::string master = dir + "/master.tif";
        // An existing master is taken as it is, so a named directory has to hold files made with
        // the same SIDE; the pixel check below works from side.
        if (!fs::exists(master) && !WriteMaster(master, side)) {
            std::fprintf(stderr, "cannot write %s\n", master.c_str());
            return 1;
        }
        std::vector<std::string> paths;
        for (int i = 0; i < files; ++i) {
            paths.push_back(dir + "/f" + std::to_string(i) + ".tif");
            if (!fs::exists(paths.back()))
                fs::copy_file(master, paths.back());
        }
        std::printf("files: %d copies of %u x %u RGB, %.1f KiB each on disk\n", files, side, side,
            double(fs::file_size(master)) / 1024.0);

        KEXTileStore& store = KEXTileStore::Instance();
        // Converts MiB to bytes (256 << 20 is 268435456), and does so before any file is opened.
        store.SetBudget(budget_mib << 20);
        // The resident size before opening is the base for the "above the start" ratio.
        const long base_kib = StatusKiB("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();

        // Keeps all files open together until the try block ends. They are thus closed before the
        // directory is removed.
        std::vector<std::unique_ptr<KEXImageFile>> open;
        double bounds = 0;
        for (const std::string& p : paths) {
            open.push_back(OpenImageFile(nullptr, p));
            if (!open.back() || !open.back()->SelectPage(1)) {
                std::fprintf(stderr, "cannot open %s\n", p.c_str());
                return 1;
            }
            // Only tiled pipes that have a cache add to the sum: their tile limit times the bytes
            // of a tile.
            if (auto* tp = dynamic_cast<_KEXTiledPipe*>(open.back()->GetPipe()); tp && tp->Cache())
                bounds += double(tp->Cache()->MaxTiles()) * double(tp->Cache()->TileBytes());
        }
        // Taken while every file is open and before any row is read.
        const int fds = OpenDescriptors();
        // Restricts the store's reported peak to the reading phase. VmHWM is not affected and
        // covers the whole process life.
        store.ResetPeak();

        // Every row of every file, one file after another; one pixel per tile checked.
        long wrong = 0;
        for (auto& f : open) {
            KEXPipe& pipe = *f->GetPipe();
            KEXScanLine line(pipe.RowType(), pipe.Width());
            pipe.BeginRead();
            for (int32_t k = 0; k < pipe.Height(); ++k) {
                // k counts from the top of the picture and pipe rows from the bottom. With a side
                // of 4000, k = 300 reads pipe row 3699 and expects the colours of tile row 1.
                pipe.Read(line, 0, pipe.Height() - 1 - k);
                for (uint32_t tx = 0; tx * kTile < side; ++tx) {
                    uint8_t c[3];
                    TileColour(tx, uint32_t(k) / kTile, c);
                    // Compares the leftmost pixel of each tile on this row; a mismatch adds 1.
                    wrong += std::memcmp(line.Data() + size_t(tx) * kTile * 3, c, 3) != 0;
                }
            }
            pipe.EndRead();
        }
        // The clock started before the files were opened, so opening and the pixel checks are
        // included.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long peak_kib = StatusKiB("VmHWM");
        const double budget = double(budget_mib << 20);
        const double peak = double(peak_kib) * 1024.0;
        const double above = double(peak_kib - base_kib) * 1024.0;

        std::printf("budget:                 %10.1f MiB\n", MiB(budget));
        std::printf(
            "sum of pipes' bounds:   %10.1f MiB (what %d separate caches would hold)\n", MiB(bounds), files);
        std::printf("store peak:             %10.1f MiB\n", MiB(double(store.Peak())));
        std::printf("resident before open:   %10.1f MiB\n", MiB(double(base_kib) * 1024.0));
        std::printf("peak resident (VmHWM):  %10.1f MiB\n", MiB(peak));
        std::printf(
            "ratio peak / budget:    %10.3f (above the start: %.3f)\n", peak / budget, above / budget);
        std::printf("descriptors open:       %10d with %d files open\n", fds, files);
        // Starting the product with a double keeps it out of 32-bit range: 500 files of 4000 x
        // 4000 come to about 22888 MiB.
        std::printf("time:                   %10.2f s (%.0f MiB of rows decoded)\n", seconds,
            MiB(double(files) * side * side * 3));
        std::printf("evictions:              %10lld\n", static_cast<long long>(store.Evictions()));
        if (wrong) {
            std::printf("WRONG PIXELS: %ld\n", wrong);
            status = 1;
        }
        // Tests the whole process's peak, not just the store's, so all other memory has to fit in
        // the extra tenth: a 256 MiB budget allows 281.6 MiB.
        const bool within = peak <= budget * 1.10;
        std::printf("within budget + 10%%:    %s\n", within ? "yes" : "NO");
        if (!within)
            status = 1;
    } catch (const KEXError& e) {
        std::fprintf(stderr, "error: %s\n", e.Message().c_str());
        status = 1;
    }
    if (own_dir)
        fs::remove_all(dir);
    // Zero means that all checked pixels matched, the peak stayed within the limit and no KEXError
    // was caught, so a script can rely on the exit code.
    return status;
}
