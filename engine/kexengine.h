#pragma once
// The profile construction engine: ICC input (scanner) profiles from a scanned target's
// measurement sheet and the target's reference sheet, and display (monitor) profiles from
// colorimeter measurements, both tuned by preset files of sheet type "PRESET".
//
// Both entry points return 1 on success and 0 on failure and never throw; the reports they send
// through the progress callback say what happened.
#include <functional>
#include <string>

// Receives the engine's reports. Progress reports pass the empty text with 0, 100 and the
// percentage done (only when it grows); informational reports pass a finished text (never a
// format) with 0, 0, 0; the regression search passes "Trying regression" with 4, 55 and the
// number of terms being tried.
using KEXProfilerProgress = std::function<void(const std::string& text, int low, int high, int value)>;

// The model of a scanner's lookup table when no preset chooses one (preset keyword FITMODEL):
// the polynomial regressions inside and outside the target's gamut hull ("REGRESSION", the
// engine's own default), or a smooth regularised fit over the whole grid ("SMOOTH").
enum class KEXFitModel { Regression, Smooth };

// Builds an input profile. `preset` is "" (none), an IT8 document in memory (any text holding a
// line feed), or a comma-separated list of preset files applied in order. `model` and `comments`
// (may be null) set MODEL and DESCRIPTION after the presets.
int BuildScannerProfile(const std::string& measurement, const std::string& reference,
    const std::string& preset, const std::string& output, const char* model, const char* comments,
    const KEXProfilerProgress& progress = {}, KEXFitModel fitModel = KEXFitModel::Regression);

// Builds a display profile from a measurement with RGB_R, RGB_G, RGB_B and XYZ_X, XYZ_Y, XYZ_Z.
int BuildMonitorProfile(const std::string& measurement, const char* preset, const std::string& output,
    const char* model, const char* description, const KEXProfilerProgress& progress = {});
