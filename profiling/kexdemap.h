#pragma once
// The error map of a profile check: a picture of the checked patches, each split along its
// diagonal into the reference colour (upper left) and the colour the profile gives for the
// measured values (lower right), framed by a colour for its CIEDE2000 difference, with a legend
// of the figures. Patches sit where a chart template places them, or on a grid in report order.
#include <string>

struct KEXErrorMapSummary {
    int patches = 0; // patches drawn with both colours
    int missing = 0; // template patches the report does not hold (drawn hatched)
    double meanDE = 0, maxDE = 0; // CIE 1976
    double meanDE2000 = 0, maxDE2000 = 0;
    int width = 0, height = 0; // of the picture written
};

// The frame colour of a patch by its CIEDE2000 difference, as 0x00RRGGBB: below 1 green, below
// 2 yellow, below 4 orange, else red.
unsigned ErrorMapFrameColour(double de2000);

// Reads the report written by CheckProfile ("LCMS_ERROR_REPORT") and, when `chart` is not empty,
// the chart's template (sheet type "TEMPLATE" with POS_X, POS_Y, SIZE_X, SIZE_Y per patch), and
// writes the map as a PNG file. False with the reason in `why` when a file cannot be read, the
// report holds no patch, or the picture cannot be written (nothing is left behind then).
bool DrawErrorMap(const std::string& report, const std::string& chart, const std::string& png,
    KEXErrorMapSummary* summary, std::string* why);
