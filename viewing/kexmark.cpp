/*
 * Keeps rectangles in image coordinates, converts them to window pixels through the list's
 * mapping, and draws, selects, moves and reshapes them. A mark joins its list on construction and
 * the list then owns it; either side can start the destruction without a double release.
 * Interactive changes follow a fixed order: draw the feedback to erase it, change the corners,
 * draw it again. Window points are converted back to image points before hit tests, so a new view
 * changes the mapping and leaves the marks alone.
 */
#include "viewing/kexmark.h"

#include <algorithm>
#include <cstdlib>

#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexres.h"

using namespace kexplat;

namespace {

// Selects pen, brush and raster operation for one drawing and puts the old ones back after.
class DrawScope {
public:
    // Takes ownership of the pen and brush and deletes them at the end. A null one selects the
    // stock null object, so that part of the shape is not drawn.
    DrawScope(HDC dc, int rop, HPEN pen, HBRUSH brush)
        : dc_(dc)
        , pen_(pen)
        , brush_(brush)
    {
        old_rop_ = SetROP2(dc, rop);
        old_pen_ = SelectObject(dc, pen ? pen : GetStockObject(NULL_PEN));
        old_brush_ = SelectObject(dc, brush ? brush : GetStockObject(NULL_BRUSH));
    }
    ~DrawScope()
    {
        // The old objects go back first, because GDI does not delete a pen or brush that is still
        // selected into a device context.
        SelectObject(dc_, old_pen_);
        SelectObject(dc_, old_brush_);
        // SetROP2 returns 0 on failure, and then there is no earlier mode to restore.
        if (old_rop_)
            SetROP2(dc_, old_rop_);
        if (pen_)
            DeleteObject(pen_);
        if (brush_)
            DeleteObject(brush_);
    }

private:
    HDC dc_;
    HPEN pen_;
    HBRUSH brush_;
    HGDIOBJ old_pen_, old_brush_;
    int old_rop_;
};

const KEXMapping& IdentityMapping()
{
    // Built at first use and shared by the marks that have no list, so their window corners can
    // still be computed.
    static const KEXMapping m = [] {
        KEXMapping k;
        k.height = 256;
        return k;
    }();
    return m;
}

// Crossing test with the edges counted as inside.
bool InQuad(const POINT (&q)[4], int32_t x, int32_t y)
{
    // Counts the edges crossed by a ray to the right; an odd count is inside. In the square from
    // (0,0) to (10,10), the point (5,5) passes the edge at x = 10 but not the one at x = 0: one
    // crossing, inside.
    bool inside = false;
    for (int i = 0, j = 3; i < 4; j = i++) {
        const POINT& a = q[i];
        const POINT& b = q[j];
        // On the edge?
        int64_t cross = int64_t(b.x - a.x) * (y - a.y) - int64_t(b.y - a.y) * (x - a.x);
        // A zero cross product only says that the point is on the edge's line; the box test limits
        // it to the segment.
        if (cross == 0 && x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x) && y >= std::min(a.y, b.y)
            && y <= std::max(a.y, b.y))
            return true;
        // Taking one end as above and the other as not above counts a shared vertex once. It also
        // skips horizontal edges, so the division below never has a zero divisor.
        if ((a.y > y) != (b.y > y)) {
            double xc = a.x + double(y - a.y) * double(b.x - a.x) / double(b.y - a.y);
            if (x < xc)
                inside = !inside;
        }
    }
    return inside;
}

} // namespace

// ---- KEXMark -------------------------------------------------------------------------------

KEXMark::KEXMark(MarkList* list, COLORREF c, int32_t style, int32_t w)
    : colour(c)
    , pen_style(style)
    , width(w)
    , owner(list)
{
    // Runs while the derived part is not yet constructed, so Append may store the pointer but must
    // not rely on overridden methods.
    if (owner)
        owner->Append(this);
}

KEXMark::~KEXMark()
{
    // MarkList::Clear nulls the owner beforehand, so this is the path of a mark that is deleted on
    // its own.
    if (owner)
        owner->Detach(this);
}

const KEXMapping& KEXMark::Mapping() const
{
    return owner ? owner->Mapping() : IdentityMapping();
}

POINT KEXMark::ToWindow(POINT p) const
{
    return { Mapping().MapX(p.x), Mapping().MapY(p.y) };
}

RECT KEXMark::WindowRect() const
{
    // The window's y axis may run against the image's, and a drag can swap corners, so the edges
    // are sorted here.
    POINT a = WindowCorner1(), b = WindowCorner2();
    return { std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y) };
}

// Empty in the base class, so DragCorner and the list can call it on a mark that has no feedback
// of its own.
void KEXMark::DrawFeedback(HDC)
{
}
void KEXMark::Draw(HDC)
{
}

void KEXMark::DrawHandles(HDC dc, bool several)
{
    // A COLORREF holds red in its low byte: 0x0000FF is red and 0x7EFF7E a light green.
    COLORREF penColour = several ? 0x0000FF : 0x000000;
    COLORREF brushColour = several ? 0x7E7EFF : 0x7EFF7E;
    DrawScope scope(dc, R2_COPYPEN, CreatePen(PS_SOLID, 1, penColour), CreateSolidBrush(brushColour));
    for (POINT c : { WindowCorner1(), WindowCorner2(), WindowCorner3(), WindowCorner4() })
        Rectangle(dc, c.x - 4, c.y - 4, c.x + 4, c.y + 4);
}

void KEXMark::Properties(HINSTANCE module, HWND owner, int32_t x, int32_t y)
{
    // Dialog 10060: the colour button 470 chooses the mark's colour, OK keeps it, Cancel drops
    // it. A module without the dialog shows nothing.
    if (!FindDialogTemplate(module, MAKEINTRESOURCE(10060)))
        return;
    const bool placed = dynamic_cast<RectangleMark*>(this) != nullptr;
    // The dialog edits a copy, so Cancel leaves the mark's colour as it was. The custom colours
    // are forgotten when the dialog closes.
    COLORREF chosen = colour;
    COLORREF custom[16] = {};
    // The callback captures locals by reference, which holds because the modal call returns only
    // after the dialog has ended.
    DialogBoxParam(
        module, MAKEINTRESOURCE(10060), owner,
        [&](HWND dialog, uint32_t msg, WPARAM w, LPARAM) -> intptr_t {
            if (msg == WM_INITDIALOG) {
                if (placed)
                    SetWindowPos(dialog, 0, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
                return 1;
            }
            if (msg != WM_COMMAND)
                return 0;
            switch (LOWORD(w)) {
            case 470: {
                CHOOSECOLOR cc;
                cc.hwndOwner = dialog;
                cc.rgbResult = chosen;
                cc.lpCustColors = custom;
                cc.Flags = CC_FULLOPEN | CC_RGBINIT;
                if (ChooseColor(&cc))
                    chosen = cc.rgbResult;
                return 1;
            }
            case IDOK:
                colour = chosen;
                EndDialog(dialog, IDOK);
                return 1;
            case IDCANCEL:
                EndDialog(dialog, IDCANCEL);
                return 1;
            default:
                return 0;
            }
        },
        0);
}

// Each corner setter writes two edges, so the two neighbouring corners follow and the shape stays
// upright. With left 10, top 80, right 60, bottom 20, setting corner 1 to (0,90) moves corner 3 to
// (0,20) and corner 4 to (60,90); corner 2 stays.
void KEXMark::SetCorner1(POINT p)
{
    left = p.x, top = p.y;
}
POINT KEXMark::GetCorner1() const
{
    return { left, top };
}
void KEXMark::SetCorner3(POINT p)
{
    left = p.x, bottom = p.y;
}
POINT KEXMark::GetCorner3() const
{
    return { left, bottom };
}
void KEXMark::SetCorner4(POINT p)
{
    right = p.x, top = p.y;
}
POINT KEXMark::GetCorner4() const
{
    return { right, top };
}
void KEXMark::SetCorner2(POINT p)
{
    right = p.x, bottom = p.y;
}
POINT KEXMark::GetCorner2() const
{
    return { right, bottom };
}
POINT KEXMark::WindowCorner1() const
{
    return ToWindow(GetCorner1());
}
POINT KEXMark::WindowCorner3() const
{
    return ToWindow(GetCorner3());
}
POINT KEXMark::WindowCorner4() const
{
    return ToWindow(GetCorner4());
}
POINT KEXMark::WindowCorner2() const
{
    return ToWindow(GetCorner2());
}
// Signed: the result is negative when corner 2 lies left of corner 1, as after a drag across the
// mark.
int32_t KEXMark::WindowWidth() const
{
    return WindowCorner2().x - WindowCorner1().x;
}
int32_t KEXMark::WindowHeight() const
{
    return WindowCorner2().y - WindowCorner1().y;
}

// Swapping edges also renumbers the corners, so a corner number obtained before this call may name
// another corner afterwards.
void KEXMark::Normalize()
{
    if (left > right)
        std::swap(left, right);
    if (bottom > top)
        std::swap(bottom, top);
}

bool KEXMark::HitTest(int32_t x, int32_t y) const
{
    // The order 1, 4, 2, 3 walks around the outline; numeric order would make it cross itself.
    const POINT q[4] = { GetCorner1(), GetCorner4(), GetCorner2(), GetCorner3() };
    return InQuad(q, x, y);
}

void KEXMark::Move(int32_t dx, int32_t dy)
{
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
}

int KEXMark::HandleHit(int32_t x, int32_t y, int32_t tolerance) const
{
    const std::pair<int, POINT> corners[4]
        = { { 1, GetCorner1() }, { 2, GetCorner2() }, { 3, GetCorner3() }, { 4, GetCorner4() } };
    // On a mark smaller than the tolerance several corners match, and the lowest number wins.
    for (const auto& [n, c] : corners)
        if (std::abs(c.x - x) <= tolerance && std::abs(c.y - y) <= tolerance)
            return n;
    return 0;
}

void KEXMark::DragCorner(HDC dc, int corner, int32_t wx, int32_t wy)
{
    // This first drawing erases what an earlier one left, so the feedback must already be on
    // screen at the old corners.
    DrawFeedback(dc);
    POINT p { Mapping().UnmapX(wx), Mapping().UnmapY(wy) };
    switch (corner) {
    case 1:
        SetCorner1(p);
        break;
    case 2:
        SetCorner2(p);
        break;
    case 3:
        SetCorner3(p);
        break;
    case 4:
        SetCorner4(p);
        break;
    default:
        break;
    }
    DrawFeedback(dc);
}

// ---- the two rectangle marks ---------------------------------------------------------------

RectangleMark::RectangleMark(MarkList* list, COLORREF c, int32_t style, int32_t w)
    : KEXMark(list, c, style, w)
{
}

void RectangleMark::Draw(HDC dc)
{
    DrawScope scope(dc, R2_COPYPEN, CreatePen(pen_style, width, colour), 0);
    POINT a = WindowCorner1(), b = WindowCorner2();
    Rectangle(dc, a.x, a.y, b.x, b.y);
}

void RectangleMark::DrawFeedback(HDC dc)
{
    // Drawing the same shape twice in this mode restores the pixels. That needs the same style,
    // width, colour and corners in both calls.
    DrawScope scope(dc, R2_NOTXORPEN, CreatePen(pen_style, width, colour), 0);
    POINT a = WindowCorner1(), b = WindowCorner2();
    Rectangle(dc, a.x, a.y, b.x, b.y);
}

// The highlight flag travels in the pen_style field and the width is 0; neither drawing method
// reads them.
HighlightMark::HighlightMark(MarkList* list, COLORREF c, int32_t highlight)
    : KEXMark(list, c, highlight, 0)
{
}

void HighlightMark::Draw(HDC dc)
{
    // The mode ANDs brush and screen: yellow 0x00FFFF turns white paper yellow and leaves black
    // text black.
    DrawScope scope(dc, R2_MASKPEN, 0, CreateSolidBrush(colour));
    POINT a = WindowCorner1(), b = WindowCorner2();
    Rectangle(dc, a.x, a.y, b.x, b.y);
}

void HighlightMark::DrawFeedback(HDC dc)
{
    DrawScope scope(dc, R2_NOTXORPEN, 0, CreateSolidBrush(colour));
    POINT a = WindowCorner1(), b = WindowCorner2();
    Rectangle(dc, a.x, a.y, b.x, b.y);
}

// ---- MarkList ------------------------------------------------------------------------------

MarkList::MarkList()
{
    // Gives the list a usable mapping before the first SetView.
    KEXRect r;
    RectSet(r, 0, 0, 0, 256);
    mapping_.Init(0, 0, 1.0, r, 2);
}

MarkList::~MarkList()
{
    Clear();
}

void MarkList::Append(KEXMark* mark)
{
    if (mark)
        marks_.emplace_back(mark);
}

KEXMark* MarkList::At(int32_t index) const
{
    if (index < 0 || index >= Count())
        return nullptr;
    return marks_[size_t(index)].get();
}

void MarkList::Clear()
{
    // The list is empty before the first mark goes, so a mark's destructor finds no marks.
    std::vector<std::unique_ptr<KEXMark>> gone;
    gone.swap(marks_);
    for (auto& m : gone) {
        // With no owner, the destructor does not call back into Detach.
        m->owner = nullptr;
        m.reset();
    }
}

void MarkList::Detach(KEXMark* mark)
{
    auto it = std::find_if(marks_.begin(), marks_.end(), [&](const auto& m) { return m.get() == mark; });
    if (it == marks_.end())
        return;
    it->release(); // being destroyed already
    marks_.erase(it);
}

int32_t MarkList::SelectedCount() const
{
    int32_t n = 0;
    for (int32_t i = 0; i < Count(); ++i)
        n += At(i)->selected ? 1 : 0;
    return n;
}

int32_t MarkList::FirstSelected() const
{
    for (int32_t i = 0; i < Count(); ++i)
        if (At(i)->selected)
            return i;
    return -1;
}

KEXMark* MarkList::FirstSelectedMark() const
{
    // With nothing selected the index is -1, for which At returns null.
    return At(FirstSelected());
}

void MarkList::Select(int32_t index)
{
    if (index < 0) {
        for (int32_t i = 0; i < Count(); ++i)
            At(i)->selected = 0;
        return;
    }
    // Adds to the selection without clearing it; an index past the end is ignored.
    if (KEXMark* m = At(index))
        m->selected = 1;
}

int32_t MarkList::SelectAt(uint32_t key_state, int32_t wx, int32_t wy)
{
    if (!(key_state & MK_SHIFT))
        Select(-1);
    const int32_t x = mapping_.UnmapX(wx), y = mapping_.UnmapY(wy);
    // Marks already selected are skipped, so a Shift click on overlapping marks picks a further
    // one. The search follows drawing order and thus meets the lowest mark first.
    for (int32_t i = 0; i < Count(); ++i) {
        KEXMark* m = At(i);
        if (!m->selected && m->HitTest(x, y)) {
            m->selected = 1;
            return i;
        }
    }
    return -1;
}

bool MarkList::HitSelected(int32_t wx, int32_t wy) const
{
    const int32_t x = mapping_.UnmapX(wx), y = mapping_.UnmapY(wy);
    for (int32_t i = 0; i < Count(); ++i)
        if (At(i)->selected && At(i)->HitTest(x, y))
            return true;
    return false;
}

int MarkList::HandleHitSingle(int32_t wx, int32_t wy) const
{
    if (SelectedCount() != 1)
        return 0;
    // If 4 window pixels cover 8 image pixels the tolerance is 8; if they cover 2 it stays 4. The
    // absolute value removes a sign that the orientation may bring.
    const int32_t tolerance = std::max<int32_t>(4, std::abs(mapping_.UnmapDX(4)));
    return FirstSelectedMark()->HandleHit(mapping_.UnmapX(wx), mapping_.UnmapY(wy), tolerance);
}

void MarkList::MoveSelected(HDC dc, int32_t dx, int32_t dy)
{
    // Converted once, so that the selected marks all move by the same image distance.
    const int32_t ix = mapping_.UnmapDX(dx), iy = mapping_.UnmapDY(dy);
    for (int32_t i = 0; i < Count(); ++i) {
        KEXMark* m = At(i);
        if (!m->selected)
            continue;
        m->DrawFeedback(dc);
        m->Move(ix, iy);
        m->DrawFeedback(dc);
    }
}

void MarkList::DrawAll(HDC dc)
{
    // Counted once before the loop, because the handle colour of each selected mark depends on the
    // whole selection.
    const bool several = SelectedCount() > 1;
    for (int32_t i = 0; i < Count(); ++i) {
        KEXMark* m = At(i);
        if (!m->selected) {
            m->Draw(dc);
        } else if (display_mode_ == kFeedback) {
            m->DrawFeedback(dc);
        } else {
            m->Draw(dc);
            if (display_mode_ == kHandles)
                m->DrawHandles(dc, several);
        }
    }
}

void MarkList::DrawFeedbackSelected(HDC dc)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (At(i)->selected)
            At(i)->DrawFeedback(dc);
}

void MarkList::SetView(
    double x_offset, double y_offset, double zoom, const KEXRect& window, int32_t orientation)
{
    mapping_.Init(x_offset, y_offset, zoom, window, orientation);
}
