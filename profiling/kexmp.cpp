/*
 * Measures the patches of a colour chart in an image. A KEXPickerGrid loads patch rectangles from
 * a template in unit coordinates, and its four corners define a perspective map from there to
 * image pixels. Sample reads the needed rows in one pass and gathers the pixels inside each mapped
 * patch into channel statistics. Statistics turns those into patch values and a verdict on the
 * placement, and MeasurementText writes them as an IT8 set; both rely on the model and samples
 * that Sample leaves in the grid, so it has to run first. The drawing functions use the same
 * mapping to lay the grid over the image.
 */
#include "profiling/kexmp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "colour/kexlcms.h"
#include "config/kexprop.h"
#include "engine/kexpatches.h"
#include "foundation/kexerror.h"
#include "measurements/kexit8.h"
#include "pipes/kexpipe.h"
#include "pipes/kexscan.h"
#include "platform/win/kexgdi.h"

namespace {

// Stands for a figure that cannot be worked out, such as the mean of no samples; Statistics looks
// for it before giving its verdict.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest noise a quantised sample carries (one level, uniformly spread): standard
// deviations below it would give an unbounded signal-to-noise figure.
const double kSdFloor = 1.0 / std::sqrt(12.0);

int ChannelCount(KEXPickerGrid::Model m)
{
    return m == KEXPickerGrid::Model::CMYK ? 4 : 3;
}

// Compares without regard to case. The length test comes first so that b[i] stays inside b, and
// the casts are there because toupper is undefined for negative char values.
bool SameName(const std::string& a, const char* b)
{
    if (a.size() != std::char_traits<char>::length(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A running mean, extremes and spread of a list of figures.
struct Accumulator {
    KEXChannelStats s;
    void Add(double v)
    {
        // Updates the fields directly instead of calling KEXChannelStats::Add, which would also
        // sort the figure into a histogram of channel levels. The first figure sets both extremes,
        // so their initial values do not matter.
        s.n += 1;
        s.sum += v;
        s.sum2 += v * v;
        s.maximum = s.n == 1 ? v : std::max(s.maximum, v);
        s.minimum = s.n == 1 ? v : std::min(s.minimum, v);
    }
};

} // namespace

// ---- channel statistics ----------------------------------------------------------------------

void KEXChannelStats::Reset(int32_t lo, int32_t hi)
{
    *this = KEXChannelStats {};
    // The range needs high - low + 1 histogram bins: 256 for 0 to 255 or -128 to 127, and 101 for
    // 0 to 100.
    low = lo;
    high = hi;
}

void KEXChannelStats::Add(double s)
{
    sum += s;
    sum2 += s * s;
    n += 1;
    if (s < minimum)
        minimum = s;
    if (s > maximum)
        maximum = s;
    // The sample is rounded to the nearest level for the histogram only; the sums keep its
    // fraction. The end levels count as clipped, not just what lies beyond them: with high = 255,
    // 254.5 rounds to 255 and is a high clip, while 254.4 goes to bin 254.
    double i = std::floor(s + 0.5);
    if (i >= high) {
        ++highClips;
        ++histogram[size_t(high - low)];
    } else if (i <= low) {
        ++lowClips;
        ++histogram[0];
    } else
        ++histogram[size_t(int32_t(i) - low)];
}

// Expects a range of 0 to 255 and a histogram filled directly, with the sums still at zero. A
// second call, or one after Add, would count the samples twice.
void KEXChannelStats::AddCounted()
{
    // The same figures as Add of every counted sample in turn: the sums are of integers, which a
    // double holds exactly.
    for (int32_t i = 0; i < 256; ++i) {
        // A double, because the products outgrow 32 bits: 100000 samples of 255 already give a sum
        // of squares of about 6.5e9.
        const double k = histogram[size_t(i)];
        if (k == 0)
            continue;
        n += k;
        sum += k * i;
        sum2 += k * double(i) * i;
        minimum = std::min(minimum, double(i));
        maximum = std::max(maximum, double(i));
    }
    // The end bins are the clip counts, by the same rule as in Add.
    lowClips = histogram[0];
    highClips = histogram[255];
}

double KEXChannelStats::Mean() const
{
    return n > 0 ? sum / n : kNaN;
}

double KEXChannelStats::Sd() const
{
    if (n < 2)
        return kNaN;
    // The n - 1 form of the variance, from running sums: samples 1 and 3 give (2 * 10 - 4 * 4) /
    // (2 * 1) = 2. For equal samples rounding can leave a tiny negative number, which the clamp
    // below keeps from becoming NaN.
    double var = (n * sum2 - sum * sum) / (n * (n - 1));
    return std::sqrt(std::max(0.0, var));
}

// The fullest bin, turned back into a level by adding low. The strict comparison keeps the lowest
// of several equally full bins; without samples the result is -1.
double KEXChannelStats::Mode() const
{
    int32_t best = -1, count = 0;
    for (int32_t i = 0; i <= high - low; ++i)
        if (histogram[size_t(i)] > count) {
            count = histogram[size_t(i)];
            best = i;
        }
    return best < 0 ? -1.0 : double(best + low);
}

// ---- the grid --------------------------------------------------------------------------------

KEXPickerGrid::Model PickerModel(uint32_t t)
{
    // The low three bits of a row type are the bytes per sample, so 0x40019 has one and 0x4001A
    // two. The codes 0x40419, 0x44499, 0x4041A and 0x4449A hold their channels in reverse order,
    // which Sample and WritePickerPicture each have to undo; a code added here needs its place
    // there too.
    switch (t) {
    case 0x40019:
    case 0x40099:
    case 0x4001A:
    case 0x4009A:
    case 0x40419:
    case 0x44499:
    case 0x4041A:
    case 0x4449A:
        return KEXPickerGrid::Model::RGB;
    case 0x60021:
    case 0x60022:
        return KEXPickerGrid::Model::CMYK;
    case 0xA0019:
    case 0xA001A:
        return KEXPickerGrid::Model::Lab;
    default:
        return KEXPickerGrid::Model::None;
    }
}

KEXPickerGrid::KEXPickerGrid(
    const std::string& templateFile, int32_t safeFrame, const std::array<KEXPickerPoint, 4>& corners)
    : template_(templateFile)
    , safe_frame_(safeFrame)
    , corners_(corners)
{
    // 100 would leave nothing of a patch and more turns it inside out; below 0 the samples would
    // spill into the neighbours.
    if (safeFrame < 0 || safeFrame > 99)
        KEX_RAISE(-1, "Safe frame %d is outside 0 ... 99", int(safeFrame));
    // A template that is empty, cannot be loaded or lacks a position column leaves a grid without
    // patches; it raises no error here.
    Load();
}

// Starts the grid a tenth inside the image on every side, running clockwise from the top left. The
// divisions are whole-number ones: a width of 105 gives 10 and 95.
std::array<KEXPickerPoint, 4> KEXPickerGrid::FirstCorners(int32_t width, int32_t height)
{
    double l = width / 10, t = height / 10, r = width - width / 10, b = height - height / 10;
    return { KEXPickerPoint { l, t }, KEXPickerPoint { r, t }, KEXPickerPoint { r, b },
        KEXPickerPoint { l, b } };
}

void KEXPickerGrid::Load()
{
    patches_.clear();
    if (template_.empty())
        return;
    std::unique_ptr<KEXIT8Data> t = KEXIT8Data::LoadFile(template_);
    if (!t)
        return;
    std::vector<std::string> fields = t->DataFormat();
    auto column = [&](const char* f) {
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == f)
                return int(i);
        return -1;
    };
    int cx = column("POS_X"), cy = column("POS_Y"), cw = column("SIZE_X"), ch = column("SIZE_Y");
    if (cx < 0 || cy < 0 || cw < 0 || ch < 0)
        return;
    auto number = [&](int col, int32_t row, double* v) {
        std::string s = t->Value(col, row);
        char* end = nullptr;
        *v = std::strtod(s.c_str(), &end);
        return !s.empty() && end && *end == '\0' && std::isfinite(*v);
    };
    for (int32_t row = 0; row < t->PatchCount(); ++row) {
        KEXPickerPatch p;
        // The name comes from the first column whatever that is called, unlike the positions,
        // which are looked up by field name. A row with an empty name or a bad number is passed
        // over.
        p.name = t->Value(0, row);
        double x1, y1, w, h;
        if (p.name.empty() || !number(cx, row, &x1) || !number(cy, row, &y1) || !number(cw, row, &w)
            || !number(ch, row, &h))
            continue;
        double x2 = x1 + w, y2 = y1 + h;
        // The safe frame is the percentage of the size taken off in total, half on each side: 30
        // on a patch 1000 wide removes 150 left and right and leaves 700.
        double mx = safe_frame_ * (x2 - x1) * 0.005, my = safe_frame_ * (y2 - y1) * 0.005;
        // The corners go round the rectangle in order, as Spans and the outline drawing join each
        // one to the next.
        double c[4][2]
            = { { x1 + mx, y1 + my }, { x2 - mx, y1 + my }, { x2 - mx, y2 - my }, { x1 + mx, y2 - my } };
        for (int k = 0; k < 4; ++k) {
            // Template units become 0 to 1 over the whole chart, which is the input the corner map
            // expects.
            p.safe[k][0] = c[k][0] / 65535.0;
            p.safe[k][1] = c[k][1] / 65535.0;
        }
        patches_.push_back(std::move(p));
    }
}

void KEXPickerGrid::Move(double dx, double dy)
{
    // All corners shift by the same amount, so the shape of the grid is kept.
    for (KEXPickerPoint& p : corners_) {
        p.x += dx;
        p.y += dy;
    }
}

namespace {

// The perspective map in the form Apply evaluates. p0 is the bottom left corner, u and v the edges
// leaving it, e1 and e2 the perspective terms of the denominator. degenerate starts as true, so an
// early return marks the map as unusable.
struct MapCoefficients {
    bool degenerate = true;
    KEXPickerPoint p0, u, v;
    double e1 = 0, e2 = 0, A = 0, C = 0;
};

// Solves for the map that takes (0, 0), (1, 0), (0, 1) and (1, 1) to the bottom left, bottom
// right, top left and top right corners.
MapCoefficients Coefficients(const std::array<KEXPickerPoint, 4>& c)
{
    MapCoefficients m;
    m.p0 = c[KEXPickerGrid::BottomLeft];
    m.u = { c[KEXPickerGrid::BottomRight].x - m.p0.x, c[KEXPickerGrid::BottomRight].y - m.p0.y };
    m.v = { c[KEXPickerGrid::TopLeft].x - m.p0.x, c[KEXPickerGrid::TopLeft].y - m.p0.y };
    KEXPickerPoint w { c[KEXPickerGrid::TopRight].x - m.p0.x, c[KEXPickerGrid::TopRight].y - m.p0.y };
    // The cross product of the two edges, zero when these three corners lie on one line. The
    // negated test below also turns away NaN corners.
    double det = m.v.y * m.u.x - m.u.y * m.v.x;
    if (!(std::fabs(det) > 1e-7))
        return m;
    // Writes the diagonal to the top right corner as a * u + cc * v. In a parallelogram both are
    // 1.
    double a = (w.x * m.v.y - w.y * m.v.x) / det, cc = (w.y * m.u.x - w.x * m.u.y) / det;
    // a + c = 1 puts the fourth corner on the line through the other two ends: as degenerate as
    // three corners on one line.
    if (!(std::fabs(a + cc - 1) > 1e-9))
        return m;
    // With a = cc = 1 this gives d = 1, e1 = e2 = 0 and A = C = 1, a plain affine map. With a = cc
    // = 0.8, d is 1.667, e1 is 0.333 and A is 1.333; at (1, 0) the denominator is also 1.333, so
    // the point lands exactly on the bottom right corner.
    double d = 1 / (a + cc - 1);
    m.e1 = d * (1 - cc);
    m.e2 = d * (1 - a);
    m.A = a * d;
    m.C = cc * d;
    m.degenerate = false;
    return m;
}

KEXPickerPoint Apply(const MapCoefficients& m, double u, double v)
{
    // Without a usable map the unit coordinates come back unchanged, so patches inside the chart
    // shrink to the first pixel or so of the image.
    if (m.degenerate)
        return { u, v };
    double den = 1 + m.e1 * u + m.e2 * v;
    // The map sends points on this line to infinity; the bottom left corner is returned in place
    // of a division by almost zero.
    if (!(std::fabs(den) > 1e-12))
        return m.p0;
    return { m.p0.x + (u * m.A * m.u.x + v * m.C * m.v.x) / den,
        m.p0.y + (u * m.A * m.u.y + v * m.C * m.v.y) / den };
}

} // namespace

KEXPickerPoint KEXPickerGrid::Map(double u, double v) const
{
    return Apply(Coefficients(corners_), u, v);
}

bool KEXPickerGrid::Degenerate() const
{
    return Coefficients(corners_).degenerate;
}

std::array<KEXPickerPoint, 4> KEXPickerGrid::Polygon(const KEXPickerPatch& p) const
{
    // Worked out once for all four points, whereas Map solves for it again on each call.
    MapCoefficients m = Coefficients(corners_);
    std::array<KEXPickerPoint, 4> out;
    for (int k = 0; k < 4; ++k) {
        KEXPickerPoint q = Apply(m, p.safe[k][0], p.safe[k][1]);
        // Corners are rounded to whole pixels. Sampling and drawing both go through this function,
        // so the outline shown is the area that is measured.
        out[size_t(k)] = { std::floor(q.x + 0.5), std::floor(q.y + 0.5) };
    }
    return out;
}

namespace {

// The pixels of row y whose centres lie inside the polygon (non-zero winding), as [x0, x1) runs.
void Spans(
    const std::array<KEXPickerPoint, 4>& poly, int32_t y, std::vector<std::pair<int64_t, int64_t>>& out)
{
    out.clear();
    // Rows are tested at their centre. Polygon delivers whole-number corners, so the line at y +
    // 0.5 does not pass through a corner.
    double yc = y + 0.5;
    struct Crossing {
        double x;
        int dir;
    };
    Crossing xs[4];
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        const KEXPickerPoint& a = poly[size_t(i)];
        const KEXPickerPoint& b = poly[size_t((i + 1) % 4)];
        // The half-open test counts a shared corner for one edge only and leaves out horizontal
        // edges, which would divide by zero below. Four edges give at most four crossings.
        if ((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y)) {
            double x = a.x + (yc - a.y) * (b.x - a.x) / (b.y - a.y);
            xs[n++] = { x, a.y < b.y ? 1 : -1 };
        }
    }
    // Sorted from left to right, the crossings raise or lower the winding number, and the pixels
    // between leaving zero and returning to it are inside. A grid twisted into a bow tie can turn
    // either way, so any non-zero winding counts.
    std::sort(xs, xs + n, [](const Crossing& p, const Crossing& q) { return p.x < q.x; });
    int wind = 0;
    for (int i = 0; i < n; ++i) {
        int before = wind;
        wind += xs[i].dir;
        if (before == 0 && wind != 0) {
            // Runs end at the crossing where the winding returns to zero.
            int w = wind, j = i + 1;
            for (; j < n; ++j) {
                w += xs[j].dir;
                if (w == 0)
                    break;
            }
            if (j >= n)
                break;
            // Centres x + 0.5 in [xs[i].x, xs[j].x).
            int64_t x0 = int64_t(std::ceil(xs[i].x - 0.5)), x1 = int64_t(std::ceil(xs[j].x - 0.5));
            // A left edge at 10.6 starts the run at pixel 11, since the centre 10.5 lies outside;
            // edges at 10 and 14 cover pixels 10 to 13. A run that holds no centre is dropped.
            if (x1 > x0)
                out.emplace_back(x0, x1);
            // The search goes on after the closing crossing, with the winding back at zero.
            wind = 0;
            i = j;
        }
    }
}

} // namespace

void KEXPickerGrid::Sample(KEXPipe& image, const std::string& imageName)
{
    const uint32_t type = image.RowType();
    const Model model = PickerModel(type);
    if (model == Model::None)
        KEX_RAISE(-1, "Unsupported color space");
    // Kept for Statistics and MeasurementText, which choose their channels by it.
    model_ = model;
    bytes_per_sample_ = int32_t(type & 7);
    image_name_ = imageName;
    const int32_t W = image.Width(), H = image.Height();
    const int channels = ChannelCount(model);

    struct Work {
        KEXPickerPatch* patch;
        std::array<KEXPickerPoint, 4> poly;
        int32_t top, bottom; // rows inside the image
    };
    std::vector<Work> work;
    int32_t first = H, last = -1;
    // Every patch is reset before any early return, so a grid moved off the image cannot keep
    // figures from an earlier run.
    for (KEXPickerPatch& p : patches_) {
        p.taken = false;
        p.hasValues = false;
        p.meanDeviation = 0;
        for (int c = 0; c < 4; ++c) {
            // L*a*b* channels get their own histogram ranges, as a and b can be negative.
            if (model == Model::Lab)
                p.channels[c].Reset(c == 0 ? 0 : -128, c == 0 ? 100 : 127);
            else
                p.channels[c].Reset();
        }
        Work w { &p, Polygon(p), 0, 0 };
        double ymin = w.poly[0].y, ymax = w.poly[0].y;
        for (const KEXPickerPoint& q : w.poly) {
            ymin = std::min(ymin, q.y);
            ymax = std::max(ymax, q.y);
        }
        // Only the part of the bounding box inside the image is scanned.
        w.top = int32_t(std::clamp(std::floor(ymin), 0.0, double(H)));
        w.bottom = int32_t(std::clamp(std::ceil(ymax), 0.0, double(H)));
        // A patch wholly above or below the image gets no work item and so stays untaken.
        if (w.bottom <= w.top || W <= 0)
            continue;
        first = std::min(first, w.top);
        last = std::max(last, w.bottom - 1);
        work.push_back(w);
    }
    if (work.empty())
        return;

    // Order by first row lets one index feed the active list below. The list points into work, so
    // the sort has to come before it and work must not change afterwards.
    std::sort(work.begin(), work.end(), [](const Work& a, const Work& b) { return a.top < b.top; });
    KEXScanLine line(type, W);
    const bool planar = line.Planes() > 1;
    const int32_t step = line.BytesPerStep();
    const int bps = bytes_per_sample_;
    std::vector<std::pair<int64_t, int64_t>> spans;
    // 8-bit RGB, BGR and CMYK samples are counted into the histograms (see below).
    const bool counted = bps == 1 && model != Model::Lab;
    // Only the one-byte reversed types are needed here, since order serves the counted path alone;
    // two-byte ones are put right in the switch further down.
    const bool reversed = type == 0x40419 || type == 0x44499;
    const int order[4] = { reversed ? 2 : 0, 1, reversed ? 0 : 2, 3 };
    image.BeginRead();
    // Ends the read however the function is left, also when reading a row raises.
    struct EndRead {
        KEXPipe& p;
        ~EndRead() { p.EndRead(); }
    } end { image };
    size_t next = 0;
    std::vector<Work*> active;
    for (int32_t y = first; y <= last; ++y) {
        // The active list holds the patches with top <= y < bottom. Rows between patches leave it
        // empty and are not read at all.
        while (next < work.size() && work[next].top <= y)
            active.push_back(&work[next++]);
        active.erase(std::remove_if(active.begin(), active.end(), [y](Work* w) { return w->bottom <= y; }),
            active.end());
        if (active.empty())
            continue;
        // The pipe counts rows from the bottom of the image.
        line.ReadFrom(image, 0, H - 1 - y);
        const uint8_t* data = line.Data();
        // Channels lie either in planes of their own or side by side in each pixel. Two-byte
        // samples are copied out with memcpy, as the address need not be aligned.
        auto sample = [&](int64_t x, int ch) -> double {
            const uint8_t* p = planar ? line.Plane(ch) + x * bps : data + x * step + ch * bps;
            if (bps == 1)
                return *p;
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        };
        for (Work* w : active) {
            Spans(w->poly, y, spans);
            KEXPickerPatch& p = *w->patch;
            for (auto [x0, x1] : spans) {
                // Clipping to the image can leave x1 <= x0 for a patch partly outside; the loops
                // then do nothing and the patch is not marked as taken.
                x0 = std::max<int64_t>(x0, 0);
                x1 = std::min<int64_t>(x1, W);
                if (counted) {
                    // 8-bit device values are their own histogram bins: only the counts are kept
                    // here, the sums and extremes follow from them once the image is read.
                    if (x1 > x0)
                        p.taken = true;
                    for (int c = 0; c < channels; ++c) {
                        const int ch = order[c];
                        // A planar sample is one byte from the next here, because counted implies
                        // one byte per sample.
                        const uint8_t* q = planar ? line.Plane(ch) : data + ch;
                        const int64_t stride = planar ? 1 : step;
                        int32_t* h = p.channels[c].histogram.data();
                        for (int64_t x = x0; x < x1; ++x)
                            ++h[q[x * stride]];
                    }
                    continue;
                }
                for (int64_t x = x0; x < x1; ++x) {
                    p.taken = true;
                    double v[4] = { 0, 0, 0, 0 };
                    switch (type) {
                    case 0x40419:
                    case 0x44499:
                    case 0x4041A:
                    case 0x4449A:
                        v[0] = sample(x, 2);
                        v[1] = sample(x, 1);
                        v[2] = sample(x, 0);
                        break;
                    case 0xA0019: {
                        v[0] = sample(x, 0) * 100.0 / 255.0;
                        // Bytes above 127 stand for negative a and b: 200 becomes -56.
                        double a = sample(x, 1), b = sample(x, 2);
                        v[1] = a > 127 ? a - 256 : a;
                        v[2] = b > 127 ? b - 256 : b;
                        break;
                    }
                    case 0xA001A: {
                        cmsUInt16Number enc[3] = { cmsUInt16Number(sample(x, 0)),
                            cmsUInt16Number(sample(x, 1)), cmsUInt16Number(sample(x, 2)) };
                        cmsCIELab lab;
                        cmsLabEncoded2Float(&lab, enc);
                        v[0] = lab.L;
                        v[1] = lab.a;
                        v[2] = lab.b;
                        break;
                    }
                    default:
                        for (int c = 0; c < channels; ++c)
                            v[c] = sample(x, c);
                    }
                    // Brings 16-bit device values to the 0 to 255 scale of the 8-bit ones, so 257
                    // becomes 1. Histograms, clip counts and the limits in Statistics then apply
                    // to both.
                    if (bps == 2 && model != Model::Lab)
                        for (int c = 0; c < channels; ++c)
                            v[c] = v[c] * 255.0 / 65535.0;
                    for (int c = 0; c < channels; ++c)
                        p.channels[c].Add(v[c]);
                }
            }
        }
    }
    // Runs once after the last row, when the histograms are complete.
    if (counted)
        for (const Work& w : work)
            for (int c = 0; c < channels; ++c)
                w.patch->channels[c].AddCounted();
}

// Works from the samples without changing them, so it can be called again with other settings. An
// averageMethod of 1 takes the mode, anything else the mean.
KEXPickerFigures KEXPickerGrid::Statistics(int32_t averageMethod, bool push, double pushAmount)
{
    KEXPickerFigures f;
    const int channels = ChannelCount(model_);
    Accumulator D, S[3];
    std::string clips, few;
    bool nan = false;
    for (KEXPickerPatch& p : patches_) {
        if (!p.taken)
            continue;
        ++f.taken;
        // The fourth value is set to 0 for three-channel models.
        for (int c = 0; c < 4; ++c)
            p.values[c]
                = c < channels ? (averageMethod == 1 ? p.channels[c].Mode() : p.channels[c].Mean()) : 0;
        // L*a*b* values are not device values: nothing is pushed there.
        if (push && model_ != Model::Lab) {
            // Moves the end patches outwards by a percentage of the 0 to 255 range: an amount of 2
            // takes 5.1 off DMAX and adds 5.1 to DMIN, held within the range. The deviations stay
            // as measured.
            if (SameName(p.name, "DMAX"))
                for (int c = 0; c < channels; ++c)
                    p.values[c] = std::clamp(p.values[c] - pushAmount * 2.55, 0.0, 255.0);
            else if (SameName(p.name, "DMIN"))
                for (int c = 0; c < channels; ++c)
                    p.values[c] = std::clamp(p.values[c] + pushAmount * 2.55, 0.0, 255.0);
        }
        p.hasValues = true;
        // One clipped channel is enough, and the break keeps it to one line per patch.
        for (int c = 0; c < channels; ++c)
            if (p.channels[c].lowClips || p.channels[c].highClips) {
                clips += "Patch '" + p.name + "' clipped\r\n";
                break;
            }
        // Each channel receives the same pixels, so the count of the first speaks for all. The
        // patch keeps its values but is left out of the spread and signal figures.
        if (p.channels[0].n < 2) {
            // One sample has no spread: the patch says nothing of the fit.
            few += "Patch '" + p.name + "' has fewer than 2 samples\r\n";
            p.meanDeviation = 0;
            continue;
        }
        // The first three channels are used for every model, so K does not enter the deviation of
        // a CMYK patch.
        double sd[3];
        for (int c = 0; c < 3; ++c)
            sd[c] = p.channels[c].Sd();
        p.meanDeviation = (sd[0] + sd[1] + sd[2]) / 3;
        nan |= !std::isfinite(p.meanDeviation);
        D.Add(p.meanDeviation);
        for (int c = 0; c < 3; ++c) {
            // Signal to noise in powers of two: a value of 200 with a deviation of 2 gives
            // log2(100), about 6.6. The floor of 0.289 on both sides keeps a zero from producing
            // an infinity; zero over zero gives 0.
            double s = std::log2(std::max(std::fabs(p.values[c]), kSdFloor) / std::max(sd[c], kSdFloor));
            nan |= !std::isfinite(s);
            S[c].Add(s);
        }
    }
    if (D.s.n > 0) {
        f.dMax = D.s.maximum;
        f.dMin = D.s.minimum;
        f.dMean = D.s.Mean();
        // A single patch has no spread between patches; 0 is given instead of the NaN that Sd
        // would return.
        f.dStd = D.s.n > 1 ? D.s.Sd() : 0;
        for (int c = 0; c < 3; ++c)
            f.snr[c] = S[c].s.Mean();
    }
    // The average deviation is judged first, then the worst patch: a mean of 2 with one patch at 9
    // passes here and is caught by the limit of 7. The comparisons are negated so that NaN counts
    // as a failure.
    if (D.s.n == 0 || nan || !(f.dMean <= 4)) {
        f.verdict = KEXPickerFigures::Verdict::Misplaced;
        f.text = "Please, place the grid over color patches.";
    } else if (!(f.dMax <= 7)) {
        f.verdict = KEXPickerFigures::Verdict::NotDetected;
        f.text = "There are patches not correctly detected.";
    } else {
        f.verdict = KEXPickerFigures::Verdict::Ok;
        // Clipping and small patches do not change the verdict; they are listed only when the
        // placement itself is accepted.
        f.text = clips + few + "All seems ok.";
    }
    return f;
}

KEXPickerFigures KEXPickerGrid::Statistics(KEXPropBank& bank)
{
    // The names below are read relative to this directory, and the bank is left in it.
    bank.ChangeDirectory("/sys/cms/Profilers/Input/Picker/");
    return Statistics(
        bank.GetInt("AverageMethod"), bank.GetInt("PushEndpoints") != 0, bank.GetDouble("PushAmount"));
}

std::string KEXPickerGrid::MeasurementText() const
{
    const char* rgb[]
        = { "SAMPLE_ID", "RGB_R", "RGB_G", "RGB_B", "STDEV_R", "STDEV_G", "STDEV_B", "CHI_SQD_PAR" };
    const char* lab[]
        = { "SAMPLE_ID", "LAB_L", "LAB_A", "LAB_B", "STDEV_L", "STDEV_A", "STDEV_B", "CHI_SQD_PAR" };
    const char* cmyk[] = { "SAMPLE_ID", "CMYK_C", "CMYK_M", "CMYK_Y", "CMYK_K", "STDEV_C", "STDEV_M",
        "STDEV_Y", "STDEV_K", "CHI_SQD_PAR" };
    const char** fields;
    int nf;
    // Fields and channels have to agree: one name column, a value and a deviation for each
    // channel, and one closing column, so 8 for three channels and 10 for four.
    switch (model_) {
    case Model::RGB:
        fields = rgb;
        nf = 8;
        break;
    case Model::Lab:
        fields = lab;
        nf = 8;
        break;
    case Model::CMYK:
        fields = cmyk;
        nf = 10;
        break;
    default:
        KEX_RAISE(-1, "Unsupported color space");
    }
    const int channels = ChannelCount(model_);
    kexlcms::IT8Ptr it8(cmsIT8Alloc(kexlcms::Context()));
    if (!it8)
        KEX_RAISE_OOM("Out of memory");
    void* h = it8.get();
    cmsIT8SetSheetType(h, "LCMS/MEASUREMENT");
    cmsIT8SetPropertyStr(h, "ORIGINATOR", "KEX32LIB");
    cmsIT8SetPropertyStr(h, "DESCRIPTOR", "Temporary measurement file");
    cmsIT8SetPropertyStr(h, "MANUFACTURER", "KEX32LIB");
    // The image's name may hold what a header value cannot (quotes, line breaks).
    cmsIT8SetPropertyStr(h, "MODEL", kexengine::HeaderValue(image_name_).c_str());
    cmsIT8SetPropertyStr(h, "CHISQ_DOF", channels == 4 ? "4" : "3");
    int taken = 0;
    for (const KEXPickerPatch& p : patches_)
        taken += p.taken ? 1 : 0;
    // lcms sizes its tables by these two properties, so they must be set before the format and the
    // data.
    cmsIT8SetPropertyDbl(h, "NUMBER_OF_SETS", taken);
    cmsIT8SetPropertyDbl(h, "NUMBER_OF_FIELDS", nf);
    for (int i = 0; i < nf; ++i)
        cmsIT8SetDataFormat(h, i, fields[i]);
    int row = 0;
    for (const KEXPickerPatch& p : patches_) {
        if (!p.taken)
            continue;
        cmsIT8SetDataRowCol(h, row, 0, p.name.c_str());
        // The last column is the plain average of the channel deviations.
        double chi = 0;
        for (int c = 0; c < channels; ++c) {
            double sd = p.channels[c].Sd();
            if (!std::isfinite(sd))
                sd = 0; // a single sample: no spread to report
            chi += sd;
            // The plain mean is written while Statistics has not yet given the patch its values.
            cmsIT8SetDataRowColDbl(h, row, 1 + c, p.hasValues ? p.values[c] : p.channels[c].Mean());
            cmsIT8SetDataRowColDbl(h, row, 1 + channels + c, sd);
        }
        cmsIT8SetDataRowColDbl(h, row, 1 + 2 * channels, chi / channels);
        ++row;
    }
    // The first call, without a buffer, only asks for the size; the second fills the text.
    cmsUInt32Number size = 0;
    if (!cmsIT8SaveToMem(h, nullptr, &size) || size == 0)
        KEX_RAISE(-1, "The measurement set cannot be written");
    std::string text(size, '\0');
    if (!cmsIT8SaveToMem(h, text.data(), &size))
        KEX_RAISE(-1, "The measurement set cannot be written");
    // Cuts the text at its terminating zero, which the size from lcms includes.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The text is parsed again and saved through KEXIT8Data. Only load and save failures come back as
// false; an error raised by MeasurementText passes on to the caller.
bool KEXPickerGrid::WriteMeasurement(const std::string& path, std::string* why) const
{
    std::string text = MeasurementText();
    std::unique_ptr<KEXIT8Data> d = KEXIT8Data::LoadMemory(text.data(), text.size());
    if (!d || !d->Save(path)) {
        if (why)
            *why = "The measurement file cannot be written: " + path;
        return false;
    }
    return true;
}

// ---- drawing ---------------------------------------------------------------------------------

void DrawPickerGrid(
    const KEXPickerGrid& grid, kexplat::HDC dc, bool xorMode, double scale, double dx, double dy)
{
    using namespace kexplat;
    // Scales first and shifts afterwards, so dx and dy are in units of the target DC.
    auto pt = [&](KEXPickerPoint p) {
        return POINT { int32_t(std::lround(p.x * scale + dx)), int32_t(std::lround(p.y * scale + dy)) };
    };
    // In XOR mode a second identical call restores the pixels, which lets a grid be taken off
    // again without repainting the image.
    int oldRop = SetROP2(dc, xorMode ? R2_XORPEN : R2_COPYPEN);
    HPEN patchPen = CreatePen(PS_SOLID, 1, RGB(0x80, 0x00, 0x81));
    HPEN outlinePen = CreatePen(PS_SOLID, 2, RGB(0xFF, 0xFF, 0x80));
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
    HGDIOBJ oldPen = SelectObject(dc, patchPen);
    for (const KEXPickerPatch& p : grid.Patches()) {
        std::array<KEXPickerPoint, 4> poly = grid.Polygon(p);
        // Polyline does not close a figure, so the first point is repeated at the end.
        POINT pts[5] = { pt(poly[0]), pt(poly[1]), pt(poly[2]), pt(poly[3]), pt(poly[0]) };
        Polyline(dc, pts, 5);
    }
    SelectObject(dc, outlinePen);
    POINT o[5] = { pt(grid.GetCorner(KEXPickerGrid::TopLeft)), pt(grid.GetCorner(KEXPickerGrid::TopRight)),
        pt(grid.GetCorner(KEXPickerGrid::BottomRight)), pt(grid.GetCorner(KEXPickerGrid::BottomLeft)),
        pt(grid.GetCorner(KEXPickerGrid::TopLeft)) };
    Polyline(dc, o, 5);
    // The pens can be deleted only when they are no longer selected, so the old objects go back
    // first.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(patchPen);
    DeleteObject(outlinePen);
    SetROP2(dc, oldRop);
}

bool WritePickerPicture(
    const KEXPickerGrid& grid, KEXPipe& image, const std::string& png, int32_t maxWidth, std::string* why)
{
    using namespace kexplat;
    auto fail = [&](const std::string& t) {
        if (why)
            *why = t;
        return false;
    };
    const int32_t W = image.Width(), H = image.Height();
    if (W <= 0 || H <= 0)
        return fail("The image is empty");
    const uint32_t type = image.RowType();
    const KEXPickerGrid::Model model = PickerModel(type);
    if (model == KEXPickerGrid::Model::None)
        return fail("Unsupported color space");
    // Large images are reduced and small ones keep their size: 4000 pixels with a maxWidth of 1000
    // give 0.25. A maxWidth below 1 counts as 1.
    double scale = std::min(1.0, double(std::max(1, maxWidth)) / W);
    int32_t w = std::max(1, int32_t(std::lround(W * scale))),
            h = std::max(1, int32_t(std::lround(H * scale)));

    // A plain view of the pixels: device RGB as it is, CMYK without black generation, L*a*b*
    // through sRGB.
    kexlcms::TransformPtr labToRgb;
    if (model == KEXPickerGrid::Model::Lab) {
        kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
        kexlcms::ProfilePtr srgb(cmsCreate_sRGBProfileTHR(kexlcms::Context()));
        labToRgb.reset(cmsCreateTransformTHR(kexlcms::Context(), lab.get(), TYPE_Lab_DBL, srgb.get(),
            TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0));
    }
    HDC dc = CreateCompatibleDC(0);
    BITMAPINFO info {};
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits);
    // Declared ahead of the check below, so a handle obtained before a failure is released too.
    // The old bitmap is put back before the new one is deleted.
    struct Release {
        HDC dc;
        HBITMAP bmp;
        HGDIOBJ old = 0;
        ~Release()
        {
            if (old)
                SelectObject(dc, old);
            if (bmp)
                DeleteObject(bmp);
            if (dc)
                DeleteDC(dc);
        }
    } release { dc, bmp };
    if (!dc || !bmp || !bits)
        return fail("The picture cannot be made");
    release.old = SelectObject(dc, bmp);
    uint32_t* px = static_cast<uint32_t*>(bits);

    KEXScanLine line(type, W);
    const bool planar = line.Planes() > 1;
    const int32_t step = line.BytesPerStep();
    const int bps = int(type & 7);
    image.BeginRead();
    struct EndRead {
        KEXPipe& p;
        ~EndRead() { p.EndRead(); }
    } end { image };
    int32_t lastRow = -1;
    for (int32_t y = 0; y < h; ++y) {
        // Takes the source row under the centre of the output row: at a scale of 0.25, row 0 reads
        // source row 2. The limit guards against rounding past the last row.
        int32_t sy = std::min(H - 1, int32_t((y + 0.5) / scale));
        if (sy != lastRow) {
            line.ReadFrom(image, 0, H - 1 - sy);
            lastRow = sy;
        }
        auto sample = [&](int64_t x, int ch) -> double {
            const uint8_t* p = planar ? line.Plane(ch) + x * bps : line.Data() + x * step + ch * bps;
            if (bps == 1)
                return *p;
            uint16_t v;
            std::memcpy(&v, p, 2);
            // 65535 / 257 is 255, so 16-bit samples come out on the 8-bit scale with their
            // fraction kept.
            return v / 257.0;
        };
        for (int32_t x = 0; x < w; ++x) {
            int64_t sx = std::min<int64_t>(W - 1, int64_t((x + 0.5) / scale));
            uint8_t r, g, b;
            switch (type) {
            case 0x40419:
            case 0x44499:
            case 0x4041A:
            case 0x4449A:
                r = uint8_t(sample(sx, 2) + 0.5), g = uint8_t(sample(sx, 1) + 0.5),
                b = uint8_t(sample(sx, 0) + 0.5);
                break;
            case 0x60021:
            case 0x60022: {
                // 255 is full ink here. Black darkens all three colours alike: no cyan and K = 51
                // give red 255 * 0.8 = 204.
                double k = 1 - sample(sx, 3) / 255;
                r = uint8_t((255 - sample(sx, 0)) * k + 0.5), g = uint8_t((255 - sample(sx, 1)) * k + 0.5),
                b = uint8_t((255 - sample(sx, 2)) * k + 0.5);
                break;
            }
            case 0xA0019:
            case 0xA001A: {
                double lab[3];
                if (type == 0xA0019) {
                    lab[0] = sample(sx, 0) * 100.0 / 255.0;
                    double a = sample(sx, 1), bb = sample(sx, 2);
                    lab[1] = a > 127 ? a - 256 : a;
                    lab[2] = bb > 127 ? bb - 256 : bb;
                } else {
                    cmsUInt16Number enc[3];
                    // Multiplying by 257 and rounding restores the 16-bit code that sample divided
                    // down, as the lcms decoder needs it.
                    for (int c = 0; c < 3; ++c)
                        enc[c] = cmsUInt16Number(std::lround(sample(sx, c) * 257.0));
                    cmsCIELab l;
                    cmsLabEncoded2Float(&l, enc);
                    lab[0] = l.L, lab[1] = l.a, lab[2] = l.b;
                }
                uint8_t o[3] = { 0, 0, 0 };
                // If the transform could not be made, L*a*b* pixels stay black and the picture is
                // still written.
                if (labToRgb)
                    cmsDoTransform(labToRgb.get(), lab, o, 1);
                r = o[0], g = o[1], b = o[2];
                break;
            }
            default:
                r = uint8_t(sample(sx, 0) + 0.5), g = uint8_t(sample(sx, 1) + 0.5),
                b = uint8_t(sample(sx, 2) + 0.5);
            }
            px[size_t(y) * size_t(w) + size_t(x)] = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
        }
    }
    // The grid is drawn with the scale of the pixels and no shift, so its lines fall on the
    // patches they belong to.
    DrawPickerGrid(grid, dc, false, scale, 0, 0);
    Picture pic = GetDCPicture(dc);
    if (pic.width != w || !WritePicturePng(pic, png))
        return fail("The picture cannot be written: " + png);
    return true;
}
