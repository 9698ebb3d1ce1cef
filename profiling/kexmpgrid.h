#pragma once
// The patch picker's grid as a mark of the viewer: four corners the picker tool drags, drawn with
// the template's patches, and the take and the scanner profiler behind the tool's commands.
// Installed for the process by InstallPickerGridProvider (the library does it at start).
#include <array>
#include <string>

#include "profiling/kexmp.h"
#include "viewing/kexmark.h"

class KEXPickerApplier;
class KEXPropBank;

class KEXPickerGridMark : public KEXMark {
public:
    // Corners in the mark list's image coordinates (y from the bottom): 1 = (left, top), 2 =
    // (right, bottom), 3 = (left, bottom), 4 = (right, top).
    KEXPickerGridMark(MarkList* owner, std::string templateFile, int32_t safeFrame, int32_t left, int32_t top,
        int32_t right, int32_t bottom);

    void Draw(kexplat::HDC dc) override;
    void DrawFeedback(kexplat::HDC dc) override;
    void SetCorner1(kexplat::POINT p) override;
    kexplat::POINT GetCorner1() const override;
    void SetCorner2(kexplat::POINT p) override;
    kexplat::POINT GetCorner2() const override;
    void SetCorner3(kexplat::POINT p) override;
    kexplat::POINT GetCorner3() const override;
    void SetCorner4(kexplat::POINT p) override;
    kexplat::POINT GetCorner4() const override;
    void Move(int32_t dx, int32_t dy) override;
    // The template dialog: on OK the grid takes the template and safe frame the dialog stored in
    // the settings, on the same four corners, and the windows the grid shows in are repainted.
    void Properties(kexplat::HINSTANCE module, kexplat::HWND owner, int32_t x, int32_t y) override;
    // Where Properties finds the settings and which windows it repaints (the picker tool's).
    void SetSettings(KEXPropBank* bank, kexplat::HWND viewer, kexplat::HWND viewport);

    // The grid in the picker's top-down pixel coordinates of an image of this height: the corner
    // that shows highest on screen is its top-left, whichever way the tool laid it.
    KEXPickerGrid Grid(int32_t imageHeight) const;
    const std::string& TemplateFile() const { return template_; }
    int32_t SafeFrame() const { return safe_frame_; }

private:
    void Bounds();
    // The corners in window coordinates as a grid to draw.
    KEXPickerGrid WindowGrid() const;
    std::string template_;
    int32_t safe_frame_;
    std::array<kexplat::POINT, 4> c_; // corners 1, 2, 3, 4
    KEXPropBank* bank_ = nullptr;
    kexplat::HWND viewer_ = 0, viewport_ = 0;
};

// Makes the picker tool lay this grid (creating it from the template and safe-frame settings),
// take measurements through PICKERDLG and open the scanner profiler.
void InstallPickerGridProvider();
