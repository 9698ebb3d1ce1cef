// The two-pass filtered resampler (after Heckbert's zoom): 14-bit integer weights, a tagged
// ring of y-width rows so that each source row is read and filtered once, the pass order
// chosen by counting multiplications, and point sampling for requests that need no filter.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/kexerror.h"
#include "foundation/kexthreads.h"
#include "pipes/kexpipe_pvt.h"

namespace kexpipes {
namespace {

constexpr int32_t kWeightOne = 16384;

struct FilterParams {
    const KEXFilter* filter;
    double scale; // max(1, 1/s) × blur
    double support; // max(0.5, scale × filter support)
    int32_t width; // source taps
    bool point = false;
};

FilterParams MakeParams(const KEXFilter* f, double s)
{
    FilterParams p { f, std::max(1.0, 1.0 / s) * f->Blur(), 0, 0 };
    p.support = std::max(0.5, p.scale * f->Support());
    // Kept in range for any scale; Resample bounds it by the source length as well.
    p.width = int32_t(std::min(std::ceil(2.0 * p.support), 2147483647.0));
    return p;
}

bool NearInteger(double v)
{
    return std::fabs(v - std::round(v)) < 1e-7;
}

// Positions of a clipped call: output j lies at d0 + j of the whole destination, and its source
// position is computed from that whole-destination index alone, so that it is the same number
// whatever the clip.
struct AbsoluteAxis {
    int32_t d0 = 0;
    double t = 0;
    double Position(int32_t j, double s) const { return (double(int64_t(d0) + j) + 0.5 - t) / s; }
};

// Weight tables for all output positions of one axis, in one block of weights.
class WeightTable {
public:
    void Build(const FilterParams& p, int32_t count, double u, double s, int32_t n, bool trim,
        const AbsoluteAxis* absolute = nullptr)
    {
        entries_.resize(size_t(count));
        weights_.clear();
        weights_.reserve(size_t(count) * (size_t(p.width) + 2));
        std::vector<size_t> starts(static_cast<size_t>(count));
        std::vector<double> f;
        for (int32_t j = 0; j < count; ++j) {
            const double c = absolute ? absolute->Position(j, s) : (double(j) + u) / s;
            starts[size_t(j)] = weights_.size();
            BuildOne(p, c, n, trim, f, entries_[size_t(j)]);
        }
        // The weights block is final only now; point the entries into it.
        for (int32_t j = 0; j < count; ++j)
            entries_[size_t(j)].weights = weights_.data() + starts[size_t(j)];
    }
    const KEXWeightEntry* Entries() const { return entries_.data(); }
    const KEXWeightEntry& operator[](int32_t j) const { return entries_[size_t(j)]; }
    // The source samples the entries reach: [first, last).
    void Reach(int32_t* first, int32_t* last) const
    {
        *first = INT32_MAX;
        *last = INT32_MIN;
        for (const KEXWeightEntry& e : entries_) {
            *first = std::min(*first, e.first);
            *last = std::max(*last, e.last);
        }
    }
    // Renumbers the source samples (a window that begins `by` samples later).
    void Shift(int32_t by)
    {
        for (KEXWeightEntry& e : entries_) {
            e.first -= by;
            e.last -= by;
        }
    }

private:
    void BuildOne(
        const FilterParams& p, double c, int32_t n, bool trim, std::vector<double>& f, KEXWeightEntry& e)
    {
        int64_t i0 = int64_t(std::floor(c - p.support + 0.5));
        int64_t i1 = int64_t(std::floor(c + p.support + 0.5));
        i0 = std::max<int64_t>(i0, 0);
        i1 = std::min<int64_t>(i1, n);
        double den = 0;
        f.clear();
        for (int64_t i = i0; i < i1; ++i) {
            f.push_back(p.filter->Eval((double(i) + 0.5 - c) / p.scale));
            den += f.back();
        }
        double sc = den == 0 ? double(kWeightOne) : kWeightOne / den;
        // A normalisation whose weights do not fit 16 bits (filter values that nearly cancel,
        // at positions past the source's ends) falls back to the single sample below.
        for (double v : f)
            if (std::fabs(sc * v) > 32000.0)
                sc = 0;
        const size_t base = weights_.size();
        int64_t first = -1, last_nonzero = -1;
        int32_t sum = 0;
        for (int64_t i = i0; i < i1; ++i) {
            // Weights that do not fit 16 bits are clamped; the normalisation below then puts
            // what was lost onto the centre sample.
            double wd = std::floor(sc * f[size_t(i - i0)] + 0.5);
            const int32_t w = int32_t(std::clamp(wd, -32768.0, 32767.0));
            if (trim && first < 0 && w == 0)
                continue;
            if (first < 0)
                first = i;
            weights_.push_back(int16_t(w));
            sum += w;
            if (w != 0)
                last_nonzero = i;
        }
        if (sum == 0) {
            // Nothing to weigh: take the middle sample of the untrimmed range, kept inside the
            // source even when the position lies past its ends.
            weights_.resize(base);
            const int64_t mid = std::clamp<int64_t>((i0 + i1) / 2, 0, std::max<int64_t>(n - 1, 0));
            weights_.push_back(int16_t(kWeightOne));
            e.first = int32_t(mid);
            e.last = int32_t(mid + 1);
            return;
        }
        int64_t last = first + int64_t(weights_.size() - base);
        if (trim) {
            last = last_nonzero + 1;
            weights_.resize(base + size_t(last - first));
        }
        if (sum != kWeightOne) {
            const int64_t centre = std::clamp<int64_t>(int64_t(std::floor(c + 0.5)), first, last - 1);
            int16_t& w = weights_[base + size_t(centre - first)];
            w = int16_t(std::clamp<int32_t>(w + (kWeightOne - sum), -32768, 32767));
        }
        e.first = int32_t(first);
        e.last = int32_t(last);
    }

    std::vector<KEXWeightEntry> entries_;
    std::vector<int16_t> weights_;
};

// Rows of a planar pipe are read and written through an interleaved twin, since the row
// operations treat rows as interleaved.
class RowIO {
public:
    RowIO(KEXPipe& pipe, int32_t x0, int32_t width)
        : pipe_(pipe)
        , x0_(width ? x0 : 0)
        , width_(width)
        , planar_(PixelPlanar(pipe.RowType()))
    {
        if (planar_)
            staging_ = std::make_unique<KEXScanLine>(pipe.RowType(), width);
    }
    KEXPixelType InterleavedType() const { return WithPixelPlanar(pipe_.RowType(), false); }

    void Read(KEXScanLine& into, int32_t y)
    {
        if (!planar_) {
            pipe_.Read(into, x0_, y);
            return;
        }
        pipe_.Read(*staging_, x0_, y);
        Transpose(*staging_, into, true);
    }
    void Write(KEXScanLine& from, int32_t y)
    {
        if (!planar_) {
            pipe_.Write(from, x0_, y);
            return;
        }
        Transpose(from, *staging_, false);
        pipe_.Write(*staging_, x0_, y);
    }

private:
    void Transpose(const KEXScanLine& src, KEXScanLine& dst, bool to_interleaved)
    {
        const size_t n = PixelSamples(pipe_.RowType()), b = PixelBytes(pipe_.RowType());
        const size_t w = size_t(width_);
        const uint8_t* s = src.Data();
        uint8_t* d = dst.Data();
        for (size_t p = 0; p < n; ++p)
            for (size_t i = 0; i < w; ++i) {
                const size_t planar = (p * w + i) * b, inter = (i * n + p) * b;
                if (to_interleaved)
                    std::memcpy(d + inter, s + planar, b);
                else
                    std::memcpy(d + planar, s + inter, b);
            }
    }

    KEXPipe& pipe_;
    int32_t x0_, width_;
    bool planar_;
    std::unique_ptr<KEXScanLine> staging_;
};

// The source sample of each output position of one axis (relative to the windows).
std::vector<int32_t> PointMap(int32_t count, double u, double s, int32_t n)
{
    std::vector<int32_t> map(size_t(std::max(count, 0)));
    for (int32_t j = 0; j < count; ++j)
        map[size_t(j)] = std::clamp(int32_t(std::trunc((j + u) / s)), 0, n - 1);
    return map;
}
// The same for a clipped call: from whole-destination positions into the whole source [0, n).
std::vector<int32_t> PointMap(int32_t count, const AbsoluteAxis& a, double s, int32_t n)
{
    std::vector<int32_t> map(size_t(std::max(count, 0)));
    for (int32_t j = 0; j < count; ++j) {
        const double c = std::clamp(std::trunc(a.Position(j, s)), 0.0, double(n - 1));
        map[size_t(j)] = int32_t(c);
    }
    return map;
}

void PointSample(KEXPipe& src, const Window& sw, KEXPipe& dst, const Window& dw,
    const std::vector<int32_t>& xmap, const std::vector<int32_t>& ymap)
{
    RowIO in(src, sw.x0, sw.nx());
    RowIO out(dst, dw.x0, dw.nx());
    const KEXPixelType t = in.InterleavedType();
    KEXScanLine srow(t, sw.nx());
    KEXScanLine drow(t, dw.nx());
    const size_t step = PixelSamples(t) * PixelBytes(t);
    int32_t previous = -1;
    // Rows are taken in the order the source stores them (a top-down file reads its rows
    // from the last one here): each output row depends only on its own source rows, and a
    // reader that decodes in sequence then never goes back.
    const bool down = src.GetOrientation() == 0;
    for (int32_t i = 0; i < dw.ny(); ++i) {
        const int32_t k = down ? dw.ny() - 1 - i : i;
        const int32_t r = ymap[size_t(k)];
        if (r != previous) {
            in.Read(srow, sw.y0 + r);
            const uint8_t* s = srow.Data();
            uint8_t* d = drow.Data();
            if (step == 3) {
                for (int32_t j = 0; j < dw.nx(); ++j, d += 3) {
                    const uint8_t* p = s + size_t(xmap[size_t(j)]) * 3;
                    d[0] = p[0];
                    d[1] = p[1];
                    d[2] = p[2];
                }
            } else {
                for (int32_t j = 0; j < dw.nx(); ++j)
                    std::memcpy(d + size_t(j) * step, s + size_t(xmap[size_t(j)]) * step, step);
            }
            previous = r;
        }
        out.Write(drow, dw.y0 + k);
    }
}

using RingRows = std::vector<std::unique_ptr<KEXScanLine>>;

RingRows MakeRing(KEXPixelType t, int32_t rows, int32_t width)
{
    RingRows ring;
    for (int32_t i = 0; i < rows; ++i)
        ring.push_back(std::make_unique<KEXScanLine>(t, width));
    return ring;
}

// Bytes the ring of source rows may take before batches of output rows are made smaller.
constexpr uint64_t kRingBytes = uint64_t(64) << 20;

// Rows per range of the workers: about 16 Ki pixels, so that a range is worth a thread.
int64_t RangeRows(int32_t width)
{
    return std::max<int64_t>(1, (int64_t(1) << 14) / std::max(width, 1));
}

// The most source rows one batch of `batch` output rows reaches (at least 1).
int32_t RingSpan(const WeightTable& ytab, int32_t count, int32_t batch)
{
    int32_t span = 1;
    for (int32_t k0 = 0; k0 < count; k0 += batch) {
        int32_t r0 = ytab[k0].first, r1 = ytab[k0].last;
        for (int32_t k = k0; k < std::min(count, k0 + batch); ++k) {
            r0 = std::min(r0, ytab[k].first);
            r1 = std::max(r1, ytab[k].last);
        }
        span = std::max(span, r1 - r0);
    }
    return span;
}

} // namespace

std::vector<int32_t> WeightSums(const KEXFilter* f, double s, double u, int32_t count, int32_t n, bool trim)
{
    WeightTable t;
    t.Build(MakeParams(f, s), count, u, s, n, trim);
    std::vector<int32_t> sums;
    for (int32_t j = 0; j < count; ++j) {
        int32_t sum = 0;
        for (int32_t i = t[j].first; i < t[j].last; ++i) {
            if (i < 0 || i >= n)
                return {};
            sum += t[j].weights[i - t[j].first];
        }
        sums.push_back(sum);
    }
    return sums;
}

int Resample(KEXPipe& src, Window sw, KEXPipe& dst, Window dw, double sx, double sy, double tx, double ty,
    const KEXFilter* fx, const KEXFilter* fy, bool coerce, bool trim, KEXPipeClip* clip)
{
    if (clip) {
        clip->written_x0 = clip->written_y0 = 0;
        clip->written_x1 = clip->written_y1 = -1;
    }
    if (src.RowType() != dst.RowType() || !(sx > 0) || !(sy > 0))
        return -1;
    FilterParams px = MakeParams(fx, sx);
    FilterParams py = MakeParams(fy, sy);

    sw.x0 = std::max(sw.x0, 0);
    sw.y0 = std::max(sw.y0, 0);
    sw.x1 = std::min(sw.x1, src.Width() - 1);
    sw.y1 = std::min(sw.y1, src.Height() - 1);
    dw.x0 = std::max(dw.x0, 0);
    dw.y0 = std::max(dw.y0, 0);
    dw.x1 = std::min(dw.x1, dst.Width() - 1);
    dw.y1 = std::min(dw.y1, dst.Height() - 1);
    // A clipped call orders its passes and coerces its filters by the whole windows, which
    // neither the clip nor the offsets change.
    const Window whole_dw = dw, whole_sw = sw;

    // The destination area the source can reach: destination pixels whose centres lie within
    // the filter's support of the source's outermost pixel centres.
    const double rx0 = std::ceil((sw.x0 + 0.5 - px.support) * sx + tx - 0.5 + 1e-7);
    const double ry0 = std::ceil((sw.y0 + 0.5 - py.support) * sy + ty - 0.5 + 1e-7);
    const double rx1 = std::floor((sw.x1 + 0.5 + px.support) * sx + tx - 0.5 - 1e-7);
    const double ry1 = std::floor((sw.y1 + 0.5 + py.support) * sy + ty - 0.5 - 1e-7);
    auto to_int = [](double v) { return int32_t(std::clamp(v, -2147483648.0, 2147483647.0)); };
    dw.x0 = std::max(dw.x0, to_int(rx0));
    dw.y0 = std::max(dw.y0, to_int(ry0));
    dw.x1 = std::min(dw.x1, to_int(rx1));
    dw.y1 = std::min(dw.y1, to_int(ry1));
    // Offsets from destination columns to source positions: destination pixel j (centre
    // j + 0.5) maps to the source position c = (j + u) / s, relative to the source window, whose
    // pixel i has its centre at i + 0.5. Both sides are measured at pixel centres, so that
    // halving with a box averages pixel pairs and enlarging does not shift the picture.
    double ux = dw.x0 + 0.5 - sw.x0 * sx - tx;
    double uy = dw.y0 + 0.5 - sw.y0 * sy - ty;
    if (sw.nx() <= 0 || sw.ny() <= 0 || dw.nx() <= 0 || dw.ny() <= 0)
        return -1;

    bool clipped_x_first = false;
    AbsoluteAxis ax, ay;
    if (clip) {
        const int64_t px_w = std::min<int64_t>(px.width, whole_sw.nx());
        const int64_t py_w = std::min<int64_t>(py.width, whole_sw.ny());
        const int64_t snx = whole_sw.nx(), sny = whole_sw.ny(), dnx = whole_dw.nx(), dny = whole_dw.ny();
        clipped_x_first = (dnx * dny * py_w + sny * dnx * px_w) < (snx * dny * py_w + dnx * dny * px_w);
        dw.x0 = std::max(dw.x0, clip->x0);
        dw.y0 = std::max(dw.y0, clip->y0);
        dw.x1 = std::min(dw.x1, clip->x1);
        dw.y1 = std::min(dw.y1, clip->y1);
        if (dw.nx() <= 0 || dw.ny() <= 0)
            return 1;
        ux = whole_dw.x0 + 0.5 - whole_sw.x0 * sx - tx;
        uy = whole_dw.y0 + 0.5 - whole_sw.y0 * sy - ty;
        ax = { dw.x0, tx + whole_sw.x0 * sx };
        ay = { dw.y0, ty + whole_sw.y0 * sy };
        clip->written_x0 = dw.x0;
        clip->written_y0 = dw.y0;
        clip->written_x1 = dw.x1;
        clip->written_y1 = dw.y1;
    }

    if (coerce) {
        auto coerced = [](FilterParams& p, double s, double u) {
            if (p.support <= 0.5
                || (p.filter->IsCardinal() && NearInteger(1.0 / p.scale) && NearInteger(1.0 / (s * p.scale))
                    && NearInteger((u / s - 0.5) / p.scale))) {
                p.scale = 1.0;
                p.support = 0.5;
                p.width = 1;
                p.point = true;
            }
        };
        coerced(px, sx, ux);
        coerced(py, sy, uy);
    }
    if (px.point && py.point) {
        if (!clip) {
            PointSample(
                src, sw, dst, dw, PointMap(dw.nx(), ux, sx, sw.nx()), PointMap(dw.ny(), uy, sy, sw.ny()));
            return 1;
        }
        // Only the source samples the clipped pixels take are read.
        std::vector<int32_t> xmap = PointMap(dw.nx(), ax, sx, whole_sw.nx());
        std::vector<int32_t> ymap = PointMap(dw.ny(), ay, sy, whole_sw.ny());
        const auto [x_lo, x_hi] = std::minmax_element(xmap.begin(), xmap.end());
        const auto [y_lo, y_hi] = std::minmax_element(ymap.begin(), ymap.end());
        const Window narrow { whole_sw.x0 + *x_lo, whole_sw.y0 + *y_lo, whole_sw.x0 + *x_hi,
            whole_sw.y0 + *y_hi };
        const int32_t bx = *x_lo, by = *y_lo;
        for (int32_t& v : xmap)
            v -= bx;
        for (int32_t& v : ymap)
            v -= by;
        PointSample(src, narrow, dst, dw, xmap, ymap);
        return 1;
    }
    if (px.point)
        px.filter = PointFilter();
    if (py.point)
        py.filter = PointFilter();

    // No entry of a weight table covers more source samples than the window holds, however
    // small the scale: bound the taps (the table reserve, the ring of rows and the pass order
    // count with them) by the source length, so that a tiny scale cannot ask for millions of
    // rows of memory.
    px.width = std::min(px.width, sw.nx());
    py.width = std::min(py.width, sw.ny());

    const int64_t snx = sw.nx(), sny = sw.ny(), dnx = dw.nx(), dny = dw.ny();
    const bool x_first = clip
        ? clipped_x_first
        : (dnx * dny * py.width + sny * dnx * px.width) < (snx * dny * py.width + dnx * dny * px.width);

    WeightTable xtab;
    WeightTable ytab;
    if (!clip) {
        xtab.Build(px, dw.nx(), ux, sx, sw.nx(), trim);
        ytab.Build(py, dw.ny(), uy, sy, sw.ny(), false);
    } else {
        // Weights over the whole source window; then the window shrinks to what they reach.
        xtab.Build(px, dw.nx(), 0, sx, whole_sw.nx(), trim, &ax);
        ytab.Build(py, dw.ny(), 0, sy, whole_sw.ny(), false, &ay);
        int32_t x_first_tap = 0, x_end = 0, y_first_tap = 0, y_end = 0;
        xtab.Reach(&x_first_tap, &x_end);
        ytab.Reach(&y_first_tap, &y_end);
        sw = Window { whole_sw.x0 + x_first_tap, whole_sw.y0 + y_first_tap, whole_sw.x0 + x_end - 1,
            whole_sw.y0 + y_end - 1 };
        xtab.Shift(x_first_tap);
        ytab.Shift(y_first_tap);
        px.width = std::min(px.width, sw.nx());
        py.width = std::min(py.width, sw.ny());
    }

    RowIO in(src, sw.x0, sw.nx());
    RowIO out(dst, dw.x0, dw.nx());
    const KEXPixelType t = in.InterleavedType();
    const int32_t iw = sw.nx(), ow = dw.nx(), oh = dw.ny();

    // Output rows go in batches. The source rows a batch needs are read on the calling thread
    // into a ring (x first: a few at a time into staging rows, which the workers filter across
    // into the ring); the batch's output rows are then made on the workers, each from the rows
    // of the ring, and written in order. Every output row is made by the same operations for
    // any thread count.
    const size_t slot_bytes
        = ScanLineBytes(x_first ? WithPixelBytes(t, 2) : t, x_first ? ow : iw, "Resample");
    int32_t batch = int32_t(std::clamp<int64_t>(int64_t(ThreadCount()) * 8, 8, std::max(oh, 1)));
    int32_t span = RingSpan(ytab, oh, batch);
    while (batch > 1 && uint64_t(span) * slot_bytes > kRingBytes) {
        batch /= 2;
        span = RingSpan(ytab, oh, batch);
    }
    const int32_t stage_rows
        = x_first ? int32_t(std::clamp<int64_t>(int64_t(ThreadCount()) * 4 * RangeRows(iw), 16, span)) : 0;
    RingRows ring = MakeRing(x_first ? WithPixelBytes(t, 2) : t, span, x_first ? ow : iw);
    RingRows staged = MakeRing(t, stage_rows, iw);
    RingRows outputs = MakeRing(t, batch, ow);
    std::vector<int32_t> fresh;
    // Batches and their source rows go in the order the source stores its rows, as in
    // PointSample: the same batches either way, so the same output rows.
    const bool down = src.GetOrientation() == 0;
    const int32_t batches = (oh + batch - 1) / batch;
    for (int32_t b = 0; b < batches; ++b) {
        const int32_t k0 = (down ? batches - 1 - b : b) * batch;
        const int32_t n = std::min(batch, oh - k0);
        int32_t r0 = ytab[k0].first, r1 = ytab[k0].last;
        for (int32_t k = k0; k < k0 + n; ++k) {
            r0 = std::min(r0, ytab[k].first);
            r1 = std::max(r1, ytab[k].last);
        }
        fresh.clear();
        for (int32_t j = 0; j < r1 - r0; ++j) {
            const int32_t r = down ? r1 - 1 - j : r0 + j;
            KEXScanLine& slot = *ring[size_t(r % span)];
            if (slot.row_tag == r)
                continue;
            if (!x_first)
                in.Read(slot, sw.y0 + r);
            slot.row_tag = r;
            fresh.push_back(r);
        }
        for (size_t f0 = 0; x_first && f0 < fresh.size(); f0 += size_t(stage_rows)) {
            const size_t m = std::min(fresh.size() - f0, size_t(stage_rows));
            for (size_t i = 0; i < m; ++i)
                in.Read(*staged[i], sw.y0 + fresh[f0 + i]);
            ParallelFor(int64_t(m), RangeRows(iw), [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i)
                    staged[size_t(i)]->Filter(8, xtab.Entries(), *ring[size_t(fresh[f0 + size_t(i)] % span)]);
            });
        }
        ParallelFor(n, RangeRows(x_first ? ow : iw), [&](int64_t begin, int64_t end) {
            KEXScanLine acc(WithPixelBytes(t, 4), x_first ? ow : iw);
            for (int64_t i = begin; i < end; ++i) {
                const KEXWeightEntry& e = ytab[k0 + int32_t(i)];
                acc.Zero();
                for (int32_t r = e.first; r < e.last; ++r)
                    ring[size_t(r % span)]->Accum(e.weights[r - e.first], acc);
                KEXScanLine& orow = *outputs[size_t(i)];
                if (x_first)
                    acc.Shift(20, orow);
                else
                    acc.Filter(20, xtab.Entries(), orow);
            }
        });
        for (int32_t i = 0; i < n; ++i)
            out.Write(*outputs[size_t(i)], dw.y0 + k0 + i);
    }
    return 1;
}

} // namespace kexpipes
