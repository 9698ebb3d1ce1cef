// kexcolorimeter.so: a simulated colorimeter that answers the vendor library's calls.
//
// The instrument looks at the composed screen of the window layer: a trigger averages the light
// of the pixels under its sensor (a square aperture at a screen position), each pixel's colour
// mapped through a model of the display (primaries, white, white luminance, per-channel gain,
// offset and gamma, black level) to absolute XYZ in cd/m², with seeded relative noise.
//
// Its settings come from $KEX_COLORIMETER_CONFIG, else "colorimeter.ini" in the configuration
// directory; without either it is a connected instrument on an sRGB-like display of 120 cd/m².
//
//   [instrument]  name, connected (1/0)
//   [faults]      refuse_option (an option key it refuses), two_samples (1: every measurement
//                 gives two samples), trigger_fails (N: the N-th trigger fails, 0 none; -1 every
//                 one), require_calibration (1: a trigger before I1_Calibrate fails),
//                 no_device_info (1: I1_GetDeviceInfo answers with a null text)
//   [sensor]      x, y (screen pixels; default the centre of the calibration screen's measuring
//                 patch for the screen size), aperture (pixels, default 9)
//   [display]     red, green, blue, white ("x, y"), luminance (cd/m² of full white), gain,
//                 offset, gamma ("r, g, b" or one value), black (cd/m²), noise (relative
//                 standard deviation), seed
//   [log]         truth: an IT8 file rewritten after each trigger with every reading's RGB and
//                 its noise-free colour relative to the display white, adapted to D50;
//                 absolute: the same readings noise-free as the instrument gives them (XYZ in
//                 cd/m², not adapted), the reference of a check by absolute colorimetry
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/colorimeter/kexi1.h"
#include "platform/kexplat.h"
#include "platform/win/kexgdi.h"
#include "platform/win/kexwin.h"

#define KEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

struct Display {
    double xy[4][2] = { { 0.64, 0.33 }, { 0.30, 0.60 }, { 0.15, 0.06 }, { 0.3127, 0.3290 } };
    double luminance = 120;
    Vec3 gain { 1, 1, 1 }, offset { 0, 0, 0 }, gamma { 2.2, 2.2, 2.2 };
    double black = 0;
    double noise = 0;
    unsigned seed = 1;
};

struct Reading {
    Vec3 rgb; // mean device values under the sensor
    Vec3 xyz; // noise-free absolute XYZ
};

struct Instrument {
    bool loaded = false;
    std::string name = "KEX Simulated Colorimeter";
    bool connected = true;
    std::string refuse_option;
    bool two_samples = false;
    long trigger_fails = 0;
    bool require_calibration = false;
    bool no_device_info = false;
    int sensor_x = -1, sensor_y = -1, aperture = 9;
    Display display;
    std::string truth_path, absolute_path;

    bool calibrated = false;
    long triggers = 0;
    int samples = 0;
    float last[3] = { 0, 0, 0 };
    std::map<std::string, std::string> options;
    std::string answer; // the text the last info or option call returned
    std::mt19937 rng;
    std::vector<Reading> truth;
};

Instrument& Self()
{
    static Instrument instrument;
    return instrument;
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<double> Numbers(const std::string& text)
{
    std::vector<double> v;
    std::string t = text;
    std::replace(t.begin(), t.end(), ',', ' ');
    std::istringstream in(t);
    double d;
    while (in >> d)
        v.push_back(d);
    return v;
}

void Triple(const std::string& text, Vec3& out)
{
    std::vector<double> v = Numbers(text);
    if (v.size() == 1)
        out = { v[0], v[0], v[0] };
    else if (v.size() >= 3)
        out = { v[0], v[1], v[2] };
}

void Pair(const std::string& text, double out[2])
{
    std::vector<double> v = Numbers(text);
    if (v.size() >= 2) {
        out[0] = v[0];
        out[1] = v[1];
    }
}

std::string ConfigPath()
{
    if (const char* env = std::getenv("KEX_COLORIMETER_CONFIG"); env && *env)
        return env;
    return kexplat::ConfigDirectoryPath() + "/colorimeter.ini";
}

void Load()
{
    Instrument& s = Self();
    s = Instrument();
    s.loaded = true;
    std::ifstream in(ConfigPath());
    std::string line, section;
    while (in && std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = Lower(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = Lower(Trim(line.substr(0, eq))), value = Trim(line.substr(eq + 1));
        auto number = [&] { return std::strtod(value.c_str(), nullptr); };
        Display& d = s.display;
        if (section == "instrument") {
            if (key == "name")
                s.name = value;
            else if (key == "connected")
                s.connected = number() != 0;
        } else if (section == "faults") {
            if (key == "refuse_option")
                s.refuse_option = value;
            else if (key == "two_samples")
                s.two_samples = number() != 0;
            else if (key == "trigger_fails")
                s.trigger_fails = long(number());
            else if (key == "require_calibration")
                s.require_calibration = number() != 0;
            else if (key == "no_device_info")
                s.no_device_info = number() != 0;
        } else if (section == "sensor") {
            if (key == "x")
                s.sensor_x = int(number());
            else if (key == "y")
                s.sensor_y = int(number());
            else if (key == "aperture")
                s.aperture = std::clamp(int(number()), 1, 999);
        } else if (section == "display") {
            if (key == "red")
                Pair(value, d.xy[0]);
            else if (key == "green")
                Pair(value, d.xy[1]);
            else if (key == "blue")
                Pair(value, d.xy[2]);
            else if (key == "white")
                Pair(value, d.xy[3]);
            else if (key == "luminance")
                d.luminance = number();
            else if (key == "gain")
                Triple(value, d.gain);
            else if (key == "offset")
                Triple(value, d.offset);
            else if (key == "gamma")
                Triple(value, d.gamma);
            else if (key == "black")
                d.black = number();
            else if (key == "noise")
                d.noise = number();
            else if (key == "seed")
                d.seed = unsigned(number());
        } else if (section == "log") {
            if (key == "truth")
                s.truth_path = value;
            else if (key == "absolute")
                s.absolute_path = value;
        }
    }
    s.rng.seed(s.display.seed);
}

Instrument& Ready()
{
    Instrument& s = Self();
    if (!s.loaded)
        Load();
    return s;
}

// ---- the display ---------------------------------------------------------------------------

Vec3 XYZOf(double x, double y, double Y)
{
    return { x / y * Y, Y, (1 - x - y) / y * Y };
}

Mat3 Inverse(const Mat3& m)
{
    double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
        - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
        + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 r;
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

Vec3 Apply(const Mat3& m, const Vec3& v)
{
    return { m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
        m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2], m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2] };
}

// Columns: the XYZ of each primary at full drive, scaled so that the three add up to the white
// of luminance 1.
Mat3 PrimaryMatrix(const Display& d)
{
    Mat3 p;
    for (int c = 0; c < 3; ++c) {
        Vec3 v = XYZOf(d.xy[c][0], d.xy[c][1], 1);
        for (int r = 0; r < 3; ++r)
            p[r][c] = v[r];
    }
    Vec3 w = XYZOf(d.xy[3][0], d.xy[3][1], 1);
    Vec3 k = Apply(Inverse(p), w);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p[r][c] *= k[c];
    return p;
}

struct Model {
    Mat3 m;
    Vec3 black;
    Display d;
    explicit Model(const Display& display)
        : m(PrimaryMatrix(display))
        , black(XYZOf(display.xy[3][0], display.xy[3][1], display.black))
        , d(display)
    {
    }
    // Absolute XYZ (cd/m²) of device values 0-255.
    Vec3 Emit(const Vec3& rgb) const
    {
        Vec3 lin;
        for (int c = 0; c < 3; ++c) {
            double v = d.gain[c] * rgb[c] / 255.0 + d.offset[c];
            lin[c] = v <= 0 ? 0 : std::pow(v, d.gamma[c]);
        }
        Vec3 xyz = Apply(m, lin);
        double scale = std::max(0.0, d.luminance - d.black);
        return { black[0] + scale * xyz[0], black[1] + scale * xyz[1], black[2] + scale * xyz[2] };
    }
};

// ---- the screen under the sensor ---------------------------------------------------------------

// The centre of the measuring patch of the calibration screen on a screen of this size: a
// 192 x 96 patch at the largest zoom plus three, across the middle, three eighths down.
void DefaultSensor(int w, int h, int* x, int* y)
{
    int zoom = (w > 1600 ? 3 : 2) + 3;
    int pw = 192 * zoom, ph = 96 * zoom;
    *x = (w - pw) / 2 + pw / 2;
    *y = (h - ph) * 3 / 8 + ph / 2;
}

// The device values of each screen pixel under the aperture: the topmost visible window there,
// or the black desktop.
bool SampleScreen(const Instrument& s, const Model& model, Reading* out)
{
    kexplat::DeviceCaps caps = kexplat::GetScreenCaps();
    int cx = s.sensor_x, cy = s.sensor_y;
    if (cx < 0 || cy < 0) {
        int dx, dy;
        DefaultSensor(caps.widthPixels, caps.heightPixels, &dx, &dy);
        cx = cx < 0 ? dx : cx;
        cy = cy < 0 ? dy : cy;
    }
    const int half = s.aperture / 2;
    const int left = cx - half, top = cy - half, size = s.aperture;

    struct Shown {
        kexplat::HWND hwnd;
        kexplat::RECT rect;
        kexplat::Picture frame; // made only when a pixel of the frame is under the sensor
        bool framed = false;
    };
    std::vector<Shown> windows;
    for (kexplat::HWND w : kexplat::GetChildren(0)) {
        if (!kexplat::IsWindowVisible(w))
            continue;
        kexplat::RECT r;
        if (!kexplat::GetWindowRect(w, &r))
            continue;
        if (r.right <= left || r.left >= left + size || r.bottom <= top || r.top >= top + size)
            continue;
        windows.push_back({ w, r, {}, false });
    }
    // The pixel a window shows at a screen point: that of its deepest visible child there, read
    // from the child's own surface; a point on a frame is read from the window's picture.
    auto pixelOf = [](Shown& w, int x, int y) -> uint32_t {
        kexplat::HWND target = w.hwnd;
        kexplat::POINT pt { x, y };
        kexplat::ScreenToClient(target, &pt);
        kexplat::RECT client;
        kexplat::GetClientRect(target, &client);
        if (pt.x < 0 || pt.y < 0 || pt.x >= client.right || pt.y >= client.bottom) {
            if (!w.framed) {
                w.frame = kexplat::GetWindowPicture(w.hwnd, false);
                w.framed = true;
            }
            int px = x - w.rect.left, py = y - w.rect.top;
            return px < w.frame.width && py < w.frame.height ? w.frame.At(px, py) : 0;
        }
        for (;;) {
            kexplat::HWND child = kexplat::ChildWindowFromPoint(target, pt);
            if (!child || child == target)
                break;
            kexplat::MapWindowPoints(target, child, &pt, 1);
            target = child;
        }
        kexplat::HDC dc = kexplat::GetDC(target);
        kexplat::COLORREF c = kexplat::GetPixel(dc, pt.x, pt.y);
        kexplat::ReleaseDC(target, dc);
        if (c == kexplat::CLR_INVALID)
            return 0;
        return uint32_t(kexplat::GetRValue(c)) << 16 | uint32_t(kexplat::GetGValue(c)) << 8
            | kexplat::GetBValue(c);
    };
    Vec3 rgb { 0, 0, 0 }, xyz { 0, 0, 0 };
    const double n = double(size) * size;
    for (int y = top; y < top + size; ++y)
        for (int x = left; x < left + size; ++x) {
            Vec3 p { 0, 0, 0 };
            for (Shown& w : windows) {
                if (x >= w.rect.left && x < w.rect.right && y >= w.rect.top && y < w.rect.bottom) {
                    uint32_t v = pixelOf(w, x, y);
                    p = { double((v >> 16) & 255), double((v >> 8) & 255), double(v & 255) };
                    break;
                }
            }
            Vec3 e = model.Emit(p);
            for (int c = 0; c < 3; ++c) {
                rgb[c] += p[c] / n;
                xyz[c] += e[c] / n;
            }
        }
    out->rgb = rgb;
    out->xyz = xyz;
    return true;
}

// ---- the truth log ---------------------------------------------------------------------------------

Vec3 ToD50Relative(const Model& model, const Vec3& xyz)
{
    static const Mat3 bradford { Vec3 { 0.8951, 0.2664, -0.1614 }, Vec3 { -0.7502, 1.7135, 0.0367 },
        Vec3 { 0.0389, -0.0685, 1.0296 } };
    const Vec3 white = model.Emit({ 255, 255, 255 });
    const Vec3 d50 { 0.9642, 1.0, 0.8249 };
    Vec3 ws = Apply(bradford, white), ds = Apply(bradford, d50);
    Vec3 cone = Apply(bradford, xyz);
    for (int c = 0; c < 3; ++c)
        cone[c] *= ds[c] / ws[c];
    return Apply(Inverse(bradford), cone);
}

Vec3 Lab(const Vec3& xyz)
{
    const Vec3 d50 { 0.9642, 1.0, 0.8249 };
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    double fx = f(xyz[0] / d50[0]), fy = f(xyz[1] / d50[1]), fz = f(xyz[2] / d50[2]);
    return { 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz) };
}

// Rewrites one log: the readings relative to the display white and adapted to D50, or absolute.
void WriteLog(const Instrument& s, const std::string& path, bool relative)
{
    if (path.empty())
        return;
    Model model(s.display);
    std::ostringstream out;
    out << "IT8.7/2\nORIGINATOR \"KEX simulated colorimeter\"\n"
        << (relative ? "DESCRIPTOR \"Noise-free readings relative to the display white, D50\"\n"
                     : "DESCRIPTOR \"Noise-free readings, absolute XYZ in cd/m2\"\n")
        << "NUMBER_OF_FIELDS 10\nBEGIN_DATA_FORMAT\n"
        << "SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z LAB_L LAB_A LAB_B\nEND_DATA_FORMAT\n"
        << "NUMBER_OF_SETS " << s.truth.size() << "\nBEGIN_DATA\n";
    char line[400];
    for (size_t i = 0; i < s.truth.size(); ++i) {
        const Reading& r = s.truth[i];
        // XYZ on the 0-100 scale of a white of Y 1 (absolute: in cd/m²), L*a*b* against D50.
        Vec3 xyz = relative ? ToD50Relative(model, r.xyz)
                            : Vec3 { r.xyz[0] / 100, r.xyz[1] / 100, r.xyz[2] / 100 };
        Vec3 lab = Lab(xyz);
        std::snprintf(line, sizeof line, "%zu %.4f %.4f %.4f %.6f %.6f %.6f %.4f %.4f %.4f\n", i + 1,
            r.rgb[0], r.rgb[1], r.rgb[2], xyz[0] * 100, xyz[1] * 100, xyz[2] * 100, lab[0], lab[1], lab[2]);
        out << line;
    }
    out << "END_DATA\n";
    // Written beside and renamed over, so a reader never sees half a log.
    const std::string temp = path + ".part";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << out.str();
        if (!f.flush())
            return;
    }
    std::rename(temp.c_str(), path.c_str());
}

void WriteTruth(const Instrument& s)
{
    WriteLog(s, s.truth_path, true);
    WriteLog(s, s.absolute_path, false);
}

} // namespace

// ---- the entry points ------------------------------------------------------------------------------

KEX_EXPORT int32_t I1_IsConnected()
{
    // Every session of the binding begins here: the settings are read afresh.
    Load();
    return Self().connected ? 0 : 1;
}

KEX_EXPORT const char* I1_GetDeviceInfo(const char* key)
{
    Instrument& s = Ready();
    if (s.no_device_info)
        return nullptr;
    std::string k = key ? key : "";
    if (k == "DeviceType")
        s.answer = s.name;
    else if (k == "SerialNumber")
        s.answer = "000001";
    else
        s.answer.clear();
    return s.answer.c_str();
}

KEX_EXPORT int32_t I1_I1_KeyPressed()
{
    return 1; // nobody presses the instrument's button
}

KEX_EXPORT int32_t I1_SetOption(const char* key, const char* value)
{
    Instrument& s = Ready();
    if (!key || !value)
        return 2;
    if (!s.refuse_option.empty() && s.refuse_option == key)
        return 1;
    s.options[key] = value;
    return 0;
}

KEX_EXPORT const char* I1_GetOption(const char* key)
{
    Instrument& s = Ready();
    auto it = key ? s.options.find(key) : s.options.end();
    s.answer = it == s.options.end() ? std::string() : it->second;
    return s.answer.c_str();
}

KEX_EXPORT int32_t I1_Calibrate()
{
    Instrument& s = Ready();
    if (!s.connected)
        return 1;
    s.calibrated = true;
    return 0;
}

KEX_EXPORT int32_t I1_TriggerMeasurement()
{
    Instrument& s = Ready();
    s.samples = 0;
    ++s.triggers;
    if (!s.connected)
        return 1;
    if (s.trigger_fails < 0 || (s.trigger_fails > 0 && s.triggers == s.trigger_fails))
        return 3;
    if (s.require_calibration && !s.calibrated)
        return 4;
    Model model(s.display);
    Reading r;
    SampleScreen(s, model, &r);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int c = 0; c < 3; ++c)
        s.last[c] = float(r.xyz[c] * (1 + s.display.noise * normal(s.rng)));
    s.samples = s.two_samples ? 2 : 1;
    s.truth.push_back(r);
    WriteTruth(s);
    return 0;
}

KEX_EXPORT int32_t I1_GetNumberOfAvailableSamples()
{
    return Ready().samples;
}

KEX_EXPORT int32_t I1_GetTriStimulus(float xyz[3], int32_t sample)
{
    Instrument& s = Ready();
    if (!xyz || sample < 0 || sample >= s.samples)
        return 5;
    for (int c = 0; c < 3; ++c)
        xyz[c] = s.last[c];
    return 0;
}

#ifndef KEX_COLORIMETER_WITHOUT_SPECTRUM
KEX_EXPORT int32_t I1_GetSpectrum(float spectrum[36], int32_t sample)
{
    (void)spectrum;
    (void)sample;
    return 6; // a colorimeter has no spectrum
}
#endif

KEX_EXPORT int32_t I1_GetDensity(float* density, int32_t sample)
{
    (void)density;
    (void)sample;
    return 6;
}

KEX_EXPORT int32_t I1_GetDensities(float densities[4], int32_t* automatic, int32_t sample)
{
    (void)densities;
    (void)automatic;
    (void)sample;
    return 6;
}

KEX_EXPORT int32_t I1_SetSubstrate()
{
    return 6;
}
