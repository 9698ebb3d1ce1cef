#pragma once
// The patch picker: a four-cornered grid laid over a scanned chart, a template giving each
// patch's place on the chart, sampling of the safe central part of every patch, the statistics
// that judge the fit, and the measurement sets written from the result.
//
// Grid coordinates are image pixels counted from the image's top-left corner (x to the right, y
// downwards); pixel (x, y) is inside a patch when its centre (x + 0.5, y + 0.5) lies inside the
// patch's polygon (non-zero winding), as the window layer fills polygons. The template counts y
// from the chart's bottom edge, so unit point (0, 0) maps to the bottom-left corner.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/kexgdi.h"

class KEXPipe;
class KEXPropBank;

// One channel's samples.
struct KEXChannelStats {
    double n = 0, sum = 0, sum2 = 0;
    double maximum = 0, minimum = 1e16;
    int32_t lowClips = 0, highClips = 0;
    // Counts by rounded value from `low`: 0 ... 255 for device values, 0 ... 100 for L*, and
    // -128 ... 127 (index + 128) for a* and b*.
    std::array<int32_t, 256> histogram {};
    int32_t low = 0, high = 255; // the channel's range; values at or past an end are clips

    void Reset(int32_t lo = 0, int32_t hi = 255);
    void Add(double s);
    // Takes the histogram of a channel of 0 ... 255 (the counts of samples 0 ... 255, nothing
    // added yet) as its samples: n, the sums, the extremes and the clips.
    void AddCounted();
    double Mean() const; // NaN without samples
    // Sample standard deviation: NaN below 2 samples, never negative.
    double Sd() const;
    // The value of the lowest histogram bin of the largest count; -1 when there is none.
    double Mode() const;
};

struct KEXPickerPatch {
    std::string name;
    bool taken = false;
    double values[4] = { 0, 0, 0, 0 };
    bool hasValues = false;
    double meanDeviation = 0;
    KEXChannelStats channels[4];
    double safe[4][2] = {}; // the safe rectangle's corners in unit chart coordinates
};

// What the statistics found (the figures of the picker's dialog).
struct KEXPickerFigures {
    int32_t taken = 0;
    double dMax = 0, dMin = 0, dMean = 0, dStd = 0; // of the patches' mean deviations
    double snr[3] = { 0, 0, 0 }; // mean signal-to-noise bits of channels 1 to 3
    enum class Verdict { Ok, Misplaced, NotDetected } verdict = Verdict::Misplaced;
    std::string text; // the verdict text, clip lines first
};

struct KEXPickerPoint {
    double x = 0, y = 0;
};

class KEXPickerGrid {
public:
    enum Corner { TopLeft = 0, TopRight = 1, BottomRight = 2, BottomLeft = 3 };
    enum class Model { None = 0, RGB = 4, CMYK = 6, Lab = 10 };

    // Loads the template (a missing or unreadable one gives a grid without patches). The safe
    // frame must be 0 ... 99 percent, else KEXError "Safe frame %d is outside 0 ... 99".
    KEXPickerGrid(
        const std::string& templateFile, int32_t safeFrame, const std::array<KEXPickerPoint, 4>& corners);

    // The tool's first grid on an image: corners inset by a tenth of each side.
    static std::array<KEXPickerPoint, 4> FirstCorners(int32_t width, int32_t height);

    const std::vector<KEXPickerPatch>& Patches() const { return patches_; }
    std::vector<KEXPickerPatch>& Patches() { return patches_; }
    const std::string& TemplateFile() const { return template_; }
    int32_t SafeFrame() const { return safe_frame_; }
    KEXPickerPoint GetCorner(Corner c) const { return corners_[size_t(c)]; }
    void SetCorner(Corner c, KEXPickerPoint p) { corners_[size_t(c)] = p; }
    void Move(double dx, double dy);

    // The projective map of the unit square onto the grid; the input point itself when the
    // grid is degenerate (three corners on a line).
    KEXPickerPoint Map(double u, double v) const;
    bool Degenerate() const;
    // A patch's polygon: its safe corners mapped and rounded (floor of value + 0.5).
    std::array<KEXPickerPoint, 4> Polygon(const KEXPickerPatch& p) const;

    // Samples the image: every patch's statistics are reset, then the pixels inside its polygon
    // and inside the image are accumulated. The pixel type must be one the picker reads (8- or
    // 16-bit RGB in either order, CMYK or CIELab), else KEXError "Unsupported color space"
    // before anything is sampled.
    void Sample(KEXPipe& image, const std::string& imageName);
    Model SampledModel() const { return model_; }
    int32_t BytesPerSample() const { return bytes_per_sample_; }
    const std::string& ImageName() const { return image_name_; }

    // The statistics step: each taken patch's values (mean, or mode with averageMethod 1;
    // DMAX / DMIN pushed by pushAmount percent when push is set; no push for L*a*b*), its mean
    // deviation, and the figures and verdict.
    KEXPickerFigures Statistics(int32_t averageMethod, bool push, double pushAmount);
    // The same with the settings of "/sys/cms/Profilers/Input/Picker/".
    KEXPickerFigures Statistics(KEXPropBank& bank);

    // The measurement set of the sampled image's colour model. False with the reason when the
    // file cannot be written (the target is left as it was).
    bool WriteMeasurement(const std::string& path, std::string* why = nullptr) const;
    // The set as IT8 text.
    std::string MeasurementText() const;

private:
    void Load();
    std::string template_;
    int32_t safe_frame_;
    std::array<KEXPickerPoint, 4> corners_;
    std::vector<KEXPickerPatch> patches_;
    Model model_ = Model::None;
    int32_t bytes_per_sample_ = 0;
    std::string image_name_;
};

// The colour model the picker reads from a pixel type, or None.
KEXPickerGrid::Model PickerModel(uint32_t pixelType);

// Draws the grid as the picker shows it: each patch polygon as a closed line of a 1-pixel pen
// RGB(0x80, 0x00, 0x81), then the outline top-left, top-right, bottom-right, bottom-left, top-left
// with a 2-pixel pen RGB(0xFF, 0xFF, 0x80), no fill; exclusive-or (drawing twice restores) or
// copy. Image points go to (x × scale + dx, y × scale + dy) on the device.
void DrawPickerGrid(
    const KEXPickerGrid& grid, kexplat::HDC dc, bool xorMode, double scale = 1, double dx = 0, double dy = 0);

// The image (at most maxWidth pixels wide, shown as 8-bit RGB) with the grid drawn over it in
// copy mode, as a PNG file. False with the reason when the picture cannot be made or written.
bool WritePickerPicture(const KEXPickerGrid& grid, KEXPipe& image, const std::string& png,
    int32_t maxWidth = 1600, std::string* why = nullptr);
