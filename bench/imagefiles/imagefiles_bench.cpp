// Google Benchmark figures of the image readers and the TIFF writer on pictures made in the
// benchmark itself: JPEG and PNG decoding (megapixels per second), reading a tiled TIFF row by
// row through the tile cache, rendering a small view of a pyramid from its best level, and
// WriteTiff with LZW and Deflate.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexmemp.h"
#include "platform/kexplat.h"

namespace {

constexpr int kW = 2000, kH = 1500;

// The value depends on the coordinates alone, so every picture here is the same on each run. The
// division slopes differ per channel and the x ^ y term adds fine detail, which keeps the codecs
// from meeting flat areas. For Pixel(10, 5, 1) the sum is 2 + 2 + 15 = 19; larger sums wrap at
// 256.
uint8_t Pixel(int x, int y, int c)
{
    return uint8_t((x * (c + 1) / 7 + y * (3 - c) / 5 + ((x ^ y) & 15)) & 0xFF);
}

// Rows are packed with no padding, w * 3 bytes each, the first row at the front. The callers' row
// offsets, y * kW * 3, rely on this.
std::vector<uint8_t> Rgb(int w, int h)
{
    std::vector<uint8_t> v(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                v[(size_t(y) * w + x) * 3 + c] = Pixel(x, y, c);
    return v;
}

std::vector<uint8_t> MakeJpeg()
{
    auto px = Rgb(kW, kH);
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0, libjpeg allocates the output itself and enlarges it as
    // needed. That buffer belongs to the caller afterwards.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = kW, c.image_height = kH, c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = px.data() + size_t(c.next_scanline) * kW * 3;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // mem and size hold their final values only after jpeg_finish_compress, so the copy cannot be
    // taken earlier.
    std::vector<uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&c);
    // jpeg_destroy_compress does not release the memory destination's buffer, hence the separate
    // free.
    std::free(mem);
    return out;
}

// libpng hands over the file in pieces; each is appended to the vector that png_set_write_fn
// registered as the I/O pointer.
void PngWrite(png_structp p, png_bytep d, size_t n)
{
    auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
    v->insert(v->end(), d, d + n);
}

std::vector<uint8_t> MakePng()
{
    auto px = Rgb(kW, kH);
    std::vector<uint8_t> out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop i = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p)))
        return {};
    png_set_write_fn(p, &out, PngWrite, nullptr);
    png_set_IHDR(p, i, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, i);
    for (int y = 0; y < kH; ++y)
        png_write_row(p, px.data() + size_t(y) * kW * 3);
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &i);
    return out;
}

std::string TempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / name).string();
}

// A tiled RGB file with reduced levels in SubfileType 1 directories, as pyramid writers make.
std::string MakePyramid(int w, int h)
{
    // Both pyramid benchmarks use this one name with the same size, so the later call replaces the
    // file with equal contents. main removes it at the end.
    std::string path = TempPath("kex-bench-pyramid.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // Halves the size until the width would fall below 64: a width of 4096 gives levels 0 to 6,
    // from 4096 down to 64 pixels.
    for (int level = 0; w >> level >= 64; ++level) {
        int lw = w >> level, lh = h >> level;
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, level ? FILETYPE_REDUCEDIMAGE : 0);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, lw);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, lh);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
        // One buffer serves all tiles of a level, since the loops below overwrite every byte of it
        // for each tile.
        std::vector<uint8_t> tile(256 * 256 * 3);
        for (int ty = 0; ty < lh; ty += 256)
            for (int tx = 0; tx < lw; tx += 256) {
                // Shifting the coordinates left by the level picks single pixels of the full
                // picture without averaging: at level 2, pixel (10, 3) takes Pixel(40, 12). Tiles
                // are always filled whole, even where they reach past the image edge, because TIFF
                // stores full tiles.
                for (int r = 0; r < 256; ++r)
                    for (int c = 0; c < 256; ++c)
                        for (int s = 0; s < 3; ++s)
                            tile[(size_t(r) * 256 + c) * 3 + s]
                                = Pixel((tx + c) << level, (ty + r) << level, s);
                TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0);
            }
        // Finishes this level's directory and starts an empty one, which is why all the tags are
        // set again on each pass.
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return path;
}

// The file is opened afresh in each iteration so that no pass can profit from what the one before
// decoded. Opening and page selection are therefore part of the time. The bytes must outlive the
// loop; both callers keep them in statics.
void Decode(benchmark::State& state, const std::vector<uint8_t>& bytes)
{
    for (auto _ : state) {
        auto f = OpenImageFile(nullptr, MemoryViewSource(bytes.data(), bytes.size()));
        f->SelectPage(1);
        f->GetPipe()->BeginRead();
        f->GetPipe()->EndRead();
    }
    // An iteration covers 2000 * 1500 / 1e6 = 3 megapixels. This counter kind multiplies by the
    // iterations and divides by the time, so 100 iterations in 2 seconds show as 150.
    state.counters["MP/s"]
        = benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_JpegDecode(benchmark::State& state)
{
    // The library may call the function several times while it looks for an iteration count; the
    // static keeps encoding to the first call and out of the timed loop.
    static const auto bytes = MakeJpeg();
    Decode(state, bytes);
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);

void BM_PngDecode(benchmark::State& state)
{
    static const auto bytes = MakePng();
    Decode(state, bytes);
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_TiledTiffRows(benchmark::State& state)
{
    static const std::string path = MakePyramid(4096, 4096);
    for (auto _ : state) {
        auto f = OpenImageFile(nullptr, path);
        f->SelectPage(1);
        KEXPipe* p = f->GetPipe();
        KEXScanLine line(p->RowType(), p->Width());
        // A row crosses 4096 / 256 = 16 tiles, and 256 successive rows stay within the same 16.
        for (int32_t y = 0; y < p->Height(); ++y)
            p->Read(line, 0, y);
    }
    state.counters["MP/s"]
        = benchmark::Counter(4096.0 * 4096 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TiledTiffRows)->Unit(benchmark::kMillisecond);

void BM_PyramidView(benchmark::State& state)
{
    static const std::string path = MakePyramid(4096, 4096);
    for (auto _ : state) {
        auto f = OpenImageFile(nullptr, path);
        f->SelectPage(1);
        // The pyramid has a level 512 pixels wide, the smallest that is not below the 500 asked
        // for. Creating the view is timed too.
        auto view = CreatePipe(KEX_PT_RGB_8, 500, 500);
        f->GetPipe()->ResizeTo(*view, CreateFilter("box"), CreateFilter("box"));
    }
}
BENCHMARK(BM_PyramidView)->Unit(benchmark::kMillisecond);

void BM_WriteTiff(benchmark::State& state)
{
    // Built once and shared by the LZW and Deflate runs, so both compress the same pixels.
    static std::unique_ptr<KEXMemoryPipe> pipe = [] {
        auto p = std::make_unique<KEXMemoryPipe>(KEX_PT_RGB_8, kW, kH);
        p->Allocate();
        auto px = Rgb(kW, kH);
        KEXScanLine line(KEX_PT_RGB_8, kW);
        for (int y = 0; y < kH; ++y) {
            std::memcpy(line.Data(), px.data() + size_t(y) * kW * 3, size_t(kW) * 3);
            // Pipe rows run opposite to the buffer's: buffer row 0 goes to pipe row 1499.
            p->Write(line, 0, kH - 1 - y);
        }
        return p;
    }();
    KEXTiffWriteOptions o;
    o.compression = uint32_t(state.range(0));
    // Every iteration after the first finds the file of the previous one under the same path.
    o.replace = true;
    const std::string path = TempPath("kex-bench-write.tif");
    for (auto _ : state)
        WriteTiff(path, *pipe, o);
    std::remove(path.c_str());
    state.counters["MB/s"]
        = benchmark::Counter(double(kW) * kH * 3 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteTiff)->Arg(COMPRESSION_LZW)->Arg(COMPRESSION_ADOBE_DEFLATE)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Drops debug messages, which would otherwise mix with the results or cost time.
    kexplat::SetDebugSink([](std::string_view) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // If a filter left out the pyramid benchmarks there is no file, and the failed removal is
    // ignored.
    std::remove(TempPath("kex-bench-pyramid.tif").c_str());
    return 0;
}
