#pragma once
// Device characterisation: key patches, device curves, white and black points, primaries, the
// black-point scaling, and for lookup tables the gamut hull, the regressions and the grid sampling.
#include <array>
#include <optional>
#include <vector>

#include "colour/kexlcms.h"
#include "engine/internal/hull.h"
#include "engine/internal/job.h"
#include "engine/internal/regress.h"
#include "engine/internal/smooth.h"
#include "engine/kexpatches.h"

namespace kexengine {

struct KeyPatch {
    int index = -1;
    int distance = -1;
    bool Counts() const { return index >= 0 && distance == 0; }
};

struct KeyPatches {
    KeyPatch white, black, red, green, blue;
};

// How far a* and b* lie beyond the Lab encoding's range (-128 ... 127.996); 0 inside it.
double LabExcess(double a, double b);

// Finds the key patches among the selected ones.
KeyPatches FindKeyPatches(const KEXPatchCollection& patches);

class Characterisation {
public:
    Characterisation(ProfileJob& job, KEXPatchCollection& patches)
        : job_(job)
        , patches_(patches)
    {
    }

    // Curves, white and black points and primaries; false only when no patch is selected.
    bool Characterise(bool cornerSwitch);

    // The lookup-table sequence on a collection read again in the PCS: prelinearisation curves,
    // hull, regressions. False when no patch is selected.
    bool PrepareTable(bool pcsLab);
    // The PCS value of a grid node (16-bit device values after prelinearisation), encoded.
    void SampleNode(const cmsUInt16Number in[3], cmsUInt16Number out[3]);

    // The black-point scaling from the job's white and black points (perceptual intent only).
    void ComputeBlackScaling(const cmsCIEXYZ& white, const cmsCIEXYZ& black, bool perceptual);

    // On the measured path the black patch is the device's zero: perceptual work maps it to black
    // (its colour is subtracted from every patch and the black point is 0). With this set
    // (colorimetric work) the white and black points are the measured ones instead.
    bool keepMeasuredBlack = false;
    // Display curves: the measured black kept as an offset in every tone curve (gain, offset,
    // gamma) and the curves fitted in a lightness-like domain, so the dark end is fitted too.
    bool displayCurves = false;

    // Lab encoding: the patches whose reference and the grid nodes whose value lie beyond
    // a* / b* -128 ... 127.996, and the largest excess (filled by PrepareTable and SampleNode).
    // `clippedNearNodes` counts the clipped nodes whose cells reach into the target's hull.
    int clippedPatches = 0, clippedNodes = 0, clippedNearNodes = 0;
    double clipExcess = 0;

    // Results.
    kexlcms::ToneCurvePtr curves[3];
    kexlcms::ToneCurvePtr prelin[3];
    cmsCIEXYZ white { 0.9642, 1.0, 0.8249 };
    cmsCIEXYZ black { 0, 0, 0 };
    cmsCIExyYTRIPLE primaries {};
    double gamma[3] = { 0, 0, 0 };
    bool gammaKnown = false;
    bool measuredPath = false;
    double scaleK[3] = { 1, 1, 1 }, scaleO[3] = { 0, 0, 0 };

    // For tests and reports.
    const Regression& Global() const { return global_; }
    const Regression& Extrapolation() const { return extrap_; }
    // The smooth model (FITMODEL "SMOOTH"; not Valid otherwise) and its XYZ (0 ... 100, D50) at
    // the device's (0, 0, 0).
    const SmoothModel& Smooth() const { return smooth_; }
    std::array<double, 3> ModelBlack() const;
    int GlobalTerms() const { return global_.Terms(); }
    bool InconsistenceWarned() const { return warned_; }
    const KeyPatches& Keys() const { return keys_; }
    GamutHull& Hull() { return hull_; }
    // Whether the cells around a grid node (device values, 0 ... 255) reach into the gamut hull.
    bool CellsReachGamut(const double d[3]);
    // The local regression at a device value; nullopt when it fails.
    std::optional<std::array<double, 3>> LocalRegression(
        const Rgb& at, bool pcsLab, int terms, int neighbours);

private:
    bool MeasuredPath(const KeyPatches& keys);
    void EstimatedPath(bool cornerSwitch);
    void SmoothShapers();
    void DisplayCurves(const std::vector<size_t>& neutral, const double black0[3]);
    // Luminance curves of the selected patches, joined with the inverse of gamma `g`.
    void LuminanceCurves(double g, kexlcms::ToneCurvePtr out[3], double* gammas, bool* known);
    void ApplyCurves(kexlcms::ToneCurvePtr const curves[3]);
    void DeselectNearKeys();
    void BuildHull();
    void FitRegressions();
    std::array<double, 3> ToFinalPCS(std::array<double, 3> value);
    // XYZ under the white point taken to D50 (white components must be positive).
    cmsCIEXYZ MediaRelative(const cmsCIEXYZ& xyz) const;
    void EncodeModel(const double d[3], cmsUInt16Number out[3]);
    // Counts a node whose Lab a* / b* lie beyond the encoding.
    void NoteNodeLab(double a, double b);
    bool nodeClipped_ = false, nodeNear_ = false;

    std::vector<Rgb> SelectedDevice() const;
    std::vector<std::array<double, 3>> SelectedValues(bool lab) const;

    ProfileJob& job_;
    KEXPatchCollection& patches_;
    KeyPatches keys_;
    GamutHull hull_;
    Regression global_, extrap_;
    SmoothModel smooth_;
    bool warned_ = false;
    bool pcsLab_ = true;
    Rgb whiteDevice_ { 255, 255, 255 }, blackDevice_ { 0, 0, 0 };
    kexlcms::TransformPtr model_;
    int nodeCount_ = 0;
    struct LocalCache {
        bool valid = false, lab = false;
        std::vector<Rgb> dev;
        std::vector<std::array<double, 3>> val;
    } localCache_;
    bool modelBlack_ = false;
    double adaptedBlack_[3] = { 0, 0, 0 };
};

} // namespace kexengine
