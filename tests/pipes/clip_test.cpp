// Resampling into a clipped destination: only the clip is written, only what it needs is read,
// and pieces put together give the picture of one clipped call; ConvertTo resamples a source of
// the destination's size when it is zoomed or moved.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pipes/kexfilter.h"
#include "pipes/kexmemp.h"

namespace {

// A source picture that records how much of it is read, so the tests can tell a clipped read from
// a full one.
class Counting : public KEXMemoryPipe {
public:
    Counting(int32_t w, int32_t h)
        : KEXMemoryPipe(KEX_PT_RGB_8, w, h)
    {
        // The storage must exist before the rows are written below.
        Allocate();
        KEXScanLine line(KEX_PT_RGB_8, w);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = line.Data() + size_t(x) * 3;
                // The three channels follow different formulas and wrap at 256, so a shifted pixel
                // or swapped channels change the bytes. At x = 20, y = 1 the first is 261, stored
                // as 5.
                p[0] = uint8_t(x * 13 + y);
                p[1] = uint8_t(y * 7 - x);
                p[2] = uint8_t((x * y) >> 2);
            }
            Write(line, 0, y);
        }
    }
    int Read(KEXScanLine& line, int32_t x, int32_t y) override
    {
        // Adds the width asked for in pixels, whatever the row.
        read += line.Width();
        widest = std::max(widest, line.Width());
        return KEXMemoryPipe::Read(line, x, y);
    }
    // Hands out an empty block instead of the rows, as the counts only mean something if the
    // resampler comes through Read. Were it to bypass Read, whole_reads would be 0 and the test
    // for fewer reads could not pass.
    KEXRowBlock RowBlock(int32_t, int32_t) override { return {}; }
    int64_t read = 0;
    int32_t widest = 0;
};

// Collects all rows through Read, so calling it on a Counting pipe also raises that pipe's
// counters.
std::vector<uint8_t> Bytes(KEXPipe& p)
{
    KEXScanLine line(p.RowType(), p.Width());
    std::vector<uint8_t> all;
    for (int32_t y = 0; y < p.Height(); ++y) {
        p.Read(line, 0, y);
        all.insert(all.end(), line.Data(), line.Data() + line.Size());
    }
    return all;
}

// Fills a pipe with one byte value.
void Fill(KEXPipe& p, uint8_t v)
{
    KEXScanLine line(p.RowType(), p.Width());
    std::memset(line.Data(), v, line.Size());
    for (int32_t y = 0; y < p.Height(); ++y)
        p.Write(line, 0, y);
}

// The filter is given by name and looked up inside the test; scale, x and y go to ResizeTo as they
// are.
struct Geometry {
    const char* filter;
    double scale, x, y;
};

class ClippedResize : public ::testing::TestWithParam<Geometry> { };

TEST_P(ClippedResize, PiecesMakeThePictureOfTheWholeClip)
{
    const Geometry& g = GetParam();
    for (const int32_t orientation : { 2, 0 }) {
        Counting src(400, 300);
        src.SetOrientation(orientation); // 0: rows stored top-down, read from the last
        const KEXFilter* f = CreateFilter(g.filter);
        KEXMemoryPipe whole(KEX_PT_RGB_8, 120, 90);
        whole.Allocate();
        Fill(whole, 0xAB);
        // Clip corners are inclusive, so 119 and 89 cover the full 120 x 90 picture.
        KEXPipeClip all { 0, 0, 119, 89 };
        whole.SetClip(&all);
        ASSERT_EQ(src.ResizeTo(whole, f, f, 1.0, g.x, g.y, g.scale, 0), 1);
        whole.SetClip(nullptr);
        // The source is new for each orientation, so this is the cost of the one full call.
        const int64_t whole_reads = src.read;

        // The same picture in four pieces.
        KEXMemoryPipe pieces(KEX_PT_RGB_8, 120, 90);
        pieces.Allocate();
        Fill(pieces, 0xAB);
        // The four rectangles tile the picture with no gap or overlap: 3330 + 913 + 3476 + 3081 =
        // 10800 = 120 * 90 pixels. A piece that wrote too little or shifted its samples would show
        // up in the final comparison.
        const KEXPipeClip parts[]
            = { { 0, 0, 36, 89 }, { 37, 0, 119, 10 }, { 37, 11, 80, 89 }, { 81, 11, 119, 89 } };
        // Each clip is copied because the written_ fields are filled in through the pointer given
        // to SetClip, and parts is const.
        for (KEXPipeClip part : parts) {
            src.read = 0;
            src.widest = 0;
            pieces.SetClip(&part);
            ASSERT_EQ(src.ResizeTo(pieces, f, f, 1.0, g.x, g.y, g.scale, 0), 1);
            pieces.SetClip(nullptr);
            EXPECT_LT(src.read, whole_reads);
            EXPECT_LT(src.widest, 400) << "whole rows were read for a piece";
            EXPECT_GE(part.written_x0, part.x0);
            EXPECT_LE(part.written_x1, part.x1);
        }
        // What the resampler could not reach keeps its 0xAB in both pictures.
        EXPECT_EQ(Bytes(whole), Bytes(pieces)) << "orientation " << orientation;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ClippedResize,
    ::testing::Values(Geometry { "point", 1.0, -50, -40 }, Geometry { "point", 0.37, 3.5, -2.25 },
        Geometry { "mitchell", 0.73, -20.25, -10.5 }, Geometry { "lanczos", 2.6, -101.75, -33.125 },
        Geometry { "box", 0.5, 0, 0 }, Geometry { "triangle", 1.0, 7, -3 },
        Geometry { "mitchell", 0.923, -12.5, -4 }));

TEST(ClippedResize, OnlyTheClipIsWritten)
{
    Counting src(64, 64);
    KEXMemoryPipe dst(KEX_PT_RGB_8, 40, 30);
    dst.Allocate();
    Fill(dst, 0x55);
    // Ten by ten pixels, with both corners included.
    KEXPipeClip clip { 10, 5, 19, 14 };
    dst.SetClip(&clip);
    src.ResizeTo(dst, CreateFilter("mitchell"), CreateFilter("mitchell"), 1.0, 0, 0, 1.0, 0);
    dst.SetClip(nullptr);
    EXPECT_EQ(clip.written_x0, 10);
    EXPECT_EQ(clip.written_y1, 14);
    KEXScanLine line(KEX_PT_RGB_8, 40);
    for (int32_t y = 0; y < 30; ++y) {
        dst.Read(line, 0, y);
        for (int32_t x = 0; x < 40; ++x) {
            const bool inside = x >= 10 && x <= 19 && y >= 5 && y <= 14;
            if (!inside)
                ASSERT_EQ(line.Data()[x * 3], 0x55) << x << "," << y;
        }
    }
    // A clip outside the picture writes nothing and says so.
    KEXPipeClip away { 100, 100, 120, 120 };
    dst.SetClip(&away);
    EXPECT_EQ(src.ResizeTo(dst, PointFilter(), PointFilter(), 1.0, 0, 0, 1.0, 0), 1);
    dst.SetClip(nullptr);
    // A written range whose end lies before its start means that nothing was written, although
    // ResizeTo still returns 1.
    EXPECT_LT(away.written_x1, away.written_x0);
}

TEST(ConvertTo, ASourceOfTheDestinationsSizeIsZoomedAndMoved)
{
    Counting src(32, 24);
    KEXMemoryPipe dst(KEX_PT_RGB_8, 32, 24);
    dst.Allocate();
    src.ConvertTo(dst, nullptr, PointFilter(), PointFilter(), 1.0, 5, 0, 1.0, 0);
    KEXScanLine a(KEX_PT_RGB_8, 32), b(KEX_PT_RGB_8, 32);
    src.Read(a, 0, 3);
    dst.Read(b, 0, 3);
    // Five pixels are 15 bytes, and 32 - 5 = 27 pixels of the source row remain visible.
    EXPECT_EQ(std::memcmp(a.Data(), b.Data() + 15, 27 * 3), 0) << "moved five pixels to the right";
    // Column 0 now lies to the left of the moved picture and holds 0.
    EXPECT_EQ(b.Data()[0], 0);
    // Fitted or at zoom 1 without offsets it is still a plain copy.
    src.ConvertTo(dst, nullptr, PointFilter(), PointFilter(), 1.0, 0, 0, -1.0, 0);
    EXPECT_EQ(Bytes(dst), Bytes(src));
    // At zoom 2 destination pixels 0 and 1 both come from source pixel 0, which the two
    // comparisons below check.
    src.ConvertTo(dst, nullptr, PointFilter(), PointFilter(), 1.0, 0, 0, 2.0, 0);
    dst.Read(b, 0, 0);
    src.Read(a, 0, 0);
    EXPECT_EQ(std::memcmp(b.Data(), a.Data(), 3), 0);
    EXPECT_EQ(std::memcmp(b.Data() + 3, a.Data(), 3), 0) << "doubled";
}

} // namespace
