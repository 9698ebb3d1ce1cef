#pragma once
// Annotation marks: rectangles laid over an image in image coordinates (the markup tool's
// annotations, the zone tool's OCR zone and, derived, the patch picker's target grid), drawn
// over the viewer window. Each viewport owns one MarkList, shared with its viewer and tools; the
// list's mapping converts between window pixels and image pixels.
//
// Image coordinates count y from the bottom of the image. Corners are numbered
// 1 = (left, top), 2 = (right, bottom), 3 = (left, bottom), 4 = (right, top).
#include <cstdint>
#include <memory>
#include <vector>

#include "pipes/kexpipe.h"
#include "platform/win/kexgdi.h"

class MarkList;

class KEXMark {
public:
    // The mark appends itself to the list, which then owns it: a mark with a list is made with
    // new and released by the list. Null makes a free-standing mark.
    KEXMark(MarkList* owner, kexplat::COLORREF colour, int32_t pen_style, int32_t width);
    // A mark deleted while in its list leaves the list first.
    virtual ~KEXMark();
    KEXMark(const KEXMark&) = delete;
    KEXMark& operator=(const KEXMark&) = delete;

    virtual void DrawFeedback(kexplat::HDC dc);
    virtual void Draw(kexplat::HDC dc);
    // Squares of +-4 pixels around the four window corners: red when several marks are
    // selected, green when one is.
    virtual void DrawHandles(kexplat::HDC dc, bool several);
    // The properties dialog 10060 of the module (its colour button 470 edits the colour; OK keeps
    // it), placed at x, y for a RectangleMark; nothing when the module does not hold it.
    virtual void Properties(kexplat::HINSTANCE module, kexplat::HWND owner, int32_t x, int32_t y);
    virtual void SetCorner1(kexplat::POINT p);
    virtual kexplat::POINT GetCorner1() const;
    virtual void SetCorner3(kexplat::POINT p);
    virtual kexplat::POINT GetCorner3() const;
    virtual void SetCorner4(kexplat::POINT p);
    virtual kexplat::POINT GetCorner4() const;
    virtual void SetCorner2(kexplat::POINT p);
    virtual kexplat::POINT GetCorner2() const;
    // Window positions of the corners through the owner's mapping.
    virtual kexplat::POINT WindowCorner1() const;
    virtual kexplat::POINT WindowCorner3() const;
    virtual kexplat::POINT WindowCorner4() const;
    virtual kexplat::POINT WindowCorner2() const;
    virtual int32_t WindowWidth() const;
    virtual int32_t WindowHeight() const;
    // left <= right and bottom <= top.
    virtual void Normalize();
    // Whether the image point lies inside the quadrilateral of the four corners (edges count).
    virtual bool HitTest(int32_t x, int32_t y) const;
    virtual void Move(int32_t dx, int32_t dy);
    // The corner 1, 2, 3 or 4 (tested in that order) within tolerance of the image point in both
    // axes, or 0.
    virtual int HandleHit(int32_t x, int32_t y, int32_t tolerance) const;
    // Erases the feedback, moves the corner to the image point under the window point and draws
    // the feedback again.
    virtual void DragCorner(kexplat::HDC dc, int corner, int32_t wx, int32_t wy);

    // Fields, in order.
    kexplat::COLORREF colour;
    int32_t pen_style; // the pen of a RectangleMark; the highlighting flag of a HighlightMark
    int32_t width;
    MarkList* owner;
    int32_t selected = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;

protected:
    const KEXMapping& Mapping() const;
    kexplat::POINT ToWindow(kexplat::POINT image) const;
    kexplat::RECT WindowRect() const;
};

// A framed rectangle: pen of the mark's style, width and colour, no brush.
class RectangleMark : public KEXMark {
public:
    explicit RectangleMark(MarkList* owner, kexplat::COLORREF colour = 0,
        int32_t pen_style = kexplat::PS_SOLID, int32_t width = 3);
    void Draw(kexplat::HDC dc) override;
    void DrawFeedback(kexplat::HDC dc) override;
};

// A highlighter over the image: a solid brush of the colour with the mask-pen mode.
class HighlightMark : public KEXMark {
public:
    explicit HighlightMark(MarkList* owner, kexplat::COLORREF colour = 0x00FFFF, int32_t highlight = 1);
    void Draw(kexplat::HDC dc) override;
    void DrawFeedback(kexplat::HDC dc) override;
};

class MarkList {
public:
    // Display modes.
    enum : int32_t { kPlain = 0, kHandles = 1, kFeedback = 2 };

    MarkList();
    ~MarkList(); // releases the marks
    MarkList(const MarkList&) = delete;
    MarkList& operator=(const MarkList&) = delete;

    // Takes the mark (made with new; null is ignored). Marks call it from their constructor.
    void Append(KEXMark* mark);
    // Releases every mark, in list order, and empties the list.
    void Clear();
    int32_t Count() const { return int32_t(marks_.size()); }
    KEXMark* At(int32_t index) const;
    int32_t SelectedCount() const;
    int32_t FirstSelected() const; // index, or -1
    KEXMark* FirstSelectedMark() const;
    // Selects one mark; a negative index deselects all.
    void Select(int32_t index);
    // Unless Shift is in the key state, deselects all; then selects the first unselected mark
    // containing the window point. Returns its index, or -1.
    int32_t SelectAt(uint32_t key_state, int32_t wx, int32_t wy);
    bool HitSelected(int32_t wx, int32_t wy) const;
    // Only with exactly one mark selected: its HandleHit at the window point, with the tolerance
    // max(4, image length of 4 window pixels); else 0.
    int HandleHitSingle(int32_t wx, int32_t wy) const;
    void MoveSelected(kexplat::HDC dc, int32_t dx, int32_t dy);
    void DrawAll(kexplat::HDC dc);
    void DrawFeedbackSelected(kexplat::HDC dc);
    void SetView(double x_offset, double y_offset, double zoom, const KEXRect& window, int32_t orientation);

    const KEXMapping& Mapping() const { return mapping_; }
    int32_t DisplayMode() const { return display_mode_; }
    void SetDisplayMode(int32_t mode) { display_mode_ = mode; }

private:
    friend class KEXMark;
    // A mark being deleted leaves the list without being released again.
    void Detach(KEXMark* mark);

    std::vector<std::unique_ptr<KEXMark>> marks_;
    KEXMapping mapping_;
    int32_t display_mode_ = kPlain;
};
