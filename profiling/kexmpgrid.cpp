/*
 * Keeps the picker's grid as four corners that can be dragged apart, and turns them into a
 * KEXPickerGrid whenever one is needed: in window coordinates for drawing, in top-down image
 * pixels for a take. Both conversions go through Visual, which sorts the corners by where they
 * show. GridProvider links this to the picker tool: it creates the mark from the stored settings,
 * remembers the applier that asked for it, and later passes that applier's module, windows and
 * settings to the take dialog.
 */
#include "profiling/kexmpgrid.h"

#include <algorithm>

#include "config/kexprop.h"
#include "foundation/kexerror.h"
#include "pipes/kexpipe.h"
#include "profiling/kexmpdlg.h"
#include "viewing/kextools.h"

using namespace kexplat;

KEXPickerGridMark::KEXPickerGridMark(
    MarkList* owner, std::string templateFile, int32_t safeFrame, int32_t l, int32_t t, int32_t r, int32_t b)
    : KEXMark(owner, RGB(0xFF, 0xFF, 0x80), PS_SOLID, 2)
    , template_(std::move(templateFile))
    , safe_frame_(std::clamp(safeFrame, 0, 99))
    , c_ { POINT { l, t }, POINT { r, b }, POINT { l, b }, POINT { r, t } }
{
    Bounds();
}

// Recomputes the mark's rectangle, so each change of a corner has to end here. y grows upwards in
// these coordinates, hence top is the largest y and bottom the smallest.
void KEXPickerGridMark::Bounds()
{
    left = std::min({ c_[0].x, c_[1].x, c_[2].x, c_[3].x });
    right = std::max({ c_[0].x, c_[1].x, c_[2].x, c_[3].x });
    top = std::max({ c_[0].y, c_[1].y, c_[2].y, c_[3].y });
    bottom = std::min({ c_[0].y, c_[1].y, c_[2].y, c_[3].y });
}

void KEXPickerGridMark::SetCorner1(POINT p)
{
    c_[0] = p;
    Bounds();
}
POINT KEXPickerGridMark::GetCorner1() const
{
    return c_[0];
}
void KEXPickerGridMark::SetCorner2(POINT p)
{
    c_[1] = p;
    Bounds();
}
POINT KEXPickerGridMark::GetCorner2() const
{
    return c_[1];
}
void KEXPickerGridMark::SetCorner3(POINT p)
{
    c_[2] = p;
    Bounds();
}
POINT KEXPickerGridMark::GetCorner3() const
{
    return c_[2];
}
void KEXPickerGridMark::SetCorner4(POINT p)
{
    c_[3] = p;
    Bounds();
}
POINT KEXPickerGridMark::GetCorner4() const
{
    return c_[3];
}

// Shifts the four corners by the same amount, so a grid dragged out of square keeps its shape.
void KEXPickerGridMark::Move(int32_t dx, int32_t dy)
{
    for (POINT& p : c_) {
        p.x += dx;
        p.y += dy;
    }
    Bounds();
}

void KEXPickerGridMark::SetSettings(KEXPropBank* bank, HWND viewer, HWND viewport)
{
    bank_ = bank;
    viewer_ = viewer;
    viewport_ = viewport;
}

// Does nothing until SetSettings has supplied a bank. After OK the choice is read back from the
// settings rather than from templ and frame, which carry the current values into the dialog.
void KEXPickerGridMark::Properties(HINSTANCE module, HWND owner, int32_t, int32_t)
{
    if (!bank_)
        return;
    std::string templ = template_;
    int32_t frame = safe_frame_;
    if (RunPickerTemplateDialog(module, owner, *bank_, &templ, &frame) != IDOK)
        return;
    // The grid is made again from the settings the dialog stored, keeping its corners.
    template_ = bank_->GetString("/sys/cms/Profilers/Input/Picker/Selected");
    // Clamped like the constructor's argument: a stored 120 becomes 99, a stored -5 becomes 0.
    safe_frame_ = std::clamp(int32_t(bank_->GetInt("/sys/cms/Profilers/Input/Picker/SafeFrame")), 0, 99);
    for (HWND w : { viewer_, viewport_ })
        if (w)
            InvalidateRect(w, nullptr, false);
}

namespace {

// Corners 1-4 as top-left, top-right, bottom-right, bottom-left of what is seen, given whether
// larger y values show higher.
std::array<KEXPickerPoint, 4> Visual(const std::array<POINT, 4>& c, bool upIsLarger, auto convert)
{
    // Corner 1 (left, top) and 3 (left, bottom) share the left side; the higher is the top-left.
    bool firstIsTop = upIsLarger ? c[0].y >= c[2].y : c[0].y <= c[2].y;
    // The left side decides for the right: when corner 1 is above corner 3, corner 4 is taken as
    // above corner 2. At equal heights corner 1 counts as the top.
    const POINT& tl = firstIsTop ? c[0] : c[2];
    const POINT& bl = firstIsTop ? c[2] : c[0];
    const POINT& tr = firstIsTop ? c[3] : c[1];
    const POINT& br = firstIsTop ? c[1] : c[3];
    return { convert(tl), convert(tr), convert(br), convert(bl) };
}

} // namespace

KEXPickerGrid KEXPickerGridMark::Grid(int32_t imageHeight) const
{
    // Turns y over for the picker: in an image 600 high, a corner at y = 450 comes out at 150.
    auto corners = Visual(c_, true, [imageHeight](const POINT& p) {
        return KEXPickerPoint { double(p.x), double(imageHeight) - double(p.y) };
    });
    return KEXPickerGrid(template_, safe_frame_, corners);
}

KEXPickerGrid KEXPickerGridMark::WindowGrid() const
{
    // The corners are converted before they are sorted, since y grows downwards in a window and
    // Visual has to be told so.
    std::array<POINT, 4> w;
    for (size_t i = 0; i < 4; ++i)
        w[i] = ToWindow(c_[i]);
    auto corners = Visual(w, false, [](const POINT& p) {
        return KEXPickerPoint { double(p.x), double(p.y) };
    });
    return KEXPickerGrid(template_, safe_frame_, corners);
}

void KEXPickerGridMark::Draw(HDC dc)
{
    DrawPickerGrid(WindowGrid(), dc, false);
}

void KEXPickerGridMark::DrawFeedback(HDC dc)
{
    DrawPickerGrid(WindowGrid(), dc, true);
}

namespace {

class GridProvider : public KEXPickerGridProvider {
public:
    KEXMark* CreateGrid(MarkList& marks, KEXPickerApplier& owner, int32_t left, int32_t top, int32_t right,
        int32_t bottom, const std::string& templatePath, const std::string& safeFramePath) override
    {
        std::string templ;
        int32_t frame = 50;
        // Without a bank the grid starts with an empty template name and a safe frame of 50.
        if (KEXPropBank* bank = owner.Bank()) {
            templ = bank->GetString(templatePath);
            frame = bank->GetInt(safeFramePath);
        }
        // Take gets no applier of its own and works with the one kept here, so a grid must have
        // been created first.
        owner_ = &owner;
        auto* grid = new KEXPickerGridMark(&marks, templ, frame, left, top, right, bottom);
        grid->SetSettings(owner.Bank(), owner.Viewer(), owner.Viewport());
        return grid;
    }
    bool IsGrid(const KEXMark* mark) const override
    {
        return dynamic_cast<const KEXPickerGridMark*>(mark) != nullptr;
    }
    bool Take(KEXMark& mark, KEXPipe& source) override
    {
        auto* g = dynamic_cast<KEXPickerGridMark*>(&mark);
        if (!g || !owner_ || !owner_->Bank())
            return false;
        KEXPickerGrid grid = g->Grid(source.Height());
        return TakeMeasurement(owner_->Module(), owner_->Viewer(), *owner_->Bank(), grid, source,
            owner_->SourceName().empty() ? "Picked image" : owner_->SourceName());
    }
    void ProfilerDialog(HINSTANCE module, KEXPropBank* bank, HWND owner) override
    {
        if (bank)
            RunScannerProfiler(module, owner, *bank);
    }

private:
    KEXPickerApplier* owner_ = nullptr;
};

} // namespace

void InstallPickerGridProvider()
{
    // Static, so that the pointer handed over stays valid after this function returns.
    static GridProvider provider;
    SetPickerGridProvider(&provider);
}
