/*
 * Runs the black full-screen window on which a user judges test pictures and moves a slider, or on
 * which colour patches are shown for measuring. Callers register the class, create the window,
 * load starting values with the exchange messages, then send the show-mode message, which blocks
 * in a modal loop until Ok or close. Afterwards they read the values back with the same messages.
 * One state object per window, hung on its user data, holds the values, the current picture and
 * the loop's outcome. A picture is built as 0xRRGGBB pixels, optionally passed through an lcms
 * transform, and then copied enlarged into a viewer child window.
 */
#include "profiling/kexwzmonscr.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "colour/kexlcms.h"
#include "foundation/kexerror.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexres.h"
#include "viewing/kexviewer.h"
#include "viewing/kexvwm.h"

using namespace kexplat;

namespace {

// Serves three uses that must agree: registering the class, creating the window and naming the
// modal request.
constexpr const char* kClass = "KEXSCPRF";
constexpr int kPatchWidth = 192, kPatchHeight = 96;

// ---- the bitmaps ---------------------------------------------------------------------------------

Picture Blank(int w, int h, uint32_t pixel)
{
    Picture p;
    p.width = w;
    p.height = h;
    p.pixels.assign(size_t(w) * size_t(h), pixel);
    return p;
}

// The rectangle is half-open, x1 and y1 excluded, and is clipped to the picture, so a rectangle
// partly or wholly outside writes nothing out of bounds.
void Fill(Picture& p, int x0, int y0, int x1, int y1, uint32_t pixel)
{
    for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(p.width, x1); ++x)
            p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = pixel;
}

// Expects 0 to 255; a larger value would spill into the neighbouring channel.
uint32_t Gray(int v)
{
    return uint32_t(v) << 16 | uint32_t(v) << 8 | uint32_t(v);
}

// A checkerboard of full and no drive of the channels in `mask`, with a solid tone of half the
// light in the middle third.
Picture GammaPattern(uint32_t mask)
{
    Picture p = Blank(kPatchWidth, kPatchHeight, 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = ((x + y) & 1) ? mask : 0;
    // The checkerboard averages to half the light whatever the monitor's gamma. The solid tone is
    // 128 here and reaches the screen only after ShowBitmap's transform, at gamma 2.2 as about
    // 186. When the chosen gamma is the monitor's, the two areas look equally bright from a
    // distance.
    Fill(p, kPatchWidth / 3, kPatchHeight / 4, kPatchWidth * 2 / 3, kPatchHeight * 3 / 4, Gray(128) & mask);
    return p;
}

Picture BrightnessCard()
{
    // A white frame, a row of dark steps and, in the middle, an almost black patch on black.
    Picture p = Blank(256, 160, 0);
    Fill(p, 0, 0, 256, 4, Gray(255));
    Fill(p, 0, 156, 256, 160, Gray(255));
    Fill(p, 0, 0, 4, 160, Gray(255));
    Fill(p, 252, 0, 256, 160, Gray(255));
    const int steps[] = { 0, 3, 6, 10, 16, 24, 36, 52 };
    // Eight patches 28 wide at a pitch of 30; the last one ends at x = 246, inside the white frame
    // that starts at 252.
    for (int i = 0; i < 8; ++i)
        Fill(p, 8 + i * 30, 12, 8 + i * 30 + 28, 44, Gray(steps[i]));
    // A ramp one column at a time: x = 8 gives 0 and x = 247 gives 239 * 255 / 239 = 255.
    for (int x = 8; x < 248; ++x)
        Fill(p, x, 120, x + 1, 148, Gray((x - 8) * 255 / 239));
    Fill(p, 104, 60, 152, 108, Gray(4));
    return p;
}

// ---- the colour side -----------------------------------------------------------------------------

using kexlcms::ProfilePtr;
using kexlcms::ToneCurvePtr;
using kexlcms::TransformPtr;

cmsCIExyY Daylight(double temperature)
{
    // Starts as D65 because lcms leaves the value untouched when the temperature lies outside its
    // 4000 to 25000 K range, so such a call returns D65.
    cmsCIExyY w { 0.3127, 0.329, 1.0 };
    cmsWhitePointFromTemp(&w, temperature);
    w.Y = 1.0;
    return w;
}

// The primaries come as x, y, Y triples, of which the Y entries are not read. With linear set,
// gamma is ignored and the curves are straight lines. Raises an error instead of returning a null
// profile.
ProfilePtr RgbProfile(const cmsCIExyY& white, const double primaries[9], const double gamma[3], bool linear)
{
    cmsContext ctx = kexlcms::Context();
    cmsCIExyYTRIPLE p { { primaries[0], primaries[1], 1.0 }, { primaries[3], primaries[4], 1.0 },
        { primaries[6], primaries[7], 1.0 } };
    ToneCurvePtr curves[3];
    for (int c = 0; c < 3; ++c) {
        if (linear) {
            curves[c].reset(cmsBuildGamma(ctx, 1.0));
        } else {
            // 256-entry tables of the gamma, as a monitor model takes them.
            cmsUInt16Number table[256];
            // Entry 128 at gamma 2.2 becomes 65535 * (128 / 255) ^ 2.2, about 14386.
            for (int i = 0; i < 256; ++i)
                table[i] = cmsUInt16Number(std::lround(65535.0 * std::pow(i / 255.0, gamma[c])));
            curves[c].reset(cmsBuildTabulatedToneCurve16(ctx, 256, table));
        }
        if (!curves[c])
            KEX_RAISE(-1, "KEXSCPRF: cannot build the gamma tables");
    }
    // The profile takes copies of the curves, so the smart pointers may free theirs on return.
    cmsToneCurve* raw[3] = { curves[0].get(), curves[1].get(), curves[2].get() };
    ProfilePtr profile(cmsCreateRGBProfileTHR(ctx, &white, &p, raw));
    if (!profile)
        KEX_RAISE(-1, "KEXSCPRF: cannot build the monitor model");
    return profile;
}

constexpr double kDefaultPrimaries[9] = { 0.64, 0.33, 1.0, 0.29, 0.6, 1.0, 0.15, 0.06, 1.0 };

// Created in WM_CREATE and deleted in WM_NCDESTROY. It survives from one mode to the next, so an
// adjustment made in one mode is still there when the next one starts.
struct Screen {
    HINSTANCE instance = 0;
    int mode = 0;
    double primaries[9] = { 0.64, 0.33, 1.0, 0.29, 0.6, 1.0, 0.15, 0.06, 1.0 };
    // SetDaylight keeps this in step with temperature. SCM_WHITEPOINT writes only this array, and
    // mode 2 then derives the temperature from it again.
    double white[3] = { 0, 0, 1.0 };
    double temperature = 9300;
    double ycorrection = 1.0;
    double gamma[3] = { 2.2, 2.2, 2.2 };
    // The combo box offers 1 to maxZoom; mode 5 deliberately sets a zoom beyond that.
    int zoom = 1, maxZoom = 2;
    int channel = -1; // mode 4: 0 red, 1 green, 2 blue
    // Its size gives the viewer's rectangle while the pixels come from shown, so the two pictures
    // must have the same dimensions.
    Picture bitmap; // as drawn
    Picture shown; // through the display transform
    bool hasImage = false;
    HWND viewer = 0; // the viewer child that shows the bitmap
    // Set for modes 5 and 6 when the caller passes one; it runs when Ok is pressed.
    KEXScreenCallback callback;
    // The modal loop's exit condition; ok tells afterwards whether Ok or a cancel ended it.
    bool done = false;
    bool ok = false;
    int lastResult = -1;
    // A stock brush, so it is not to be deleted with the state.
    HBRUSH black = 0;

    Screen() { SetDaylight(9300); }
    void SetDaylight(double t)
    {
        temperature = t;
        cmsCIExyY w = Daylight(t);
        white[0] = w.x;
        white[1] = w.y;
        white[2] = 1.0;
    }
};

Screen* Get(HWND h)
{
    // Null until WM_CREATE has stored the state and again after WM_NCDESTROY, so callers must
    // check it.
    return reinterpret_cast<Screen*>(GetWindowLongPtr(h, GWLP_USERDATA));
}

void Show(HWND h, int id, bool visible)
{
    ShowWindow(GetDlgItem(h, id), visible ? SW_SHOW : SW_HIDE);
}

std::string ValueText(double v, const char* unit)
{
    char b[64];
    std::snprintf(b, sizeof b, "%g %s", v, unit);
    return b;
}

// Pixels of a picture through an 8-bit RGB transform.
Picture Through(const Picture& in, void* transform)
{
    Picture out = in;
    // The pixels are packed into three bytes each in the order R, G, B, so the transform must be
    // built with TYPE_RGB_8 on both sides. As input and output then have the same size, it can
    // work in place.
    std::vector<uint8_t> rgb(in.pixels.size() * 3);
    for (size_t i = 0; i < in.pixels.size(); ++i) {
        rgb[3 * i] = uint8_t(in.pixels[i] >> 16);
        rgb[3 * i + 1] = uint8_t(in.pixels[i] >> 8);
        rgb[3 * i + 2] = uint8_t(in.pixels[i]);
    }
    cmsDoTransform(transform, rgb.data(), rgb.data(), cmsUInt32Number(in.pixels.size()));
    for (size_t i = 0; i < in.pixels.size(); ++i)
        out.pixels[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return out;
}

// Where the bitmap goes: zoom times its size, centred across, three eighths down.
RECT ImageRect(HWND h, const Screen& s)
{
    RECT c;
    GetClientRect(h, &c);
    int w = s.zoom * s.bitmap.width, hh = s.zoom * s.bitmap.height;
    // On a 1920 by 1080 client area at zoom 3 a 192 by 96 picture is 576 by 288 and lands at x =
    // 672, y = 297, clear of the controls along the bottom.
    int x = (c.Width() - w) / 2, y = (c.Height() - hh) * 3 / 8;
    return { x, y, x + w, y + hh };
}

void DestroyViewer(Screen& s)
{
    if (s.viewer && IsWindow(s.viewer))
        DestroyWindow(s.viewer);
    // Clearing the handle makes PlaceViewer create a new viewer the next time there is a picture.
    s.viewer = 0;
}

// Copies the shown picture into the viewer's image, each pixel repeated zoom times across and
// down: the gamma patterns keep their full and no drive at every zoom.
void FillViewer(Screen& s)
{
    KEXPipe* dib = nullptr;
    // Without a viewer, an image in it or a picture there is nothing to copy, and the call quietly
    // does nothing.
    if (!s.viewer || !vwm::GetDib(&dib).Send(s.viewer) || !dib || s.shown.pixels.empty())
        return;
    const KEXPixelType type = dib->GetPixelType();
    const int bytes = type == KEX_PT_BGR_8 ? 3 : type == KEX_PT_GRAY_8 ? 1 : 4;
    KEXRowBlock rows = dib->RowBlock(0, dib->Height());
    if (!rows)
        return;
    const int zoom = std::max(1, s.zoom);
    for (int y = 0; y < dib->Height(); ++y) {
        uint8_t* row = rows.Row(y);
        // At zoom 3, rows 6 to 8 read source row 2. The limit keeps the index inside the picture
        // if the image is larger than zoom times its size.
        const int sy = std::min(y / zoom, s.shown.height - 1);
        for (int x = 0; x < dib->Width(); ++x) {
            const uint32_t v = s.shown.At(std::min(x / zoom, s.shown.width - 1), sy);
            uint8_t* px = row + size_t(x) * size_t(bytes);
            if (bytes == 1) {
                px[0] = uint8_t(v >> 8);
                continue;
            }
            // The image stores blue first, while the picture's pixels hold red in the high byte.
            px[0] = uint8_t(v);
            px[1] = uint8_t(v >> 8);
            px[2] = uint8_t(v >> 16);
            if (bytes == 4)
                px[3] = 0xFF;
        }
    }
    InvalidateRect(s.viewer, nullptr, false);
}

// The viewer of zoom times the bitmap's size at its place, showing the picture.
void PlaceViewer(HWND h, Screen& s)
{
    if (!s.hasImage || s.shown.pixels.empty()) {
        DestroyViewer(s);
        return;
    }
    const RECT r = ImageRect(h, s);
    RECT now {};
    if (s.viewer && IsWindow(s.viewer))
        GetClientRect(s.viewer, &now);
    // A viewer and its image are built for one size, so a new size means a new pair; an unchanged
    // size only moves the window.
    if (!s.viewer || now.Width() != r.Width() || now.Height() != r.Height()) {
        DestroyViewer(s);
        s.viewer = CreateViewerWindow(h, r.left, r.top, r.Width(), r.Height(), s.instance, 0, 0);
        if (!s.viewer)
            KEX_RAISE(-1, "KEXSCPRF: cannot create the viewer");
        InstallViewerDib(s.viewer, MakeViewerDib(s.viewer, false));
        ShowWindow(s.viewer, SW_SHOW);
    } else {
        MoveWindow(s.viewer, r.left, r.top, r.Width(), r.Height(), false);
    }
    // Runs in both branches: a new viewer has no picture yet, and a kept one may still show the
    // previous picture.
    FillViewer(s);
}

// Shows the bitmap as it is, or through the gamma transform of modes 3 and 4.
void ShowBitmap(HWND h, Screen& s, Picture bitmap, bool gammaTransform)
{
    s.bitmap = std::move(bitmap);
    if (gammaTransform) {
        kexlcms::ScopedErrorAction quiet(kexlcms::ErrorAction::Show);
        // Both profiles share this white point and the same primaries, so the transform changes
        // nothing but the tone. The linear reference reads a pixel as an amount of light, and the
        // model turns it into the drive a monitor of the chosen gamma needs for it.
        cmsCIExyY d65 = Daylight(6500);
        const double ones[3] = { 1, 1, 1 };
        ProfilePtr reference = RgbProfile(d65, kDefaultPrimaries, ones, true);
        ProfilePtr model = RgbProfile(d65, kDefaultPrimaries, s.gamma, false);
        TransformPtr t(cmsCreateTransformTHR(
            kexlcms::Context(), reference.get(), TYPE_RGB_8, model.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
        if (!t)
            KEX_RAISE(-1, "KEXSCPRF: cannot build the display transform");
        s.shown = Through(s.bitmap, t.get());
    } else {
        s.shown = s.bitmap;
    }
    s.hasImage = true;
    // The viewer covers only its own rectangle; the repaint that follows blackens whatever an
    // earlier, larger or shifted viewer uncovered.
    PlaceViewer(h, s);
    InvalidateRect(h, nullptr, true);
}

// The white point patch: the colour of a 7500 K daylight gray on a monitor whose white is the
// current temperature's daylight.
void ShowWhitePatch(HWND h, Screen& s)
{
    cmsContext ctx = kexlcms::Context();
    cmsCIExyY w = Daylight(s.temperature);
    ProfilePtr model = RgbProfile(w, s.primaries, s.gamma, false);
    ProfilePtr xyz(cmsCreateXYZProfileTHR(ctx));
    TransformPtr t(
        cmsCreateTransformTHR(ctx, xyz.get(), TYPE_XYZ_16, model.get(), TYPE_BGR_8, INTENT_PERCEPTUAL, 0));
    if (!t)
        KEX_RAISE(-1, "KEXSCPRF: cannot build the white point transform");
    cmsCIExyY gray = Daylight(7500);
    gray.Y = 0.392;
    cmsCIEXYZ v;
    cmsxyY2XYZ(&v, &gray);
    cmsUInt16Number in[3];
    const double xyzv[3] = { v.X, v.Y, v.Z };
    // lcms encodes XYZ in 16 bits with 1.0 as 32768, hence the halving. The gray's Y of 0.392
    // gives 25690 / 2 = 12845. The clamp keeps the cast in range.
    for (int c = 0; c < 3; ++c)
        in[c] = cmsUInt16Number(std::clamp(std::lround(xyzv[c] * 65536.0) / 2, 0L, 65535L));
    uint8_t bgr[3] = { 0, 0, 0 };
    cmsDoTransform(t.get(), in, bgr, 1);
    // The colour is already in device values, so no gamma transform may be applied to it.
    ShowBitmap(h, s,
        Blank(kPatchWidth, kPatchHeight, uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0]), false);
}

int GammaPosition(double g)
{
    // Inverse of the slider formula in OnTrack, where positions 0 to 100 cover gamma 1.3 to 3.5.
    // Rounding down loses part of a step: 2.2 gives 40.9, so position 40, which reads back as
    // 2.18.
    return int(std::floor((g - 1.3) * 100 / 2.2));
}

// The gamma pattern of the channel; placing the thumb at the channel's gamma when asked (not
// while the user drags it).
void ShowGamma(HWND h, Screen& s, bool placeThumb = true)
{
    // Mode 3 shows the first gamma for all channels, since its slider sets the three alike.
    int c = s.mode == 4 ? std::max(0, s.channel) : 0;
    // Placing the thumb during a drag could pull it back a step, because GammaPosition rounds
    // down.
    if (placeThumb)
        SendDlgItemMessage(h, kScreenTrackbar, TBM_SETPOS, 1, GammaPosition(s.gamma[c]));
    SetDlgItemText(h, kScreenValue, ValueText(s.gamma[c], ""));
    const char* names[] = { "GRED1", "GGREEN1", "GBLUE1" };
    ShowBitmap(h, s, CalibrationBitmap(s.mode == 4 && s.channel >= 0 ? names[s.channel] : "GGRAY1"), true);
}

// The temperature from 4000 to 24999 K whose daylight is nearest the white point.
double NearestTemperature(double x, double y)
{
    // Tries each whole kelvin and compares squared distances in x, y. On a tie the lower
    // temperature stays. The upper end remains within the range Daylight can compute.
    double best = 4000, bestD = 1e30;
    for (int t = 4000; t < 25000; ++t) {
        cmsCIExyY d = Daylight(t);
        double dd = (d.x - x) * (d.x - x) + (d.y - y) * (d.y - y);
        if (dd < bestD) {
            bestD = dd;
            best = t;
        }
    }
    return best;
}

void Layout(HWND h)
{
    RECT c;
    GetClientRect(h, &c);
    const int W = c.Width(), H = c.Height();
    MoveWindow(GetDlgItem(h, kScreenOk), W - 120, H - 50, 100, 30, true);
    MoveWindow(GetDlgItem(h, kScreenText), 10, H - 200, W - 20, 80, true);
    MoveWindow(GetDlgItem(h, kScreenTrackbar), 10, H - 50, W - 140, 40, true);
    // For a drop-down combo box the height includes the opened list, hence 200.
    MoveWindow(GetDlgItem(h, kScreenZoom), 10, H - 100, 70, 200, true);
    MoveWindow(GetDlgItem(h, kScreenRed), 110, H - 100, 50, 30, true);
    MoveWindow(GetDlgItem(h, kScreenGreen), 170, H - 100, 50, 30, true);
    MoveWindow(GetDlgItem(h, kScreenBlue), 230, H - 100, 50, 30, true);
    MoveWindow(GetDlgItem(h, kScreenValue), 350, H - 100, 70, 30, true);
}

void Create(HWND h, Screen& s)
{
    InitCommonControls();
    // The size given here is a placeholder; Layout places the controls right after Create and
    // again on each WM_SIZE.
    auto child = [&](const char* cls, int id, const char* text, uint32_t style) {
        return CreateWindowEx(
            0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, h, uint32_t(id), s.instance, nullptr);
    };
    child("BUTTON", kScreenOk, "&Ok", BS_OWNERDRAW | WS_TABSTOP);
    child("STATIC", kScreenText, "", 0);
    HWND tb = child(TRACKBAR_CLASS, kScreenTrackbar, "", TBS_NOTICKS);
    // The position formulas in SetupMode, OnTrack and GammaPosition all assume 0 to 100, so a
    // change here must be made there as well.
    SendMessage(tb, TBM_SETRANGE, 1, MAKELPARAM(0, 100));
    SendMessage(tb, TBM_SETPAGESIZE, 0, 5);
    SendMessage(tb, TBM_SETTHUMBLENGTH, 35, 0);
    child("COMBOBOX", kScreenZoom, "", CBS_DROPDOWNLIST | WS_TABSTOP);
    // WS_GROUP on the first button makes the three one radio group, so choosing one clears the
    // others.
    child("BUTTON", kScreenRed, "&R", BS_AUTORADIOBUTTON | WS_GROUP);
    child("BUTTON", kScreenGreen, "&G", BS_AUTORADIOBUTTON);
    child("BUTTON", kScreenBlue, "&B", BS_AUTORADIOBUTTON);
    child("STATIC", kScreenValue, "", 0);

    const int W = GetScreenCaps().widthPixels;
    SendDlgItemMessage(h, kScreenZoom, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(" X 1"));
    SendDlgItemMessage(h, kScreenZoom, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(" X 2"));
    if (W > 1600)
        SendDlgItemMessage(h, kScreenZoom, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(" X 3"));
    // A screen 1920 wide starts at zoom 3, one of 1366 at 2 and one of 1280 at 1. The combo box
    // index is the zoom less one, which the WM_COMMAND handler relies on.
    s.zoom = W > 1600 ? 3 : W > 1280 ? 2 : 1;
    s.maxZoom = W > 1600 ? 3 : 2;
    SendDlgItemMessage(h, kScreenZoom, CB_SETCURSEL, WPARAM(s.zoom - 1), 0);
    s.black = HBRUSH(GetStockObject(BLACK_BRUSH));
}

void SetupMode(HWND h, Screen& s)
{
    static const int all[]
        = { kScreenZoom, kScreenRed, kScreenGreen, kScreenBlue, kScreenValue, kScreenTrackbar };
    // Shows the listed controls and hides the rest of the set. The text and the Ok button are not
    // in the set and stay visible in every mode.
    auto only = [&](std::initializer_list<int> shown) {
        for (int id : all)
            Show(h, id, std::find(shown.begin(), shown.end(), id) != shown.end());
    };
    s.hasImage = false;
    switch (s.mode) {
    case 0:
        only({});
        SetDlgItemText(h, kScreenText, LoadText(10));
        ShowBitmap(h, s, CalibrationBitmap("BRIGHT1"), false);
        break;
    case 1: {
        only({ kScreenValue, kScreenTrackbar });
        SetDlgItemText(h, kScreenText, LoadText(12));
        // A correction of 1.0 gives 0.05 * 1000 + 0.5, so position 50, the middle of the slider.
        SendDlgItemMessage(
            h, kScreenTrackbar, TBM_SETPOS, 1, int(std::floor((s.ycorrection - 0.95) * 1000 + 0.5)));
        SetDlgItemText(h, kScreenValue, ValueText(s.ycorrection * 100, "%"));
        break;
    }
    case 2: {
        only({ kScreenZoom, kScreenValue, kScreenTrackbar });
        SetDlgItemText(h, kScreenText, LoadText(11));
        double t = NearestTemperature(s.white[0], s.white[1]);
        SendDlgItemMessage(h, kScreenTrackbar, TBM_SETPOS, 1, int(std::floor(t * 0.01 - 40)));
        // Replaces the white point by the daylight colour of the temperature found. A caller
        // reading it back gets that colour even if the slider was never moved.
        s.SetDaylight(t);
        SetDlgItemText(h, kScreenValue, ValueText(t, "ºK"));
        ShowWhitePatch(h, s);
        break;
    }
    case 3:
        only({ kScreenZoom, kScreenValue, kScreenTrackbar });
        SetDlgItemText(h, kScreenText, LoadText(9));
        // -1 selects the gray pattern in ShowGamma.
        s.channel = -1;
        ShowGamma(h, s);
        break;
    case 4:
        only({ kScreenZoom, kScreenValue, kScreenTrackbar, kScreenRed, kScreenGreen, kScreenBlue });
        SetDlgItemText(h, kScreenText, LoadText(9));
        CheckRadioButton(h, kScreenRed, kScreenBlue, kScreenRed);
        s.channel = 0;
        ShowGamma(h, s);
        break;
    case 5:
        only({});
        SetDlgItemText(h, kScreenText, LoadText(13));
        // With maxZoom 3 the zoom becomes 6, so the white patch covers 1152 by 576 pixels.
        s.zoom = s.maxZoom + 3;
        ShowBitmap(h, s, Blank(kPatchWidth, kPatchHeight, 0xFFFFFF), false);
        break;
    // Mode 6 starts with a black screen; its picture arrives with SCM_PATCH.
    default:
        only({});
        SetDlgItemText(h, kScreenText, LoadText(14));
        break;
    }
}

void OnTrack(HWND h, Screen& s)
{
    const int p = int(SendDlgItemMessage(h, kScreenTrackbar, TBM_GETPOS, 0, 0));
    switch (s.mode) {
    case 1:
        // Each step is 0.1 percent, from 0.95 at position 0 to 1.05 at position 100.
        s.ycorrection = p * 0.1 * 0.01 + 0.95;
        SetDlgItemText(h, kScreenValue, ValueText(s.ycorrection * 100, "%"));
        InvalidateRect(h, nullptr, true);
        break;
    case 2:
        // Steps of 100 K from 4000 to 14000 K: position 53 gives 9300 K, matching the position set
        // in SetupMode.
        s.SetDaylight((p + 40) * 100.0);
        SetDlgItemText(h, kScreenValue, ValueText(s.temperature, "ºK"));
        ShowWhitePatch(h, s);
        break;
    case 3:
    case 4: {
        double g = p * 2.2 * 0.01 + 1.3;
        if (s.mode == 3)
            s.gamma[0] = s.gamma[1] = s.gamma[2] = g;
        else
            s.gamma[std::max(0, s.channel)] = g;
        ShowGamma(h, s, false);
        break;
    }
    default:
        break;
    }
}

void PaintGeometry(HDC dc, HWND h, const Screen& s)
{
    RECT c;
    GetClientRect(h, &c);
    // On a 1920 pixel wide client area a cell is 239 pixels. The loops run to 16 cells, and what
    // passes the window's edge is clipped.
    const int a = (c.Width() - 1) / 8;
    HPEN yellow = CreatePen(PS_SOLID, 1, RGB(255, 255, 0));
    HGDIOBJ old = SelectObject(dc, yellow);
    auto line = [&](int x0, int y0, int x1, int y1) {
        MoveToEx(dc, x0, y0, nullptr);
        LineTo(dc, x1, y1);
    };
    line(0, 0, 0, c.Height());
    for (int i = 1; i <= 16; ++i)
        line(i * a, 0, i * a, c.Height());
    line(0, 0, c.Width(), 0);
    for (int i = 1; i <= 16; ++i) {
        // Only vertical distances are scaled: with a = 239 and a correction of 1.02 the first line
        // falls at y = 244 while the first column stays at x = 239. The user moves the slider
        // until squares and circles look true.
        int y = int(std::floor(i * a * s.ycorrection + 0.5));
        line(0, y, c.Width(), y);
    }
    HPEN grey = CreatePen(PS_SOLID, 1, RGB(220, 220, 220));
    SelectObject(dc, grey);
    // An empty brush keeps the ellipses from painting over the grid.
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col) {
            int left = 2 * a * col, right = left + 2 * a;
            int top = int(std::floor(r * 2 * a * s.ycorrection + 0.5));
            int bottom = int(std::floor(top + 2 * a * s.ycorrection + 0.5));
            Ellipse(dc, left, top, right, bottom);
        }
    SelectObject(dc, oldBrush);
    // The original pen must be back in the device context before the two pens are deleted, because
    // a selected object cannot be freed.
    SelectObject(dc, old);
    DeleteObject(yellow);
    DeleteObject(grey);
}

void Paint(HWND h, Screen& s)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT c;
    GetClientRect(h, &c);
    // WM_ERASEBKGND erases nothing, so the whole background has to be filled here. Pictures are
    // not drawn here; the viewer child paints them.
    FillRect(dc, &c, s.black);
    if (s.mode == 1)
        PaintGeometry(dc, h, s);
    EndPaint(h, &ps);
}

void DrawOk(const DRAWITEMSTRUCT& d)
{
    const bool pressed = d.itemState & ODS_SELECTED;
    RECT r = d.rcItem;
    FillRect(d.hDC, &r, HBRUSH(GetStockObject(BLACK_BRUSH)));
    // A pressed button is drawn two pixels further right and down, frame and label together.
    const int shift = pressed ? 2 : 0;
    HPEN white = CreatePen(PS_SOLID, 1, RGB(255, 255, 255));
    HGDIOBJ oldPen = SelectObject(d.hDC, white);
    HGDIOBJ oldBrush = SelectObject(d.hDC, GetStockObject(BLACK_BRUSH));
    RoundRect(
        d.hDC, r.left + 2 + shift, r.top + 2 + shift, r.right - 2 + shift, r.bottom - 2 + shift, 10, 10);
    SelectObject(d.hDC, oldBrush);
    SelectObject(d.hDC, oldPen);
    DeleteObject(white);
    SetTextColor(d.hDC, RGB(255, 255, 255));
    SetBkMode(d.hDC, TRANSPARENT);
    RECT t { r.left + shift, r.top + shift, r.right + shift, r.bottom + shift };
    DrawText(d.hDC, "&Ok", &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// Copies nine reals at most to or from the screen's state (1026 - 1029).
LRESULT Exchange(double* state, int count, WPARAM set, LPARAM l)
{
    // Returns 1 without a buffer and 0 after a copy. The buffer must hold count doubles. Nothing
    // is redrawn, so values set while a mode is showing do not appear at once.
    if (!l)
        return 1;
    double* values = reinterpret_cast<double*>(l);
    for (int i = 0; i < count; ++i) {
        if (set)
            state[i] = values[i];
        else
            values[i] = state[i];
    }
    return 0;
}

void EndLoop(HWND h, Screen& s, bool ok)
{
    s.ok = ok;
    s.done = true;
    // The window is hidden, not destroyed, so the caller can still read the adjusted values and
    // start another mode.
    ShowWindow(h, SW_HIDE);
}

LRESULT RunMode(HWND h, Screen& s, int mode, LPARAM l)
{
    // Out-of-range modes are pulled to the nearest valid one, so 9 runs as 6.
    s.mode = std::clamp(mode, 0, 6);
    s.hasImage = false;
    // The old picture must be gone before the window is shown, or it would flash up in the new
    // mode.
    DestroyViewer(s);
    s.callback = nullptr;
    // Maximising comes before SetupMode because the place of the picture is worked out from the
    // client size.
    ShowWindow(h, SW_MAXIMIZE);
    // Over everything, the wizard included: the instrument reads what is on top.
    SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetActiveWindow(h);
    SetupMode(h, s);
    // The function object is copied out of the caller's message parameter; for other modes that
    // parameter is ignored.
    if ((s.mode == 5 || s.mode == 6) && l)
        s.callback = *reinterpret_cast<const KEXScreenCallback*>(l);
    s.done = false;
    s.ok = false;
    s.lastResult = -1;
    // Paints the window and its children now, before the loop starts waiting for input.
    UpdateWindowTree(h);
    ModalRequest request;
    request.kind = ModalKind::Dialog;
    request.resource = kClass;
    request.caption = "Calibration screen";
    request.owner = uint32_t(GetParent(h));
    WindowTarget target(h, [h, &s] { EndLoop(h, s, false); });
    // A quit ends the loop as a cancel would; it stays posted for the caller's loop.
    if (!RunUserModal(
            request, target, [&s] { return s.done; }, h)
        && !s.done)
        EndLoop(h, s, false);
    // Both outcomes return 0; the caller learns how the loop ended from CalibrationScreenInfo.
    return 0;
}

LRESULT Procedure(HWND h, uint32_t msg, WPARAM w, LPARAM l)
{
    Screen* s = Get(h);
    switch (msg) {
    case WM_CREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(l);
        s = new Screen();
        s->instance = cs->hInstance;
        // Stored before the children are created, so messages they cause already find the state.
        SetWindowLongPtr(h, GWLP_USERDATA, reinterpret_cast<intptr_t>(s));
        Create(h, *s);
        Layout(h);
        return 0;
    }
    case WM_NCDESTROY:
        delete s;
        SetWindowLongPtr(h, GWLP_USERDATA, 0);
        return DefWindowProc(h, msg, w, l);
    case WM_SIZE:
        Layout(h);
        // The viewer's place depends on the client size, so it has to follow every resize.
        if (s)
            PlaceViewer(h, *s);
        return 0;
    default:
        break;
    }
    if (!s)
        return DefWindowProc(h, msg, w, l);
    switch (msg) {
    case WM_PAINT:
        Paint(h, *s);
        return 0;
    case WM_ERASEBKGND:
        // Reporting the background as erased avoids a flash, since Paint fills it anyway.
        return 1;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLOREDIT: {
        HDC dc = HDC(w);
        const int id = GetDlgCtrlID(HWND(l));
        COLORREF text = id == kScreenRed ? RGB(255, 50, 50)
            : id == kScreenGreen         ? RGB(50, 255, 50)
            : id == kScreenBlue          ? RGB(50, 50, 255)
                                         : RGB(255, 255, 255);
        SetTextColor(dc, text);
        SetBkColor(dc, RGB(0, 0, 0));
        // The returned brush paints the control's background, matching the black text background
        // set above.
        return LRESULT(s->black);
    }
    case WM_DRAWITEM: {
        auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
        if (d && d->CtlID == uint32_t(kScreenOk))
            DrawOk(*d);
        return 1;
    }
    case WM_HSCROLL:
        if (HWND(l) == GetDlgItem(h, kScreenTrackbar))
            OnTrack(h, *s);
        return 0;
    case WM_COMMAND: {
        const int id = LOWORD(w), code = HIWORD(w);
        if (id == kScreenOk && code == BN_CLICKED) {
            if (s->callback) {
                // Running a copy keeps the function alive even if the stored one is replaced
                // during the call. It runs before EndLoop, while the screen is still visible, so
                // it can show patches by sending SCM_PATCH to the window.
                KEXScreenCallback run = s->callback;
                s->lastResult = run(h);
            }
            EndLoop(h, *s, true);
        } else if (id == kScreenZoom && code == CBN_SELENDOK) {
            int sel = int(SendDlgItemMessage(h, kScreenZoom, CB_GETCURSEL, 0, 0));
            if (sel >= 0) {
                s->zoom = sel + 1;
                PlaceViewer(h, *s);
                InvalidateRect(h, nullptr, true);
            }
        } else if ((id == kScreenRed || id == kScreenGreen || id == kScreenBlue) && code == BN_CLICKED
            && s->mode == 4) {
            // Relies on the ids of the red, green and blue buttons being ten apart in that order,
            // giving 0, 1 and 2.
            s->channel = (id - kScreenRed) / 10;
            ShowGamma(h, *s);
        }
        return 0;
    }
    case WM_CLOSE:
        // Closing the screen cancels the adjustment; the window lives until the wizard ends.
        if (!s->done)
            EndLoop(h, *s, false);
        // Returning without DefWindowProc keeps the window from being destroyed.
        return 0;
    case SCM_SHOWMODE:
        return RunMode(h, *s, int(w), l);
    case SCM_WHITEPOINT:
        return Exchange(s->white, 3, w, l);
    case SCM_GAMMA:
        return Exchange(s->gamma, 3, w, l);
    case SCM_YCORRECTION:
        return Exchange(&s->ycorrection, 1, w, l);
    case SCM_PRIMARIES:
        return Exchange(s->primaries, 9, w, l);
    case SCM_PATCH: {
        if (!l)
            return 0;
        // Three bytes in the order blue, green, red. They are device values and go to the screen
        // without a transform, because the measurement must see exactly the drive that was asked
        // for.
        const uint8_t* bgr = reinterpret_cast<const uint8_t*>(l);
        uint32_t pixel = uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
        s->bitmap = Blank(kPatchWidth, kPatchHeight, pixel);
        s->shown = s->bitmap;
        s->hasImage = true;
        PlaceViewer(h, *s);
        // Paints at once, so the patch has been drawn by the time the sender gets control back.
        if (s->viewer)
            UpdateWindow(s->viewer);
        return 0;
    }
    default:
        return DefWindowProc(h, msg, w, l);
    }
}

} // namespace

Picture CalibrationBitmap(const char* name)
{
    // A null or unknown name, like GGRAY1, ends at the gray pattern in the last line. The masks
    // are in 0xRRGGBB order.
    const std::string n = name ? name : "";
    if (n == "BRIGHT1")
        return BrightnessCard();
    if (n == "GRED1")
        return GammaPattern(0xFF0000);
    if (n == "GGREEN1")
        return GammaPattern(0x00FF00);
    if (n == "GBLUE1")
        return GammaPattern(0x0000FF);
    return GammaPattern(0xFFFFFF);
}

void RegisterCalibrationScreen(HINSTANCE instance)
{
    WNDCLASS existing;
    // A repeated call for the same instance stops here, so the bitmaps are not added twice.
    if (GetClassInfo(instance, kClass, &existing))
        return;
    WNDCLASS wc;
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = Procedure;
    wc.cbWndExtra = 4;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(0, MAKEINTRESOURCE(IDC_ARROW));
    wc.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kClass;
    RegisterClass(wc);
    RegisterViewerClass(instance);
    for (const char* name : { "BRIGHT1", "GGRAY1", "GRED1", "GGREEN1", "GBLUE1" })
        AddResource(instance, MAKEINTRESOURCE(RT_BITMAP), name, MakePackedDib(CalibrationBitmap(name)));
}

HWND CreateCalibrationScreen(HINSTANCE instance, HWND owner)
{
    // Created without WS_VISIBLE, so nothing appears until a mode is run.
    // RegisterCalibrationScreen must have been called for the instance first.
    return CreateWindowEx(
        0, kClass, "", WS_POPUP, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT, owner, 0, instance, nullptr);
}

KEXScreenInfo CalibrationScreenInfo(HWND screen)
{
    KEXScreenInfo info;
    // A window without state yields the defaults of the structure. While no picture is present the
    // image rectangle is empty.
    if (Screen* s = Get(screen)) {
        info.mode = s->mode;
        info.zoom = s->zoom;
        info.maxZoom = s->maxZoom;
        info.temperature = s->temperature;
        info.image = s->hasImage ? ImageRect(screen, *s) : RECT {};
        info.lastCallbackResult = s->lastResult;
        info.endedByOk = s->ok;
    }
    return info;
}
