/*
 * Turns a profile check report into a PNG picture. DrawErrorMap reads the report rows into
 * ReportPatch records, converts both L*a*b* colours of each to sRGB through lcms, sums up the
 * differences and paints one cell per patch on a Canvas. The cells are placed by the chart
 * template when one is given, otherwise on a grid in report order. Canvas writes shapes straight
 * into the bitmap that GDI also draws the text on, so Ok() has to be checked before the first
 * drawing call. The file is written last, once patches and legend are complete.
 */
#include "profiling/kexdemap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "colour/kexcatalog.h"
#include "colour/kexlcms.h"
#include "foundation/kexerror.h"
#include "measurements/kexit8.h"
#include "platform/win/kexgdi.h"

using namespace kexplat;

namespace {

// One complete report row. lab is the profile's result and ref the reference; rgb and refRgb stay
// 0 until DrawErrorMap has run both through the sRGB transform, and hold 0x00RRGGBB.
struct ReportPatch {
    std::string name;
    double de = 0, de2000 = 0;
    double lab[3] = { 0, 0, 0 }, ref[3] = { 0, 0, 0 };
    uint32_t rgb = 0, refRgb = 0;
};

// One template row. Chart units run from 0 to 65535 over the full width and the full height alike,
// so a unit in x need not be as long as a unit in y.
struct Place {
    std::string name;
    double x = 0, y = 0, w = 0, h = 0; // chart units, y upwards
};

// Finds a field by its exact name, case included. The first match wins and -1 means the field is
// absent.
int Column(const KEXIT8Data& d, const std::string& field)
{
    std::vector<std::string> f = d.DataFormat();
    for (size_t i = 0; i < f.size(); ++i)
        if (f[i] == field)
            return int(i);
    return -1;
}

// Accepts a value only when the whole text is one finite number: "1.5" passes, while "", "1.5x"
// and "nan" fail. *v may already be overwritten when it returns false, so callers drop the row.
bool Number(const KEXIT8Data& d, int col, int row, double* v)
{
    std::string s = d.Value(col, row);
    if (s.empty())
        return false;
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(*v);
}

// The drawing surface: a 32-bit top-down DIB section in a memory DC, written to directly for the
// shapes and through the DC for text.
class Canvas {
public:
    // When a handle or the pixel memory cannot be had, this returns early with px_ still null,
    // which is what Ok() reports. The destructor then releases whatever was obtained.
    Canvas(int w, int h)
        : w_(w)
        , h_(h)
    {
        dc_ = CreateCompatibleDC(0);
        BITMAPINFO info {};
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        bmp_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits);
        if (!dc_ || !bmp_ || !bits)
            return;
        old_ = SelectObject(dc_, bmp_);
        px_ = static_cast<uint32_t*>(bits);
        std::fill(px_, px_ + size_t(w) * size_t(h), 0xF4F4F4u);
        SetBkMode(dc_, TRANSPARENT);
    }
    ~Canvas()
    {
        // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back
        // in first, then the bitmap is deleted, then the DC.
        if (old_)
            SelectObject(dc_, old_);
        if (bmp_)
            DeleteObject(bmp_);
        if (dc_)
            DeleteDC(dc_);
    }
    // A copy would release the same DC and bitmap a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool Ok() const { return px_ != nullptr; }
    HDC Dc() const { return dc_; }
    // Clips every write to the canvas, so the shapes below may overhang its edges. It does not
    // test px_, hence the need for Ok() beforehand.
    void Set(int x, int y, uint32_t c)
    {
        if (x >= 0 && y >= 0 && x < w_ && y < h_)
            px_[size_t(y) * size_t(w_) + size_t(x)] = c;
    }
    // x1 and y1 are exclusive; a rectangle with x1 <= x0 or y1 <= y0 paints nothing.
    void Fill(int x0, int y0, int x1, int y1, uint32_t c)
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                Set(x, y, c);
    }
    void Frame(int x0, int y0, int x1, int y1, int t, uint32_t c)
    {
        Fill(x0, y0, x1, y0 + t, c);
        Fill(x0, y1 - t, x1, y1, c);
        Fill(x0, y0, x0 + t, y1, c);
        Fill(x1 - t, y0, x1, y1, c);
    }
    void Text(int x, int y, const std::string& s, uint32_t rgb)
    {
        // Canvas colours keep red in the high byte, GDI's RGB() puts it in the low one, so the
        // channels are taken apart and packed again.
        SetTextColor(dc_, RGB(int(rgb >> 16) & 0xFF, int(rgb >> 8) & 0xFF, int(rgb) & 0xFF));
        TextOut(dc_, x, y, s);
    }
    int TextWidth(const std::string& s)
    {
        SIZE sz {};
        GetTextExtentPoint32(dc_, s, &sz);
        return sz.cx;
    }

private:
    int w_, h_;
    HDC dc_ = 0;
    HBITMAP bmp_ = 0;
    HGDIOBJ old_ = 0;
    uint32_t* px_ = nullptr;
};

// A patch cell: the reference colour above the diagonal from its lower-left to its upper-right
// corner, the profile's colour below it, a frame of the error's colour, and the name and
// CIEDE2000 figure where they fit.
void DrawPatch(Canvas& c, int x0, int y0, int x1, int y1, const ReportPatch& p)
{
    int w = x1 - x0, h = y1 - y0;
    // In a 10 by 10 cell, pixel (2, 3) gives 20 + 30 = 50 < 100 and takes the reference colour;
    // (6, 5) gives 110 and takes the profile's. The 64-bit products cannot overflow for large
    // cells.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // Upper left when (x, y) lies above the line from (x0, y1) to (x1, y0).
            bool upper = int64_t(x - x0) * h + int64_t(y - y0) * w < int64_t(w) * h;
            c.Set(x, y, upper ? p.refRgb : p.rgb);
        }
    // The frame is a twelfth of the shorter side, held to 2 to 8 pixels: a 60 pixel cell gets 5.
    int t = std::clamp(std::min(w, h) / 12, 2, 8);
    c.Frame(x0, y0, x1, y1, t, ErrorMapFrameColour(p.de2000));
    char fig[32];
    std::snprintf(fig, sizeof fig, "%.1f", p.de2000);
    // Black ink on colours with L* above 55, white on darker ones. The name stands on the
    // reference half and the figure on the profile half, so each is judged by its own colour.
    auto ink = [](const double* lab) { return lab[0] > 55 ? 0x000000u : 0xFFFFFFu; };
    // Both texts ask for room for two 13 pixel lines plus the frame, so that name and figure
    // cannot overlap: with a 2 pixel frame the cell must be at least 30 high.
    if (c.TextWidth(p.name) + 2 * t + 2 <= w && 2 * 13 + 2 * t <= h)
        c.Text(x0 + t + 1, y0 + t, p.name, ink(p.ref));
    if (c.TextWidth(fig) + 2 * t + 2 <= w && 2 * 13 + 2 * t <= h)
        c.Text(x1 - t - 1 - c.TextWidth(fig), y1 - t - 13, fig, ink(p.lab));
}

void DrawMissing(Canvas& c, int x0, int y0, int x1, int y1)
{
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            c.Set(x, y, ((x - x0) + (y - y0)) % 8 < 2 ? 0x808080u : 0xFFFFFFu);
    c.Frame(x0, y0, x1, y1, 1, 0x808080u);
}

} // namespace

unsigned ErrorMapFrameColour(double de2000)
{
    // Red is tested first and in negated form, since a NaN fails every comparison. A figure on a
    // limit belongs to the worse band: 2.0 is orange, not yellow.
    if (!(de2000 < 4))
        return 0xE02020u; // red (also for a figure that is not a number)
    if (de2000 < 1)
        return 0x20B020u;
    if (de2000 < 2)
        return 0xF0E020u;
    return 0xF09020u;
}

// Both summary and why may be null. summary is filled only on success and why only on failure.
bool DrawErrorMap(const std::string& report, const std::string& chart, const std::string& png,
    KEXErrorMapSummary* summary, std::string* why)
{
    auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    std::unique_ptr<KEXIT8Data> r = KEXIT8Data::LoadFile(report);
    if (!r)
        return fail("The report cannot be read: " + report);
    int cName = Column(*r, "SAMPLE_ID"), cDe = Column(*r, "LAB_DE"), cDe2000 = Column(*r, "LAB_DE_2000");
    int cLab[3] = { Column(*r, "LAB_L"), Column(*r, "LAB_A"), Column(*r, "LAB_B") };
    int cRef[3] = { Column(*r, "REF_LAB_L"), Column(*r, "REF_LAB_A"), Column(*r, "REF_LAB_B") };
    if (cName < 0 || cDe < 0 || cDe2000 < 0 || cLab[0] < 0 || cLab[1] < 0 || cLab[2] < 0 || cRef[0] < 0
        || cRef[1] < 0 || cRef[2] < 0)
        return fail("Not a profile check report (it lacks SAMPLE_ID, LAB_DE, LAB_DE_2000, LAB_L/A/B or "
                    "REF_LAB_L/A/B): "
            + report);

    std::vector<ReportPatch> patches;
    for (int32_t row = 0; row < r->PatchCount(); ++row) {
        ReportPatch p;
        p.name = r->Value(cName, row);
        // A row counts only with a name and all eight numbers; the first one that fails drops the
        // row without an error.
        bool ok = !p.name.empty() && Number(*r, cDe, row, &p.de) && Number(*r, cDe2000, row, &p.de2000);
        for (int i = 0; i < 3 && ok; ++i)
            ok = Number(*r, cLab[i], row, &p.lab[i]) && Number(*r, cRef[i], row, &p.ref[i]);
        if (ok)
            patches.push_back(p);
    }
    // This also keeps the divisions by s.patches further down from dividing by zero.
    if (patches.empty())
        return fail("The report holds no patch: " + report);

    // Both colours into sRGB (relative colorimetric from L*a*b* D50).
    {
        kexlcms::ProfilePtr lab(cmsCreateLab4ProfileTHR(kexlcms::Context(), nullptr));
        kexlcms::ProfilePtr srgb = OpenProfileByName("sRGB");
        if (!lab || !srgb)
            return fail("The sRGB profile is not available");
        kexlcms::TransformPtr t(cmsCreateTransformTHR(kexlcms::Context(), lab.get(), TYPE_Lab_DBL, srgb.get(),
            TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE));
        if (!t)
            return fail("The colours cannot be converted to sRGB");
        for (ReportPatch& p : patches) {
            uint8_t a[3], b[3];
            cmsDoTransform(t.get(), p.lab, a, 1);
            cmsDoTransform(t.get(), p.ref, b, 1);
            p.rgb = uint32_t(a[0]) << 16 | uint32_t(a[1]) << 8 | a[2];
            p.refRgb = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
        }
    }

    KEXErrorMapSummary s;
    for (const ReportPatch& p : patches) {
        s.meanDE += p.de;
        s.meanDE2000 += p.de2000;
        s.maxDE = std::max(s.maxDE, p.de);
        s.maxDE2000 = std::max(s.maxDE2000, p.de2000);
    }
    s.patches = int(patches.size());
    s.meanDE /= s.patches;
    s.meanDE2000 /= s.patches;

    // Where the patches go.
    std::vector<Place> places;
    if (!chart.empty()) {
        std::unique_ptr<KEXIT8Data> t = KEXIT8Data::LoadFile(chart);
        if (!t)
            return fail("The chart template cannot be read: " + chart);
        int cn = Column(*t, "SAMPLE_ID"), cx = Column(*t, "POS_X"), cy = Column(*t, "POS_Y"),
            cw = Column(*t, "SIZE_X"), ch = Column(*t, "SIZE_Y");
        // A template without SAMPLE_ID is taken to have the patch names in its first column.
        if (cn < 0)
            cn = 0;
        if (cx < 0 || cy < 0 || cw < 0 || ch < 0)
            return fail("Not a chart template (it lacks POS_X, POS_Y, SIZE_X or SIZE_Y): " + chart);
        for (int32_t row = 0; row < t->PatchCount(); ++row) {
            Place pl;
            pl.name = t->Value(cn, row);
            // Rows without a positive size are left out, which also keeps the sum of heights above
            // zero for the aspect below.
            if (!pl.name.empty() && Number(*t, cx, row, &pl.x) && Number(*t, cy, row, &pl.y)
                && Number(*t, cw, row, &pl.w) && Number(*t, ch, row, &pl.h) && pl.w > 0 && pl.h > 0)
                places.push_back(pl);
        }
        if (places.empty())
            return fail("The chart template places no patch: " + chart);
    }

    // The legend starts 10 pixels below the chart and its swatches end 50 further down, at chartH
    // + 68, while the picture is chartH + 92 high.
    const int legendH = 4 * 16 + 12;
    int chartW = 1200, chartH = 0;
    // Holds pointers into patches, so that vector must not grow from here on. emplace keeps the
    // first of several rows with the same name.
    std::map<std::string, const ReportPatch*> byName;
    for (const ReportPatch& p : patches)
        byName.emplace(p.name, &p);
    int notOnChart = 0;
    if (!places.empty()) {
        // A square patch measuring 3000 by 4500 units means the chart is wider than tall: 3000 /
        // 4500 = 0.667 gives a height of 800 for the width of 1200.
        double sw = 0, sh = 0;
        for (const Place& pl : places) {
            sw += pl.w;
            sh += pl.h;
        }
        // Patches are about square on a chart, so the chart's aspect follows their sizes.
        double aspect = std::clamp(sw / sh, 0.25, 4.0);
        chartH = int(std::lround(chartW * aspect));
        std::map<std::string, bool> placed;
        for (const Place& pl : places)
            placed[pl.name] = true;
        for (const ReportPatch& p : patches)
            notOnChart += placed.count(p.name) ? 0 : 1;
    } else {
        int n = int(patches.size());
        // 100 patches give ceil(sqrt(160)) = 13 columns, 8 rows and cells of 1200 / 13 = 92
        // pixels, so a chart of 1196 by 736.
        int cols = std::max(1, int(std::ceil(std::sqrt(n * 1.6))));
        int rows = (n + cols - 1) / cols;
        int cell = std::clamp(1200 / cols, 24, 96);
        chartW = cols * cell;
        chartH = rows * cell;
    }
    // The minimum width leaves room for the legend below a small chart.
    int width = std::max(chartW + 16, 640), height = chartH + 16 + legendH;
    Canvas c(width, height);
    if (!c.Ok())
        return fail("The picture cannot be made");
    c.Fill(8, 8, 8 + chartW, 8 + chartH, 0xFFFFFFu);

    if (!places.empty()) {
        for (const Place& pl : places) {
            // Both edges are rounded from their own coordinates, not from position plus rounded
            // size, so patches that touch in the template share an edge in the picture.
            int x0 = 8 + int(std::lround(pl.x / 65535.0 * chartW));
            int x1 = 8 + int(std::lround((pl.x + pl.w) / 65535.0 * chartW));
            // The template's y runs upwards and the picture's downwards, so the patch's upper
            // edge, y + h, gives the smaller y0.
            int y0 = 8 + int(std::lround((1.0 - (pl.y + pl.h) / 65535.0) * chartH));
            int y1 = 8 + int(std::lround((1.0 - pl.y / 65535.0) * chartH));
            // A patch that rounds to no pixels is skipped before the lookup, so it is not counted
            // as missing either.
            if (x1 <= x0 || y1 <= y0)
                continue;
            auto it = byName.find(pl.name);
            if (it == byName.end()) {
                DrawMissing(c, x0, y0, x1, y1);
                ++s.missing;
            } else
                DrawPatch(c, x0, y0, x1, y1, *it->second);
        }
    } else {
        int n = int(patches.size());
        // Has to repeat the column formula used for the size above; chartW is a whole multiple of
        // cols, so the division gives back the same cell.
        int cols = std::max(1, int(std::ceil(std::sqrt(n * 1.6))));
        int cell = chartW / cols;
        for (int i = 0; i < n; ++i) {
            int x0 = 8 + (i % cols) * cell, y0 = 8 + (i / cols) * cell;
            // One pixel is left free on each side, which puts two between neighbours.
            DrawPatch(c, x0 + 1, y0 + 1, x0 + cell - 1, y0 + cell - 1, patches[size_t(i)]);
        }
    }

    // The legend: the figures, then the frame colours.
    int ly = 8 + chartH + 10;
    char line[256];
    std::snprintf(line, sizeof line, "%d patches   dE76 mean %.2f max %.2f   dE2000 mean %.2f max %.2f",
        s.patches, s.meanDE, s.maxDE, s.meanDE2000, s.maxDE2000);
    c.Text(8, ly, line, 0);
    std::string more = "upper left: reference   lower right: profile";
    if (s.missing)
        more += "   hatched: not in the report (" + std::to_string(s.missing) + ")";
    if (notOnChart)
        more += "   not on the chart: " + std::to_string(notOnChart);
    c.Text(8, ly + 16, more, 0);
    // Each key holds a difference from inside its band, so the swatches get their colours from the
    // same function as the patches.
    struct Key {
        double de;
        const char* text;
    } keys[] = { { 0.5, "dE2000 < 1" }, { 1.5, "< 2" }, { 3, "< 4" }, { 5, ">= 4" } };
    int kx = 8;
    for (const Key& k : keys) {
        c.Frame(kx, ly + 34, kx + 24, ly + 50, 3, ErrorMapFrameColour(k.de));
        c.Text(kx + 30, ly + 36, k.text, 0);
        kx += 30 + c.TextWidth(k.text) + 24;
    }

    Picture pic = GetDCPicture(c.Dc());
    if (pic.width != width || !WritePicturePng(pic, png))
        return fail("The picture cannot be written: " + png);
    // The caller's summary is touched only after the file has been written.
    s.width = width;
    s.height = height;
    if (summary)
        *summary = s;
    return true;
}
