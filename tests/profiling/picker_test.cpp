// The patch picker: channel statistics, the grid's projective map, the safe frame, sampling of a
// chart drawn by the test (memory pipe and TIFF file), the statistics' figures and verdict, the
// measurement sets, drawing, and `kex pick`.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <tiffio.h>

#include "foundation/kexerror.h"
#include "imagefiles/keximage.h"
#include "imagefiles/kextiff.h"
#include "kexcli.h"
#include "measurements/kexit8.h"
#include "pipes/kexmemp.h"
#include "pipes/kexscan.h"
#include "profiling/kexmp.h"
#include "profiling/kexmpgrid.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using kexplat::POINT;

// ---- statistics of one channel -----------------------------------------------------------------

TEST(PickerStats, MeanModeSpreadAndClips)
{
    struct Case {
        std::vector<double> samples;
        int lo, hi;
        double mean, mode;
        int lowClips, highClips;
    } cases[] = {
        { { 10, 10, 12 }, 0, 255, 32.0 / 3, 10, 0, 0 },
        { { 254.4 }, 0, 255, 254.4, 254, 0, 0 },
        { { 254.5 }, 0, 255, 254.5, 255, 0, 1 },
        { { 0, 0, 0 }, 0, 255, 0, 0, 3, 0 },
        // L* runs 0 ... 100 and a*, b* -128 ... 127: negative a* is no clip.
        { { 100, 99.4 }, 0, 100, 99.7, 99, 0, 1 },
        { { -5, -5, -6 }, -128, 127, -16.0 / 3, -5, 0, 0 },
        { { -128, 127 }, -128, 127, -0.5, -128, 1, 1 },
    };
    for (const Case& c : cases) {
        KEXChannelStats s;
        s.Reset(c.lo, c.hi);
        for (double v : c.samples)
            s.Add(v);
        EXPECT_NEAR(s.Mean(), c.mean, 1e-9) << c.samples[0];
        EXPECT_EQ(s.Mode(), c.mode) << c.samples[0];
        EXPECT_EQ(s.lowClips, c.lowClips) << c.samples[0];
        EXPECT_EQ(s.highClips, c.highClips) << c.samples[0];
        if (c.samples.size() < 2)
            EXPECT_TRUE(std::isnan(s.Sd()));
        else
            EXPECT_GE(s.Sd(), 0);
    }
    KEXChannelStats e;
    EXPECT_EQ(e.Mode(), -1);
    EXPECT_TRUE(std::isnan(e.Mean()));
    // Equal samples: the rounding of n·Σs² − (Σs)² never makes the spread NaN.
    KEXChannelStats eq;
    for (int i = 0; i < 1000; ++i)
        eq.Add(0.1);
    EXPECT_LT(eq.Sd(), 1e-6);
}

// ---- templates and the map -------------------------------------------------------------------

std::string Template(const std::vector<std::array<double, 4>>& places, const std::vector<std::string>& names)
{
    std::ostringstream t;
    t << "TEMPLATE\nNUMBER_OF_FIELDS 5\nBEGIN_DATA_FORMAT\nSAMPLE_ID POS_X POS_Y SIZE_X "
         "SIZE_Y\nEND_DATA_FORMAT\n"
      << "NUMBER_OF_SETS " << places.size() << "\nBEGIN_DATA\n";
    for (size_t i = 0; i < places.size(); ++i)
        t << names[i] << " " << places[i][0] << " " << places[i][1] << " " << places[i][2] << " "
          << places[i][3] << "\n";
    t << "END_DATA\n";
    return t.str();
}

// A chart of cols × rows equal patches filling the grid; names "A1", "A2", ... along the top row
// first, rows lettered from the top.
std::string GridTemplate(int cols, int rows, std::vector<std::string>* namesOut = nullptr)
{
    std::vector<std::array<double, 4>> places;
    std::vector<std::string> names;
    double w = 65535.0 / cols, h = 65535.0 / rows;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            places.push_back({ c * w, (rows - 1 - r) * h, w, h });
            names.push_back(std::string(1, char('A' + r)) + std::to_string(c + 1));
        }
    if (namesOut)
        *namesOut = names;
    return Template(places, names);
}

std::array<KEXPickerPoint, 4> Rect(double l, double t, double r, double b)
{
    return { KEXPickerPoint { l, t }, KEXPickerPoint { r, t }, KEXPickerPoint { r, b },
        KEXPickerPoint { l, b } };
}

TEST(PickerGrid, ProjectiveMapAndDegenerateGrids)
{
    KEXPickerGrid rect("", 50, Rect(100, 50, 300, 250));
    KEXPickerPoint c = rect.Map(32767.5 / 65535, 32767.5 / 65535);
    EXPECT_NEAR(c.x, 200, 1e-9);
    EXPECT_NEAR(c.y, 150, 1e-9);
    // A general quadrilateral: the unit corners go to the grid's corners.
    std::array<KEXPickerPoint, 4> q = { KEXPickerPoint { 10, 20 }, KEXPickerPoint { 300, 5 },
        KEXPickerPoint { 330, 260 }, KEXPickerPoint { -5, 240 } };
    KEXPickerGrid g("", 50, q);
    struct {
        double u, v;
        KEXPickerGrid::Corner corner;
    } corners[] = { { 0, 0, KEXPickerGrid::BottomLeft }, { 1, 0, KEXPickerGrid::BottomRight },
        { 1, 1, KEXPickerGrid::TopRight }, { 0, 1, KEXPickerGrid::TopLeft } };
    for (const auto& k : corners) {
        KEXPickerPoint p = g.Map(k.u, k.v);
        EXPECT_NEAR(p.x, q[size_t(k.corner)].x, 1e-6);
        EXPECT_NEAR(p.y, q[size_t(k.corner)].y, 1e-6);
    }
    // Three corners on a line, and a fourth corner that makes a + c = 1: the map gives its input.
    KEXPickerGrid line("", 50,
        { KEXPickerPoint { 0, 0 }, KEXPickerPoint { 50, 50 }, KEXPickerPoint { 100, 100 },
            KEXPickerPoint { 0, 100 } });
    KEXPickerGrid half("", 50,
        { KEXPickerPoint { 0, 0 }, KEXPickerPoint { 50, 50 }, KEXPickerPoint { 100, 100 },
            KEXPickerPoint { 100, 0 } });
    for (const KEXPickerGrid* d : { &line, &half }) {
        EXPECT_TRUE(d->Degenerate());
        KEXPickerPoint p = d->Map(0.25, 0.75);
        EXPECT_EQ(p.x, 0.25);
        EXPECT_EQ(p.y, 0.75);
    }
}

TEST(PickerGrid, SafeFrameAndTemplateLoading)
{
    fs::path d = kextest::FreshDir("picker-safe");
    kextest::WriteFile(d / "t.itx", Template({ { 1000, 2000, 1000, 4000 } }, { "P1" }));
    struct {
        int frame;
        double x1, x2, y1, y2;
    } cases[]
        = { { 50, 1250, 1750, 3000, 5000 }, { 0, 1000, 2000, 2000, 6000 }, { 99, 1495, 1505, 3980, 4020 } };
    for (const auto& c : cases) {
        KEXPickerGrid g((d / "t.itx").string(), c.frame, Rect(0, 0, 100, 100));
        ASSERT_EQ(g.Patches().size(), 1u);
        const KEXPickerPatch& p = g.Patches()[0];
        EXPECT_EQ(p.name, "P1");
        EXPECT_NEAR(p.safe[0][0] * 65535, c.x1, 1e-6) << c.frame;
        EXPECT_NEAR(p.safe[1][0] * 65535, c.x2, 1e-6) << c.frame;
        EXPECT_NEAR(p.safe[0][1] * 65535, c.y1, 1e-6) << c.frame;
        EXPECT_NEAR(p.safe[2][1] * 65535, c.y2, 1e-6) << c.frame;
    }
    // 100 would turn a patch inside out and a negative frame spill into the neighbours.
    for (int bad : { 100, 101, -1 })
        EXPECT_THROW(KEXPickerGrid((d / "t.itx").string(), bad, Rect(0, 0, 100, 100)), KEXError) << bad;
    // A missing or unreadable template gives a grid without patches.
    EXPECT_TRUE(KEXPickerGrid((d / "none.itx").string(), 50, Rect(0, 0, 100, 100)).Patches().empty());
    kextest::WriteFile(d / "junk.itx", "not an IT8 file at all\n");
    EXPECT_TRUE(KEXPickerGrid((d / "junk.itx").string(), 50, Rect(0, 0, 100, 100)).Patches().empty());
}

// The polygon's pixels are those the window layer fills for the same polygon.
TEST(PickerGrid, PixelsInsideFollowTheWindowLayer)
{
    fs::path d = kextest::FreshDir("picker-rule");
    kextest::WriteFile(d / "t.itx", Template({ { 0, 0, 65535, 65535 } }, { "P" }));
    const std::array<KEXPickerPoint, 4> grids[] = {
        Rect(3, 4, 17, 15),
        { KEXPickerPoint { 5, 2 }, KEXPickerPoint { 19, 6 }, KEXPickerPoint { 15, 19 },
            KEXPickerPoint { 1, 14 } },
        { KEXPickerPoint { 10, 1 }, KEXPickerPoint { 19, 10 }, KEXPickerPoint { 10, 19 },
            KEXPickerPoint { 1, 10 } },
    };
    for (const auto& corners : grids) {
        KEXPickerGrid g((d / "t.itx").string(), 0, corners);
        KEXMemoryPipe pipe(KEX_PT_RGB_8, 21, 21);
        pipe.Allocate();
        // Each pixel's red value is its column, green its row (top-down).
        KEXScanLine line(KEX_PT_RGB_8, 21);
        for (int y = 0; y < 21; ++y) {
            for (int x = 0; x < 21; ++x) {
                line.Data()[x * 3] = uint8_t(x);
                line.Data()[x * 3 + 1] = uint8_t(y);
            }
            line.WriteTo(pipe, 0, 20 - y);
        }
        g.Sample(pipe, "rule");
        auto poly = g.Polygon(g.Patches()[0]);
        POINT pts[4];
        for (int i = 0; i < 4; ++i)
            pts[i] = { int32_t(poly[size_t(i)].x), int32_t(poly[size_t(i)].y) };
        kexplat::HRGN rgn = kexplat::CreatePolygonRgn(pts, 4, kexplat::WINDING);
        KEXChannelStats expectX, expectY;
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x)
                if (kexplat::PtInRegion(rgn, x, y)) {
                    expectX.Add(x);
                    expectY.Add(y);
                }
        kexplat::DeleteObject(rgn);
        const KEXPickerPatch& p = g.Patches()[0];
        EXPECT_EQ(p.channels[0].n, expectX.n);
        EXPECT_DOUBLE_EQ(p.channels[0].sum, expectX.sum);
        EXPECT_DOUBLE_EQ(p.channels[1].sum, expectY.sum);
    }
}

// ---- a chart to sample -----------------------------------------------------------------------

struct Chart {
    int width = 240, height = 160, cols = 4, rows = 3;
    std::vector<std::string> names;
    std::string templ;
    // The colour of patch (col, row), rows from the top.
    static std::array<int, 3> Colour(int c, int r) { return { 20 + 60 * c, 30 + 80 * r, 200 - 40 * c }; }
};

// An 8-bit RGB image with the chart's patches where the picker's first grid lays them, a
// checkerboard of ±1 on every patch (noise the statistics can see), and white paper around.
std::unique_ptr<KEXMemoryPipe> DrawChart(const Chart& ch, uint32_t type = KEX_PT_RGB_8)
{
    auto pipe = std::make_unique<KEXMemoryPipe>(type, ch.width, ch.height);
    pipe->Allocate();
    KEXScanLine line(type, ch.width);
    auto g = KEXPickerGrid::FirstCorners(ch.width, ch.height);
    double l = g[0].x, t = g[0].y, r = g[2].x, b = g[2].y;
    for (int y = 0; y < ch.height; ++y) {
        for (int x = 0; x < ch.width; ++x) {
            std::array<int, 3> c = { 255, 255, 255 };
            double u = (x + 0.5 - l) / (r - l), v = (y + 0.5 - t) / (b - t);
            if (u >= 0 && u < 1 && v >= 0 && v < 1) {
                c = Chart::Colour(int(u * ch.cols), int(v * ch.rows));
                int n = ((x + y) & 1) ? 1 : -1;
                for (int& k : c)
                    k += n;
            }
            for (int k = 0; k < 3; ++k) {
                if (type == KEX_PT_RGB_16) {
                    uint16_t s = uint16_t(c[size_t(k)] * 257);
                    std::memcpy(line.Data() + x * 6 + k * 2, &s, 2);
                } else
                    line.Data()[x * 3 + k] = uint8_t(c[size_t(k)]);
            }
        }
        line.WriteTo(*pipe, 0, ch.height - 1 - y);
    }
    return pipe;
}

Chart MakeChart(const fs::path& dir)
{
    Chart ch;
    ch.templ = (dir / "chart.itx").string();
    kextest::WriteFile(ch.templ, GridTemplate(ch.cols, ch.rows, &ch.names));
    return ch;
}

void ExpectChartValues(const KEXPickerGrid& g, const Chart& ch, double tol)
{
    ASSERT_EQ(g.Patches().size(), size_t(ch.cols * ch.rows));
    for (int r = 0; r < ch.rows; ++r)
        for (int c = 0; c < ch.cols; ++c) {
            const KEXPickerPatch& p = g.Patches()[size_t(r * ch.cols + c)];
            ASSERT_TRUE(p.taken) << p.name;
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(p.values[k], Chart::Colour(c, r)[size_t(k)], tol) << p.name << " channel " << k;
        }
}

TEST(PickerSampling, ChartInMemoryAndDepths)
{
    fs::path d = kextest::FreshDir("picker-chart");
    Chart ch = MakeChart(d);
    for (uint32_t type : { uint32_t(KEX_PT_RGB_8), uint32_t(KEX_PT_RGB_16) }) {
        auto pipe = DrawChart(ch, type);
        KEXPickerGrid g(ch.templ, 50, KEXPickerGrid::FirstCorners(ch.width, ch.height));
        g.Sample(*pipe, "chart");
        EXPECT_EQ(g.BytesPerSample(), type == KEX_PT_RGB_16 ? 2 : 1);
        KEXPickerFigures f = g.Statistics(0, false, 0);
        ExpectChartValues(g, ch, 0.2);
        EXPECT_EQ(f.taken, 12);
        EXPECT_EQ(f.verdict, KEXPickerFigures::Verdict::Ok) << f.text;
        EXPECT_EQ(f.text, "All seems ok.");
        // The ±1 checkerboard: a spread of about 1 on every channel.
        EXPECT_NEAR(f.dMean, 1.0, 0.1);
        // With the mode, values land on the histogram's lowest fullest bin.
        g.Statistics(1, false, 0);
        for (const KEXPickerPatch& p : g.Patches())
            EXPECT_EQ(std::fmod(p.values[0], 1.0), 0.0);
    }
    // A grid pushed half a patch to the right: patches straddle two colours.
    auto pipe = DrawChart(ch);
    auto corners = KEXPickerGrid::FirstCorners(ch.width, ch.height);
    KEXPickerGrid shifted(ch.templ, 0, corners);
    shifted.Move(24, 0);
    shifted.Sample(*pipe, "chart");
    KEXPickerFigures f = shifted.Statistics(0, false, 0);
    EXPECT_NE(f.verdict, KEXPickerFigures::Verdict::Ok) << f.text;
    // Grey has no reading here: refused before anything is sampled.
    KEXMemoryPipe grey(KEX_PT_GRAY_8, 10, 10);
    grey.Allocate();
    KEXPickerGrid g(ch.templ, 50, corners);
    try {
        g.Sample(grey, "grey");
        ADD_FAILURE() << "grey was sampled";
    } catch (const KEXError& e) {
        EXPECT_EQ(e.Message(), "Unsupported color space");
    }
    for (const KEXPickerPatch& p : g.Patches())
        EXPECT_FALSE(p.taken);
}

// 8-bit samples are counted into the histograms and summed from them; 16-bit ones of the same
// pixels (v × 257) go through the accumulator one by one. Both give the same statistics, clips
// of the paper (255) included; blue-first 8-bit pixels give the same channels.
TEST(PickerSampling, CountedEightBitAgreesWithSampleBySample)
{
    fs::path d = kextest::FreshDir("picker-counted");
    Chart ch = MakeChart(d);
    auto eight = DrawChart(ch, KEX_PT_RGB_8), sixteen = DrawChart(ch, KEX_PT_RGB_16);
    // The same pixels stored blue first.
    KEXMemoryPipe bgr(KEX_PT_BGR_8, ch.width, ch.height);
    bgr.Allocate();
    {
        KEXScanLine in(KEX_PT_RGB_8, ch.width), out(KEX_PT_BGR_8, ch.width);
        for (int y = 0; y < ch.height; ++y) {
            in.ReadFrom(*eight, 0, y);
            for (int x = 0; x < ch.width; ++x)
                for (int k = 0; k < 3; ++k)
                    out.Data()[x * 3 + k] = in.Data()[x * 3 + 2 - k];
            out.WriteTo(bgr, 0, y);
        }
    }
    auto first = KEXPickerGrid::FirstCorners(ch.width, ch.height);
    auto shifted = first;
    for (auto& p : shifted)
        p.x += 24;
    const struct {
        std::array<KEXPickerPoint, 4> corners;
        int frame;
    } grids[] = { { first, 50 }, { shifted, 0 }, { Rect(-10, -10, ch.width + 10, ch.height + 10), 0 } };
    for (const auto& grid : grids) {
        KEXPickerGrid a(ch.templ, grid.frame, grid.corners), b(ch.templ, grid.frame, grid.corners),
            blueFirst(ch.templ, grid.frame, grid.corners);
        a.Sample(*eight, "eight");
        b.Sample(*sixteen, "sixteen");
        blueFirst.Sample(bgr, "bgr");
        int clipped = 0;
        for (size_t i = 0; i < a.Patches().size(); ++i) {
            const KEXPickerPatch &p = a.Patches()[i], &q = b.Patches()[i], &r = blueFirst.Patches()[i];
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(r.channels[c].histogram, p.channels[c].histogram) << r.name << " channel " << c;
                EXPECT_EQ(r.channels[c].sum, p.channels[c].sum) << r.name << " channel " << c;
            }
            EXPECT_EQ(p.taken, q.taken) << p.name;
            for (int c = 0; c < 3; ++c) {
                const KEXChannelStats &s = p.channels[c], &t = q.channels[c];
                EXPECT_EQ(s.n, t.n) << p.name;
                EXPECT_NEAR(s.sum, t.sum, 1e-6 * std::max(1.0, t.sum)) << p.name;
                EXPECT_NEAR(s.sum2, t.sum2, 1e-6 * std::max(1.0, t.sum2)) << p.name;
                EXPECT_NEAR(s.minimum, t.minimum, 1e-9) << p.name;
                EXPECT_NEAR(s.maximum, t.maximum, 1e-9) << p.name;
                EXPECT_EQ(s.lowClips, t.lowClips) << p.name;
                EXPECT_EQ(s.highClips, t.highClips) << p.name;
                EXPECT_EQ(s.histogram, t.histogram) << p.name;
                clipped += s.highClips;
            }
        }
        if (grid.frame == 0)
            EXPECT_GT(clipped, 0);
        KEXPickerFigures f = a.Statistics(0, false, 0), g = b.Statistics(0, false, 0);
        EXPECT_EQ(f.text, g.text);
        EXPECT_NEAR(f.dMean, g.dMean, 1e-9);
    }
}

TEST(PickerSampling, GridOutsideTheImage)
{
    fs::path d = kextest::FreshDir("picker-outside");
    Chart ch = MakeChart(d);
    auto pipe = DrawChart(ch);
    // Far outside: nothing is taken, and the (huge) bounding boxes are not scanned.
    KEXPickerGrid far(ch.templ, 50, Rect(-2e9, -2e9, -1e9, -1e9));
    far.Sample(*pipe, "chart");
    for (const KEXPickerPatch& p : far.Patches())
        EXPECT_FALSE(p.taken);
    EXPECT_EQ(far.Statistics(0, false, 0).verdict, KEXPickerFigures::Verdict::Misplaced);
    // Half over the right edge: patches of the last column take pixels up to the last column.
    KEXPickerGrid edge(ch.templ, 0, Rect(ch.width - 100, 0, ch.width + 100, ch.height - 1));
    edge.Sample(*pipe, "chart");
    int64_t maxSeen = 0;
    for (const KEXPickerPatch& p : edge.Patches())
        if (p.taken)
            maxSeen = std::max<int64_t>(maxSeen, int64_t(p.channels[0].n));
    EXPECT_GT(maxSeen, 0);
    EXPECT_FALSE(edge.Patches()[3].taken); // the last column lies wholly outside
}

TEST(PickerStatistics, EndpointsFewSamplesAndVerdicts)
{
    fs::path d = kextest::FreshDir("picker-stats");
    // Left half 250 and right half 1 (each with a ±1 checkerboard).
    KEXMemoryPipe pipe(KEX_PT_RGB_8, 100, 100);
    pipe.Allocate();
    KEXScanLine line(KEX_PT_RGB_8, 100);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 100; ++x)
            for (int k = 0; k < 3; ++k)
                line.Data()[x * 3 + k] = uint8_t((x < 50 ? 250 : 1) + (((x + y) & 1) ? 1 : -1));
        line.WriteTo(pipe, 0, y);
    }
    // DMIN on the left, Dmax on the right, and A9 on the single pixel at column 50.
    kextest::WriteFile(d / "t.itx",
        Template({ { 0, 0, 30000, 65535 }, { 36000, 0, 29535, 65535 }, { 32768, 32768, 655, 655 } },
            { "DMIN", "Dmax", "A9" }));
    KEXPickerGrid g((d / "t.itx").string(), 0, Rect(0, 0, 100, 100));
    g.Sample(pipe, "halves");
    ASSERT_EQ(g.Patches()[2].channels[0].n, 1);
    KEXPickerFigures f = g.Statistics(0, true, 2);
    EXPECT_EQ(g.Patches()[0].values[0], 255); // about 250 + 5.1, clamped
    EXPECT_EQ(g.Patches()[1].values[0], 0); // about 1 - 5.1, clamped
    EXPECT_EQ(f.taken, 3);
    // The one-sample patch is named and kept out of the figures, which stay finite.
    EXPECT_EQ(f.text,
        "Patch 'Dmax' clipped\r\nPatch 'A9' clipped\r\nPatch 'A9' has fewer than 2 samples\r\nAll seems ok.");
    EXPECT_TRUE(std::isfinite(f.dMean) && std::isfinite(f.dStd) && std::isfinite(f.snr[0]));
    EXPECT_NEAR(f.dMean, 1.0, 0.05);
    // Without the push the means stay as sampled.
    g.Statistics(0, false, 2);
    EXPECT_NEAR(g.Patches()[0].values[0], 250, 0.05);

    // Only a one-sample patch: nothing to judge the fit by, so the grid counts as misplaced.
    kextest::WriteFile(d / "one.itx", Template({ { 32768, 32768, 655, 655 } }, { "A9" }));
    KEXPickerGrid one((d / "one.itx").string(), 0, Rect(0, 0, 100, 100));
    one.Sample(pipe, "halves");
    f = one.Statistics(0, false, 0);
    EXPECT_EQ(f.verdict, KEXPickerFigures::Verdict::Misplaced);
    EXPECT_EQ(f.text, "Please, place the grid over color patches.");
}

// ---- measurement sets ------------------------------------------------------------------------

TEST(PickerMeasurement, SetsByColourModel)
{
    fs::path d = kextest::FreshDir("picker-sets");
    Chart ch = MakeChart(d);
    struct Case {
        uint32_t type;
        std::vector<std::string> fields;
        std::string dof;
    } cases[] = {
        { KEX_PT_RGB_8,
            { "SAMPLE_ID", "RGB_R", "RGB_G", "RGB_B", "STDEV_R", "STDEV_G", "STDEV_B", "CHI_SQD_PAR" }, "3" },
        { 0xA0019, { "SAMPLE_ID", "LAB_L", "LAB_A", "LAB_B", "STDEV_L", "STDEV_A", "STDEV_B", "CHI_SQD_PAR" },
            "3" },
        { KEX_PT_CMYK_8,
            { "SAMPLE_ID", "CMYK_C", "CMYK_M", "CMYK_Y", "CMYK_K", "STDEV_C", "STDEV_M", "STDEV_Y", "STDEV_K",
                "CHI_SQD_PAR" },
            "4" },
        // 16 bits: Lab in the colour library's encoding (L 0 ... 65535, a and b 128 × 257
        // at 0), CMYK as 257 times the 8-bit values.
        { 0xA001A, { "SAMPLE_ID", "LAB_L", "LAB_A", "LAB_B", "STDEV_L", "STDEV_A", "STDEV_B", "CHI_SQD_PAR" },
            "3" },
        { 0x60022,
            { "SAMPLE_ID", "CMYK_C", "CMYK_M", "CMYK_Y", "CMYK_K", "STDEV_C", "STDEV_M", "STDEV_Y", "STDEV_K",
                "CHI_SQD_PAR" },
            "4" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        KEXMemoryPipe pipe(c.type, ch.width, ch.height);
        pipe.Allocate();
        // Constant samples 40, 200, 60, 90 (8 bits; 16-bit Lab: L 40, a -56, b 60) with the fourth
        // channel varying by row.
        KEXScanLine line(c.type, ch.width);
        const bool wide = c.type == 0xA001A || c.type == 0x60022;
        for (int y = 0; y < ch.height; ++y) {
            for (int x = 0; x < ch.width; ++x) {
                uint8_t* p = line.Data() + x * line.BytesPerStep();
                if (c.type == 0xA001A) {
                    const uint16_t v[3] = { uint16_t(std::lround(40 * 655.35)), 72 * 257, 188 * 257 };
                    std::memcpy(p, v, sizeof v);
                } else if (wide) {
                    const uint16_t v[4]
                        = { 40 * 257, 200 * 257, 60 * 257, uint16_t((90 + (y & 1) * 2) * 257) };
                    std::memcpy(p, v, sizeof v);
                } else {
                    p[0] = 40, p[1] = 200, p[2] = 60;
                    if (line.BytesPerStep() > 3)
                        p[3] = uint8_t(90 + (y & 1) * 2);
                }
            }
            line.WriteTo(pipe, 0, y);
        }
        KEXPickerGrid g(ch.templ, 50, KEXPickerGrid::FirstCorners(ch.width, ch.height));
        g.Sample(pipe, "scan \"7\"");
        // Leave 2 of the 12 patches untaken.
        g.Patches()[3].taken = false;
        g.Patches()[7].taken = false;
        g.Statistics(0, false, 0);
        ASSERT_TRUE(g.WriteMeasurement((d / "m.it8").string()));
        auto m = KEXIT8Data::LoadFile((d / "m.it8").string());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->SheetType(), "LCMS/MEASUREMENT");
        EXPECT_EQ(m->Property("ORIGINATOR"), "KEX32LIB");
        EXPECT_EQ(m->Property("DESCRIPTOR"), "Temporary measurement file");
        EXPECT_EQ(m->Property("MODEL"), "scan '7'");
        EXPECT_EQ(m->Property("CHISQ_DOF"), c.dof);
        EXPECT_EQ(m->DataFormat(), c.fields);
        ASSERT_EQ(m->PatchCount(), 10);
        EXPECT_EQ(m->PatchName(3), "B1"); // A4 was left out
        EXPECT_EQ(g.BytesPerSample(), wide ? 2 : 1);
        if (c.type == 0xA0019) {
            EXPECT_NEAR(std::stod(m->Value(1, 0)), 40 * 100.0 / 255, 1e-6);
            EXPECT_NEAR(std::stod(m->Value(2, 0)), 200 - 256, 1e-6);
        } else if (c.type == 0xA001A) {
            EXPECT_NEAR(std::stod(m->Value(1, 0)), 40, 1e-3);
            EXPECT_NEAR(std::stod(m->Value(2, 0)), -56, 1e-3);
            EXPECT_NEAR(std::stod(m->Value(3, 0)), 60, 1e-3);
        } else
            EXPECT_NEAR(std::stod(m->Value(2, 0)), 200, 1e-6);
        if (c.type == KEX_PT_CMYK_8 || c.type == 0x60022) {
            double sdK = std::stod(m->Value(8, 0));
            EXPECT_NEAR(sdK, 1.0, 0.05);
            EXPECT_NEAR(std::stod(m->Value(9, 0)), sdK / 4, 1e-6);
        }
    }
    // A target that cannot be written is an error, and the take is not accepted.
    KEXMemoryPipe pipe(KEX_PT_RGB_8, ch.width, ch.height);
    pipe.Allocate();
    KEXPickerGrid g(ch.templ, 50, KEXPickerGrid::FirstCorners(ch.width, ch.height));
    g.Sample(pipe, "x");
    std::string why;
    EXPECT_FALSE(g.WriteMeasurement((d / "no" / "m.it8").string(), &why));
    EXPECT_NE(why.find("cannot be written"), std::string::npos);
}

// ---- drawing ---------------------------------------------------------------------------------

TEST(PickerDrawing, OutlineAndXorTwiceRestores)
{
    fs::path d = kextest::FreshDir("picker-draw");
    Chart ch = MakeChart(d);
    auto pipe = DrawChart(ch);
    KEXPickerGrid g(ch.templ, 50, KEXPickerGrid::FirstCorners(ch.width, ch.height));
    ASSERT_TRUE(WritePickerPicture(g, *pipe, (d / "p.png").string()));
    kexplat::Picture pic;
    ASSERT_TRUE(kexplat::ReadPicturePng((d / "p.png").string(), &pic));
    ASSERT_EQ(pic.width, ch.width);
    // The outline's colour on its edge between the corners, the patch colour inside the first
    // patch's safe rectangle, the paper outside.
    EXPECT_EQ(pic.At(120, 16), 0xFFFF80u);
    auto poly = g.Polygon(g.Patches()[0]);
    EXPECT_EQ(pic.At(int(poly[3].x), int(poly[3].y) + 1) & 0xFFFFFFu, 0x800081u);
    int cx = int((poly[0].x + poly[2].x) / 2), cy = int((poly[0].y + poly[2].y) / 2);
    uint32_t inside = pic.At(cx, cy);
    EXPECT_NEAR(int(inside >> 16), Chart::Colour(0, 0)[0], 1);
    EXPECT_EQ(pic.At(2, 2), 0xFFFFFFu);

    // XOR mode: drawn twice, the surface is as it was.
    using namespace kexplat;
    HDC dc = CreateCompatibleDC(0);
    HBITMAP bmp = CreateCompatibleBitmap(dc, 240, 160);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT all { 0, 0, 240, 160 };
    HBRUSH brush = CreateSolidBrush(RGB(10, 120, 200));
    FillRect(dc, &all, brush);
    Picture before = GetDCPicture(dc);
    DrawPickerGrid(g, dc, true);
    Picture once = GetDCPicture(dc);
    DrawPickerGrid(g, dc, true);
    Picture twice = GetDCPicture(dc);
    EXPECT_NE(once.pixels, before.pixels);
    EXPECT_EQ(twice.pixels, before.pixels);
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteObject(brush);
    DeleteDC(dc);
}

// The viewer's grid mark counts y from the image's bottom; whichever way the tool laid its
// corners, the corner seen highest is the grid's top-left, so an upright chart reads upright.
TEST(PickerGridMark, CornersSeenHighestAreTheTop)
{
    const int w = 240, h = 160;
    KEXPickerGridMark laid(nullptr, "", 50, w / 10, h / 10, w - w / 10, h - h / 10); // as the tool lays it
    KEXPickerGridMark normal(nullptr, "", 50, w / 10, h - h / 10, w - w / 10, h / 10); // top above bottom
    for (const KEXPickerGridMark* m : { &laid, &normal }) {
        KEXPickerGrid g = m->Grid(h);
        auto first = KEXPickerGrid::FirstCorners(w, h);
        for (auto c : { KEXPickerGrid::TopLeft, KEXPickerGrid::TopRight, KEXPickerGrid::BottomRight,
                 KEXPickerGrid::BottomLeft }) {
            EXPECT_EQ(g.GetCorner(c).x, first[size_t(c)].x) << c;
            EXPECT_EQ(g.GetCorner(c).y, first[size_t(c)].y) << c;
        }
    }
    // Dragging corner 4 (right, top) moves the grid's top-right only.
    KEXPickerGridMark m(nullptr, "", 50, 10, 100, 110, 0);
    m.SetCorner4({ 130, 120 });
    KEXPickerGrid g = m.Grid(200);
    EXPECT_EQ(g.GetCorner(KEXPickerGrid::TopRight).x, 130);
    EXPECT_EQ(g.GetCorner(KEXPickerGrid::TopRight).y, 80);
    EXPECT_EQ(g.GetCorner(KEXPickerGrid::TopLeft).y, 100);
    EXPECT_EQ(m.right, 130);
    EXPECT_EQ(m.top, 120);
}

// ---- files and the command -------------------------------------------------------------------

int Kex(std::vector<std::string> args, std::string& out)
{
    std::vector<const char*> argv { "kex" };
    for (const auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream o, e;
    int rc = kexcli::Run(static_cast<int>(argv.size()), argv.data(), o, e, false);
    out = o.str() + e.str();
    return rc;
}

TEST(PickerFiles, TiffTopRowIsTheChartsTopAndKexPick)
{
    fs::path d = kextest::FreshDir("picker-tiff");
    Chart ch = MakeChart(d);
    auto pipe = DrawChart(ch);
    const std::string tif = (d / "chart.tif").string();
    ASSERT_EQ(WriteTiff(tif, *pipe, nullptr), 1);
    // The file's first row (as any TIFF reader shows it) is the chart's top: paper, then at the
    // first grid's top row the colour of patch A1.
    {
        TIFF* t = TIFFOpen(tif.c_str(), "r");
        ASSERT_TRUE(t);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
        for (uint32_t r = 0; r <= uint32_t(ch.height / 10 + 2); ++r)
            ASSERT_EQ(TIFFReadScanline(t, row.data(), r, 0), 1);
        EXPECT_NEAR(row[size_t(ch.width / 10 + 5) * 3 + 1], Chart::Colour(0, 0)[1], 1);
        TIFFClose(t);
    }
    std::string out;
    const std::string meas = (d / "m.it8").string(), png = (d / "grid.png").string();
    ASSERT_EQ(Kex({ "pick", "--template", ch.templ, tif, "-o", meas, "--picture", png }, out), 0) << out;
    EXPECT_NE(out.find("Patches taken: 12 of 12\n"), std::string::npos) << out;
    EXPECT_NE(out.find("All seems ok.\n"), std::string::npos) << out;
    auto m = KEXIT8Data::LoadFile(meas);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->PatchCount(), 12);
    EXPECT_EQ(m->PatchName(0), "A1");
    EXPECT_NEAR(std::stod(m->Value(1, 0)), Chart::Colour(0, 0)[0], 0.2);
    EXPECT_NEAR(std::stod(m->Value(2, 11)), Chart::Colour(3, 2)[1], 0.2);
    EXPECT_EQ(m->Property("MODEL"), "chart.tif");
    EXPECT_TRUE(fs::exists(png));

    // Corners off the chart: exit 1 and nothing written, unless forced.
    const std::string meas2 = (d / "m2.it8").string();
    const std::string off = "0,0,60,0,60,40,0,40";
    EXPECT_EQ(
        Kex({ "pick", "--template", ch.templ, "--corners", off, "--safe-frame", "0", tif, "-o", meas2 }, out),
        1)
        << out;
    EXPECT_NE(out.find("nothing written"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(meas2));
    EXPECT_EQ(Kex({ "pick", "--force", "--template", ch.templ, "--corners", off, "--safe-frame", "0", tif,
                      "-o", meas2 },
                  out),
        0)
        << out;
    EXPECT_TRUE(fs::exists(meas2));
    // Bad input: a template that is not there, corners that are not eight numbers, no image.
    EXPECT_EQ(Kex({ "pick", "--template", (d / "none.itx").string(), tif, "-o", meas2 }, out), 1);
    EXPECT_EQ(Kex({ "pick", "--template", ch.templ, "--corners", "1,2,3", tif, "-o", meas2 }, out), 1);
    EXPECT_NE(out.find("eight numbers"), std::string::npos);
    EXPECT_EQ(Kex({ "pick", "--template", ch.templ, ch.templ, "-o", meas2 }, out), 1);
    // A safe frame of 100 is a usage error.
    EXPECT_EQ(Kex({ "pick", "--template", ch.templ, "--safe-frame", "100", tif, "-o", meas2 }, out), 2);
    EXPECT_NE(out.find("safe-frame"), std::string::npos) << out;
}

// An output that is one of the command's inputs (by any name: another spelling, a link) is
// refused before anything is written, and every input stays as it was.
TEST(PickerFiles, OutputsThatAreAnInputAreRefused)
{
    fs::path d = kextest::FreshDir("picker-clash");
    Chart ch = MakeChart(d);
    auto pipe = DrawChart(ch);
    const std::string tif = (d / "chart.tif").string(), meas = (d / "m.it8").string();
    ASSERT_EQ(WriteTiff(tif, *pipe, nullptr), 1);
    std::string out;
    ASSERT_EQ(Kex({ "pick", "--template", ch.templ, tif, "-o", meas }, out), 0) << out;
    fs::create_symlink(tif, d / "link.tif");
    const std::string spelt = (d / "." / "chart.tif").string(), link = (d / "link.tif").string();
    const std::string dotTempl
        = (fs::path(ch.templ).parent_path() / "." / fs::path(ch.templ).filename()).string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases {
        { "measurement over the image", { "pick", "--template", ch.templ, tif, "-o", spelt },
            "the measurement " + spelt + " is the image " + tif },
        { "measurement over the template", { "pick", "--template", ch.templ, tif, "-o", dotTempl },
            "the measurement " + dotTempl + " is the template " + ch.templ },
        { "picture over the image (a link)",
            { "pick", "--template", ch.templ, tif, "-o", (d / "m2.it8").string(), "--picture", link },
            "the picture " + link + " is the image " + tif },
        { "picture over the measurement it writes",
            { "pick", "--template", ch.templ, tif, "-o", (d / "m3.it8").string(), "--picture",
                (d / "m3.it8").string() },
            "the picture " + (d / "m3.it8").string() + " is the measurement " + (d / "m3.it8").string() },
        { "check's picture over the measurement",
            { "check", "--profile", tif, "--measurement", meas, "--reference", ch.templ, "--report",
                (d / "rep.it8").string(), "--picture", meas },
            "the picture " + meas + " is the measurement " + meas },
        { "check's report over the reference",
            { "check", "--profile", tif, "--measurement", meas, "--reference", ch.templ, "--report",
                dotTempl },
            "the report " + dotTempl + " is the reference " + ch.templ },
        { "profile over the measurement",
            { "profile", "scanner", "--measurement", meas, "--reference", ch.templ, "-o", meas },
            "is the sheet " + meas },
    };
    const std::string image = kextest::ReadFile(tif), templ = kextest::ReadFile(ch.templ),
                      sheet = kextest::ReadFile(meas);
    for (const Case& c : cases) {
        EXPECT_EQ(Kex(c.args, out), 1) << c.what << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(kextest::ReadFile(tif), image) << c.what;
        EXPECT_EQ(kextest::ReadFile(ch.templ), templ) << c.what;
        EXPECT_EQ(kextest::ReadFile(meas), sheet) << c.what;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(d / "m2.it8"));
    EXPECT_FALSE(fs::exists(d / "m3.it8"));
    EXPECT_FALSE(fs::exists(d / "rep.it8"));
}

} // namespace
