// Cases found in review: hostile resampling scales, scanlines that do not fit the rows they
// are given, and planar pictures through every storage class.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kexformat.h"
#include "pipes/kexmemp.h"
#include "pipes/kextilep.h"

namespace {

std::string RaisedMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

void FillPattern(KEXPipe& p)
{
    KEXScanLine line(p.RowType(), p.Width());
    for (int32_t y = 0; y < p.Height(); ++y) {
        for (size_t i = 0; i < line.Size(); ++i)
            line.Data()[i] = uint8_t(i * 7 + y * 13 + 1);
        p.Write(line, 0, y);
    }
}

std::vector<uint8_t> RowOf(KEXPipe& p, int32_t y, int32_t x = 0, int32_t w = -1)
{
    KEXScanLine line(p.RowType(), w < 0 ? p.Width() : w);
    p.Read(line, x, y);
    return std::vector<uint8_t>(line.Data(), line.Data() + line.Size());
}

// A scale far below one widens the filter to millions of taps; no weight entry can use more
// taps than the source has, so the request must cost what the source costs (before, 1e-6
// allocated a ring of four million rows and 1e-9 overflowed the tap count).
TEST(ResampleReview, TinyScalesCostNoMoreThanTheSource)
{
    KEXMemoryPipe src(KEX_PT_GRAY_8, 6, 5);
    src.Allocate();
    KEXScanLine line(KEX_PT_GRAY_8, 6);
    std::memset(line.Data(), 90, 6);
    for (int32_t y = 0; y < 5; ++y)
        src.Write(line, 0, y);
    for (double scale : { 1e-6, 1e-9, 1e-12 }) {
        for (const char* name : { "mitchell", "lanczos", "catrom" }) {
            KEXMemoryPipe dst(KEX_PT_GRAY_8, 3, 3);
            dst.Allocate();
            ASSERT_EQ(src.ResizeTo(dst, CreateFilter(name), CreateFilter(name), 1.0, 0.0, 0.0, scale,
                          KEX_RESIZE_NOCOERCE),
                1)
                << name << " at " << scale;
            // The picture shrinks to a point at the origin; the pixels the filter reaches from
            // there get its constant, the others stay untouched.
            EXPECT_EQ(RowOf(dst, 0)[0], 90) << name << " at " << scale;
            for (int32_t y = 0; y < 3; ++y)
                for (uint8_t v : RowOf(dst, y))
                    EXPECT_TRUE(v == 0 || v == 90) << name << " at " << scale << ": " << int(v);
        }
    }
}

// A scanline of a narrower pixel type than the pipe's rows used to be overrun (heap
// corruption); the bilevel type that a bitmapped pipe reports is the likely mistake.
TEST(RowAccessReview, ScanlinesTooSmallForTheRowsRaise)
{
    KEXMemoryPipe mem(KEX_PT_RGB_8, 10, 2);
    mem.Allocate();
    KEXDiskTiledPipe tiled(KEX_PT_RGB_8, 10, 2);
    tiled.Allocate();
    BitmappedPipe bits(false, 10, 2);
    bits.Allocate();
    const KEXPixelType planar = WithPixelPlanar(KEX_PT_RGB_16, true);
    KEXMemoryPipe mem_planar(planar, 10, 2);
    mem_planar.Allocate();

    KEXScanLine grey(KEX_PT_GRAY_8, 10);
    KEXScanLine bilevel(bits.GetPixelType(), 10);
    KEXScanLine rgb8_planar(WithPixelPlanar(KEX_PT_RGB_8, true), 10);
    struct Case {
        std::function<void()> access;
        const char* message;
    } cases[] = {
        { [&] { mem.Read(grey, 0, 0); },
            "Scanline of pixel type 0x30009 is too small when reading from memory pipe" },
        { [&] { mem.Write(grey, 0, 1); },
            "Scanline of pixel type 0x30009 is too small when writting to memory pipe" },
        { [&] { tiled.Read(grey, 0, 0); },
            "Scanline of pixel type 0x30009 is too small when reading from tiled pipe" },
        { [&] { tiled.Write(grey, 0, 0); },
            "Scanline of pixel type 0x30009 is too small when writting to tiled pipe" },
        { [&] { bits.Read(bilevel, 0, 0); },
            "Scanline of pixel type 0x10000 is too small when reading from bitmapped pipe" },
        { [&] { mem_planar.Read(rgb8_planar, 0, 0); },
            "Scanline of pixel type 0x41019 is too small when reading from memory pipe" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RaisedMessage(c.access), c.message);
    // Scanlines of the rows' own size still work, whatever their type says.
    KEXScanLine bgr(KEX_PT_BGR_8, 10), grey_out(KEX_PT_GRAY_8, 10);
    EXPECT_EQ(mem.Read(bgr, 0, 0), 1);
    EXPECT_EQ(tiled.Write(bgr, 0, 1), 1);
    EXPECT_EQ(bits.Read(grey_out, 0, 0), 1);
}

// Planar pictures keep every sample through tiled, file-mapped and memory storage, across
// tile borders and both orientations, and resample like their interleaved twins.
TEST(PlanarReview, ThroughEveryStorageAndTheResampler)
{
    const KEXPixelType planar = WithPixelPlanar(KEX_PT_RGB_8, true);
    KEXMemoryPipe mem(planar, 700, 500);
    mem.Allocate();
    FillPattern(mem);
    KEXDiskTiledPipe tiled(planar, 700, 500);
    tiled.Allocate();
    tiled.SetOrientation(0);
    mem.Copy(tiled);
    KEXFileMappedPipe mapped(planar, 700, 500);
    mapped.Allocate();
    tiled.Copy(mapped);
    for (int32_t y : { 0, 239, 240, 499 }) {
        EXPECT_EQ(RowOf(mem, y), RowOf(tiled, y)) << y;
        EXPECT_EQ(RowOf(mem, y, 300, 40), RowOf(tiled, y, 300, 40)) << y; // across a tile border
        EXPECT_EQ(RowOf(mem, y, 630, 70), RowOf(tiled, y, 630, 70)) << y; // the last, partial tile
        EXPECT_EQ(RowOf(mem, y), RowOf(mapped, y)) << y;
    }
    KEXMemoryPipe small_planar(planar, 350, 250);
    small_planar.Allocate();
    ASSERT_EQ(tiled.ResizeTo(small_planar, CreateFilter("mitchell"), CreateFilter("mitchell")), 1);
    KEXMemoryPipe inter(KEX_PT_RGB_8, 700, 500), small(KEX_PT_RGB_8, 350, 250), back(KEX_PT_RGB_8, 350, 250);
    inter.Allocate();
    small.Allocate();
    back.Allocate();
    mem.ApplyCMS(inter, nullptr);
    ASSERT_EQ(inter.ResizeTo(small, CreateFilter("mitchell"), CreateFilter("mitchell")), 1);
    small_planar.ApplyCMS(back, nullptr);
    for (int32_t y : { 0, 100, 249 })
        EXPECT_EQ(RowOf(small, y), RowOf(back, y)) << y;
}

// Empty pictures (0 × n, n × 0) of every storage class allocate, clear, copy (or refuse with a
// clear error) and refuse to be resampled, without touching memory they do not have.
TEST(EmptyReview, ZeroSizedPipesOfEveryStorage)
{
    for (auto [w, h] : { std::pair { 0, 0 }, std::pair { 0, 5 }, std::pair { 7, 0 } }) {
        KEXMemoryPipe mem(KEX_PT_RGB_8, w, h);
        mem.Allocate();
        KEXFileMappedPipe mapped(KEX_PT_RGB_8, w, h);
        mapped.Allocate();
        KEXDiskTiledPipe tiled(KEX_PT_RGB_8, w, h);
        tiled.Allocate();
        BitmappedPipe bits(true, w, h);
        bits.Allocate();
        for (KEXPipe* p :
            { static_cast<KEXPipe*>(&mem), static_cast<KEXPipe*>(&mapped), static_cast<KEXPipe*>(&tiled) }) {
            if (w > 0 || h == 0) {
                p->Clear();
                KEXMemoryPipe copy(KEX_PT_RGB_8, w, h);
                copy.Allocate();
                p->Copy(copy);
            } else {
                // Rows of no pixels: column 0 is outside a picture of width 0.
                EXPECT_THROW(p->Clear(), KEXError);
            }
            KEXMemoryPipe other(KEX_PT_RGB_8, 5, 5);
            other.Allocate();
            EXPECT_EQ(p->ResizeTo(other, CreateFilter("mitchell"), CreateFilter("mitchell")), -1);
            EXPECT_EQ(other.ResizeTo(*p, CreateFilter("mitchell"), CreateFilter("mitchell")), -1);
        }
    }
}

// Coordinates past the 32-bit range (a far zoom of a large image, a zero scale) saturate
// instead of wrapping: a plain conversion turned a far right coordinate into the far left one.
TEST(MappingReview, FarCoordinatesSaturate)
{
    KEXMapping m;
    KEXRect r { 0, 0, 100, 100 };
    m.Init(0.0, 0.0, 1e6, r, 2);
    EXPECT_EQ(m.MapX(1e5), INT32_MAX);
    EXPECT_EQ(m.MapX(-1e5), INT32_MIN);
    EXPECT_EQ(m.MapY(1e5), INT32_MAX);
    m.Init(0.0, 0.0, 1e6, r, 0);
    EXPECT_EQ(m.MapY(1e5), 100 - int64_t(INT32_MAX)); // height - v, in range
    EXPECT_EQ(m.MapY(-1e5), INT32_MAX); // height - v past the range
    m.Init(0.0, 0.0, 0.0, r, 0); // a zero scale divides to inf or NaN
    EXPECT_EQ(m.UnmapX(5), INT32_MAX);
    EXPECT_EQ(m.UnmapX(0), 0);
    EXPECT_EQ(m.UnmapDX(-5), INT32_MIN);
    EXPECT_EQ(m.UnmapDY(-5), INT32_MAX);
    EXPECT_EQ(m.UnmapY(50), INT32_MAX);
    // Ordinary values are unchanged (the documented case: scale 2, height 100, orientation 0).
    m.Init(0.0, 0.0, 2.0, r, 0);
    EXPECT_EQ(m.MapY(10), 80);
    EXPECT_EQ(m.UnmapY(80), 10);
    EXPECT_EQ(m.UnmapDY(10), -5);
}

} // namespace
