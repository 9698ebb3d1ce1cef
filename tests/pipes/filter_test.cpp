// Resize filters, the pool, weight tables and the two-pass resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "foundation/kexerror.h"
#include "pipes/kexfilter.h"
#include "pipes/kexfilter_pvt.h"
#include "pipes/kexmemp.h"
#include "pipes/kexpipe_pvt.h"

namespace {

// Checks the resize filters from the bottom up: filter values and lookup by name first, then the
// integer weight tables built from them, then whole resizes between memory pipes. The resize tests
// share one path: allocate pipes, write rows of known or seeded bytes, call ResizeTo, and read the
// result back as one flat byte vector. Expected results come from hand arithmetic, a
// double-precision reference, or a second resize that should agree. Refusals show up in two ways,
// as a return of -1 or as a raised KEXError, whose text RaisedMessage returns for comparison; any
// other exception type passes through it.
std::string RaisedMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KEXError& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

struct ValueCase {
    const char* name;
    double x, expected;
};

// Expected values worked out by hand from each filter's formula (and, for kaiser, the I0
// series summed separately in double precision).
const ValueCase kValues[] = {
    { "point", 0.0, 1.0 },
    { "point", 0.5, 0.0 },
    { "box", -0.5, 1.0 },
    { "box", 0.5, 0.0 },
    { "triangle", 0.5, 0.5 },
    { "triangle", 1.0, 0.0 },
    { "quadratic", 0.0, 0.75 },
    { "quadratic", 1.0, 0.125 },
    { "cubic", 0.0, 2.0 / 3.0 },
    { "cubic", 1.0, 1.0 / 6.0 },
    { "catrom", 0.0, 1.0 },
    { "catrom", 1.0, 0.0 },
    { "catrom", 0.5, 0.5625 },
    { "mitchell", 0.0, 8.0 / 9.0 },
    { "mitchell", 1.0, 1.0 / 18.0 },
    { "mitchell", 2.0, 0.0 },
    { "gaussian", 0.0, 0.7978845608 },
    { "sinc", 0.5, 0.6366197724 },
    { "sinc", 0.0, 1.0 },
    { "bessel", 0.0, 0.7853981634 },
    { "bessel", 0.5, 0.5668240889 },
    { "hanning", 0.0, 1.0 },
    { "hanning", 1.0, 0.0 },
    { "hamming", 1.0, 0.08 },
    { "blackman", 1.0, 0.0 },
    { "blackman", 0.0, 1.0 },
    { "kaiser", 0.0, 1.0 },
    { "kaiser", 0.5, 0.4514779025 },
    { "kaiser", 1.0, 0.0094079698 },
    { "hermite", 0.5, 0.5 },
    { "lanczos", 0.5, 0.6079271019 },
    { "lanczos", 1.0, 0.0 },
    { "lanczos", 3.0, 0.0 },
    { "normal", 0.0, 0.3989422804 },
};

// The value table has at least one entry for each of the 17 names, so a new filter needs both a
// new entry here and a new count below. The two box entries fix a half-open interval: -0.5 gives 1
// and 0.5 gives 0, so a sample exactly between two pixels counts for one of them and not for both.
TEST(Filters, ValuesAtKnownPoints)
{
    for (const ValueCase& c : kValues) {
        const KEXFilter* f = CreateFilter(c.name);
        // This has to be an ASSERT: an EXPECT would carry on and call Eval through a null pointer.
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_NEAR(f->Eval(c.x), c.expected, 1e-6) << c.name << " at " << c.x;
    }
    EXPECT_EQ(FilterCount(), 17);
    for (int i = 0; i < FilterCount(); ++i)
        EXPECT_NE(CreateFilter(FilterNameAt(i)), nullptr) << FilterNameAt(i);
}

TEST(Filters, PoolSharesFiltersByNameWithoutCase)
{
    // Pointers are compared, not names: both spellings must yield the same pooled object.
    EXPECT_EQ(CreateFilter("MITCHELL"), CreateFilter("mitchell"));
    EXPECT_DOUBLE_EQ(CreateFilter("box")->Support(), 0.5);
    EXPECT_TRUE(CreateFilter("catrom")->IsCardinal());
    EXPECT_FALSE(CreateFilter("mitchell")->IsCardinal());
    // An unknown name gives null here, whereas SetFilterByName raises for one.
    EXPECT_EQ(CreateFilter("bicubic"), nullptr);
    EXPECT_EQ(PointFilter(), CreateFilter("Point"));
}

TEST(Filters, SetFilterByName)
{
    const KEXFilter* slot = nullptr;
    SetFilterByName(slot, "");
    EXPECT_EQ(slot, PointFilter());
    SetFilterByName(slot, nullptr);
    EXPECT_EQ(slot, PointFilter());
    SetFilterByName(slot, "Lanczos");
    EXPECT_STREQ(slot->Name(), "lanczos");
    // The slot still holds lanczos at this point, so the null check that follows proves that a
    // failed lookup clears the slot instead of leaving the earlier filter in it.
    EXPECT_EQ(RaisedMessage([&] { SetFilterByName(slot, "x"); }), "Couldn't find filter 'x'");
    EXPECT_EQ(slot, nullptr);
}

TEST(Filters, ThirtyThirdFilterOverflowsThePool)
{
    // A pool of its own, so that filling it to the limit leaves the pool behind CreateFilter as it
    // was for the other tests.
    kexpipes::FilterPool pool;
    for (int i = 0; i < FilterCount(); ++i)
        pool.Create(FilterNameAt(i));
    EXPECT_EQ(pool.Size(), 17u);
    pool.Create("box"); // already pooled: no new entry
    EXPECT_EQ(pool.Size(), 17u);
    // Add does not look for an existing name, so fifteen more triangles take the pool from 17
    // entries to 32, and the next Add is the one that must raise. Create could not fill it this
    // way, because it reuses an entry of the same name.
    for (size_t i = 17; i < 32; ++i)
        pool.Add(kexpipes::MakeTableFilter("triangle"));
    EXPECT_EQ(
        RaisedMessage([&] { pool.Add(kexpipes::MakeTableFilter("box")); }), "CreateFilter: Pool overflow");
}

// 16384 is 1.0 in fixed point with 14 fraction bits. Rounding the weights one by one does not
// reach it: a box spread over 1000 samples wants 16.384 for each, which rounds to 16 and totals
// 16000. The 0.001 case makes such a shortfall large, and the exact comparison demands that the
// table makes it up.
TEST(WeightTables, AlwaysSumTo16384)
{
    struct Case {
        double s, u;
        int32_t count, n;
    } cases[] = { { 0.25, 0.5, 50, 200 }, { 0.37, 0.5, 37, 100 }, { 1.0, 0.5, 10, 10 },
        { 4.0, 0.5, 400, 100 }, { 3.3, -7.2, 50, 20 }, { 0.001, 0.5, 2, 2000 } };
    for (int i = 0; i < FilterCount(); ++i) {
        const KEXFilter* f = CreateFilter(FilterNameAt(i));
        for (const Case& c : cases)
            for (bool trim : { false, true }) {
                const std::vector<int32_t> sums = kexpipes::WeightSums(f, c.s, c.u, c.count, c.n, trim);
                ASSERT_EQ(sums.size(), size_t(c.count)) << f->Name() << " s=" << c.s;
                for (int32_t sum : sums)
                    ASSERT_EQ(sum, 16384) << f->Name() << " s=" << c.s;
            }
    }
}

std::unique_ptr<KEXMemoryPipe> MakeMemory(KEXPixelType t, int32_t w, int32_t h)
{
    auto p = std::make_unique<KEXMemoryPipe>(t, w, h);
    p->Allocate();
    return p;
}

// Rows are joined from y = 0 upwards, so the sample at x, y starts at (y * width + x) * bytes per
// pixel. Row 0 is the bottom of the picture, as the fit test at the end relies on.
std::vector<uint8_t> Pixels(KEXPipe& p)
{
    std::vector<uint8_t> all;
    KEXScanLine line(p.RowType(), p.Width());
    for (int32_t y = 0; y < p.Height(); ++y) {
        p.Read(line, 0, y);
        all.insert(all.end(), line.Data(), line.Data() + line.Size());
    }
    return all;
}

void FillRandom(KEXPipe& p, unsigned seed)
{
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same picture on
    // every platform and a failure can be repeated.
    std::mt19937 rng(seed);
    KEXScanLine line(p.RowType(), p.Width());
    for (int32_t y = 0; y < p.Height(); ++y) {
        for (size_t i = 0; i < line.Size(); ++i)
            line.Data()[i] = uint8_t(rng());
        p.Write(line, 0, y);
    }
}

// A flat picture shows up any weight sum that is off: with weights totalling 16384, 137 * 16384 /
// 16384 is 137 again after both passes, even for filters with negative lobes. The sizes 37 and 250
// cover shrinking and enlarging.
TEST(Resample, ConstantImagesStayConstant)
{
    for (int i = 0; i < FilterCount(); ++i) {
        const KEXFilter* f = CreateFilter(FilterNameAt(i));
        auto src = MakeMemory(0x30009, 100, 100);
        KEXScanLine line(0x30009, 100);
        std::memset(line.Data(), 137, 100);
        for (int y = 0; y < 100; ++y)
            src->Write(line, 0, y);
        for (int32_t size : { 37, 250 }) {
            auto dst = MakeMemory(0x30009, size, size);
            ASSERT_EQ(src->ResizeTo(*dst, f, f, 1.0, 0.0, 0.0, size / 100.0, KEX_RESIZE_NOCOERCE), 1);
            for (uint8_t v : Pixels(*dst))
                ASSERT_EQ(v, 137) << f->Name() << " to " << size;
        }
    }
}

// At scale 1 each output centre lies on a source centre, so the filter is sampled at whole
// numbers: 1 at zero and 0 at the rest. One source pixel then carries the full weight, and the
// comparison can ask for equal bytes with no tolerance.
TEST(Resample, ScaleOneWithACardinalFilterCopiesExactly)
{
    auto src = MakeMemory(0x40019, 53, 41);
    FillRandom(*src, 7);
    for (const char* name : { "catrom", "triangle", "sinc", "lanczos" }) {
        // Lanczos is not cardinal by flag but is zero at the integers, so it copies too.
        for (int32_t flags : { int32_t(0), int32_t(KEX_RESIZE_NOCOERCE) }) {
            auto dst = MakeMemory(0x40019, 53, 41);
            ASSERT_EQ(
                src->ResizeTo(*dst, CreateFilter(name), CreateFilter(name), 1.0, 0.0, 0.0, 1.0, flags), 1);
            EXPECT_EQ(Pixels(*src), Pixels(*dst)) << name << " flags " << flags;
        }
    }
}

// Independent reference: the separable filtered resize in double precision, pixel centres
// mapped onto each other, each output normalised by the sum of its filter values.
std::vector<double> Reference1D(const std::vector<double>& in, int32_t out_n, const KEXFilter* f)
{
    const double s = double(out_n) / double(in.size());
    // When shrinking, the filter is stretched to cover the source pixels that fall into one output
    // pixel. For 40 to 10, s is 0.25 and scale is 4, so a box reaches 2 pixels either side. Output
    // 0 has its centre at 2.0 and averages source pixels 0 to 3. When enlarging, scale stays at 1.
    const double scale = std::max(1.0, 1.0 / s);
    const double support = std::max(0.5, scale * f->Support());
    std::vector<double> out(static_cast<size_t>(out_n));
    for (int32_t j = 0; j < out_n; ++j) {
        const double c = (j + 0.5) / s;
        double sum = 0, den = 0;
        for (int64_t i = 0; i < int64_t(in.size()); ++i) {
            const double x = (i + 0.5 - c) / scale;
            // The extra half pixel makes this a coarse cut; for samples near the edge, the filter
            // value itself decides whether they count.
            if (std::fabs(i + 0.5 - c) >= support + 0.5)
                continue;
            const double w = f->Eval(x);
            sum += w * in[size_t(i)];
            den += w;
        }
        out[size_t(j)] = sum / den;
    }
    return out;
}

TEST(Resample, KnownDownScaleMatchesAnIndependentComputation)
{
    const int32_t w = 40, h = 32, ow = 10, oh = 8;
    auto src = MakeMemory(0x30009, w, h);
    FillRandom(*src, 11);
    const std::vector<uint8_t> in = Pixels(*src);
    for (const char* name : { "box", "triangle", "mitchell", "lanczos" }) {
        const KEXFilter* f = CreateFilter(name);
        // Rows first, then columns, in double.
        std::vector<std::vector<double>> rows;
        for (int32_t y = 0; y < h; ++y)
            rows.push_back(
                Reference1D(std::vector<double>(in.begin() + y * w, in.begin() + (y + 1) * w), ow, f));
        auto dst = MakeMemory(0x30009, ow, oh);
        ASSERT_EQ(src->ResizeTo(*dst, f, f, 1.0, 0.0, 0.0, 0.25, KEX_RESIZE_NOCOERCE), 1);
        const std::vector<uint8_t> got = Pixels(*dst);
        for (int32_t x = 0; x < ow; ++x) {
            std::vector<double> column;
            for (int32_t y = 0; y < h; ++y)
                column.push_back(rows[size_t(y)][size_t(x)]);
            const std::vector<double> ref = Reference1D(column, oh, f);
            for (int32_t y = 0; y < oh; ++y) {
                // Mitchell and lanczos have negative lobes, so the reference can run past 0 or 255
                // where a byte cannot. The tolerance of 1.01 leaves room for integer rounding in
                // the resampler, which the reference does not do.
                const double expected = std::clamp(ref[size_t(y)], 0.0, 255.0);
                EXPECT_NEAR(got[size_t(y * ow + x)], expected, 1.01) << name << " at " << x << "," << y;
            }
        }
    }
    // Box halving averages pixel pairs.
    auto pair = MakeMemory(0x30009, 4, 1);
    KEXScanLine line(0x30009, 4);
    std::memcpy(line.Data(), "\x0a\x14\x64\xc8", 4); // 10 20 100 200
    pair->Write(line, 0, 0);
    auto half = MakeMemory(0x30009, 2, 1);
    // The first number after the filters multiplies the horizontal scale to give the vertical one:
    // 0.5 * 2.0 is 1.0, so the single row stays a single row while the width halves.
    ASSERT_EQ(pair->ResizeTo(*half, CreateFilter("box"), PointFilter(), 2.0, 0.0, 0.0, 0.5, 0), 1);
    const std::vector<uint8_t> avg = Pixels(*half);
    // (10 + 20) / 2 is 15 and (100 + 200) / 2 is 150.
    EXPECT_EQ(avg[0], 15);
    EXPECT_EQ(avg[1], 150);
}

TEST(Resample, BothPassOrdersAgree)
{
    // Wide-to-narrow and narrow-to-wide choose different pass orders; each must agree with a
    // resize done the other way round within rounding.
    auto src = MakeMemory(0x40019, 120, 30);
    FillRandom(*src, 3);
    const KEXFilter* f = CreateFilter("mitchell");
    auto a = MakeMemory(0x40019, 30, 60);
    // Horizontal scale 0.25 takes 120 to 30, and 0.25 * 8 = 2 takes 30 rows to 60. The transposed
    // request below swaps these: 2 across and 2 / 8 = 0.25 down.
    ASSERT_EQ(src->ResizeTo(*a, f, f, 2.0 * 4.0, 0.0, 0.0, 0.25, KEX_RESIZE_NOCOERCE), 1);
    // The same request on the transposed picture exercises the other order.
    auto srcT = MakeMemory(0x40019, 30, 120);
    KEXScanLine in(0x40019, 120), outT(0x40019, 30);
    std::vector<uint8_t> px = Pixels(*src);
    // Column x of the source becomes row x of the transposed picture, moved in whole pixels of 3
    // bytes so that the channels keep their order.
    for (int32_t x = 0; x < 120; ++x) {
        for (int32_t y = 0; y < 30; ++y)
            std::memcpy(outT.Data() + y * 3, px.data() + (size_t(y) * 120 + x) * 3, 3);
        srcT->Write(outT, 0, x);
    }
    auto b = MakeMemory(0x40019, 60, 30);
    ASSERT_EQ(srcT->ResizeTo(*b, f, f, 1.0 / 8.0, 0.0, 0.0, 2.0, KEX_RESIZE_NOCOERCE), 1);
    const std::vector<uint8_t> pa = Pixels(*a), pb = Pixels(*b);
    // Pixel x, y of one result is matched with y, x of the other, hence the row widths 30 and 60.
    // A difference of 1 is allowed because the two orders round different intermediate values.
    for (int32_t y = 0; y < 60; ++y)
        for (int32_t x = 0; x < 30; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(pa[(size_t(y) * 30 + x) * 3 + c], pb[(size_t(x) * 60 + y) * 3 + c], 1);
}

TEST(Resample, CoercionToPointSampling)
{
    // A 16-bit picture can only be point sampled: enlarging 1:2 with a box is coerced and
    // works, while the same request without coercion needs the byte-only filter path.
    auto src = MakeMemory(0x3000A, 3, 2);
    KEXScanLine line(0x3000A, 3);
    auto* v = reinterpret_cast<uint16_t*>(line.Data());
    v[0] = 1000;
    v[1] = 2000;
    v[2] = 3000;
    src->Write(line, 0, 0);
    src->Write(line, 0, 1);
    auto dst = MakeMemory(0x3000A, 6, 4);
    const KEXFilter* box = CreateFilter("box");
    ASSERT_EQ(src->ResizeTo(*dst, box, box, 1.0, 0.0, 0.0, 2.0, 0), 1);
    KEXScanLine out(0x3000A, 6);
    // Row 3 of the result comes from source row 1. Both source rows hold the same samples, so the
    // check is about the columns: each one must appear twice, unblended.
    dst->Read(out, 0, 3);
    auto* o = reinterpret_cast<uint16_t*>(out.Data());
    EXPECT_EQ(
        std::vector<uint16_t>(o, o + 6), (std::vector<uint16_t> { 1000, 1000, 2000, 2000, 3000, 3000 }));
    EXPECT_EQ(RaisedMessage([&] { src->ResizeTo(*dst, box, box, 1.0, 0.0, 0.0, 2.0, KEX_RESIZE_NOCOERCE); }),
        "KEXScanline: Filter(): Unrecognized pixel type");
    const KEXFilter* mitchell = CreateFilter("mitchell");
    // Flags of 0 permit coercion, yet mitchell still raises: permission alone does not turn a
    // filter into point sampling.
    EXPECT_EQ(RaisedMessage([&] { src->ResizeTo(*dst, mitchell, mitchell, 1.0, 0.0, 0.0, 2.0, 0); }),
        "KEXScanline: Filter(): Unrecognized pixel type");

    // Halving with a triangle is not coerced: the result blends neighbours.
    auto g = MakeMemory(0x30009, 4, 1);
    KEXScanLine gl(0x30009, 4);
    std::memcpy(gl.Data(), "\x00\xff\x00\xff", 4);
    g->Write(gl, 0, 0);
    auto gh = MakeMemory(0x30009, 2, 1);
    const KEXFilter* tri = CreateFilter("triangle");
    ASSERT_EQ(g->ResizeTo(*gh, tri, PointFilter(), 2.0, 0.0, 0.0, 0.5, 0), 1);
    const std::vector<uint8_t> blended = Pixels(*gh);
    // Point sampling this row could only return 0 or 255, so a value strictly between them proves
    // that neighbours were mixed.
    EXPECT_GT(blended[0], 0);
    EXPECT_LT(blended[0], 255);
}

TEST(Resample, RefusalsAndPlanarPictures)
{
    auto rgb = MakeMemory(0x40019, 10, 10);
    auto bgr = MakeMemory(0x40419, 5, 5);
    const KEXFilter* f = CreateFilter("mitchell");
    // The two pixel types differ, and this is refused by the return value, not by raising.
    EXPECT_EQ(rgb->ResizeTo(*bgr, f, f), -1);
    auto rgb5 = MakeMemory(0x40019, 5, 5);
    // Offsets that move the picture entirely outside the destination.
    EXPECT_EQ(rgb->ResizeTo(*rgb5, f, f, 1.0, 1000.0, 0.0, 0.5, 0), -1);

    // A planar picture resamples as its interleaved twin does.
    const KEXPixelType planar = 0x40019 | PixelPlanarField(true);
    auto inter = MakeMemory(0x40019, 31, 17);
    FillRandom(*inter, 5);
    auto plan = MakeMemory(planar, 31, 17);
    inter->ApplyCMS(*plan, nullptr);
    auto out_i = MakeMemory(0x40019, 12, 40);
    auto out_p = MakeMemory(planar, 12, 40);
    // Both resizes must get identical arguments, since the results are compared byte for byte
    // after the planar one is converted back to interleaved.
    ASSERT_EQ(inter->ResizeTo(*out_i, f, f, 6.0, 0.0, 0.0, 12.0 / 31.0, 0), 1);
    ASSERT_EQ(plan->ResizeTo(*out_p, f, f, 6.0, 0.0, 0.0, 12.0 / 31.0, 0), 1);
    auto back = MakeMemory(0x40019, 12, 40);
    out_p->ApplyCMS(*back, nullptr);
    EXPECT_EQ(Pixels(*out_i), Pixels(*back));
}

TEST(Resample, RowsWiderThan32767Pixels)
{
    // Source positions past 32767 must not wrap: halve a 40000-pixel ramp with a box filter.
    const int32_t w = 40000;
    auto src = MakeMemory(0x30009, w, 1);
    KEXScanLine line(0x30009, w);
    // The step lies at an even position, so no output pixel straddles it: 17499 averages sources
    // 34998 and 34999, both 10, and 17500 averages 35000 and 35001, both 250. Pixel 17000 already
    // reads from 34000, beyond the 16-bit signed range.
    for (int32_t x = 0; x < w; ++x)
        line.Data()[x] = uint8_t(x < 35000 ? 10 : 250);
    src->Write(line, 0, 0);
    auto dst = MakeMemory(0x30009, w / 2, 1);
    ASSERT_EQ(src->ResizeTo(*dst, CreateFilter("box"), PointFilter(), 2.0, 0.0, 0.0, 0.5, 0), 1);
    const std::vector<uint8_t> px = Pixels(*dst);
    EXPECT_EQ(px[17000], 10);
    EXPECT_EQ(px[17499], 10);
    EXPECT_EQ(px[17500], 250);
    EXPECT_EQ(px[19999], 250);
}

TEST(Resample, FitIntoADestinationOfAnotherShape)
{
    // scale -1: ComputeFit places a 200 × 100 picture into 100 × 100 at half size, centred.
    auto src = MakeMemory(0x30009, 200, 100);
    KEXScanLine line(0x30009, 200);
    std::memset(line.Data(), 200, 200);
    for (int y = 0; y < 100; ++y)
        src->Write(line, 0, y);
    auto dst = MakeMemory(0x30009, 100, 100);
    ASSERT_EQ(src->ResizeTo(*dst, CreateFilter("box"), CreateFilter("box")), 1);
    const std::vector<uint8_t> px = Pixels(*dst);
    // Half size is 100 by 50, which leaves 25 empty rows on either side. The picture fills rows 25
    // to 74, so row 10 and row 90 fall outside it and row 50 inside.
    EXPECT_EQ(px[10 * 100 + 50], 0); // below the picture
    EXPECT_EQ(px[50 * 100 + 50], 200); // inside
    EXPECT_EQ(px[90 * 100 + 50], 0); // above
}

} // namespace
