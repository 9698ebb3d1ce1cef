#pragma once
// The colorimeter: a thin binding over the instrument vendor's library, loaded at run time. It
// checks that an instrument is connected, configures it for emission measurements in CIE XYZ,
// sets the screen type, calibrates the sensor and takes single readings. One library and one
// instrument per process; every failure is a 0 result and raises nothing.
#include <string>

// Where the vendor library is looked for: $KEX_COLORIMETER, else kex/kexcolorimeter.so beside
// the library.
std::string ColorimeterLibraryPath();

// Loads the vendor library (through the device-module checks; a refusal is traced with its
// reason), resolves its entry points, asks whether an instrument is connected, reads its name
// and sets the five measurement options. 1 when an instrument is ready, else 0 (also when the
// library lacks an entry point, which is then never called).
int DetectInstrument();
// The instrument's name ("" before detection or when the library gave none).
const std::string& InstrumentName();
// "ScreenType" = "LCD" for a flat panel, else "CRT"; 1 on success, 0 when not usable.
int SetScreenType(bool flatPanel);
// 1 when the sensor calibration succeeded.
int CalibrateInstrument();
// One reading in absolute XYZ; 1 on success (exactly one sample taken), else 0.
int MeasureXYZ(double* X, double* Y, double* Z);
// Frees the vendor library; the next DetectInstrument loads it again.
void ReleaseInstrument();
