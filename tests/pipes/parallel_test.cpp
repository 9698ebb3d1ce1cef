// Loops that fan out over rows give the same bytes for every thread count: format conversion
// and both passes of the resampler, through plain rows and through Read and Write; and the
// row-block capability of each kind of pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/kexerror.h"
#include "foundation/kexthreads.h"
#include "pipes/kexdib.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfmap.h"
#include "pipes/kexformat.h"
#include "pipes/kexmemp.h"
#include "pipes/kexpipe.h"
#include "pipes/kexreadahead.h"
#include "pipes/kextilep.h"

namespace {

// Restores the thread count of the process after a test that sets it.
class ThreadCounts : public ::testing::Test {
protected:
    void TearDown() override { SetThreadCount(0); }
};

template <typename P> std::unique_ptr<KEXPipe> Make(KEXPixelType t, int32_t w, int32_t h)
{
    auto p = std::make_unique<P>(t, w, h);
    p->Allocate();
    return p;
}

// Samples that differ from row to row and column to column, without a short period.
void FillNoise(KEXPipe& p, uint32_t seed)
{
    KEXScanLine line(p.RowType(), p.Width());
    uint32_t v = seed * 2654435761u + 1;
    p.BeginWrite();
    for (int32_t y = 0; y < p.Height(); ++y) {
        for (size_t i = 0; i < line.Size(); ++i) {
            v = v * 1664525u + 1013904223u;
            // Smooth gradients with some noise, so that filters see edges and flat parts.
            line.Data()[i] = uint8_t(((i / 3) * 255 / (line.Size() / 3 + 1) + y + (v >> 29)) & 0xFF);
        }
        p.Write(line, 0, y);
    }
    p.EndWrite();
}

std::vector<uint8_t> AllRows(KEXPipe& p)
{
    KEXScanLine line(p.RowType(), p.Width());
    std::vector<uint8_t> all;
    all.reserve(line.Size() * size_t(p.Height()));
    p.BeginRead();
    for (int32_t y = 0; y < p.Height(); ++y) {
        p.Read(line, 0, y);
        all.insert(all.end(), line.Data(), line.Data() + line.Size());
    }
    p.EndRead();
    return all;
}

// ---- the row-block capability ---------------------------------------------------------------
TEST(RowBlock, PlainRowPipesOfferTheirRowsInRowOrder)
{
    struct Case {
        const char* what;
        std::unique_ptr<KEXPipe> pipe;
    };
    std::vector<Case> cases;
    cases.push_back({ "memory", Make<KEXMemoryPipe>(KEX_PT_RGB_8, 13, 9) });
    cases.push_back({ "file-mapped", Make<KEXFileMappedPipe>(KEX_PT_RGB_8, 13, 9) });
    auto dib = std::make_unique<KEXDIBSectionPipe>(0, KEX_PT_BGR_8, 13, 9);
    dib->Allocate();
    cases.push_back({ "DIB section", std::move(dib) });
    for (auto& c : cases) {
        for (int32_t orientation : { 2, 0 }) {
            KEXPipe& p = *c.pipe;
            p.SetOrientation(orientation);
            FillNoise(p, 7);
            const KEXRowBlock block = p.RowBlock(2, 5);
            ASSERT_TRUE(block) << c.what << ", orientation " << orientation;
            EXPECT_EQ(block.step < 0, orientation == 0) << c.what;
            KEXScanLine line(p.RowType(), p.Width());
            for (int32_t i = 0; i < 5; ++i) {
                p.Read(line, 0, 2 + i);
                EXPECT_EQ(std::memcmp(block.Row(i), line.Data(), line.Size()), 0)
                    << c.what << ", orientation " << orientation << ", row " << 2 + i;
            }
            // A write through the block is what Read gives back.
            block.Row(4)[0] = 0x5A;
            p.Read(line, 0, 6);
            EXPECT_EQ(line.Data()[0], 0x5A) << c.what;
            // Ranges outside the image give no block.
            EXPECT_FALSE(p.RowBlock(-1, 2)) << c.what;
            EXPECT_FALSE(p.RowBlock(5, 5)) << c.what;
            EXPECT_FALSE(p.RowBlock(0, 0)) << c.what;
            EXPECT_TRUE(p.RowBlock(0, 9)) << c.what;
        }
    }
}

TEST(RowBlock, PipesWithoutPlainRowsOfferNone)
{
    BitmappedPipe bits(false, 16, 4);
    bits.Allocate();
    EXPECT_FALSE(bits.RowBlock(0, 4)) << "packed bits read out as grey";
    auto tiled = Make<KEXDiskTiledPipe>(KEX_PT_RGB_8, 16, 4);
    EXPECT_FALSE(tiled->RowBlock(0, 4)) << "tiles";
    KEXMemoryPipe unallocated(KEX_PT_RGB_8, 16, 4);
    EXPECT_FALSE(unallocated.RowBlock(0, 4)) << "no storage yet";
    KEXDIBSectionPipe no_section(0, KEX_PT_BGR_8, 16, 4);
    EXPECT_FALSE(no_section.RowBlock(0, 4)) << "no section yet";
}

// ---- format conversion ------------------------------------------------------------------------
TEST_F(ThreadCounts, FormatConversionGivesTheSameBytesForEveryThreadCount)
{
    struct Case {
        const char* what;
        KEXPixelType in, out;
    };
    const Case cases[] = {
        { "RGB to BGR (shuffle)", KEX_PT_RGB_8, KEX_PT_BGR_8 },
        { "RGB to grey (luma)", KEX_PT_RGB_8, KEX_PT_GRAY_8 },
        { "RGB 8 to RGB 16", KEX_PT_RGB_8, 0x4001A },
        { "RGB 8 to planar RGB 16", KEX_PT_RGB_8, 0x4101A },
        { "grey to RGBA", KEX_PT_GRAY_8, 0x40099 },
    };
    const int32_t w = 1003, h = 211; // several ranges per batch, a width not a multiple of 4
    for (const Case& c : cases) {
        for (bool plain : { true, false }) {
            std::vector<uint8_t> results[2];
            for (int run = 0; run < 2; ++run) {
                SetThreadCount(run == 0 ? 1 : 8);
                auto in = plain ? Make<KEXMemoryPipe>(c.in, w, h) : Make<KEXDiskTiledPipe>(c.in, w, h);
                auto out = plain ? Make<KEXMemoryPipe>(c.out, w, h) : Make<KEXDiskTiledPipe>(c.out, w, h);
                if (plain)
                    out->SetOrientation(0); // rows run the other way in the target
                FillNoise(*in, 3);
                std::vector<int32_t> steps;
                in->SetProgress([&](int32_t phase, int32_t, int32_t current) {
                    if (phase == 1)
                        steps.push_back(current);
                });
                KEXFormatTransform format;
                ASSERT_EQ(format.Convert(*in, *out), 1);
                results[run] = AllRows(*out);
                // Progress in row order, every 50 rows, from the calling thread.
                std::vector<int32_t> expected;
                for (int32_t y = 0; y < h; y += 50)
                    expected.push_back(y);
                EXPECT_EQ(steps, expected) << c.what;
            }
            EXPECT_EQ(results[0], results[1]) << c.what << (plain ? ", plain rows" : ", tiles");
        }
    }
}

// ---- resampling ---------------------------------------------------------------------------------
struct ResizeCase {
    const char* filter;
    KEXPixelType type;
    int32_t sw, sh, dw, dh;
};

class ResizeThreads : public ::testing::TestWithParam<ResizeCase> {
protected:
    void TearDown() override { SetThreadCount(0); }
};

TEST_P(ResizeThreads, BothPassesGiveTheSameBytesForEveryThreadCount)
{
    const ResizeCase& c = GetParam();
    const KEXFilter* f = CreateFilter(c.filter);
    ASSERT_NE(f, nullptr);
    for (bool plain : { true, false }) {
        std::vector<uint8_t> results[3];
        const unsigned counts[3] = { 1, 3, 8 };
        for (int run = 0; run < 3; ++run) {
            SetThreadCount(counts[run]);
            auto in = plain ? Make<KEXMemoryPipe>(c.type, c.sw, c.sh)
                            : Make<KEXDiskTiledPipe>(c.type, c.sw, c.sh);
            auto out = plain ? Make<KEXMemoryPipe>(c.type, c.dw, c.dh)
                             : Make<KEXDiskTiledPipe>(c.type, c.dw, c.dh);
            FillNoise(*in, 11);
            // Stretched to the target's size on both axes.
            const double sx = double(c.dw) / c.sw;
            const double sy = double(c.dh) / c.sh;
            in->SetResolution(96.0, 96.0);
            out->SetResolution(96.0, 96.0 * sy / sx);
            ASSERT_EQ(in->ResizeTo(*out, f, f, 1.0, 0.0, 0.0, sx, KEX_RESIZE_NOCOERCE), 1);
            results[run] = AllRows(*out);
        }
        EXPECT_EQ(results[0], results[1])
            << c.filter << (plain ? ", plain rows" : ", tiles") << ", 3 threads";
        EXPECT_EQ(results[0], results[2])
            << c.filter << (plain ? ", plain rows" : ", tiles") << ", 8 threads";
        // Not a blank picture: the comparison is of something.
        EXPECT_NE(std::count(results[0].begin(), results[0].end(), 0), int64_t(results[0].size()));
    }
}

// Down and up, on each axis alone and on both, so that both pass orders (across first, down
// first) and rings of many and few rows are taken.
INSTANTIATE_TEST_SUITE_P(FiltersAndScales, ResizeThreads,
    ::testing::Values(ResizeCase { "lanczos", KEX_PT_RGB_8, 1201, 803, 301, 201 },
        ResizeCase { "mitchell", KEX_PT_RGB_8, 1201, 803, 1777, 1105 },
        ResizeCase { "triangle", KEX_PT_GRAY_8, 1999, 607, 401, 1301 },
        ResizeCase { "catrom", KEX_PT_RGB_8, 401, 1301, 1999, 607 },
        ResizeCase { "gaussian", 0x40099, 1001, 999, 997, 331 },
        ResizeCase { "box", KEX_PT_RGB_8, 1003, 401, 1003, 1201 },
        ResizeCase { "hanning", 0x41019, 801, 617, 333, 229 }),
    [](const ::testing::TestParamInfo<ResizeCase>& info) {
        const ResizeCase& c = info.param;
        return std::string(c.filter) + "_" + std::to_string(c.sw) + "x" + std::to_string(c.sh) + "_to_"
            + std::to_string(c.dw) + "x" + std::to_string(c.dh);
    });

// The rows a read-ahead hands out are the pipe's, top row first, in blocks of the size asked
// for, for every thread count; a row that cannot be read raises at the block it belongs to,
// after the blocks before it came whole.
class FailingRows : public KEXMemoryPipe {
public:
    FailingRows(int32_t w, int32_t h, int32_t bad_row)
        : KEXMemoryPipe(0x40019, w, h)
        , bad_(bad_row)
    {
    }
    int Read(KEXScanLine& line, int32_t x, int32_t y) override
    {
        if (Height() - 1 - y == bad_)
            KEX_RAISE(-1, "row %d cannot be read", bad_);
        return KEXMemoryPipe::Read(line, x, y);
    }

private:
    int32_t bad_;
};

TEST_F(ThreadCounts, ReadAheadHandsOutThePipesRowsInOrder)
{
    auto pipe = Make<KEXMemoryPipe>(0x40019, 53, 301);
    FillNoise(*pipe, 5);
    KEXScanLine want(pipe->RowType(), 53);
    for (unsigned threads : { 1u, 3u, 8u }) {
        SetThreadCount(threads);
        for (int32_t block : { 1, 7, 64, 301, 1000 }) {
            KEXRowReadAhead rows(*pipe, block);
            int32_t seen = 0;
            while (const int32_t n = rows.Next()) {
                ASSERT_EQ(rows.First(), seen) << threads << " threads, blocks of " << block;
                ASSERT_EQ(n, std::min(block, 301 - seen));
                for (int32_t i = 0; i < n; ++i) {
                    pipe->Read(want, 0, 300 - (seen + i));
                    ASSERT_EQ(std::memcmp(rows.Line(i).Data(), want.Data(), want.Size()), 0)
                        << "row " << seen + i << ", " << threads << " threads, blocks of " << block;
                }
                seen += n;
            }
            EXPECT_EQ(seen, 301);
            EXPECT_EQ(rows.Next(), 0);
        }
    }

    for (unsigned threads : { 1u, 3u, 8u }) {
        SetThreadCount(threads);
        FailingRows bad(20, 100, 45);
        bad.Allocate();
        FillNoise(bad, 9);
        KEXRowReadAhead rows(bad, 10);
        int32_t whole = 0;
        std::string error;
        try {
            while (const int32_t n = rows.Next())
                whole += n;
        } catch (const KEXError& e) {
            error = e.Message();
        }
        EXPECT_EQ(whole, 40) << threads << " threads";
        EXPECT_EQ(error, "row 45 cannot be read") << threads << " threads";
    }
    // Abandoned while a block is being read: the destructor waits for it.
    SetThreadCount(4);
    KEXRowReadAhead rows(*pipe, 100);
    EXPECT_EQ(rows.Next(), 100);
}

} // namespace
