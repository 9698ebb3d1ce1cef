/*
 * Moves images between pipes row by row: plain copies, resampling, pixel type conversion and the
 * exchange of single planes. The base pipe stores no pixels itself; its row calls do nothing and
 * return 0, and derived pipes supply the storage behind them. ConvertTo is the broadest operation:
 * it decides whether to convert or resize first and builds on ApplyCMS, ResizeTo and Copy.
 * ApplyCMS takes the caller's transform, else one from the default maker, else the format-only
 * conversion. A destination keeps its scratch pipe between conversions, so that state outlives a
 * single call.
 */
#include "pipes/kexpipe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/kexerror.h"
#include "foundation/kexthreads.h"
#include "pipes/kexfactory.h"
#include "pipes/kexfilter.h"
#include "pipes/kexformat.h"
#include "pipes/kexguard.h"
#include "pipes/kexmemp.h"
#include "pipes/kexpipe_pvt.h"

// ---- rectangles ---------------------------------------------------------------------------
KEXRect& RectSet(KEXRect& r, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    r.left = left;
    r.top = top;
    r.right = right;
    r.bottom = bottom;
    return r;
}
KEXRect& RectSetEmpty(KEXRect& r)
{
    return RectSet(r, 0, 0, 0, 0);
}
KEXRect& RectCopy(KEXRect& dst, const KEXRect& src)
{
    dst = src;
    return dst;
}
KEXRect& RectOffset(KEXRect& r, int32_t dx, int32_t dy)
{
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
    return r;
}
KEXRect& RectNormalize(KEXRect& r)
{
    if (r.left > r.right)
        std::swap(r.left, r.right);
    if (r.top > r.bottom)
        std::swap(r.top, r.bottom);
    return r;
}
// Mirrors the edges without reordering them: top 10 and bottom 30 in a height of 100 become 90 and
// 70. RectNormalize puts them back in order.
KEXRect& RectFlip(KEXRect& r, int32_t h)
{
    r.top = h - r.top;
    r.bottom = h - r.bottom;
    return r;
}
// With n = 0 this asks whether the rectangle is empty, otherwise whether its area is below 2^n:
// for n = 4, 3 × 5 = 15 is small and 4 × 4 = 16 is not. From 63 on the shift would overflow, so
// the answer is simply true.
bool RectIsSmall(const KEXRect& r, int n)
{
    if (n == 0)
        return r.right <= r.left || r.bottom <= r.top;
    const int64_t area = int64_t(r.bottom - r.top) * int64_t(r.right - r.left);
    return n >= 63 || area < (int64_t(1) << n);
}

// ---- KEXMapping ---------------------------------------------------------------------------
namespace {
// floor(v + 0.5) as a 32-bit coordinate. Far zooms and offsets can map past the 32-bit range;
// such coordinates saturate (a plain conversion is undefined and on x86 turns a far right
// coordinate into the far left one). NaN, from a zero scale, maps to 0.
int32_t RoundCoordinate(double v)
{
    const double r = std::floor(v + 0.5);
    // Only NaN differs from itself; clamp would let it through to the integer conversion, which is
    // undefined for it.
    if (!(r == r))
        return 0;
    return int32_t(std::clamp(r, -2147483648.0, 2147483647.0));
}
} // namespace

void KEXMapping::Init(double xo, double yo, double s, const KEXRect& rect, int32_t orient)
{
    x_offset = xo;
    y_offset = yo;
    scale = s;
    height = rect.bottom - rect.top;
    orientation = orient;
}

int32_t KEXMapping::MapX(double x) const
{
    return RoundCoordinate(x * scale + x_offset);
}

// Scales and offsets first, then flips for orientation 0: with height 100, a scaled position of 30
// becomes 70.
int32_t KEXMapping::MapY(double y) const
{
    const int32_t v = RoundCoordinate(y * scale + y_offset);
    switch (orientation) {
    case 0:
        // The difference is taken in 64 bits because v may be saturated: 100 - INT32_MIN does not
        // fit in 32.
        return int32_t(std::clamp<int64_t>(int64_t(height) - v, INT32_MIN, INT32_MAX));
    case 2:
        return v;
    default:
        KEX_RAISE(-1, "KEXMapping:MapY() - unhandled orientation %d", orientation);
    }
}

int32_t KEXMapping::UnmapX(double x) const
{
    return RoundCoordinate((x - x_offset) / scale);
}

// Runs MapY backwards, so the flip is undone before the offset and the scale: with height 100 and
// orientation 0, 70 turns into 30 again.
int32_t KEXMapping::UnmapY(double y) const
{
    double yy;
    switch (orientation) {
    case 0:
        yy = height - y;
        break;
    case 2:
        yy = y;
        break;
    default:
        KEX_RAISE(-1, "KEXMapping:UnmapY() - unhandled orientation %d", orientation);
    }
    return RoundCoordinate((yy - y_offset) / scale);
}

int32_t KEXMapping::UnmapDX(double d) const
{
    return RoundCoordinate(d / scale);
}

// A distance has no origin, so offset and height drop out and orientation 0 only changes the sign.
int32_t KEXMapping::UnmapDY(double d) const
{
    const int32_t r = RoundCoordinate(d / scale);
    switch (orientation) {
    case 0:
        // INT32_MIN has no positive counterpart in 32 bits, so its negation saturates.
        return r == INT32_MIN ? INT32_MAX : -r;
    case 2:
        return r;
    default:
        KEX_RAISE(-1, "KEXMapping:UnmapDY() - unhandled orientation %d", orientation);
    }
}

// ---- transforms ---------------------------------------------------------------------------
KEXPipeTransform::~KEXPipeTransform() = default;
KEXRowTransform::~KEXRowTransform() = default;

namespace {
// While this is null, ApplyCMS without a transform uses the format-only conversion.
KEXDefaultTransformMaker g_default_maker = nullptr;
} // namespace

// Returns the maker it replaces, so that a caller can install one for a while and then restore the
// former.
KEXDefaultTransformMaker SetDefaultTransformMaker(KEXDefaultTransformMaker maker)
{
    KEXDefaultTransformMaker previous = g_default_maker;
    g_default_maker = maker;
    return previous;
}

// Converts through one source and one destination line, in order and on the calling thread. Bind
// comes before the first row because ConvertRow receives bare pointers and learns the pixel types
// from nowhere else.
int RunRowTransform(KEXRowTransform& rows, KEXPipe& in, KEXPipe& out)
{
    if (in.Width() != out.Width() || in.Height() != out.Height())
        KEX_RAISE(-1, "ApplyCMS: Pipe size mismatch");
    rows.Bind(in.RowType(), out.RowType());
    const int32_t w = in.Width(), h = in.Height();
    KEXScanLine src(in.RowType(), w);
    KEXScanLine dst(out.RowType(), w);
    // The read bracket opens first and therefore closes last, whether by the Done calls or when an
    // error unwinds the scope.
    KEXReadGuard rb(in);
    KEXWriteGuard wb(out);
    in.ProgressBegin();
    for (int32_t y = 0; y < h; ++y) {
        in.Read(src, 0, y);
        rows.ConvertRow(src.Data(), dst.Data(), uint32_t(w));
        out.Write(dst, 0, y);
        in.ProgressStep(h, y);
    }
    in.ProgressEnd();
    wb.Done();
    rb.Done();
    return 1;
}

namespace {

// Rows per batch of ConvertRowBlocks: enough for every thread to take several ranges, bounded
// so that the staged rows of a wide image stay within a few dozen MiB.
int32_t BatchRows(int64_t row_bytes, int32_t height)
{
    constexpr int64_t kStageBytes = int64_t(32) << 20;
    const int64_t wanted = std::max<int64_t>(64, int64_t(ThreadCount()) * 32);
    // With 8 threads, 256 rows are wanted; at 1 MiB per row only 32 fit into the 32 MiB stage, so
    // the batch is 32. One row per thread is kept even when that exceeds the stage.
    const int64_t fit
        = std::max<int64_t>(int64_t(ThreadCount()), kStageBytes / std::max<int64_t>(row_bytes, 1));
    return int32_t(std::clamp<int64_t>(std::min(wanted, fit), 1, std::max(height, 1)));
}

// Rows per range of one batch: about 16 Ki pixels, so that a range is worth a thread.
int64_t RangeRows(int32_t width)
{
    // A width of 1000 gives 16 rows per range; from 16384 pixels on, each row is a range of its
    // own.
    return std::max<int64_t>(1, (int64_t(1) << 14) / std::max(width, 1));
}

} // namespace

// Works in batches of three steps: gather source rows, convert them in parallel, write the
// results. Read and Write run on the calling thread in row order, so pipes need not support
// concurrent access, but convert must bear being called from several threads at once. It opens no
// read or write bracket itself.
void ConvertRowBlocks(KEXPipe& in, KEXPipe& out, const KEXRowRunFn& convert)
{
    if (in.Width() != out.Width() || in.Height() != out.Height())
        KEX_RAISE(-1, "ApplyCMS: Pipe size mismatch");
    const int32_t w = in.Width(), h = in.Height();
    if (h == 0)
        return;
    // A pipe converted into itself goes through row copies, never over its own rows.
    const KEXRowBlock src_block = &in == &out ? KEXRowBlock {} : in.RowBlock(0, h);
    const KEXRowBlock dst_block = &in == &out ? KEXRowBlock {} : out.RowBlock(0, h);
    const int64_t row_bytes = int64_t(ScanLineBytes(in.RowType(), w, "ConvertRowBlocks"))
        + int64_t(ScanLineBytes(out.RowType(), w, "ConvertRowBlocks"));
    const int32_t batch = BatchRows(row_bytes, h);
    std::vector<std::unique_ptr<KEXScanLine>> src_lines, dst_lines;
    // Staging lines are made just for a side without a row block; a side with one is accessed in
    // place.
    if (!src_block)
        for (int32_t i = 0; i < batch; ++i)
            src_lines.push_back(std::make_unique<KEXScanLine>(in.RowType(), w));
    if (!dst_block)
        for (int32_t i = 0; i < batch; ++i)
            dst_lines.push_back(std::make_unique<KEXScanLine>(out.RowType(), w));
    std::vector<const uint8_t*> src(static_cast<size_t>(batch));
    std::vector<uint8_t*> dst(static_cast<size_t>(batch));
    const int64_t grain = RangeRows(w);
    for (int32_t y0 = 0; y0 < h; y0 += batch) {
        // The last batch may be short: 100 rows in batches of 64 run as 64 and 36.
        const int32_t n = std::min(batch, h - y0);
        for (int32_t i = 0; i < n; ++i) {
            if (src_block) {
                src[size_t(i)] = src_block.Row(y0 + i);
            } else {
                in.Read(*src_lines[size_t(i)], 0, y0 + i);
                src[size_t(i)] = src_lines[size_t(i)]->Data();
            }
            dst[size_t(i)] = dst_block ? dst_block.Row(y0 + i) : dst_lines[size_t(i)]->Data();
        }
        // begin and end count within the batch, not the image, and index both pointer tables
        // alike, so source and destination rows stay paired.
        ParallelFor(n, grain, [&](int64_t begin, int64_t end) {
            convert(src.data() + begin, dst.data() + begin, int32_t(end - begin));
        });
        // Staged rows must reach the pipe before the next batch reuses their lines. Progress is
        // also reported here, outside the worker threads.
        for (int32_t i = 0; i < n; ++i) {
            if (!dst_block)
                out.Write(*dst_lines[size_t(i)], 0, y0 + i);
            in.ProgressStep(h, y0 + i);
        }
    }
}

// ---- KEXPipe ------------------------------------------------------------------------------
std::string KEXDateStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    // localtime_r fills a local buffer, so simultaneous pipe constructions do not share the static
    // result of localtime. tm_year counts from 1900 and tm_mon from 0, hence the additions below.
    localtime_r(&now, &tm);
    return KexFormat("%4.4d:%2.2d:%2.2d %2.2d:%2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
}

KEXPipe::KEXPipe(KEXPixelType type, int32_t width, int32_t height)
    : type_(type)
    , bytes_per_step_(int32_t(PixelBytesPerStep(type)))
    , planes_(int32_t(PixelPlanes(type)))
{
    // SetSize would not do here: it calls the virtual Free and Allocate, which in a base
    // constructor do not reach the derived class.
    StoreSize(width, height);
    date_time_ = KEXDateStamp();
}

KEXPipe::~KEXPipe() = default;

void KEXPipe::StoreSize(int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        KEX_RAISE(-1, "KEXPipe: bad size (%d x %d)", width, height);
    width_ = width;
    height_ = height;
}

// The step and plane count are cached from the type and must change with it. Storage is not
// reallocated, so a new type with a different row size does not fit rows that are already
// allocated.
void KEXPipe::SetRowType(KEXPixelType type)
{
    type_ = type;
    bytes_per_step_ = int32_t(PixelBytesPerStep(type));
    planes_ = int32_t(PixelPlanes(type));
}

void KEXPipe::SetSize(int32_t width, int32_t height)
{
    if (width == width_ && height == height_)
        return;
    // Checked ahead of Free, so that a bad size raises while the old image is still intact.
    if (width < 0 || height < 0)
        KEX_RAISE(-1, "KEXPipe: bad size (%d x %d)", width, height);
    // The order matters: a memory pipe refuses to allocate twice and computes its stride from the
    // size current at Allocate. The pixels are lost, and the base Free drops palette and scratch
    // pipe too.
    Free();
    StoreSize(width, height);
    Allocate();
}

int32_t KEXPipe::GetOrientation() const
{
    return orientation_;
}
void KEXPipe::SetOrientation(int32_t orientation)
{
    orientation_ = orientation;
}

int64_t KEXPipe::GetBytesPerRow() const
{
    // Width 5 at 3 bytes per step counts as 8 pixels, or 24 bytes. Widening to 64 bits comes first
    // so that neither the rounding nor the products overflow 32 bits.
    return ((int64_t(width_) + 3) & ~int64_t(3)) * bytes_per_step_ * planes_;
}

KEXRect KEXPipe::GetBounds() const
{
    return KEXRect { 0, 0, width_, height_ };
}
KEXPixelType KEXPipe::GetPixelType() const
{
    return type_;
}
int KEXPipe::BeginRead()
{
    return 0;
}
int KEXPipe::EndRead()
{
    return 0;
}
int KEXPipe::BeginWrite()
{
    return 0;
}
int KEXPipe::EndWrite()
{
    return 0;
}
int KEXPipe::Read(KEXScanLine&, int32_t, int32_t)
{
    return 0;
}
int KEXPipe::Write(KEXScanLine&, int32_t, int32_t)
{
    return 0;
}
int KEXPipe::Allocate()
{
    return 0;
}
// An empty block tells callers such as Copy and ConvertRowBlocks to go through Read and Write
// instead.
KEXRowBlock KEXPipe::RowBlock(int32_t, int32_t)
{
    return {};
}

int KEXPipe::Free()
{
    palette_.reset();
    scratch_.reset();
    return 1;
}

int KEXPipe::GetResolution(double* x, double* y) const
{
    if (x)
        *x = x_res_;
    if (y)
        *y = y_res_;
    return 1;
}

void KEXPipe::SetResolution(double x, double y)
{
    x_res_ = x;
    y_res_ = y;
}

KEXPalette* KEXPipe::GetPalette() const
{
    return palette_.get();
}
void KEXPipe::SetPalette(std::unique_ptr<KEXPalette> palette)
{
    palette_ = std::move(palette);
}

void KEXPipe::CheckBounds(int32_t x, int32_t y, const char* operation) const
{
    if (x < 0 || x >= width_ || y < 0 || y >= height_)
        KEX_RAISE(1, "Out of bounds (%d,%d) when %s", x, y, operation);
}

// An access of 5 pixels at x = 6 in a pipe 10 wide would end at pixel 10, and that is the one
// reported. The sum is taken in 64 bits so that a huge count cannot wrap past the test.
void KEXPipe::CheckRowBounds(int32_t x, int32_t y, int32_t count, const char* operation) const
{
    CheckBounds(x, y, operation);
    // The last pixel a row access touches must lie inside the pipe too; report that pixel.
    if (count < 0 || int64_t(x) + count > width_)
        KEX_RAISE(1, "Out of bounds (%d,%d) when %s",
            int32_t(std::min<int64_t>(int64_t(x) + count - 1, INT32_MAX)), y, operation);
}

void KEXPipe::CheckScanLine(const KEXScanLine& line, const char* operation) const
{
    // The last byte the copy touches: one run of width × bytes per step, or for planar rows
    // the last plane, which lies at (planes - 1) × the scanline's plane size.
    const uint64_t w = uint64_t(std::max(line.Width(), 0));
    const uint64_t run = w * uint64_t(bytes_per_step_);
    // The width comes from the line but the step from the pipe, so a line made for a narrower type
    // is caught. Three planes of 100 two-byte samples need 2 × 100 × 2 + 200 = 600 bytes.
    const uint64_t end = planes_ <= 1 ? run : uint64_t(planes_ - 1) * w * PixelBytes(line.PixelType()) + run;
    if (end > line.Size())
        KEX_RAISE(
            -1, "Scanline of pixel type 0x%x is too small when %s", unsigned(line.PixelType()), operation);
}

// The pair (-1, -1) marks a begin or end call, told apart by the last argument: 0 begins, 1 ends.
void KEXPipe::ProgressBegin() const
{
    if (progress_)
        progress_(-1, -1, 0);
}
void KEXPipe::ProgressStep(int32_t total, int32_t row) const
{
    // Of 120 rows, 0, 50 and 100 are reported; the final row usually is not, so completion shows
    // in ProgressEnd.
    if (progress_ && row % 50 == 0)
        progress_(1, total, row);
}
void KEXPipe::ProgressEnd() const
{
    if (progress_)
        progress_(-1, -1, 1);
}

namespace {
void Truncated(std::string& field, std::string s, size_t limit)
{
    if (s.size() > limit)
        s.resize(limit);
    field = std::move(s);
}
} // namespace

void KEXPipe::SetDocumentName(std::string s)
{
    Truncated(document_name_, std::move(s), 255);
}
void KEXPipe::SetPageName(std::string s)
{
    Truncated(page_name_, std::move(s), 255);
}
void KEXPipe::SetImageDescription(std::string s)
{
    Truncated(description_, std::move(s), 2047);
}
void KEXPipe::SetDateTime(std::string s)
{
    Truncated(date_time_, std::move(s), 24);
}
void KEXPipe::SetModel(std::string s)
{
    Truncated(model_, std::move(s), 255);
}

// Assigns the fields directly, so the texts are taken as they stand and not cut again.
void KEXPipe::CopyTextsTo(KEXPipe& dest) const
{
    dest.page_name_ = page_name_;
    dest.description_ = description_;
    dest.document_name_ = document_name_;
    dest.date_time_ = date_time_;
    dest.model_ = model_;
}

void KEXPipe::Clear()
{
    KEXScanLine zero(type_, width_);
    KEXWriteGuard wb(*this);
    for (int32_t y = 0; y < height_; ++y)
        Write(zero, 0, y);
    wb.Done();
}

// Compares the pixel shapes of two pipes: the destination's vertical to horizontal resolution over
// the source's. A 204 × 98 source on a 300 × 300 destination gives about 2.08, the factor by which
// its rows must stretch; 72 × 72 on 300 × 300 gives 1, since absolute resolution cancels out.
double KEXPipe::ResolutionRatio(const KEXPipe& s, const KEXPipe& d)
{
    return (d.y_res_ * s.x_res_) / (d.x_res_ * s.y_res_);
}

void KEXPipe::Copy(KEXPipe& dest, int32_t flags)
{
    // Pixel shapes more than 10% apart would distort a plain copy, so the image is fitted instead.
    // This cannot loop: ResizeTo returns to Copy only when the difference is under 10%.
    if (std::fabs(ResolutionRatio(*this, dest) - 1.0) > 0.1) {
        ResizeTo(dest, PointFilter(), PointFilter(), 1.0, 0.0, 0.0, -1.0, flags);
        return;
    }
    KEXScanLine line(type_, width_);
    KEXReadGuard rb(*this);
    KEXWriteGuard wb(dest);
    // Two pipes of plain rows of one layout: each row moves with one copy instead of two.
    const bool same = height_ > 0 && dest.type_ == type_ && dest.width_ == width_ && dest.height_ == height_
        && !PixelPlanar(type_) && &dest != this;
    const KEXRowBlock from = same ? RowBlock(0, height_) : KEXRowBlock {};
    // Both blocks are needed for the direct path, so the destination is asked only after the
    // source has supplied one.
    const KEXRowBlock to = from ? dest.RowBlock(0, height_) : KEXRowBlock {};
    const bool direct = from && to;
    ProgressBegin();
    for (int32_t y = 0; y < height_; ++y) {
        if (direct) {
            // Each block applies its own pipe's orientation, so row y meets row y even if one side
            // is stored bottom-up.
            std::memcpy(to.Row(y), from.Row(y), line.Size());
        } else {
            Read(line, 0, y);
            dest.Write(line, 0, y);
        }
        ProgressStep(height_, y);
    }
    ProgressEnd();
    wb.Done();
    rb.Done();
}

// Finds the largest scale at which the whole source fits, and centres it. A 200 × 100 source in a
// 100 × 100 destination with equal resolutions has fw = 0.5 and fh = 1; fh would make it 200 wide,
// so 0.5 stays, with offsets 0 and 25.
void KEXPipe::ComputeFit(const KEXPipe& s, const KEXPipe& d, double aspect, bool fit_width, double* x_offset,
    double* y_offset, double* scale)
{
    const double r = ResolutionRatio(s, d);
    // The source height as it appears in the destination's pixel shape, so that a single scale
    // serves both axes.
    const double h = s.height_ * r * aspect;
    const double fw = s.width_ ? double(d.width_) / s.width_ : 0.0;
    const double fh = h > 0 ? double(d.height_) / h : 0.0;
    double c = (h * fw <= d.height_) ? fw : 0.0;
    if (s.width_ * fh <= d.width_ && c < fh)
        c = fh;
    // Fitting the width ignores the height: if the scaled image is 50 rows high and the
    // destination 40, the y offset becomes -10.
    if (fit_width)
        c = fw;
    // An empty source or destination leaves no usable factor; 1.0 keeps a zero scale from reaching
    // the resampler.
    if (c == 0.0)
        c = 1.0;
    *scale = c;
    *x_offset = (d.width_ - s.width_ * c) / 2.0;
    *y_offset = fit_width ? d.height_ - h * c : (d.height_ - h * c) / 2.0;
}

int KEXPipe::ResizeTo(KEXPipe& dest, const KEXFilter* fx, const KEXFilter* fy, double aspect, double tx,
    double ty, double scale, int32_t flags)
{
    if (!fx || !fy)
        KEX_RAISE(-1, "KEXPipe:ResizeTo(): Undefined filter");
    // Copy knows nothing of clips, so a clipped destination does not take this shortcut. The scale
    // must be exactly -1.0; other non-positive values are fitted and resampled.
    if (aspect == 1.0 && tx == 0.0 && ty == 0.0 && scale == -1.0 && dest.width_ == width_
        && dest.height_ == height_ && dest.type_ == type_ && !dest.clip_
        && std::fabs(ResolutionRatio(*this, dest) - 1.0) < 0.1) {
        Copy(dest, flags);
        return 1;
    }
    // The fit replaces the offsets passed in as well as the scale.
    if (scale <= 0)
        ComputeFit(*this, dest, aspect, (flags & KEX_RESIZE_FITWIDTH) != 0, &tx, &ty, &scale);
    const double sx = scale;
    // The resolution ratio enters the vertical scale alone: with ratio 2 and scale 0.5, columns
    // shrink by half while rows keep their number.
    const double sy = ResolutionRatio(*this, dest) * aspect * scale;
    // Windows include their last pixel, hence the - 1: 640 columns are 0 to 639.
    kexpipes::Window sw { 0, 0, width_ - 1, height_ - 1 };
    kexpipes::Window dw { 0, 0, dest.width_ - 1, dest.height_ - 1 };
    KEXReadGuard rb(*this);
    KEXWriteGuard wb(dest);
    const int result = kexpipes::Resample(*this, sw, dest, dw, sx, sy, tx, ty, fx, fy,
        !(flags & KEX_RESIZE_NOCOERCE), !(flags & KEX_RESIZE_NOTRIM), dest.clip_);
    wb.Done();
    rb.Done();
    return result;
}

int KEXPipe::ApplyCMS(KEXPipe& dest, KEXPipeTransform* transform)
{
    if (dest.width_ != width_ || dest.height_ != height_)
        KEX_RAISE(-1, "ApplyCMS: Pipe size mismatch");
    if (transform) {
        transform->Convert(*this, dest);
        return 1;
    }
    if (g_default_maker) {
        // A maker may answer null to decline, and the format-only conversion below then takes
        // over.
        if (std::unique_ptr<KEXPipeTransform> made = g_default_maker()) {
            made->Convert(*this, dest);
            return 1;
        }
    }
    KEXFormatTransform format;
    format.Convert(*this, dest);
    return 1;
}

namespace {

// Resizing may precede conversion when it cannot change what the conversion sees: grey
// 8-bit sources, or two 8-bit interleaved types of the same colourspace and channels.
bool ResizeMayPrecede(KEXPixelType s, KEXPixelType d)
{
    // For example, 8-bit RGB into the same channels in another interleaved order may be resized
    // first, but 8-bit RGB into CMYK may not, as colourspace and channel count differ.
    if (PixelColorSpace(s) == KEX_CS_GRAY && PixelBytes(s) == 1)
        return true;
    return PixelColorSpace(s) == PixelColorSpace(d) && PixelBytes(s) == 1 && PixelBytes(d) == 1
        && PixelSamples(s) <= 4 && PixelSamples(d) <= 4 && !PixelPlanar(s) && !PixelPlanar(d)
        && PixelEndian16(s) == PixelEndian16(d) && PixelChannels(s) == PixelChannels(d);
}

} // namespace

int KEXPipe::ConvertTo(KEXPipe& dest, KEXPipeTransform* transform, const KEXFilter* fx, const KEXFilter* fy,
    double aspect, double tx, double ty, double scale, int32_t flags)
{
    // Here a missing filter means the point filter, whereas ResizeTo raises for one.
    if (!fx)
        fx = PointFilter();
    if (!fy)
        fy = PointFilter();
    // A plain copy only when the geometry asks for none: fitted, or at zoom 1 without offsets.
    // A pipe of the destination's size shown zoomed or moved is resampled like any other.
    const bool identity = scale <= 0 || (scale == 1.0 && tx == 0.0 && ty == 0.0 && aspect == 1.0);
    if (!transform && dest.type_ == type_ && dest.width_ == width_ && dest.height_ == height_ && identity
        && !dest.clip_) {
        Copy(dest, flags);
        return 1;
    }

    if (PixelColorSpace(type_) == KEX_CS_PALETTE) {
        // Without a palette the indexes have no colours: the result is 0 and the destination is
        // left untouched.
        if (!palette_)
            return 0;
        // Convert the 256 palette entries once, then expand the indexes through them.
        KEXScanLine& entries = palette_->entries;
        // A 256 × 1 pipe lets the palette pass through the same ApplyCMS as an image, so the
        // transform handles 256 pixels however large the picture is.
        KEXMemoryPipe pal_in(entries.PixelType(), 256, 1);
        pal_in.Allocate();
        pal_in.Write(entries, 0, 0);
        KEXMemoryPipe pal_out(dest.type_, 256, 1);
        pal_out.Allocate();
        pal_in.ApplyCMS(pal_out, transform);
        KEXScanLine converted(dest.type_, 256);
        pal_out.Read(converted, 0, 0);
        if (PixelPlanar(dest.type_))
            KEX_RAISE(-1, "ConvertTo: palette images convert only into interleaved types");

        auto expand = [&](KEXPipe& target) {
            const size_t step = size_t(target.bytes_per_step_);
            KEXScanLine idx(type_, width_);
            KEXScanLine row(target.type_, width_);
            KEXReadGuard rb(*this);
            KEXWriteGuard wb(target);
            ProgressBegin();
            for (int32_t y = 0; y < height_; ++y) {
                Read(idx, 0, y);
                const uint8_t* in = idx.Data();
                uint8_t* out = row.Data();
                const size_t in_step = size_t(std::max(bytes_per_step_, 1));
                // Index 17 at x = 3 with a 3-byte step copies the 3 bytes at offset 51 of the
                // converted palette to offset 9 of the row.
                for (int32_t x = 0; x < width_; ++x)
                    std::memcpy(
                        out + size_t(x) * step, converted.Data() + size_t(in[x * in_step]) * step, step);
                target.Write(row, 0, y);
                ProgressStep(height_, y);
            }
            ProgressEnd();
            wb.Done();
            rb.Done();
        };
        if (dest.width_ == width_ && dest.height_ == height_) {
            expand(dest);
            CopyTextsTo(dest);
            return 1;
        }
        // Indexes cannot be filtered: the mean of 10 and 20 is entry 15, perhaps an unrelated
        // colour. They are therefore expanded at source size and only then resized.
        std::unique_ptr<KEXPipe> tmp = CreatePipe(dest.type_, width_, height_);
        tmp->SetProgress(progress_);
        tmp->SetResolution(x_res_, y_res_);
        expand(*tmp);
        // The transform is already in the expanded colours, so null is passed to keep it from
        // being applied twice.
        const int r = tmp->ConvertTo(dest, nullptr, fx, fy, 1.0, 0.0, 0.0, -1.0, flags);
        CopyTextsTo(dest);
        return r;
    }

    int result = 1;
    auto convert_first = [&]() {
        // When the resampling would only copy (the same size, no offsets or scale, resolutions
        // alike), the conversion writes the destination itself instead of a whole second
        // image that is then copied.
        if (aspect == 1.0 && tx == 0.0 && ty == 0.0 && scale == -1.0 && dest.width_ == width_
            && dest.height_ == height_ && std::fabs(ResolutionRatio(*this, dest) - 1.0) < 0.1) {
            ApplyCMS(dest, transform);
            return;
        }
        std::unique_ptr<KEXPipe> tmp = CreatePipe(dest.type_, width_, height_);
        tmp->SetProgress(progress_);
        // The temporary pipe takes the source's resolution so that its ratio to the destination,
        // and with it the vertical scale, stays that of the source.
        tmp->SetResolution(x_res_, y_res_);
        ApplyCMS(*tmp, transform);
        result = tmp->ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    };
    auto resize_first = [&]() {
        if (dest.width_ == width_ && dest.height_ == height_ && identity && !dest.clip_) {
            ApplyCMS(dest, transform);
            return;
        }
        // The scratch pipe is reused only while it still fits this request.
        KEXPipe* scratch = dest.scratch_.get();
        if (scratch && scratch->type_ == type_ && scratch->width_ == dest.width_
            && scratch->height_ == dest.height_) {
            // The reused pipe still holds the previous picture, which would show wherever the
            // resampler writes nothing.
            scratch->Clear();
        } else {
            dest.scratch_ = CreatePipe(type_, dest.width_, dest.height_);
            scratch = dest.scratch_.get();
        }
        scratch->SetProgress(progress_);
        // With the destination's resolution, resizing into the scratch pipe yields the same
        // geometry as resizing into the destination itself.
        scratch->SetResolution(dest.x_res_, dest.y_res_);
        if (!dest.clip_ || PixelPlanar(type_) || PixelPlanar(dest.type_)) {
            result = ResizeTo(*scratch, fx, fy, aspect, tx, ty, scale, flags);
            scratch->ApplyCMS(dest, transform);
            return;
        }
        // Clipped: only what the resampler wrote is converted and written.
        KEXPipeClip& clip = *dest.clip_;
        // The written area starts as the whole clip; what it holds after the resampling bounds the
        // conversion below.
        clip.written_x0 = clip.x0, clip.written_y0 = clip.y0;
        clip.written_x1 = clip.x1, clip.written_y1 = clip.y1;
        // The scratch pipe outlives this call while the clip belongs to the request, so the
        // pointer is cleared both after success and on an error.
        scratch->clip_ = &clip;
        try {
            result = ResizeTo(*scratch, fx, fy, aspect, tx, ty, scale, flags);
        } catch (...) {
            scratch->clip_ = nullptr;
            throw;
        }
        scratch->clip_ = nullptr;
        // Intersects the written area, the clip and the destination, all with inclusive edges. A
        // clip from 10 to 200 in a destination 150 wide gives columns 10 to 149, so w = 140.
        const int32_t x0 = std::max({ clip.written_x0, clip.x0, 0 }),
                      y0 = std::max({ clip.written_y0, clip.y0, 0 });
        const int32_t x1 = std::min({ clip.written_x1, clip.x1, dest.width_ - 1 });
        const int32_t y1 = std::min({ clip.written_y1, clip.y1, dest.height_ - 1 });
        if (x1 < x0 || y1 < y0)
            return;
        const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
        // Two small pipes of just this area keep the transform from running over the rest of the
        // scratch pipe.
        KEXMemoryPipe in(type_, w, h);
        in.Allocate();
        KEXMemoryPipe out(dest.type_, w, h);
        out.Allocate();
        {
            // The inner block ends the reading of the scratch pipe before the conversion starts
            // and the destination is opened.
            KEXScanLine line(type_, w);
            KEXReadGuard rb(*scratch);
            for (int32_t y = 0; y < h; ++y) {
                scratch->Read(line, x0, y0 + y);
                in.Write(line, 0, y);
            }
            rb.Done();
        }
        in.ApplyCMS(out, transform);
        KEXScanLine line(dest.type_, w);
        KEXWriteGuard wb(dest);
        for (int32_t y = 0; y < h; ++y) {
            out.Read(line, 0, y);
            // The small pipe starts at 0,0, so x0 and y0 move its rows back to their place.
            dest.Write(line, x0, y0 + y);
        }
        wb.Done();
    };

    if (!ResizeMayPrecede(type_, dest.type_)) {
        convert_first();
    } else if (type_ != dest.type_) {
        resize_first();
    } else if (transform) {
        // With equal types either order is possible, and the transform runs on the smaller image.
        // Reducing 1000 × 1000 to 200 × 200 resizes first and converts 40,000 pixels instead of a
        // million; a tie converts first.
        if (dest.GetBytesPerRow() * dest.height_ >= GetBytesPerRow() * height_)
            convert_first();
        else
            resize_first();
    } else {
        result = ResizeTo(dest, fx, fy, aspect, tx, ty, scale, flags);
    }
    CopyTextsTo(dest);
    return result;
}

namespace {

// Byte offset of sample i of plane p within a row: interleaved rows step by pixels, planar
// rows hold plane p at p × width samples.
struct PlaneAddressing {
    size_t base, step;
};
// For plane 2 of 8-bit RGB, an interleaved row gives base 2 and step 3; a planar row 100 wide
// gives base 200 and step 1.
PlaneAddressing AddressPlane(KEXPixelType t, int32_t width, int32_t plane)
{
    const size_t bps = PixelBytes(t);
    if (PixelPlanar(t))
        return { size_t(plane) * size_t(width) * bps, bps };
    return { size_t(plane) * bps, size_t(PixelBytesPerStep(t)) };
}

} // namespace

// Copies one sample of each pixel into a single-channel pipe. The plane number counts storage
// positions, not logical channels, so in a type with swapped order plane 0 is whichever sample
// lies first.
void KEXPipe::GetPlane(KEXPipe& dest, int32_t plane)
{
    const KEXPixelType dt = dest.type_;
    if (PixelChannels(dt) != 1 || PixelExtra(dt) != 0)
        KEX_RAISE(-1, "GetPlane: bad target (%d channels found, 1 expected)",
            int(PixelChannels(dt) + PixelExtra(dt)));
    // Samples are moved as raw bytes without widening or rounding, so both sides need the same
    // depth.
    if (PixelBytes(type_) != PixelBytes(dt))
        KEX_RAISE(-1, "GetPlane: bad target (bpp source=%d, bpp dest=%d)", int(PixelBytes(type_)),
            int(PixelBytes(dt)));
    const uint32_t bps = PixelBytes(type_);
    if (bps != 1 && bps != 2)
        KEX_RAISE(-1, "GetPlane: unknown bytedepth of %d", int(bps));
    const int32_t n = int32_t(PixelSamples(type_));
    if (plane < 0 || plane >= n)
        KEX_RAISE(-1, "GetPlane: bad plane (source=%d, asked=%d)", n, plane);

    KEXReadGuard rb(*this);
    KEXScanLine src(type_, width_);
    KEXScanLine dst(dt, width_);
    const PlaneAddressing a = AddressPlane(type_, width_, plane);
    KEXWriteGuard wb(dest);
    for (int32_t y = 0; y < height_; ++y) {
        Read(src, 0, y);
        const uint8_t* s = src.Data() + a.base;
        uint8_t* d = dst.Data();
        if (bps == 1) {
            for (int32_t i = 0; i < width_; ++i)
                d[i] = s[size_t(i) * a.step];
        } else {
            for (int32_t i = 0; i < width_; ++i)
                std::memcpy(d + size_t(i) * 2, s + size_t(i) * a.step, 2);
        }
        dest.Write(dst, 0, y);
        ProgressStep(height_, y);
    }
    wb.Done();
    rb.Done();
}

// The reverse of GetPlane: puts a single-channel image into one storage position of each pixel
// here and leaves the other samples as they were.
void KEXPipe::SetPlane(KEXPipe& source, int32_t plane)
{
    const KEXPixelType st = source.type_;
    if (PixelChannels(st) != 1 || PixelExtra(st) != 0)
        KEX_RAISE(-1, "SetPlane: bad source (%d channels found, 1 expected)",
            int(PixelChannels(st) + PixelExtra(st)));
    if (PixelBytes(type_) != PixelBytes(st))
        KEX_RAISE(-1, "SetPlane: bad target (bpp source=%d, bpp dest=%d)", int(PixelBytes(st)),
            int(PixelBytes(type_)));
    const uint32_t bps = PixelBytes(type_);
    if (bps != 1 && bps != 2)
        KEX_RAISE(-1, "SetPlane: unknown bytedepth of %d", int(bps));
    const int32_t n = int32_t(PixelSamples(type_));
    if (plane < 0 || plane >= n)
        KEX_RAISE(-1, "GetPlane: bad plane (dest=%d, asked=%d)", n, plane);
    // The loop runs over this pipe's size and reads the source at the same coordinates, so the two
    // must agree.
    if (source.width_ != width_ || source.height_ != height_)
        KEX_RAISE(-1, "SetPlane: dimension mismatch");

    KEXScanLine src(st, width_);
    KEXScanLine row(type_, width_);
    const PlaneAddressing a = AddressPlane(type_, width_, plane);
    KEXReadGuard rb(source);
    KEXWriteGuard wb(*this);
    ProgressBegin();
    for (int32_t y = 0; y < height_; ++y) {
        source.Read(src, 0, y);
        // Write replaces whole pixels, so the row is first read back; without this the other
        // planes would be overwritten with whatever the line held.
        Read(row, 0, y);
        const uint8_t* s = src.Data();
        uint8_t* d = row.Data() + a.base;
        if (bps == 1) {
            for (int32_t i = 0; i < width_; ++i)
                d[size_t(i) * a.step] = s[i];
        } else {
            for (int32_t i = 0; i < width_; ++i)
                std::memcpy(d + size_t(i) * a.step, s + size_t(i) * 2, 2);
        }
        Write(row, 0, y);
        ProgressStep(height_, y);
    }
    wb.Done();
    ProgressEnd();
    rb.Done();
}
