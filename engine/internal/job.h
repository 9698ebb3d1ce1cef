#pragma once
// The state of one profile job: file names, identification texts, preset values and the
// progress reporter.
#include <lcms2.h>

#include <optional>
#include <string>

#include "engine/kexengine.h"

namespace kexengine {

inline constexpr int kPcsXYZ = 9;
inline constexpr int kPcsLab = 10;
inline constexpr int kPcsAuto = -1;

struct ProfileJob {
    std::string reference, measurement, output, preset;
    std::string manufacturer = "little cms profiler construction set";
    std::string model = "(unknown)";
    std::string description;
    std::string copyright;
    int intent = 0; // 0 perceptual, 1 any other
    int clutPoints = 17;
    int prelinPoints = 1024;
    int verbosity = 0;
    int localConvergence = 0;
    int useCiecam = 0;
    double yb = 20.0, la = 20.0;
    int surround = 1; // AVERAGE
    int pcs = kPcsLab;
    KEXFitModel fitModel = KEXFitModel::Regression; // FITMODEL
    std::optional<cmsCIEXYZ> whitePoint, blackPoint; // from a preset
    cmsProfileClassSignature deviceClass = cmsSigInputClass;

    KEXProfilerProgress progress;
    int lastPercent = -1;

    // An informational report (a finished text).
    void Report(const std::string& text)
    {
        if (progress)
            progress(text, 0, 0, 0);
    }
    void Progress(int percent)
    {
        if (percent <= lastPercent)
            return;
        lastPercent = percent;
        if (progress)
            progress("", 0, 100, percent);
    }
    void Raw(const std::string& text, int low, int high, int value)
    {
        if (progress)
            progress(text, low, high, value);
    }
};

} // namespace kexengine
