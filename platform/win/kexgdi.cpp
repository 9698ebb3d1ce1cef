// Device contexts, drawing objects, pixel sets, shapes, regions and text.
#include "platform/win/kexgdi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/win/win_pvt.h"

namespace kexplat {
using namespace win;

// ---- pixel sets --------------------------------------------------------------------------------

namespace win {

// Half-open edges: the pixel columns are left to right - 1. The rectangle is cut to limit before a
// row is allocated, so a huge one costs no more than its visible height. If nothing is left the
// result has no rows at all, which Combine and FillSet test for directly.
PixelSet PixelSet::FromRect(int left, int top, int right, int bottom, const RECT& limit)
{
    // rows[i] holds the spans of line top + i, each span covering x0 up to but not including x1. A
    // row may be empty, which marks a gap in the shape.
    PixelSet p;
    left = std::max(left, limit.left);
    top = std::max(top, limit.top);
    right = std::min(right, limit.right);
    bottom = std::min(bottom, limit.bottom);
    if (right <= left || bottom <= top)
        return p;
    p.top = top;
    p.rows.assign(size_t(bottom - top), std::vector<Span> { Span { left, right } });
    return p;
}

// Looks inside the rows, because ClipTo can leave rows that hold no spans; rows.empty() alone does
// not tell whether there are pixels.
bool PixelSet::Empty() const
{
    for (auto& r : rows)
        if (!r.empty())
            return false;
    return true;
}

// The smallest rectangle around the pixels, or all zeros for an empty set. It examines all spans
// of a row rather than trusting the first and last, so the result is right before Normalize too.
RECT PixelSet::Box() const
{
    RECT b { 0, 0, 0, 0 };
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].empty())
            continue;
        int y = top + int(i);
        int x0 = rows[i].front().x0, x1 = rows[i].back().x1;
        for (auto& s : rows[i]) {
            x0 = std::min(x0, s.x0);
            x1 = std::max(x1, s.x1);
        }
        if (!any) {
            b = { x0, y, x1, y + 1 };
            any = true;
        } else {
            // Rows are visited downwards, so the first row with spans fixes the top and each later
            // one just pushes the bottom down.
            b.left = std::min(b.left, x0);
            b.right = std::max(b.right, x1);
            b.bottom = y + 1;
        }
    }
    return b;
}

// Tests the spans one after another and needs no order among them. The row range is checked first
// because y - top is used as an index.
bool PixelSet::Contains(int x, int y) const
{
    if (y < top || y >= top + int(rows.size()))
        return false;
    for (auto& s : rows[size_t(y - top)])
        if (x >= s.x0 && x < s.x1)
            return true;
    return false;
}

// Appends without sorting or merging, so callers adding freely must run Normalize before the set
// reaches Combine or a raster operation. Empty spans are dropped here, which lets callers pass
// rounded edges unchecked.
void PixelSet::Add(int y, int x0, int x1)
{
    if (x1 <= x0)
        return;
    if (rows.empty()) {
        top = y;
        rows.resize(1);
    } else if (y < top) {
        // Grows the set upwards: with top = 10, a span at y = 7 inserts three empty rows in front
        // and top becomes 7. This moves all rows, so adding lines from top to bottom is cheaper.
        rows.insert(rows.begin(), size_t(top - y), {});
        top = y;
    } else if (y >= top + int(rows.size())) {
        rows.resize(size_t(y - top + 1));
    }
    rows[size_t(y - top)].push_back({ x0, x1 });
}

// Brings each row into the form that Combine depends on: sorted by x0, with no overlaps. Empty
// rows at the top and bottom are removed as well, since IsRect takes any empty row as a sign of a
// complex shape.
void PixelSet::Normalize()
{
    for (auto& r : rows) {
        if (r.size() < 2)
            continue;
        std::sort(r.begin(), r.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
        size_t o = 0;
        for (size_t i = 1; i < r.size(); ++i) {
            // Using <= also joins spans that merely touch: [0, 5) and [5, 8) become [0, 8). The
            // larger x1 is kept because a span may lie wholly inside the one before it.
            if (r[i].x0 <= r[o].x1)
                r[o].x1 = std::max(r[o].x1, r[i].x1);
            else
                r[++o] = r[i];
        }
        r.resize(o + 1);
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    size_t lead = 0;
    while (lead < rows.size() && rows[lead].empty())
        ++lead;
    if (lead) {
        rows.erase(rows.begin(), rows.begin() + ptrdiff_t(lead));
        // top has to move by the number of rows erased, or the whole shape would slide up.
        top += int(lead);
    }
}

void PixelSet::Offset(int dx, int dy)
{
    top += dy;
    for (auto& r : rows)
        for (auto& s : r) {
            s.x0 += dx;
            s.x1 += dx;
        }
}

// Keeps the order of the spans, so a normalized row stays sorted. Rows emptied by the left and
// right limits remain as empty rows; only rows above and below the rectangle go away.
void PixelSet::ClipTo(const RECT& c)
{
    if (rows.empty())
        return;
    std::vector<std::vector<Span>> out;
    int nt = std::max(top, c.top), nb = std::min(top + int(rows.size()), c.bottom);
    if (nb <= nt) {
        rows.clear();
        return;
    }
    out.resize(size_t(nb - nt));
    for (int y = nt; y < nb; ++y) {
        for (auto s : rows[size_t(y - top)]) {
            s.x0 = std::max(s.x0, c.left);
            s.x1 = std::min(s.x1, c.right);
            if (s.x1 > s.x0)
                out[size_t(y - nt)].push_back(s);
        }
    }
    rows = std::move(out);
    top = nt;
}

// Expects a normalized set: one rectangle stored as two touching spans would be answered with
// false. A set with no rows gives true, so RegionType asks Empty first.
bool PixelSet::IsRect() const
{
    const std::vector<Span>* first = nullptr;
    for (auto& r : rows) {
        if (r.size() > 1)
            return false;
        // The test runs inside the loop, where rows is not empty, so a row without spans makes the
        // answer false.
        if (r.empty())
            return rows.empty();
        if (first && (r[0].x0 != (*first)[0].x0 || r[0].x1 != (*first)[0].x1))
            return false;
        first = &r;
    }
    return true;
}

// Works line by line on the elementary intervals between all span edges of both rows; within such
// an interval membership in a and b cannot change. For Diff with a = [0, 10) and b = [4, 6) the
// edges are 0, 4, 6, 10 and the kept pieces are [0, 4) and [6, 10). Both inputs need sorted,
// non-overlapping rows, because the two cursors only move forward. The result is a new set, so it
// may be assigned back to one of the inputs.
PixelSet PixelSet::Combine(const PixelSet& a, const PixelSet& b, Op op)
{
    PixelSet out;
    if (a.rows.empty() && b.rows.empty())
        return out;
    // The top of a set without rows has no meaning, so it must not take part in the minimum.
    int y0 = a.rows.empty() ? b.top : b.rows.empty() ? a.top : std::min(a.top, b.top);
    int y1 = std::max(a.top + int(a.rows.size()), b.top + int(b.rows.size()));
    static const std::vector<Span> none;
    std::vector<int> xs;
    for (int y = y0; y < y1; ++y) {
        const auto& ra = (y >= a.top && y < a.top + int(a.rows.size())) ? a.rows[size_t(y - a.top)] : none;
        const auto& rb = (y >= b.top && y < b.top + int(b.rows.size())) ? b.rows[size_t(y - b.top)] : none;
        if (ra.empty() && rb.empty())
            continue;
        // An intersection with an empty row is empty, so the edge sweep can be spared.
        if (op == Op::And && (ra.empty() || rb.empty()))
            continue;
        xs.clear();
        for (auto& s : ra) {
            xs.push_back(s.x0);
            xs.push_back(s.x1);
        }
        for (auto& s : rb) {
            xs.push_back(s.x0);
            xs.push_back(s.x1);
        }
        std::sort(xs.begin(), xs.end());
        xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
        size_t ia = 0, ib = 0;
        for (size_t i = 0; i + 1 < xs.size(); ++i) {
            int x = xs[i];
            // Spans that end at or before x cannot cover this interval or a later one, so the
            // cursor can leave them behind for good.
            while (ia < ra.size() && ra[ia].x1 <= x)
                ++ia;
            while (ib < rb.size() && rb[ib].x1 <= x)
                ++ib;
            bool inA = ia < ra.size() && ra[ia].x0 <= x;
            bool inB = ib < rb.size() && rb[ib].x0 <= x;
            bool in = op == Op::And ? (inA && inB)
                : op == Op::Or      ? (inA || inB)
                : op == Op::Xor     ? (inA != inB)
                                    : (inA && !inB);
            if (!in)
                continue;
            // Extends the last span when the new piece starts exactly where it ends on the same
            // line, so that Or of [0, 5) and [3, 9) comes out as one span and not three.
            if (!out.rows.empty() && y == out.top + int(out.rows.size()) - 1 && !out.rows.back().empty()
                && out.rows.back().back().x1 == x)
                out.rows.back().back().x1 = xs[i + 1];
            else
                out.Add(y, x, xs[i + 1]);
        }
    }
    out.Normalize();
    return out;
}

// Pixel centres decide membership: pixel x is inside the span [a, b) when a <= x + 0.5 < b.
static void AddCentreSpan(PixelSet& p, int y, double a, double b)
{
    // Subtracting a half and rounding up turns the centre rule into integers. For a = 2.6 and b =
    // 5.5 this gives 3 and 5, so pixels 3 and 4 are set; pixel 5 has its centre at 5.5 and is left
    // out.
    int x0 = int(std::ceil(a - 0.5)), x1 = int(std::ceil(b - 0.5));
    p.Add(y, x0, x1);
}

// Scan conversion: for each line the polygon's edges are cut at the height of the pixel centres,
// and the sorted crossings are paired into spans. The last point is joined to the first. Fewer
// than three points enclose nothing and give an empty set.
PixelSet PolygonSet(const POINT* pts, int count, int fillMode, const RECT& limit)
{
    PixelSet p;
    if (!pts || count < 3)
        return p;
    double minY = pts[0].y, maxY = pts[0].y;
    for (int i = 1; i < count; ++i) {
        minY = std::min(minY, double(pts[i].y));
        maxY = std::max(maxY, double(pts[i].y));
    }
    struct Cross {
        double x;
        int dir;
    };
    std::vector<Cross> xs;
    // Lines outside limit are never scanned; the horizontal cut is left to ClipTo at the end,
    // since crossings left of the limit are still needed to pair the others.
    const int y0 = std::max(int(std::floor(minY)), limit.top),
              y1 = std::min(int(std::ceil(maxY)), limit.bottom);
    for (int y = y0; y < y1; ++y) {
        double yc = y + 0.5;
        xs.clear();
        for (int i = 0; i < count; ++i) {
            const POINT& a = pts[i];
            const POINT& b = pts[(i + 1) % count];
            // A horizontal edge lies between two rows of pixel centres and has no crossing;
            // skipping it also avoids a division by zero below.
            if (a.y == b.y)
                continue;
            bool down = b.y > a.y;
            double ya = a.y, yb = b.y;
            if (down ? (ya <= yc && yc < yb) : (yb <= yc && yc < ya)) {
                double x = a.x + (yc - ya) * double(b.x - a.x) / double(b.y - a.y);
                xs.push_back({ x, down ? 1 : -1 });
            }
        }
        std::sort(xs.begin(), xs.end(), [](const Cross& l, const Cross& r) { return l.x < r.x; });
        // WINDING adds the edge directions from left to right and fills wherever the sum is not
        // zero, so overlapping parts drawn in the same direction stay solid. The other mode fills
        // every second gap, which leaves a hole there.
        if (fillMode == WINDING) {
            int wind = 0;
            for (size_t i = 0; i + 1 < xs.size(); ++i) {
                wind += xs[i].dir;
                if (wind != 0)
                    AddCentreSpan(p, y, xs[i].x, xs[i + 1].x);
            }
        } else {
            for (size_t i = 0; i + 1 < xs.size(); i += 2)
                AddCentreSpan(p, y, xs[i].x, xs[i + 1].x);
        }
    }
    p.ClipTo(limit);
    p.Normalize();
    return p;
}

// ew and eh are the full width and height of the corner ellipse; the radii are half of that and at
// most half the box. A zero size gives square corners. Each line is one span, shortened on both
// sides by the same inset.
PixelSet RoundRectSet(int l, int t, int r, int b, int ew, int eh, const RECT& limit)
{
    PixelSet p;
    if (r <= l || b <= t)
        return p;
    double rx = std::min(double(ew), double(r) - l) / 2.0, ry = std::min(double(eh), double(b) - t) / 2.0;
    for (int y = std::max(t, limit.top); y < std::min(b, limit.bottom); ++y) {
        double yc = y + 0.5;
        double inset = 0;
        if (rx > 0 && ry > 0) {
            double dy = 0;
            if (yc < t + ry)
                dy = (t + ry - yc) / ry;
            else if (yc > b - ry)
                dy = (yc - (b - ry)) / ry;
            if (dy > 1)
                continue;
            inset = rx - rx * std::sqrt(std::max(0.0, 1 - dy * dy));
        }
        // The ends are pulled in to just outside the limit before they are rounded to int, so a
        // shape far larger than the surface keeps its numbers small. ClipTo then makes the exact
        // cut.
        AddCentreSpan(
            p, y, std::max(l + inset, double(limit.left) - 1), std::min(r - inset, double(limit.right) + 1));
    }
    p.ClipTo(limit);
    p.Normalize();
    return p;
}

// A rounded rectangle whose corner ellipse is as large as the box has no straight parts left. The
// sizes are taken in 64 bits because r - l can exceed an int when the corners lie far apart.
PixelSet EllipseSet(int l, int t, int r, int b, const RECT& limit)
{
    return RoundRectSet(l, t, r, b, int(std::min<int64_t>(int64_t(r) - l, INT32_MAX)),
        int(std::min<int64_t>(int64_t(b) - t, INT32_MAX)), limit);
}

// ---- surfaces ------------------------------------------------------------------------------------

static uint32_t NearestIndex(const RGBQUAD* pal, int n, uint32_t xrgb)
{
    // Colours at this level are 0xRRGGBB. The three grey weights add up to 256, so white maps to
    // exactly 255 after the shift.
    int r = int((xrgb >> 16) & 255), g = int((xrgb >> 8) & 255), b = int(xrgb & 255);
    if (!pal || n <= 0)
        return uint32_t((r * 77 + g * 150 + b * 29) >> 8); // grey levels without a palette
    int best = 0;
    long bestD = LONG_MAX;
    for (int i = 0; i < n; ++i) {
        long dr = pal[i].rgbRed - r, dg = pal[i].rgbGreen - g, db = pal[i].rgbBlue - b;
        long d = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index when several palette entries are equally
        // near, so duplicates in a palette give a stable result.
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return uint32_t(best);
}

// Turns a colour into the raw value stored in a surface: the colour itself at 24 and 32 bits, a
// palette index below that. For indexed surfaces this searches the palette, so FillSet calls it
// once per shape and not per pixel.
uint32_t ToPixel(const Surface& s, uint32_t xrgb)
{
    switch (s.bpp) {
    case 32:
    case 24:
        return xrgb & 0xFFFFFF;
    case 8:
    case 4:
    case 1:
        return NearestIndex(s.palette, s.paletteSize, xrgb);
    default:
        return 0;
    }
}

// The way back from a raw value to 0xRRGGBB. An index beyond the palette reads as black rather
// than past the end of the table.
uint32_t FromPixel(const Surface& s, uint32_t v)
{
    switch (s.bpp) {
    case 32:
    case 24:
        return v & 0xFFFFFF;
    default:
        if (s.palette && int(v) < s.paletteSize) {
            const RGBQUAD& q = s.palette[v];
            return uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
        }
        // Grey without a palette: the level is copied into all three bytes, so 0x80 becomes
        // 0x808080.
        if (!s.palette && s.bpp == 8)
            return v * 0x010101u;
        if (!s.palette && s.bpp == 1)
            return v ? 0xFFFFFF : 0;
        return 0;
    }
}

// Fetches the stored value without translating it. There is no range check; x must lie inside the
// row. 24-bit pixels are stored blue first, and in packed formats the leftmost pixel sits in the
// highest bits: at 1 bit, x = 10 is byte 1, shifted right by 5.
static inline uint32_t RawPixel(const Surface& s, int x, const uint8_t* row)
{
    switch (s.bpp) {
    case 32: {
        uint32_t v;
        std::memcpy(&v, row + size_t(x) * 4, 4);
        return v & 0xFFFFFF;
    }
    case 24: {
        const uint8_t* p = row + size_t(x) * 3;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    case 8:
        return row[x];
    case 4:
        return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1;
    default:
        return 0;
    }
}

// The counterpart of RawPixel, with the same layout and the same duty on the caller to stay inside
// the row. At 32 bits the top byte is written as zero.
static inline void PutRaw(const Surface& s, int x, uint8_t* row, uint32_t v)
{
    switch (s.bpp) {
    case 32: {
        uint32_t w = v & 0xFFFFFF;
        std::memcpy(row + size_t(x) * 4, &w, 4);
        break;
    }
    case 24: {
        uint8_t* p = row + size_t(x) * 3;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        break;
    }
    case 8:
        row[x] = uint8_t(v);
        break;
    case 4: {
        int sh = (x & 1) ? 0 : 4;
        // Two pixels share the byte, so the neighbour's half is read back and kept. The 1-bit case
        // does the same for seven neighbours.
        row[x >> 1] = uint8_t((row[x >> 1] & ~(15 << sh)) | ((v & 15) << sh));
        break;
    }
    case 1: {
        int sh = 7 - (x & 7);
        row[x >> 3] = uint8_t((row[x >> 3] & ~(1 << sh)) | ((v & 1) << sh));
        break;
    }
    default:
        break;
    }
}

uint32_t ReadPixel(const Surface& s, int x, int y)
{
    return FromPixel(s, RawPixel(s, x, s.Row(y)));
}

// The bits of a raw value that carry colour. Inverting operations set all 32 bits, and this mask
// cuts the result back before it is stored.
static uint32_t PixelMask(int bpp)
{
    return bpp >= 24 ? 0xFFFFFFu : bpp == 8 ? 0xFFu : bpp == 4 ? 0xFu : 1u;
}

// Combines pen and destination bit by bit; the result may have bits above the pixel depth set, so
// callers mask it. The named cases are shortcuts, and the default computes the remaining codes
// from their number: code 4 gives t = 3, which selects both terms with ~P and so yields the
// inverted pen.
static inline uint32_t Rop2(int rop, uint32_t P, uint32_t D)
{
    switch (rop) {
    case R2_COPYPEN:
        return P;
    case R2_XORPEN:
        return P ^ D;
    case R2_NOTXORPEN:
        return ~(P ^ D);
    case R2_NOT:
        return ~D;
    case R2_MASKPEN:
        return P & D;
    case R2_MERGEPEN:
        return P | D;
    case R2_NOP:
        return D;
    case R2_BLACK:
        return 0;
    case R2_WHITE:
        return ~0u;
    default: {
        // The code less one is a truth table over (pen, destination) bits.
        uint32_t t = uint32_t(rop - 1) & 15, r = 0;
        if (t & 1)
            r |= ~P & ~D;
        if (t & 2)
            r |= ~P & D;
        if (t & 4)
            r |= P & ~D;
        if (t & 8)
            r |= P & D;
        return r;
    }
    }
}

// The lowest drawing step for shapes: it cuts the span to the surface itself, so out-of-range
// spans are harmless, but it knows nothing of the clip. pen is a raw value from ToPixel. On
// palette surfaces the operation therefore works on indexes, not on colours.
void Rop2Span(const Surface& s, int y, int x0, int x1, uint32_t pen, int rop2)
{
    if (y < 0 || y >= s.height)
        return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, s.width);
    if (x1 <= x0)
        return;
    uint8_t* row = s.Row(y);
    uint32_t mask = PixelMask(s.bpp);
    if (s.bpp == 32) {
        auto* p = reinterpret_cast<uint32_t*>(row);
        // A plain copy does not need the old pixels, so the row can be filled in one go.
        if (rop2 == R2_COPYPEN) {
            std::fill(p + x0, p + x1, pen & mask);
            return;
        }
        for (int x = x0; x < x1; ++x)
            p[x] = Rop2(rop2, pen, p[x]) & mask;
        return;
    }
    for (int x = x0; x < x1; ++x)
        PutRaw(s, x, row, Rop2(rop2, pen, RawPixel(s, x, row)) & mask);
}

// Reads count pixels from x on as colours. Neither y nor the x range is checked, so the caller has
// to clip first. The depths are split up front to keep the choice out of the inner loops.
void ReadRowXrgb(const Surface& s, int y, int x, int count, uint32_t* out)
{
    const uint8_t* row = s.Row(y);
    if (s.bpp == 32) {
        std::memcpy(out, row + size_t(x) * 4, size_t(count) * 4);
        return;
    }
    if (s.bpp == 24) {
        const uint8_t* p = row + size_t(x) * 3;
        for (int i = 0; i < count; ++i, p += 3)
            out[i] = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        return;
    }
    for (int i = 0; i < count; ++i)
        out[i] = FromPixel(s, RawPixel(s, x + i, row));
}

// Raw pixel access for the blits.
uint32_t RawAt(const Surface& s, int x, const uint8_t* row)
{
    return RawPixel(s, x, row);
}
void RawPut(const Surface& s, int x, uint8_t* row, uint32_t v)
{
    PutRaw(s, x, row, v);
}
uint32_t MaskOf(int bpp)
{
    return PixelMask(bpp);
}

// ---- objects ------------------------------------------------------------------------------------

static HGDIOBJ AddStock(System& sys, std::shared_ptr<Object> o)
{
    // The flag is what protects shared objects: DeleteObject leaves them alone, and a stock bitmap
    // may be selected into several contexts at once.
    o->stock = true;
    return sys.Add(std::move(o));
}

// Has to run before the first context is made: NewDC takes its pen, brush and font from here, and
// PenOf falls back to the black pen without checking that it exists.
void System::MakeStock()
{
    auto brush = [this](COLORREF c, bool null = false, bool dc = false) {
        auto b = std::make_shared<Brush>();
        b->colour = c;
        b->null = null;
        // This brush carries no colour of its own; BrushColour takes it from the context it is
        // used with. The pen below works the same way through PenColour.
        b->dcBrush = dc;
        return AddStock(*this, b);
    };
    auto pen = [this](COLORREF c, int style, bool dc = false) {
        auto p = std::make_shared<Pen>();
        p->colour = c;
        p->style = style;
        p->dcPen = dc;
        return AddStock(*this, p);
    };
    stock[WHITE_BRUSH] = brush(0xFFFFFF);
    stock[LTGRAY_BRUSH] = brush(0xC0C0C0);
    stock[GRAY_BRUSH] = brush(0x808080);
    stock[DKGRAY_BRUSH] = brush(0x404040);
    stock[BLACK_BRUSH] = brush(0);
    stock[NULL_BRUSH] = brush(0, true);
    stock[DC_BRUSH] = brush(0, false, true);
    stock[WHITE_PEN] = pen(0xFFFFFF, PS_SOLID);
    stock[BLACK_PEN] = pen(0, PS_SOLID);
    stock[NULL_PEN] = pen(0, PS_NULL);
    stock[DC_PEN] = pen(0, PS_SOLID, true);
    stock[SYSTEM_FONT] = AddStock(*this, std::make_shared<Font>());
    stock[DEFAULT_GUI_FONT] = AddStock(*this, std::make_shared<Font>());
    auto bm = std::make_shared<Bitmap>();
    // One 1 x 1 bitmap serves as the initial selection of all memory contexts, so drawing before a
    // real bitmap is selected has a valid surface to go to.
    AllocateBitmap(*bm, 1, 1, 32, true);
    defaultBitmap = AddStock(*this, bm);
}

} // namespace win

HGDIOBJ GetStockObject(int index)
{
    auto& st = Sys().stock;
    auto it = st.find(index);
    return it == st.end() ? 0 : it->second;
}

// A fixed colour scheme. An unknown index gives 0, which is also black, so the result cannot be
// used to test whether an index exists.
COLORREF GetSysColor(int index)
{
    switch (index) {
    case COLOR_SCROLLBAR:
        return RGB(192, 192, 192);
    case COLOR_BACKGROUND:
        return RGB(0, 128, 128);
    case COLOR_ACTIVECAPTION:
        return RGB(0, 0, 128);
    case COLOR_INACTIVECAPTION:
        return RGB(128, 128, 128);
    case COLOR_MENU:
        return RGB(192, 192, 192);
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME:
        return RGB(0, 0, 0);
    case COLOR_MENUTEXT:
        return RGB(0, 0, 0);
    case COLOR_WINDOWTEXT:
        return RGB(0, 0, 0);
    case COLOR_CAPTIONTEXT:
        return RGB(255, 255, 255);
    case COLOR_HIGHLIGHT:
        return RGB(0, 0, 128);
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_BTNFACE:
        return RGB(192, 192, 192);
    case COLOR_BTNSHADOW:
        return RGB(128, 128, 128);
    case COLOR_GRAYTEXT:
        return RGB(128, 128, 128);
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_3DHILIGHT:
        return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW:
        return RGB(64, 64, 64);
    case COLOR_3DLIGHT:
        return RGB(223, 223, 223);
    case COLOR_INFOTEXT:
        return RGB(0, 0, 0);
    case COLOR_INFOBK:
        return RGB(255, 255, 225);
    default:
        return 0;
    }
}

// Brushes are made on first request and kept by index, so repeated calls return the same handle.
// Being stock objects, they survive a DeleteObject by a caller.
HBRUSH GetSysColorBrush(int index)
{
    System& s = Sys();
    auto it = s.sysBrushes.find(index);
    if (it != s.sysBrushes.end())
        return it->second;
    auto b = std::make_shared<Brush>();
    b->colour = GetSysColor(index);
    HBRUSH h = AddStock(s, b);
    s.sysBrushes[index] = h;
    return h;
}

namespace win {

// Central lookup for the drawing calls: null for a handle that is not a context, with the last
// error already set, so callers can simply return.
DC* GetDc(HDC h)
{
    DC* d = Sys().Get<DC>(h, Kind::DC);
    if (!d)
        SetLastError(ERROR_INVALID_HANDLE);
    return d;
}

DC::~DC()
{
    // A printer DC deleted in the middle of a document discards the job.
    if (driver && job)
        driver->AbortDoc();
}

// Resolves the pixels anew on each call instead of storing them, so a window or bitmap that has
// gone since yields an empty surface rather than a stale pointer. Callers must cope with a surface
// of size zero.
Surface DC::GetSurface() const
{
    System& sys = Sys();
    switch (dcKind) {
    case DcKind::Window: {
        Window* w = sys.Get<Window>(hwnd, Kind::Window);
        return w ? w->View() : Surface {};
    }
    case DcKind::Memory: {
        Bitmap* b = sys.Get<Bitmap>(bitmap, Kind::Bitmap);
        return b ? b->View() : Surface {};
    }
    case DcKind::Device:
        return page ? page->View() : Surface {};
    case DcKind::Screen: {
        // The screen bitmap is made on first use, with the size that screenCaps has at that
        // moment.
        if (!sys.screen) {
            sys.screen = std::make_unique<Bitmap>();
            AllocateBitmap(*sys.screen, sys.screenCaps.widthPixels, sys.screenCaps.heightPixels, 32, true);
            std::fill(sys.screen->heap.begin(), sys.screen->heap.end(), uint8_t(0x80));
        }
        return sys.screen->View();
    }
    }
    return {};
}

// The bounding box of the drawable area in device coordinates. With a clip region it can contain
// pixels that are clipped, so ClipSet has the final word there.
RECT DC::ClipRect() const
{
    if (s.hasClip)
        return ClipSet().Box();
    Surface sf = GetSurface();
    RECT r { 0, 0, sf.width, sf.height };
    if (hasPaintRect)
        r = { std::max(r.left, paintRect.left), std::max(r.top, paintRect.top),
            std::min(r.right, paintRect.right), std::min(r.bottom, paintRect.bottom) };
    // The paint rectangle may miss the surface altogether; the size is then brought to zero so
    // that it is never negative.
    if (r.right < r.left)
        r.right = r.left;
    if (r.bottom < r.top)
        r.bottom = r.top;
    return r;
}

// The area within which shapes are built. It is wider than the clip because a path outside can
// still leave ink inside: a 64-pixel line running 20 pixels left of the clip covers 12 columns of
// it.
RECT DC::Limit() const
{
    RECT c = ClipRect();
    constexpr int margin = 70; // wider than the widest pen (64)
    return { c.left - margin, c.top - margin, c.right + margin, c.bottom + margin };
}

// The exact drawable area. s.clip holds just what the caller selected; surface and paint rectangle
// are applied here on each use, so the stored clip need not change when they do.
PixelSet DC::ClipSet() const
{
    Surface sf = GetSurface();
    RECT r { 0, 0, sf.width, sf.height };
    if (hasPaintRect) {
        r.left = std::max(r.left, paintRect.left);
        r.top = std::max(r.top, paintRect.top);
        r.right = std::min(r.right, paintRect.right);
        r.bottom = std::min(r.bottom, paintRect.bottom);
    }
    if (!s.hasClip)
        return PixelSet::FromRect(r.left, r.top, r.right, r.bottom);
    PixelSet c = s.clip;
    c.ClipTo(r);
    return c;
}

// Small values are read as system colours and never looked up, so a real brush handle has to be
// above 32. A null brush and an unknown handle both set *null, meaning that nothing is to be
// painted; callers must test it before using the colour. The pointer itself is required.
COLORREF BrushColour(HBRUSH h, const DC* dc, bool* null)
{
    *null = false;
    if (h && h <= 32) { // a system colour index + 1 (class backgrounds)
        return GetSysColor(int(h) - 1);
    }
    Brush* b = Sys().Get<Brush>(h, Kind::Brush);
    if (!b) {
        *null = true;
        return 0;
    }
    if (b->null) {
        *null = true;
        return 0;
    }
    // A brush that follows the context needs one; without it white is used.
    if (b->dcBrush)
        return dc ? dc->s.dcBrushColour : 0xFFFFFF;
    return b->colour;
}

// The shape functions end here. The set is in device coordinates and should be normalized:
// overlapping spans would apply the operation twice, and a second XOR undoes the first. It is
// taken by value because clipping changes it.
void FillSet(DC& dc, PixelSet set, COLORREF colour, int rop2, bool clip)
{
    Surface sf = dc.GetSurface();
    if (!sf.Valid() || set.rows.empty())
        return;
    if (clip) {
        // Without a clip region the area is one rectangle, and cutting the spans is much cheaper
        // than the general Combine.
        if (!dc.s.hasClip) {
            RECT r = dc.ClipRect();
            set.ClipTo(r);
        } else {
            set = PixelSet::Combine(set, dc.ClipSet(), PixelSet::Op::And);
        }
    } else {
        set.ClipTo({ 0, 0, sf.width, sf.height });
    }
    uint32_t pv = ToPixel(sf, ColorRefToXrgb(colour));
    for (size_t i = 0; i < set.rows.size(); ++i)
        for (auto& sp : set.rows[i])
            Rop2Span(sf, set.top + int(i), sp.x0, sp.x1, pv, rop2);
}

} // namespace win

// A selected pen may have been deleted meanwhile, since DeleteObject does not refuse that. The
// stock black pen then takes its place, so callers get a pen as long as the stock objects exist.
static Pen* PenOf(const DC& dc)
{
    Pen* p = Sys().Get<Pen>(dc.s.pen, Kind::Pen);
    return p ? p : Sys().Get<Pen>(GetStockObject(BLACK_PEN), Kind::Pen);
}

static COLORREF PenColour(const DC& dc, const Pen& p)
{
    return p.dcPen ? dc.s.dcPenColour : p.colour;
}

HPEN CreatePen(int style, int width, COLORREF colour)
{
    if (style < PS_SOLID || style > PS_INSIDEFRAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto p = std::make_shared<Pen>();
    p->style = style;
    // The upper bound belongs together with the margin in DC::Limit: wider pens would need a
    // larger margin, or lines just outside the clip would lose their visible part. Width 0 is
    // accepted and drawn one pixel wide.
    p->width = std::clamp(width, 0, 64);
    p->colour = colour & 0xFFFFFF;
    return Sys().Add(p);
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    auto b = std::make_shared<Brush>();
    b->colour = colour & 0xFFFFFF;
    return Sys().Add(b);
}

// Accepts solid and null brushes; other styles are refused instead of being drawn as something
// else. For a null brush the colour is stored but not used.
HBRUSH CreateBrushIndirect(const LOGBRUSH* lb)
{
    if (!lb || (lb->lbStyle != BS_SOLID && lb->lbStyle != BS_NULL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto b = std::make_shared<Brush>();
    b->colour = lb->lbColor & 0xFFFFFF;
    b->null = lb->lbStyle == BS_NULL;
    return Sys().Add(b);
}

HFONT CreateFont(int height, int, int, int, int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
    uint32_t, uint32_t, std::string_view)
{
    auto f = std::make_shared<Font>();
    int h = std::abs(height);
    // Of all the font parameters just the height counts, and its sign is ignored. It is rounded to
    // the nearest whole multiple of the cell, from 1 to 16: with a cell of 16, a height of 40
    // would give (40 + 8) / 16 = 3.
    f->scale = h <= kCellHeight ? 1 : std::clamp((h + kCellHeight / 2) / kCellHeight, 1, 16);
    return Sys().Add(f);
}

COLORREF SetDCBrushColor(HDC hdc, COLORREF colour)
{
    DC* d = GetDc(hdc);
    if (!d)
        return CLR_INVALID;
    COLORREF old = d->s.dcBrushColour;
    // Cutting to 24 bits means that a stored colour can never equal CLR_INVALID, which the setters
    // return for a bad handle.
    d->s.dcBrushColour = colour & 0xFFFFFF;
    return old;
}

COLORREF SetDCPenColor(HDC hdc, COLORREF colour)
{
    DC* d = GetDc(hdc);
    if (!d)
        return CLR_INVALID;
    COLORREF old = d->s.dcPenColour;
    d->s.dcPenColour = colour & 0xFFFFFF;
    return old;
}

// Kinds without a drawing type, such as windows and menus, give 0 just like an unknown handle.
int GetObjectType(HGDIOBJ object)
{
    Object* o = Sys().table.Find(object);
    if (!o)
        return 0;
    switch (o->kind) {
    case Kind::Pen:
        return OBJ_PEN;
    case Kind::Brush:
        return OBJ_BRUSH;
    case Kind::DC:
        return static_cast<DC*>(o)->dcKind == DcKind::Memory ? OBJ_MEMDC : OBJ_DC;
    case Kind::Font:
        return OBJ_FONT;
    case Kind::Bitmap:
        return OBJ_BITMAP;
    case Kind::Region:
        return OBJ_REGION;
    default:
        return 0;
    }
}

// Empty has to be asked first, because IsRect also answers true for a set without rows.
static int RegionType(const PixelSet& p)
{
    if (p.Empty())
        return NULLREGION;
    return p.IsRect() ? SIMPLEREGION : COMPLEXREGION;
}

// Returns the previous handle so that the caller can put it back. Contexts store handles, not
// pointers, and look them up at each use.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    DC* d = GetDc(hdc);
    Object* o = Sys().table.Find(object);
    if (!d || !o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    HGDIOBJ old = 0;
    switch (o->kind) {
    case Kind::Pen:
        old = d->s.pen;
        d->s.pen = object;
        return old;
    case Kind::Brush:
        old = d->s.brush;
        d->s.brush = object;
        return old;
    case Kind::Font:
        old = d->s.font;
        d->s.font = object;
        return old;
    case Kind::Region:
        // Regions differ from the other kinds: the clip gets a copy, and the return value is the
        // region type, not an old handle.
        return HGDIOBJ(SelectClipRgn(hdc, object));
    case Kind::Bitmap: {
        auto* bm = static_cast<Bitmap*>(o);
        // A bitmap can be the surface of one memory context at a time. Selecting it again into the
        // same context is allowed.
        if (d->dcKind != DcKind::Memory || (bm->selectedInto && bm->selectedInto != hdc)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        old = d->bitmap;
        // The old bitmap is released before the new one is marked. If both are the same object,
        // the reverse order would leave a selected bitmap marked as free, and DeleteObject would
        // then remove it.
        if (Bitmap* ob = Sys().Get<Bitmap>(old, Kind::Bitmap); ob && !ob->stock)
            ob->selectedInto = 0;
        d->bitmap = object;
        if (!bm->stock)
            bm->selectedInto = hdc;
        return old;
    }
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
}

HGDIOBJ GetCurrentObject(HDC hdc, int kind)
{
    DC* d = GetDc(hdc);
    if (!d)
        return 0;
    switch (kind) {
    case OBJ_PEN:
        return d->s.pen;
    case OBJ_BRUSH:
        return d->s.brush;
    case OBJ_FONT:
        return d->s.font;
    case OBJ_BITMAP:
        return d->bitmap;
    default:
        return 0;
    }
}

// Windows, contexts and menus are refused here; contexts go through DeleteDC. Stock objects report
// success and stay. Selected pens, brushes and fonts may be deleted, because drawing copes with a
// missing handle, but a selected bitmap is refused as it holds the pixels being drawn on.
bool DeleteObject(HGDIOBJ object)
{
    System& s = Sys();
    Object* o = s.table.Find(object);
    if (!o || o->kind == Kind::Window || o->kind == Kind::DC || o->kind == Kind::Menu) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (o->stock)
        return true;
    if (o->kind == Kind::Bitmap && static_cast<Bitmap*>(o)->selectedInto) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    s.Remove(object);
    return true;
}

// ---- device contexts -----------------------------------------------------------------------------

void SetScreenCaps(const DeviceCaps& caps)
{
    Sys().screenCaps = caps;
    SetScreenSize(caps.widthPixels, caps.heightPixels);
}

DeviceCaps GetScreenCaps()
{
    return Sys().screenCaps;
}

int GetDeviceCaps(HDC hdc, int index)
{
    DC* d = GetDc(hdc);
    if (!d)
        return 0;
    const DeviceCaps& c = d->caps;
    int bpp = c.bitsPerPixel;
    // A memory context reports the depth of its selected bitmap. With the shared initial bitmap it
    // still reports the depth of the device it was made for.
    if (d->dcKind == DcKind::Memory) {
        if (Bitmap* b = Sys().Get<Bitmap>(d->bitmap, Kind::Bitmap); b && !b->stock)
            bpp = b->bpp;
    }
    switch (index) {
    case TECHNOLOGY:
        return c.technology;
    case HORZSIZE:
        return c.widthMM;
    case VERTSIZE:
        return c.heightMM;
    case HORZRES:
        return c.widthPixels;
    case VERTRES:
        return c.heightPixels;
    case BITSPIXEL:
        return bpp;
    case PLANES:
        return 1;
    case NUMCOLORS:
        // An 8-bit surface gives 1 << 8 = 256 colours; deeper ones give -1.
        return bpp <= 8 ? (1 << bpp) : -1;
    case RASTERCAPS:
        return c.rasterCaps;
    case ASPECTX:
    case ASPECTY:
        return 36;
    case LOGPIXELSX:
        return c.pixelsPerInchX;
    case LOGPIXELSY:
        return c.pixelsPerInchY;
    case SIZEPALETTE:
        return bpp <= 8 ? (1 << bpp) : 0;
    case COLORRES:
        return 24;
    case PHYSICALWIDTH:
        return c.physicalWidth;
    case PHYSICALHEIGHT:
        return c.physicalHeight;
    case PHYSICALOFFSETX:
        return c.physicalOffsetX;
    case PHYSICALOFFSETY:
        return c.physicalOffsetY;
    default:
        return 0;
    }
}

// Builds a context with default drawing objects and the screen's capabilities. It has no handle
// yet: the caller completes it and then adds it to the table, so a failure before that point
// simply drops it.
static std::shared_ptr<DC> NewDC(DcKind kind)
{
    auto dc = std::make_shared<DC>();
    dc->dcKind = kind;
    dc->caps = Sys().screenCaps;
    dc->s.pen = GetStockObject(BLACK_PEN);
    dc->s.brush = GetStockObject(WHITE_BRUSH);
    dc->s.font = GetStockObject(SYSTEM_FONT);
    return dc;
}

// A null handle is allowed and means compatible with the screen. The capabilities are copied, so
// the new context does not depend on the old one afterwards.
HDC CreateCompatibleDC(HDC hdc)
{
    if (hdc && !GetDc(hdc))
        return 0;
    auto dc = NewDC(DcKind::Memory);
    if (hdc)
        dc->caps = GetDc(hdc)->caps;
    dc->bitmap = Sys().defaultBitmap;
    return Sys().Add(dc);
}

// Makes a context that draws on a page bitmap of its own, 32 bits deep whatever depth caps names.
// The page starts out white.
HDC CreateDeviceDC(const DeviceCaps& caps)
{
    auto dc = NewDC(DcKind::Device);
    dc->caps = caps;
    dc->page = std::make_unique<Bitmap>();
    if (!AllocateBitmap(*dc->page, caps.widthPixels, caps.heightPixels, 32, true)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // A page above the mapping threshold has its pixels in a mapping, not in the heap vector.
    std::fill_n(dc->page->bits, size_t(dc->page->stride) * size_t(dc->page->height), uint8_t(0xFF));
    return Sys().Add(dc);
}

// The context shares ownership of the driver, so it stays alive for the destructor, which may
// still have to abort a job. If the page cannot be allocated the driver is let go here.
HDC CreateDriverDC(const DeviceCaps& caps, std::shared_ptr<DeviceDriver> driver)
{
    HDC hdc = CreateDeviceDC(caps);
    if (hdc)
        GetDc(hdc)->driver = std::move(driver);
    return hdc;
}

std::shared_ptr<DeviceDriver> GetDeviceDriver(HDC hdc)
{
    DC* d = GetDc(hdc);
    return d ? d->driver : nullptr;
}

// Works on device contexts alone. ICM_QUERY returns the current mode and changes nothing;
// otherwise the previous mode is returned, and 0 stands for failure.
int SetICMMode(HDC hdc, int mode)
{
    DC* d = GetDc(hdc);
    if (!d || d->dcKind != DcKind::Device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (mode == ICM_QUERY)
        return d->icmMode;
    if (mode != ICM_ON && mode != ICM_OFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int old = d->icmMode;
    d->icmMode = mode;
    return old;
}

void SetTransferHooks(const TransferHooks& hooks)
{
    Sys().transferHooks = hooks;
    // Clearing the log together with the change means that its records all belong to the hooks now
    // set.
    Sys().transferLog.clear();
}

std::vector<TransferRecord> TakeTransferLog()
{
    // Hands over the records and leaves an empty log, so each record is delivered once.
    return std::exchange(Sys().transferLog, {});
}

// A window's own context is refused. The selected bitmap is not deleted with the context, but its
// mark has to be cleared, or it could never again be selected elsewhere or deleted.
bool DeleteDC(HDC hdc)
{
    DC* d = GetDc(hdc);
    if (!d || d->ownDC)
        return false;
    if (Bitmap* b = Sys().Get<Bitmap>(d->bitmap, Kind::Bitmap); b && b->selectedInto == hdc)
        b->selectedInto = 0;
    Sys().Remove(hdc);
    return true;
}

// Pushes a copy of the whole state s and returns the new depth, which RestoreDC accepts as a
// level. The selected bitmap is kept outside s and is not part of it.
int SaveDC(HDC hdc)
{
    DC* d = GetDc(hdc);
    if (!d)
        return 0;
    d->saved.push_back(d->s);
    return int(d->saved.size());
}

bool RestoreDC(HDC hdc, int saved)
{
    DC* d = GetDc(hdc);
    if (!d || d->saved.empty())
        return false;
    int depth = int(d->saved.size());
    // A positive value names a level counted from 1, a negative one counts back from the newest.
    // At depth 3, -1 gives 3 + -1 + 1 = 3, the latest save, while 1 goes back to the oldest. Zero
    // fails the range test below.
    int target = saved < 0 ? depth + saved + 1 : saved;
    if (target < 1 || target > depth)
        return false;
    d->s = d->saved[size_t(target - 1)];
    // Drops the restored level along with all saved after it, so a level can be restored once.
    d->saved.resize(size_t(target - 1));
    return true;
}

HWND WindowFromDC(HDC hdc)
{
    DC* d = GetDc(hdc);
    return d && d->dcKind == DcKind::Window ? d->hwnd : 0;
}

// ---- attributes ------------------------------------------------------------------------------------

#define KEX_DC_OR(ret)                                                                                       \
    DC* d = GetDc(hdc);                                                                                      \
    if (!d)                                                                                                  \
    return ret

// Modes outside the range are refused here because Rop2 would fold any number into one of its
// sixteen codes. As 0 is not a valid mode, it can stand for failure.
int SetROP2(HDC hdc, int mode)
{
    // The macro declares d and leaves the function with the given value when hdc is not a context.
    // It needs a parameter named hdc and can stand once per scope, before d is used.
    KEX_DC_OR(0);
    if (mode < R2_BLACK || mode > R2_WHITE)
        return 0;
    int old = d->s.rop2;
    d->s.rop2 = mode;
    return old;
}
int GetROP2(HDC hdc)
{
    KEX_DC_OR(0);
    return d->s.rop2;
}
int SetBkMode(HDC hdc, int mode)
{
    KEX_DC_OR(0);
    int old = d->s.bkMode;
    // Any value other than TRANSPARENT counts as OPAQUE, so bkMode holds one of two values. It
    // governs the box behind text and the gaps of styled pens.
    d->s.bkMode = mode == TRANSPARENT ? TRANSPARENT : OPAQUE;
    return old;
}
COLORREF SetBkColor(HDC hdc, COLORREF colour)
{
    KEX_DC_OR(CLR_INVALID);
    COLORREF old = d->s.bkColour;
    // Used behind text and, with an opaque background, in the gaps of dashed lines.
    d->s.bkColour = colour & 0xFFFFFF;
    return old;
}
COLORREF SetTextColor(HDC hdc, COLORREF colour)
{
    KEX_DC_OR(CLR_INVALID);
    COLORREF old = d->s.textColour;
    d->s.textColour = colour & 0xFFFFFF;
    return old;
}
COLORREF GetTextColor(HDC hdc)
{
    KEX_DC_OR(CLR_INVALID);
    return d->s.textColour;
}
COLORREF GetBkColor(HDC hdc)
{
    KEX_DC_OR(CLR_INVALID);
    return d->s.bkColour;
}
int SetStretchBltMode(HDC hdc, int mode)
{
    KEX_DC_OR(0);
    int old = d->s.stretchMode;
    d->s.stretchMode = mode;
    return old;
}
// Affects later calls only: pixels already drawn and a clip already set are in device coordinates
// and stay put.
bool SetWindowOrgEx(HDC hdc, int x, int y, POINT* old)
{
    KEX_DC_OR(false);
    if (old)
        *old = d->s.windowOrg;
    d->s.windowOrg = { x, y };
    return true;
}
bool SetViewportOrgEx(HDC hdc, int x, int y, POINT* old)
{
    KEX_DC_OR(false);
    if (old)
        *old = d->s.viewportOrg;
    d->s.viewportOrg = { x, y };
    return true;
}
bool GetWindowOrgEx(HDC hdc, POINT* org)
{
    KEX_DC_OR(false);
    if (org)
        *org = d->s.windowOrg;
    return true;
}
bool GetViewportOrgEx(HDC hdc, POINT* org)
{
    KEX_DC_OR(false);
    if (org)
        *org = d->s.viewportOrg;
    return true;
}
// The position is kept in logical coordinates and converted when LineTo draws, so moving an origin
// in between moves the start of the line too.
bool MoveToEx(HDC hdc, int x, int y, POINT* old)
{
    KEX_DC_OR(false);
    if (old)
        *old = d->s.position;
    d->s.position = { x, y };
    return true;
}
bool GetCurrentPositionEx(HDC hdc, POINT* pt)
{
    KEX_DC_OR(false);
    if (pt)
        *pt = d->s.position;
    return true;
}
int SetPolyFillMode(HDC hdc, int mode)
{
    KEX_DC_OR(0);
    int old = d->s.polyFill;
    // Any value other than WINDING becomes ALTERNATE, matching the two branches in PolygonSet.
    d->s.polyFill = mode == WINDING ? WINDING : ALTERNATE;
    return old;
}
// Takes effect in TextOut. DrawText places its lines by its own format flags and does not look at
// this setting.
uint32_t SetTextAlign(HDC hdc, uint32_t align)
{
    KEX_DC_OR(0);
    uint32_t old = d->s.textAlign;
    d->s.textAlign = align;
    return old;
}

// ---- clipping --------------------------------------------------------------------------------------

int GetClipBox(HDC hdc, RECT* rect)
{
    KEX_DC_OR(ERROR);
    PixelSet c = d->ClipSet();
    RECT b = c.Box();
    POINT o = d->ToDevice(0, 0);
    if (rect)
        *rect = { b.left - o.x, b.top - o.y, b.right - o.x, b.bottom - o.y };
    return RegionType(c);
}

// The starting point for changing the clip. Without a clip region it is the full surface, since
// there must be something to cut from. The paint rectangle is left out, because ClipSet adds it at
// drawing time and it should not stick to the stored clip.
static PixelSet CurrentClip(const DC& d)
{
    if (d.s.hasClip)
        return d.s.clip;
    Surface sf = d.GetSurface();
    return PixelSet::FromRect(0, 0, sf.width, sf.height);
}

// The clip can only shrink here; to widen it again, select another region or restore a saved
// state. The corners are not sorted, so a rectangle with l beyond r counts as empty and leaves
// nothing to draw on.
int IntersectClipRect(HDC hdc, int l, int t, int r, int b)
{
    KEX_DC_OR(ERROR);
    POINT a = d->ToDevice(l, t), z = d->ToDevice(r, b);
    d->s.clip = PixelSet::Combine(CurrentClip(*d), PixelSet::FromRect(a.x, a.y, z.x, z.y), PixelSet::Op::And);
    d->s.hasClip = true;
    return RegionType(d->s.clip);
}

int ExcludeClipRect(HDC hdc, int l, int t, int r, int b)
{
    KEX_DC_OR(ERROR);
    POINT a = d->ToDevice(l, t), z = d->ToDevice(r, b);
    d->s.clip
        = PixelSet::Combine(CurrentClip(*d), PixelSet::FromRect(a.x, a.y, z.x, z.y), PixelSet::Op::Diff);
    d->s.hasClip = true;
    return RegionType(d->s.clip);
}

// A null region removes the clip. Otherwise the pixels are copied, so the region may be changed or
// deleted afterwards. They are used as device coordinates, without the shift that PaintRegion
// applies.
int SelectClipRgn(HDC hdc, HRGN region)
{
    KEX_DC_OR(ERROR);
    if (!region) {
        d->s.hasClip = false;
        d->s.clip = {};
        return SIMPLEREGION;
    }
    Region* r = Sys().Get<Region>(region, Kind::Region);
    if (!r)
        return ERROR;
    d->s.clip = r->set;
    d->s.hasClip = true;
    return RegionType(r->set);
}

// ---- shapes ----------------------------------------------------------------------------------------

namespace {

// Dash lengths (on, off, ...) of the one-pixel styled pens.
const std::vector<int>& DashPattern(int style)
{
    // Entries at even positions are drawn and those at odd ones are gaps. Step relies on this, so
    // each list needs an even length. The lists are static because Stroke keeps a pointer to them.
    static const std::vector<int> dash { 18, 6 }, dot { 3, 3 }, dashdot { 9, 6, 3, 6 },
        dashdotdot { 9, 3, 3, 3, 3, 3 }, solid {};
    switch (style) {
    case PS_DASH:
        return dash;
    case PS_DOT:
        return dot;
    case PS_DASHDOT:
        return dashdot;
    case PS_DASHDOTDOT:
        return dashdotdot;
    default:
        return solid;
    }
}

// Collects the pixels of a line or outline without drawing. DrawStroke paints the result in one
// go, which is what keeps crossing or overlapping parts from being combined twice with the
// surface.
struct Stroke {
    PixelSet on, off; // pen pixels and, for styled pens, the gaps
    int width = 1;
    const std::vector<int>* dashes = nullptr;
    int dashIndex = 0, dashLeft = 0;
    RECT limit = kAllPixels; // points outside cannot be seen

    // Moves the dash pattern on by one pixel; returns whether that pixel is a dash.
    bool Step()
    {
        if (!dashes || dashes->empty())
            return true;
        if (dashLeft == 0)
            dashLeft = (*dashes)[0];
        // The state is read before the counter moves, so the current pixel still belongs to the
        // old dash. With the pattern 3, 3 the first three calls return true and the next three
        // false.
        bool drawOn = (dashIndex % 2) == 0;
        if (--dashLeft == 0) {
            dashIndex = (dashIndex + 1) % int(dashes->size());
            dashLeft = (*dashes)[size_t(dashIndex)];
        }
        return drawOn;
    }
    // Skips pixels that are not drawn (clipped parts of a line), keeping the dash phase.
    void Skip(int64_t pixels)
    {
        if (!dashes || dashes->empty() || pixels <= 0)
            return;
        int64_t period = 0;
        for (int d : *dashes)
            period += d;
        // Whole periods change nothing, so the remainder is enough: with 18, 6 the period is 24,
        // and skipping 100 pixels takes 4 steps.
        for (int64_t i = pixels % period; i > 0; --i)
            Step();
    }
    void Plot(int x, int y)
    {
        // The pattern has to advance for pixels outside the limit too, or the dashes would shift
        // when part of a line is hidden.
        bool drawOn = Step();
        if (x < limit.left || x >= limit.right || y < limit.top || y >= limit.bottom)
            return;
        PixelSet& target = drawOn ? on : off;
        if (width <= 1) {
            target.Add(y, x, x + 1);
            return;
        }
        // Wide pens stamp a square around the point. Width 3 covers x - 1 to x + 1; for even
        // widths the extra pixel goes to the left and top, so width 4 covers x - 2 to x + 1.
        int lo = -(width / 2);
        for (int dy = 0; dy < width; ++dy)
            target.Add(y + lo + dy, x + lo, x + lo + width);
    }
    // Bresenham from a to b, leaving out b.
    void Bresenham(POINT a, POINT b)
    {
        // Leaving out the end lets connected segments share a point without drawing it twice. From
        // (0,0) to (4,2) the start values are dx = 4, dy = -2, err = 2, and the plotted pixels are
        // (0,0), (1,1), (2,1) and (3,2).
        int dx = std::abs(b.x - a.x), sx = a.x < b.x ? 1 : -1;
        int dy = -std::abs(b.y - a.y), sy = a.y < b.y ? 1 : -1;
        int err = dx + dy, x = a.x, y = a.y;
        while (x != b.x || y != b.y) {
            Plot(x, y);
            int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y += sy;
            }
        }
    }
    // The number of pixels Bresenham plots for a segment, needed to move the dash pattern over
    // parts that are not drawn. In 64 bits, as the distance between two ints may not fit an int.
    static int64_t Steps(int64_t ax, int64_t ay, int64_t bx, int64_t by)
    {
        return std::max(std::abs(bx - ax), std::abs(by - ay));
    }
    // The segment cut to the limit first, so that a line far longer than the surface costs no
    // more than the part that can be seen.
    void Segment(POINT a, POINT b)
    {
        auto inside = [&](POINT p) {
            return p.x >= limit.left && p.x < limit.right && p.y >= limit.top && p.y < limit.bottom;
        };
        // Fully visible segments skip the cut, so their pixels do not depend on any rounding.
        if (inside(a) && inside(b)) {
            Bresenham(a, b);
            return;
        }
        const double ax = a.x, ay = a.y, dx = double(b.x) - a.x, dy = double(b.y) - a.y;
        double t0 = 0, t1 = 1;
        // Narrows the visible part t0 to t1 of the line against one side of the limit. A negative
        // p means the line comes in across that side and can raise t0; a positive p means it goes
        // out and can lower t1. With p zero the line runs parallel and is visible only if it lies
        // on the inner side.
        auto edge = [&](double p, double q) {
            if (p == 0)
                return q >= 0;
            double t = q / p;
            if (p < 0) {
                if (t > t1)
                    return false;
                t0 = std::max(t0, t);
            } else {
                if (t < t0)
                    return false;
                t1 = std::min(t1, t);
            }
            return true;
        };
        const int64_t all = Steps(a.x, a.y, b.x, b.y);
        bool visible = edge(-dx, ax - limit.left) && edge(dx, limit.right - 1 - ax)
            && edge(-dy, ay - limit.top) && edge(dy, limit.bottom - 1 - ay) && t0 <= t1;
        // Even an invisible segment uses up its share of the pattern, so the next one in a
        // polyline starts in the right phase.
        if (!visible) {
            Skip(all);
            return;
        }
        POINT ca { int(std::lround(ax + t0 * dx)), int(std::lround(ay + t0 * dy)) };
        POINT cb { int(std::lround(ax + t1 * dx)), int(std::lround(ay + t1 * dy)) };
        Skip(Steps(a.x, a.y, ca.x, ca.y));
        Bresenham(ca, cb);
        // The cut end is an inner pixel of the line, so it must be drawn although Bresenham leaves
        // it out. From x = 0 to 1000 with limit 100 to 200: 100 skipped, 99 drawn up to 198, pixel
        // 199 plotted, 800 skipped, which adds up to the 1000 steps of the whole line.
        if (t1 < 1) {
            Plot(cb.x, cb.y);
            Skip(Steps(cb.x, cb.y, b.x, b.y) - 1);
        }
    }
};

bool PenVisible(const Pen& p)
{
    return p.style != PS_NULL;
}

// Dashes are used for pens one pixel wide; a wider styled pen draws a solid line. The limit is
// taken now, so the stroke should be drawn before the clip changes.
Stroke MakeStroke(const Pen& p, const DC& dc)
{
    Stroke s;
    s.limit = dc.Limit();
    s.width = std::max(1, p.width);
    if (s.width == 1 && p.style >= PS_DASH && p.style <= PS_DASHDOTDOT)
        s.dashes = &DashPattern(p.style);
    return s;
}

void DrawStroke(DC& d, Stroke& st, const Pen& p)
{
    // The stamps of a wide pen overlap heavily. Merging them first makes each pixel count once,
    // without which an XOR pen would cancel itself out.
    st.on.Normalize();
    st.off.Normalize();
    if (d.s.bkMode == OPAQUE && st.dashes)
        FillSet(d, st.off, d.s.bkColour, d.s.rop2);
    FillSet(d, st.on, PenColour(d, p), d.s.rop2);
}

// Converts to device coordinates and sorts the corners, so callers may give them in any order.
// Right and bottom stay exclusive.
RECT DeviceRect(const DC& d, int l, int t, int r, int b)
{
    POINT a = d.ToDevice(l, t), z = d.ToDevice(r, b);
    if (a.x > z.x)
        std::swap(a.x, z.x);
    if (a.y > z.y)
        std::swap(a.y, z.y);
    return { a.x, a.y, z.x, z.y };
}

// The outline band and the inside of a closed shape for a pen: the outline is centred on the
// shape's edge (inside it for PS_INSIDEFRAME), as wide as the pen.
void ShapeBounds(const Pen& p, const RECT& r, RECT* outer, RECT* inner)
{
    int w = std::max(1, p.width);
    if (p.style == PS_INSIDEFRAME) {
        *outer = r;
    } else {
        // For a 10 x 10 box and a pen of 3, half is 1: outer runs from -1 to 11 and inner from 2
        // to 8, so the band is centred on the border pixels 0 and 9. For a pen of 1, outer equals
        // the box.
        int half = w / 2;
        *outer = { r.left - half, r.top - half, r.right - 1 + (w - half), r.bottom - 1 + (w - half) };
    }
    *inner = { outer->left + w, outer->top + w, outer->right - w, outer->bottom - w };
}

// Shared by rectangle, ellipse and rounded rectangle. make(rect, w, limit) returns the shape's
// pixels, where w is how far the pen has eaten into it. The interior and the band around it are
// disjoint sets, so under a mixing raster operation no pixel is hit by both brush and pen.
template <typename MakeSet> bool DrawClosed(HDC hdc, int l, int t, int r, int b, MakeSet make)
{
    DC* d = GetDc(hdc);
    if (!d)
        return false;
    RECT dr = DeviceRect(*d, l, t, r, b);
    Pen* pen = PenOf(*d);
    bool nullBrush;
    COLORREF bc = BrushColour(d->s.brush, d, &nullBrush);
    // With a null pen the fill ends one pixel earlier on the right and bottom, as is usual in GDI.
    if (!PenVisible(*pen)) {
        if (!nullBrush)
            FillSet(*d, make(RECT { dr.left, dr.top, dr.right - 1, dr.bottom - 1 }, 0, d->Limit()), bc,
                d->s.rop2);
        return true;
    }
    RECT outer, inner;
    ShapeBounds(*pen, dr, &outer, &inner);
    int w = std::max(1, pen->width);
    const RECT limit = d->Limit();
    // If the pen is thicker than the shape, inner is turned inside out and make returns an empty
    // set; the band then covers the whole outer shape.
    PixelSet in = make(inner, w, limit);
    if (!nullBrush)
        FillSet(*d, in, bc, d->s.rop2);
    Stroke st = MakeStroke(*pen, *d);
    if (st.dashes) {
        // A styled one-pixel outline follows the shape's border pixels in order.
        PixelSet band = PixelSet::Combine(make(outer, 0, limit), in, PixelSet::Op::Diff);
        for (size_t i = 0; i < band.rows.size(); ++i)
            for (auto& s : band.rows[i])
                for (int x = s.x0; x < s.x1; ++x)
                    st.Plot(x, band.top + int(i));
        DrawStroke(*d, st, *pen);
        return true;
    }
    FillSet(
        *d, PixelSet::Combine(make(outer, 0, limit), in, PixelSet::Op::Diff), PenColour(*d, *pen), d->s.rop2);
    return true;
}

} // namespace

bool LineTo(HDC hdc, int x, int y)
{
    KEX_DC_OR(false);
    Pen* pen = PenOf(*d);
    POINT a = d->ToDevice(d->s.position.x, d->s.position.y), b = d->ToDevice(x, y);
    // The position moves before the pen is checked, so a null pen works like MoveToEx.
    d->s.position = { x, y };
    if (!PenVisible(*pen))
        return true;
    Stroke st = MakeStroke(*pen, *d);
    st.Segment(a, b);
    DrawStroke(*d, st, *pen);
    return true;
}

// All segments go into one stroke: the dash pattern runs on across the corners, and the joints are
// painted once. The current position is neither used nor changed.
bool Polyline(HDC hdc, const POINT* points, int count)
{
    KEX_DC_OR(false);
    if (!points || count < 2)
        return false;
    Pen* pen = PenOf(*d);
    if (!PenVisible(*pen))
        return true;
    Stroke st = MakeStroke(*pen, *d);
    for (int i = 0; i + 1 < count; ++i)
        st.Segment(d->ToDevice(points[i].x, points[i].y), d->ToDevice(points[i + 1].x, points[i + 1].y));
    DrawStroke(*d, st, *pen);
    return true;
}

bool Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    return DrawClosed(hdc, left, top, right, bottom, [](const RECT& r, int, const RECT& lim) {
        return PixelSet::FromRect(r.left, r.top, r.right, r.bottom, lim);
    });
}

bool Ellipse(HDC hdc, int left, int top, int right, int bottom)
{
    return DrawClosed(hdc, left, top, right, bottom, [](const RECT& r, int, const RECT& lim) {
        return EllipseSet(r.left, r.top, r.right, r.bottom, lim);
    });
}

bool RoundRect(HDC hdc, int left, int top, int right, int bottom, int ew, int eh)
{
    // The inner corner ellipse is smaller by twice the pen width, so its radius shrinks by the
    // width and the band stays even around the corner: ew = 20 with a pen of 3 gives 14, radius 10
    // against 7.
    return DrawClosed(hdc, left, top, right, bottom, [ew, eh](const RECT& r, int w, const RECT& lim) {
        return RoundRectSet(
            r.left, r.top, r.right, r.bottom, std::max(0, ew - 2 * w), std::max(0, eh - 2 * w), lim);
    });
}

// Two points are accepted: there is nothing to fill, but the outline is still drawn. The fill
// comes first so that the outline lies on top of it.
bool Polygon(HDC hdc, const POINT* points, int count)
{
    KEX_DC_OR(false);
    if (!points || count < 2)
        return false;
    std::vector<POINT> dev(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        dev[size_t(i)] = d->ToDevice(points[i].x, points[i].y);
    bool nullBrush;
    COLORREF bc = BrushColour(d->s.brush, d, &nullBrush);
    if (!nullBrush)
        FillSet(*d, PolygonSet(dev.data(), count, d->s.polyFill, d->Limit()), bc, d->s.rop2);
    Pen* pen = PenOf(*d);
    if (PenVisible(*pen)) {
        Stroke st = MakeStroke(*pen, *d);
        // The modulo adds the closing edge from the last point back to the first.
        for (int i = 0; i < count; ++i)
            st.Segment(dev[size_t(i)], dev[size_t((i + 1) % count)]);
        DrawStroke(*d, st, *pen);
    }
    return true;
}

// Paints by plain copy, whatever raster operation the context has set. The brush may also be a
// system colour index plus one. A null brush counts as success with nothing to do.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    KEX_DC_OR(0);
    if (!rect)
        return 0;
    bool null;
    COLORREF c = BrushColour(brush, d, &null);
    if (null)
        return 1;
    RECT r = DeviceRect(*d, rect->left, rect->top, rect->right, rect->bottom);
    FillSet(*d, PixelSet::FromRect(r.left, r.top, r.right, r.bottom, d->Limit()), c, R2_COPYPEN);
    return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    KEX_DC_OR(0);
    if (!rect)
        return 0;
    bool null;
    COLORREF c = BrushColour(brush, d, &null);
    if (null)
        return 1;
    RECT r = DeviceRect(*d, rect->left, rect->top, rect->right, rect->bottom);
    const RECT lim = d->Limit();
    // Both rectangles are cut to the same limit, so no false border appears where a large frame
    // leaves the visible area. A rectangle up to two pixels wide or high has no inside and is
    // filled completely.
    PixelSet frame = PixelSet::Combine(PixelSet::FromRect(r.left, r.top, r.right, r.bottom, lim),
        PixelSet::FromRect(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1, lim), PixelSet::Op::Diff);
    FillSet(*d, frame, c, R2_COPYPEN);
    return 1;
}

bool InvertRect(HDC hdc, const RECT* rect)
{
    KEX_DC_OR(false);
    if (!rect)
        return false;
    RECT r = DeviceRect(*d, rect->left, rect->top, rect->right, rect->bottom);
    // The colour is irrelevant, as R2_NOT looks at the destination alone. Inverting the same area
    // again brings back the old picture.
    FillSet(*d, PixelSet::FromRect(r.left, r.top, r.right, r.bottom, d->Limit()), 0, R2_NOT);
    return true;
}

// Returns the colour really stored, which on a palette surface is the nearest entry and may differ
// from the one asked for. A point outside the clip is not written and gives CLR_INVALID.
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour)
{
    KEX_DC_OR(CLR_INVALID);
    POINT p = d->ToDevice(x, y);
    // ClipSet lies within the surface, so a point that passes can be read back without another
    // check.
    if (!d->ClipSet().Contains(p.x, p.y))
        return CLR_INVALID;
    Surface sf = d->GetSurface();
    Rop2Span(sf, p.y, p.x, p.x + 1, ToPixel(sf, ColorRefToXrgb(colour)), R2_COPYPEN);
    return XrgbToColorRef(ReadPixel(sf, p.x, p.y));
}

// Reading depends on the surface bounds and not on the clip, unlike SetPixel.
COLORREF GetPixel(HDC hdc, int x, int y)
{
    KEX_DC_OR(CLR_INVALID);
    POINT p = d->ToDevice(x, y);
    Surface sf = d->GetSurface();
    if (!sf.Valid() || p.x < 0 || p.y < 0 || p.x >= sf.width || p.y >= sf.height)
        return CLR_INVALID;
    return XrgbToColorRef(ReadPixel(sf, p.x, p.y));
}

bool DrawEdge(HDC hdc, RECT* rect, uint32_t edge, uint32_t flags)
{
    KEX_DC_OR(false);
    if (!rect)
        return false;
    RECT r = *rect;
    auto line = [&](int l, int t, int rr, int b, COLORREF c) {
        RECT x = DeviceRect(*d, l, t, rr, b);
        FillSet(*d, PixelSet::FromRect(x.left, x.top, x.right, x.bottom, d->Limit()), c, R2_COPYPEN);
    };
    // Draws a one-pixel frame and then moves r in by one on all sides, whichever sides flags asked
    // for. Two rings thus nest: a 10 x 10 rectangle ends up as (2, 2, 8, 8). Right and bottom come
    // last and so own the corners they share with the lighter or darker sides.
    auto ring = [&](COLORREF topLeft, COLORREF bottomRight) {
        if (r.Width() <= 0 || r.Height() <= 0)
            return;
        if (flags & 1)
            line(r.left, r.top, r.left + 1, r.bottom, topLeft); // left
        if (flags & 2)
            line(r.left, r.top, r.right, r.top + 1, topLeft); // top
        if (flags & 4)
            line(r.right - 1, r.top, r.right, r.bottom, bottomRight); // right
        if (flags & 8)
            line(r.left, r.bottom - 1, r.right, r.bottom, bottomRight); // bottom
        r = { r.left + 1, r.top + 1, r.right - 1, r.bottom - 1 };
    };
    // The outer ring must come first, since the inner one uses the rectangle it leaves. If raised
    // and sunken are both set for a ring, raised wins. On return rect holds the space inside the
    // edge.
    if (edge & BDR_RAISEDOUTER)
        ring(GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW));
    else if (edge & BDR_SUNKENOUTER)
        ring(GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_3DHILIGHT));
    if (edge & BDR_RAISEDINNER)
        ring(GetSysColor(COLOR_3DHILIGHT), GetSysColor(COLOR_BTNSHADOW));
    else if (edge & BDR_SUNKENINNER)
        ring(GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
    *rect = r;
    return true;
}

// Dots every other pixel along the border, drawn with XOR so that a second call with the same
// rectangle removes them.
bool DrawFocusRect(HDC hdc, const RECT* rect)
{
    KEX_DC_OR(false);
    if (!rect)
        return false;
    RECT r = DeviceRect(*d, rect->left, rect->top, rect->right, rect->bottom);
    // Dots outside the limit cannot be seen; the pattern keeps its phase from the true corner.
    const RECT lim = d->Limit();
    PixelSet dots;
    auto dot = [&](int x, int y) {
        if (x >= lim.left && x < lim.right && y >= lim.top && y < lim.bottom)
            dots.Add(y, x, x + 1);
    };
    // Starting the loops at the limit keeps a huge rectangle cheap, while the parity is still
    // measured from r.left, so the dots do not move when the clip does.
    for (int x = std::max(r.left, lim.left); x < std::min(r.right, lim.right); ++x)
        if (((x - r.left) & 1) == 0) {
            dot(x, r.top);
            dot(x, r.bottom - 1);
        }
    for (int y = std::max(r.top, lim.top); y < std::min(r.bottom, lim.bottom); ++y)
        if (((y - r.top) & 1) == 0) {
            dot(r.left, y);
            dot(r.right - 1, y);
        }
    // Both loops can add the same corner. Merging is needed here, because a corner inverted twice
    // would vanish.
    dots.Normalize();
    FillSet(*d, dots, 0xFFFFFF, R2_XORPEN);
    return true;
}

// ---- regions -----------------------------------------------------------------------------------------

static HRGN NewRegion(PixelSet set)
{
    auto r = std::make_shared<Region>();
    r->set = std::move(set);
    return Sys().Add(r);
}

// The corners are sorted, so a reversed rectangle gives the same region. Equal edges give an empty
// region with a valid handle.
HRGN CreateRectRgn(int l, int t, int r, int b)
{
    if (l > r)
        std::swap(l, r);
    if (t > b)
        std::swap(t, b);
    return NewRegion(PixelSet::FromRect(l, t, r, b));
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode)
{
    if (!points || count < 3) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return NewRegion(PolygonSet(points, count, fillMode));
}

HRGN CreateEllipticRgn(int l, int t, int r, int b)
{
    return NewRegion(EllipseSet(l, t, r, b));
}

// dest must be an existing region and is overwritten. It may also be one of the sources, since the
// result is complete before it is stored. RGN_COPY does not look at b.
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode)
{
    System& s = Sys();
    Region* d = s.Get<Region>(dest, Kind::Region);
    Region* ra = s.Get<Region>(a, Kind::Region);
    if (!d || !ra)
        return ERROR;
    if (mode == RGN_COPY) {
        d->set = ra->set;
        return RegionType(d->set);
    }
    Region* rb = s.Get<Region>(b, Kind::Region);
    if (!rb)
        return ERROR;
    PixelSet::Op op = mode == RGN_AND ? PixelSet::Op::And
        : mode == RGN_OR              ? PixelSet::Op::Or
        : mode == RGN_XOR             ? PixelSet::Op::Xor
                                      : PixelSet::Op::Diff;
    // The chain above ends in Diff for anything it does not know, so unknown modes are stopped
    // here, before dest is touched.
    if (mode < RGN_AND || mode > RGN_DIFF)
        return ERROR;
    d->set = PixelSet::Combine(ra->set, rb->set, op);
    return RegionType(d->set);
}

bool PtInRegion(HRGN region, int x, int y)
{
    Region* r = Sys().Get<Region>(region, Kind::Region);
    return r && r->set.Contains(x, y);
}

int GetRgnBox(HRGN region, RECT* box)
{
    Region* r = Sys().Get<Region>(region, Kind::Region);
    if (!r)
        return ERROR;
    if (box)
        *box = r->set.Box();
    return RegionType(r->set);
}

int OffsetRgn(HRGN region, int dx, int dy)
{
    Region* r = Sys().Get<Region>(region, Kind::Region);
    if (!r)
        return ERROR;
    r->set.Offset(dx, dy);
    return RegionType(r->set);
}

// Regions hold logical coordinates when painted, so a copy is shifted to the device position and
// the region itself stays as it was. FillRgn copies the colour plainly, PaintRgn applies the
// raster operation of the context.
static bool PaintRegion(HDC hdc, HRGN region, HBRUSH brush, bool useRop)
{
    KEX_DC_OR(false);
    Region* r = Sys().Get<Region>(region, Kind::Region);
    if (!r)
        return false;
    bool null;
    COLORREF c = BrushColour(brush, d, &null);
    if (null)
        return true;
    PixelSet set = r->set;
    POINT o = d->ToDevice(0, 0);
    set.Offset(o.x, o.y);
    FillSet(*d, std::move(set), c, useRop ? d->s.rop2 : R2_COPYPEN);
    return true;
}

bool FillRgn(HDC hdc, HRGN region, HBRUSH brush)
{
    return PaintRegion(hdc, region, brush, false);
}

bool PaintRgn(HDC hdc, HRGN region)
{
    DC* d = GetDc(hdc);
    return d && PaintRegion(hdc, region, d->s.brush, true);
}

bool FrameRgn(HDC hdc, HRGN region, HBRUSH brush, int width, int height)
{
    KEX_DC_OR(false);
    Region* r = Sys().Get<Region>(region, Kind::Region);
    if (!r)
        return false;
    bool null;
    COLORREF c = BrushColour(brush, d, &null);
    if (null)
        return true;
    // The frame is the region less the region eroded by width x height.
    width = std::clamp(width, 1, 64);
    height = std::clamp(height, 1, 64);
    // Erosion by a width x height rectangle is separable: first the columns, then the rows.
    PixelSet across = r->set;
    // A pixel survives if all pixels up to width to its left and right are in the region too: a
    // row [0, 10) with width 2 shrinks to [2, 8). The shifts in between are needed, since testing
    // the far ones alone would miss holes narrower than the frame.
    for (int dx = -width; dx <= width; ++dx) {
        if (dx == 0)
            continue;
        PixelSet moved = r->set;
        moved.Offset(dx, 0);
        across = PixelSet::Combine(across, moved, PixelSet::Op::And);
    }
    PixelSet eroded = across;
    for (int dy = -height; dy <= height; ++dy) {
        if (dy == 0)
            continue;
        // Starts from the result of the first pass, not from the region, so the two passes
        // together test a full rectangle around each pixel, corners included.
        PixelSet moved = across;
        moved.Offset(0, dy);
        eroded = PixelSet::Combine(eroded, moved, PixelSet::Op::And);
    }
    PixelSet frame = PixelSet::Combine(r->set, eroded, PixelSet::Op::Diff);
    POINT o = d->ToDevice(0, 0);
    frame.Offset(o.x, o.y);
    FillSet(*d, std::move(frame), c, R2_COPYPEN);
    return true;
}

// ---- text ----------------------------------------------------------------------------------------

namespace win {
// A font that has been deleted falls back to scale 1, so text can still be measured and drawn.
int GlyphScale(const DC& dc)
{
    Font* f = Sys().Get<Font>(dc.s.font, Kind::Font);
    return f ? f->scale : 1;
}
} // namespace win

// All characters have the same cell, so average and maximum width are equal, and ascent plus
// descent make up the height exactly.
bool GetTextMetrics(HDC hdc, TEXTMETRIC* tm)
{
    KEX_DC_OR(false);
    if (!tm)
        return false;
    int s = GlyphScale(*d);
    tm->tmHeight = kCellHeight * s;
    tm->tmAscent = kAscent * s;
    tm->tmDescent = (kCellHeight - kAscent) * s;
    tm->tmAveCharWidth = kCellWidth * s;
    tm->tmMaxCharWidth = kCellWidth * s;
    tm->tmInternalLeading = 0;
    tm->tmExternalLeading = 0;
    return true;
}

bool GetTextExtentPoint32(HDC hdc, std::string_view text, SIZE* size)
{
    KEX_DC_OR(false);
    if (!size)
        return false;
    int s = GlyphScale(*d);
    *size = { TextWidth(text, s), kCellHeight * s };
    return true;
}

// Draws one line with its top left corner at the logical point x, y. underline is the index of a
// character to underline, or -1 for none; clip is in device coordinates and may be null.
static void TextBox(DC& d, int x, int y, std::string_view text, int scale, int underline, const RECT* clip)
{
    POINT p = d.ToDevice(x, y);
    int w = TextWidth(text, scale), h = kCellHeight * scale;
    // The background is laid first, so the glyphs land on top of it. It is copied in plainly,
    // whatever raster operation is set.
    if (d.s.bkMode == OPAQUE) {
        PixelSet box = PixelSet::FromRect(p.x, p.y, p.x + w, p.y + h);
        if (clip)
            box.ClipTo(*clip);
        FillSet(d, box, d.s.bkColour, R2_COPYPEN);
    }
    if (clip) {
        // Glyphs outside the clip rectangle are cut by a temporary clip.
        DcState keep = d.s;
        // The temporary clip may only narrow what the caller has set. Surface and paint rectangle
        // need no care here, because ClipSet adds them while the glyphs are drawn.
        PixelSet c
            = d.s.hasClip ? d.s.clip : PixelSet::FromRect(clip->left, clip->top, clip->right, clip->bottom);
        if (d.s.hasClip)
            c.ClipTo(*clip);
        d.s.clip = c;
        d.s.hasClip = true;
        DrawGlyphs(d, p.x, p.y, text, scale, d.s.textColour, underline);
        // The saved state has to be put back on every way out, or the narrowed clip would stay in
        // force for later calls.
        d.s = keep;
    } else {
        DrawGlyphs(d, p.x, p.y, text, scale, d.s.textColour, underline);
    }
}

bool TextOut(HDC hdc, int x, int y, std::string_view text)
{
    KEX_DC_OR(false);
    int s = GlyphScale(*d);
    int w = TextWidth(text, s);
    uint32_t a = d->s.textAlign;
    // TA_CENTER contains the bit of TA_RIGHT (6 and 2), and TA_BASELINE that of TA_BOTTOM (24 and
    // 8). The combined values must therefore be tested in full and first, or centred text would be
    // set flush right.
    if ((a & TA_CENTER) == TA_CENTER)
        x -= w / 2;
    else if (a & TA_RIGHT)
        x -= w;
    if ((a & TA_BASELINE) == TA_BASELINE)
        y -= kAscent * s;
    else if (a & TA_BOTTOM)
        y -= kCellHeight * s;
    TextBox(*d, x, y, text, s, -1, nullptr);
    return true;
}

namespace {
struct TextLine {
    std::string text;
    int underline = -1; // index of the mnemonic character
};

// Removes '&' marks: "&&" is a literal ampersand, "&x" underlines x.
TextLine StripPrefix(std::string_view s, bool prefix)
{
    // Turns "A&&B&C" into "A&BC" with underline 3. The index counts bytes of the stripped text,
    // and with several marks the last one wins. A lone '&' at the very end is kept as a character.
    TextLine out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (prefix && s[i] == '&' && i + 1 < s.size()) {
            if (s[i + 1] != '&')
                out.underline = int(out.text.size());
            ++i;
        }
        out.text.push_back(s[i]);
    }
    return out;
}
} // namespace

// Works in stages: split into lines, wrap, shorten with dots, then measure or draw. As DT_CALCRECT
// leaves after the first three, it measures the same lines that drawing would produce. The return
// value is the height of all lines.
int DrawText(HDC hdc, std::string_view text, RECT* rect, uint32_t format)
{
    KEX_DC_OR(0);
    if (!rect)
        return 0;
    int s = GlyphScale(*d);
    int lh = kCellHeight * s;
    int width = rect->right - rect->left;
    bool prefix = !(format & DT_NOPREFIX);
    std::vector<TextLine> lines;
    if (format & DT_SINGLELINE) {
        std::string one(text);
        // A single line has no breaks: line feeds become spaces and carriage returns vanish,
        // before the '&' marks are counted.
        std::replace(one.begin(), one.end(), '\n', ' ');
        one.erase(std::remove(one.begin(), one.end(), '\r'), one.end());
        lines.push_back(StripPrefix(one, prefix));
    } else {
        size_t start = 0;
        // The <= lets a text that ends in a line feed yield a last empty line, and an empty text
        // one empty line; both count towards the height.
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            std::string_view part
                = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            if (!part.empty() && part.back() == '\r')
                part.remove_suffix(1);
            TextLine line = StripPrefix(part, prefix);
            if ((format & DT_WORDBREAK) && width > 0) {
                // Break at spaces so that each piece fits the width (a long word stays whole):
                // the cut is the last space whose text before it fits. Every character takes
                // one cell, so one pass forward finds it (measuring each candidate again made a
                // long paragraph cost the cube of its length).
                const int64_t cell = int64_t(kCellWidth) * s;
                std::string_view rest = line.text;
                int64_t restChars = TextWidth(rest, 1) / kCellWidth;
                int ul = line.underline;
                // Example with a width of 10 cells: "hello big world" has 15 characters, the last
                // fitting space is at byte 9, so "hello big" is cut off. 15 - (9 + 1) = 5
                // characters remain and fit.
                while (restChars * cell > width) {
                    size_t cut = std::string::npos;
                    int64_t chars = 0, charsBeforeCut = 0; // characters before byte i, and before the cut
                    for (size_t i = 0; i < rest.size() && chars * cell <= width; ++i) {
                        // A space at the very start is not a cut, since it would produce an empty
                        // piece.
                        if (i >= 1 && rest[i] == ' ') {
                            cut = i;
                            charsBeforeCut = chars;
                        }
                        // In UTF-8, bytes of the form 10xxxxxx continue a character and take no
                        // cell of their own.
                        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80)
                            ++chars;
                    }
                    if (cut == std::string::npos)
                        break;
                    lines.push_back({ std::string(rest.substr(0, cut)), ul >= 0 && ul < int(cut) ? ul : -1 });
                    // The mark moves with its character: behind a cut at 5, index 7 becomes 7 - 5
                    // - 1 = 1. If it was in the piece just stored, the rest has none.
                    ul = ul > int(cut) ? ul - int(cut) - 1 : -1;
                    rest.remove_prefix(cut + 1);
                    restChars -= charsBeforeCut + 1; // the text before the cut and its space
                }
                lines.push_back({ std::string(rest), ul });
            } else {
                lines.push_back(line);
            }
            if (nl == std::string_view::npos)
                break;
            start = nl + 1;
        }
    }
    if ((format & DT_END_ELLIPSIS) && width > 0) {
        for (auto& l : lines) {
            int w = TextWidth(l.text, s);
            if (w <= width)
                continue;
            // Drop bytes from the end until the text and the dots fit; only a byte that starts
            // a character gives back a cell (counted as we go: measuring anew was quadratic).
            const int dots = TextWidth("...", s);
            // The width drops when the leading byte of a character is removed, and its
            // continuation bytes go before that, so the loop cannot stop in the middle of a
            // character. Ten characters in a width of eight cells are cut to five plus the dots.
            // If not even the dots fit, they alone remain.
            while (!l.text.empty() && w + dots > width) {
                if ((static_cast<unsigned char>(l.text.back()) & 0xC0) != 0x80)
                    w -= kCellWidth * s;
                l.text.pop_back();
            }
            l.text += "...";
        }
    }
    int total = lh * int(lines.size());
    if (format & DT_CALCRECT) {
        int maxW = 0;
        for (auto& l : lines)
            maxW = std::max(maxW, TextWidth(l.text, s));
        // Wrapped text keeps the width it was wrapped to, unless a word that could not be broken
        // sticks out. Without wrapping, the width becomes that of the longest line.
        if (!(format & DT_WORDBREAK) || maxW > width)
            rect->right = rect->left + maxW;
        rect->bottom = rect->top + total;
        return total;
    }
    int y = rect->top;
    // Vertical placement applies to single lines; several lines start at the top.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            y = rect->top + (rect->bottom - rect->top - lh) / 2;
        else if (format & DT_BOTTOM)
            y = rect->bottom - lh;
    }
    // Taken in device coordinates, as TextBox expects for its clip, while x and y stay logical and
    // are converted there.
    RECT clip = DeviceRect(*d, rect->left, rect->top, rect->right, rect->bottom);
    for (auto& l : lines) {
        int w = TextWidth(l.text, s);
        int x = rect->left;
        // A line wider than the rectangle gives a negative offset when centred, so it sticks out
        // on both sides and is cut evenly, unless DT_NOCLIP is set.
        if (format & DT_CENTER)
            x = rect->left + (width - w) / 2;
        else if (format & DT_RIGHT)
            x = rect->right - w;
        TextBox(*d, x, y, l.text, s, l.underline, (format & DT_NOCLIP) ? nullptr : &clip);
        y += lh;
    }
    return total;
}

} // namespace kexplat
