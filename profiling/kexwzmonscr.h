#pragma once
// The calibration screen of the monitor wizard: a full-screen black window (class KEXSCPRF) that
// shows one adjustment at a time (brightness card, geometry grid, white point patch, gamma
// patterns, the measuring patch, the sensor calibration notice) and runs its own modal loop
// until the user presses its OK button, closes it or the application quits. Pictures are shown
// by a viewer window (KEXVIW) of zoom times their size, centred across and three eighths down;
// each pixel is repeated zoom times, so the halftones keep their full and no drive.
//
// Private messages (the window's whole interface):
//   1025 (wParam mode 0-6, lParam for modes 5 and 6: a KEXScreenCallback* run on OK) shows the
//        mode modally; returns 0
//   1026 white point x, y, Y   1027 gammas red, green, blue   1028 y correction
//   1029 primaries (x, y, Y of red, green, blue)
//        wParam 1 sets from, 0 gets into the reals at lParam; a null lParam returns 1, else 0
//   1030 (lParam: bytes blue, green, red) fills the measuring patch and paints it at once
#include <cstdint>
#include <functional>

#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

// Run when OK ends mode 5 or 6, with the screen's window; its result is kept (LastCallbackResult).
using KEXScreenCallback = std::function<int(kexplat::HWND screen)>;

enum : uint32_t {
    SCM_SHOWMODE = 1025,
    SCM_WHITEPOINT = 1026,
    SCM_GAMMA = 1027,
    SCM_YCORRECTION = 1028,
    SCM_PRIMARIES = 1029,
    SCM_PATCH = 1030,
};

// The controls of the screen.
enum : int {
    kScreenText = 100,
    kScreenValue = 110,
    kScreenTrackbar = 120,
    kScreenOk = 130,
    kScreenRed = 140,
    kScreenGreen = 150,
    kScreenBlue = 160,
    kScreenZoom = 170,
};

// Registers the window class KEXSCPRF (own DC, black background, one extra window word) and the
// calibration bitmaps of a module; a second call does nothing.
void RegisterCalibrationScreen(kexplat::HINSTANCE instance);
// A hidden popup of class KEXSCPRF with an empty title at 0, 0, owned by the owner.
kexplat::HWND CreateCalibrationScreen(kexplat::HINSTANCE instance, kexplat::HWND owner);

// The calibration bitmaps, drawn here: "BRIGHT1" (a brightness card whose central patch is
// almost black), "GGRAY1", "GRED1", "GGREEN1", "GBLUE1" (fine halftones of full and no drive
// around solid half-intensity tones, in linear light: through the gamma transform of modes 3
// and 4 the halftone and the solid tone look the same when the gamma matches the monitor).
kexplat::Picture CalibrationBitmap(const char* name);

// What a screen shows, for tests: the mode, the zoom, the patch rectangle and the result of the
// last callback (-1 when the last loop ended without OK).
struct KEXScreenInfo {
    int mode = 0;
    int zoom = 1;
    int maxZoom = 2;
    double temperature = 9300;
    kexplat::RECT image; // where the bitmap is shown (client coordinates)
    int lastCallbackResult = -1;
    bool endedByOk = false;
};
KEXScreenInfo CalibrationScreenInfo(kexplat::HWND screen);
