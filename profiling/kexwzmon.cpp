/*
 * Characterises the monitor in one of two ways and records the result in the settings. With an
 * instrument, the wizard shows patches on the calibration screen, reads them, writes a measurement
 * sheet and builds a profile from it; without one, the user sets geometry, primaries, gamma and
 * white point by eye, and those figures are stored. The pages share one process-wide
 * KEXMonitorWizardState and drive the screen by messages, so the state must be loaded before they
 * run. CommonControl turns the stored figures into an ICC profile, and the monitor page and its
 * properties dialog start these commands and choose between profile and user calibration.
 */
#include "profiling/kexwzmon.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "colour/kexcatalog.h"
#include "colour/kexcmmdlg.h"
#include "colour/kexcombo.h"
#include "colour/kexlcms.h"
#include "devices/kexcolorimeter.h"
#include "engine/kexengine.h"
#include "foundation/kexerror.h"
#include "foundation/kexlist.h"
#include "platform/dlg/kexcommdlg.h"
#include "platform/dlg/kexctl.h"
#include "platform/dlg/kexdlg.h"
#include "platform/kexatomicfile.h"
#include "platform/kexmodule.h"
#include "platform/win/kexres.h"
#include "profiling/kexwzmonscr.h"

using namespace kexplat;

namespace {

// Ends in a slash, so Path can append a leaf directly: "Gamma/type" becomes
// "/sys/dev/monitor/./Gamma/type".
constexpr const char* kMonitorDir = "/sys/dev/monitor/./";
constexpr const char* kMeasurement = "/sys/cms/Profilers/Monitor/Measurement";
// Passed to BuildMonitorProfile when the additional patches were measured; with the short set it
// gets a null preset.
constexpr const char* kVerbosityPreset = "PRESET\nKEYWORD \"PROFILEVERBOSITY\"\nPROFILEVERBOSITY 3\n";

std::string Path(const char* leaf)
{
    return std::string(kMonitorDir) + leaf;
}

// Six significant digits without trailing zeros: 0.6400 shows as "0.64" and 0.31271345 as
// "0.312713". The pages read these texts back when they are left, so a figure shown in an edit is
// also rounded to this precision.
std::string Figure(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// A real typed in an edit: the whole text must be a number.
bool ReadReal(HWND page, int id, double* out)
{
    // strtod stops at the first character it cannot use, so the rest of the text has to be looked
    // at too: "0.64 " passes, "0.64a" does not. strtod also accepts "inf" and "nan", which the
    // isfinite test refuses. *out is left alone on failure.
    const std::string text = GetDlgItemText(page, id);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str())
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// A chromaticity inside the triangle of possible ones. Red primaries of the presets (NTSC, CIE) lie
// on its edge, x + y = 1 (no z at all), and are kept.
bool Chromaticity(double x, double y)
{
    // The small allowance is for binary rounding, since a sum such as 0.7355 + 0.2645 need not
    // come out as exactly 1.
    return x > 0 && y > 0 && x + y <= 1 + 1e-9;
}

// Runs a dialog's command; an error it raises is shown over the dialog, which stays open.
template <typename F> void ReportingErrors(HWND dialog, F&& command)
{
    // Catches KEXError and nothing else; another exception passes through to the caller.
    try {
        command();
    } catch (const KEXError& e) {
        KEXErrorReporter(KEXErrorReporter::MessageBox, dialog).Report(e);
    }
}

void RefuseChromaticities(HWND page)
{
    MessageBox(page, "Each chromaticity must be a number, with 0 < x, 0 < y and x + y no more than 1.",
        "Monitor calibration", MB_OK | MB_ICONWARNING);
}

// ---- the patch sets ------------------------------------------------------------------------------

std::vector<KEXMonitorPatch> ShortSet()
{
    // Builds 27 patches: the three primaries, white as DMIN, 22 grays from light to dark named GS1
    // to GS22, and black as DMAX.
    std::vector<KEXMonitorPatch> s
        = { { "CBL", 0, 0, 255 }, { "CGR", 0, 255, 0 }, { "CRD", 255, 0, 0 }, { "DMIN", 255, 255, 255 } };
    const int grays[] = { 250, 238, 221, 205, 190, 175, 160, 146, 133, 119, 107, 95, 83, 72, 63, 53, 44, 36,
        29, 21, 15, 4 };
    // The bound must match the number of entries in grays.
    for (int i = 0; i < 22; ++i)
        s.push_back(
            { "GS" + std::to_string(i + 1), uint8_t(grays[i]), uint8_t(grays[i]), uint8_t(grays[i]) });
    s.push_back({ "DMAX", 0, 0, 0 });
    return s;
}

// Rows A to L of an IT8.7-style chart in monitor RGB: columns 1 to 12 go round the hue circle at
// the row's lightness and chroma, 13 to 15 are pale tints, 16 a neutral, 17 to 19 strong colours
// of the row's hue family. A few patches keep the values the chart is known by.
std::vector<KEXMonitorPatch> RowSet()
{
    std::vector<KEXMonitorPatch> s;
    const double pi = 3.14159265358979;
    for (int r = 0; r < 12; ++r) {
        // Lightness rises by 17 a row while chroma cycles through 30, 55 and 80, so neighbouring
        // rows differ in both. Odd rows are also turned by 15 degrees, which puts their hues
        // between those of the even rows.
        const double lightness = 40 + r * 17.0; // 40 ... 227
        const double chroma = 30 + (r % 3) * 25.0;
        for (int c = 0; c < 19; ++c) {
            double v[3];
            if (c < 12) {
                const double hue = (c * 30 + (r % 2) * 15) * pi / 180;
                // The channels sit 120 degrees apart on the hue circle. For C1 (r = 2, c = 0)
                // lightness is 74, chroma 80 and hue 0, so red is 74 + 80 = 154 while green and
                // blue are 74 - 40 = 34.
                for (int k = 0; k < 3; ++k)
                    v[k] = lightness + chroma * std::cos(hue - k * 2 * pi / 3);
            } else if (c < 15) {
                const double hue = (r * 30 + (c - 12) * 120) * pi / 180;
                for (int k = 0; k < 3; ++k)
                    v[k] = 235 + 15 * std::cos(hue - k * 2 * pi / 3);
            } else if (c == 15) {
                // The neutrals run from 244 in row A down to 24 in row L.
                v[0] = v[1] = v[2] = 244 - r * 20.0;
            } else {
                const double hue = (r * 30 + (c - 16) * 40) * pi / 180;
                for (int k = 0; k < 3; ++k)
                    v[k] = 128 + 140 * std::cos(hue - k * 2 * pi / 3);
            }
            KEXMonitorPatch p;
            p.name = std::string(1, char('A' + r)) + std::to_string(c + 1);
            // Several formulas leave the range of a byte, so the clamp must come before the cast,
            // which would wrap. A17 has red at 128 + 140 = 268, kept as 255, with green and blue
            // at 58.
            p.r = uint8_t(std::clamp(std::lround(v[0]), 0L, 255L));
            p.g = uint8_t(std::clamp(std::lround(v[1]), 0L, 255L));
            p.b = uint8_t(std::clamp(std::lround(v[2]), 0L, 255L));
            s.push_back(p);
        }
    }
    // Replaces the computed colour of a patch already in the set; a name that is not there changes
    // nothing.
    auto set = [&](const char* name, int r, int g, int b) {
        for (KEXMonitorPatch& p : s)
            if (p.name == name) {
                p.r = uint8_t(r);
                p.g = uint8_t(g);
                p.b = uint8_t(b);
            }
    };
    set("A1", 50, 30, 32);
    set("A2", 63, 24, 27);
    set("A4", 83, 0, 30);
    set("A13", 237, 252, 255);
    set("A16", 244, 244, 244);
    set("B1", 50, 32, 28);
    set("B4", 73, 14, 0);
    return s;
}

// ---- writing the measurement ------------------------------------------------------------------

// The measuring: each patch shown, then read. Nothing is written unless every reading succeeded.
int MeasurePatches(HWND screen, const std::vector<KEXMonitorPatch>& patches, const std::string& path)
{
    // Runs as the callback of the calibration screen and returns 1 once the sheet is committed, 0
    // on any failure. Measure compares the result with 1 before it goes on to profiling.
    SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_APPSTARTING)));
    // The header has to agree with the rows below: seven fields in this order, and as many sets as
    // there are patches, which is why the count is taken from the vector.
    std::string text = "LCMS_MEASUREMENT\nORIGINATOR \"Monitor\"\nNUMBER_OF_FIELDS 7\nBEGIN_DATA_FORMAT\n"
                       "SAMPLE_ID RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\nNUMBER_OF_SETS "
        + std::to_string(patches.size()) + "\nBEGIN_DATA\n";
    for (const KEXMonitorPatch& p : patches) {
        // The screen takes the colour as three bytes in the order blue, green, red. The array is
        // local, which is enough because SendMessage returns after the message has been handled.
        uint8_t bgr[3] = { p.b, p.g, p.r };
        SendMessage(screen, SCM_PATCH, 0, reinterpret_cast<LPARAM>(bgr));
        double X = 0, Y = 0, Z = 0;
        // One failed reading gives up the whole run, and the text collected so far is dropped.
        if (!MeasureXYZ(&X, &Y, &Z))
            return 0;
        char line[256];
        std::snprintf(
            line, sizeof line, "%s %d %d %d %.6f %.6f %.6f\n", p.name.c_str(), p.r, p.g, p.b, X, Y, Z);
        text += line;
    }
    text += "END_DATA\n";
    if (path.empty())
        return 0;
    // The sheet goes through AtomicFile and counts as written after Commit succeeds; a failure
    // before that is traced and reported as 0.
    AtomicFile file(path);
    if (!file || !file.Write(text) || !file.Commit()) {
        TraceWarning("Monitor", "cannot write %s", path.c_str());
        return 0;
    }
    return 1;
}

// An emptied sheet: a reading that fails later leaves no stale measurement to be profiled.
void TruncateMeasurement(const std::string& path)
{
    if (path.empty())
        return;
    std::error_code ec;
    // An existing sheet is cut to zero length; a missing one is not created.
    if (std::filesystem::exists(path, ec))
        std::ofstream(path, std::ios::binary | std::ios::trunc);
}

// ---- the wizard's pages ------------------------------------------------------------------------------

struct WizardRun {
    KEXPropBank* bank = nullptr;
    // Borrowed from MonitorWizard, which creates the screen and destroys it after the pages are
    // gone.
    HWND screen = 0;
    // Path of the sheet, from the settings. When it is empty nothing can be written, and measuring
    // ends as failed.
    std::string measurement;
};

// Control ids shared by the templates and the page code. kRedX is the first of six edits spaced 10
// apart: red x 5050, red y 5060, green x 5070, and so on to blue y at 5100. The ids from 5110
// belong to other controls.
enum : int {
    kText = 5020,
    kButton = 5030,
    kPresets = 5040,
    kRedX = 5050,
    kGammaSame = 5110,
    kGammaEach = 5111,
    kWhiteX = 5150,
    kWhiteY = 5160,
    kExtended = 1050,
    kCrt = 1105,
    kLcd = 1106,
};

// One class serves the wizard's pages, and the template id decides what a page does in each
// handler. A page with no case of its own, such as 5000 or 5007, just shows its text. To add a
// page, register its template in AddTemplates, put its id in MonitorWizard's list and add the
// cases it needs here.
class WizardPage : public KEXPropertyPage {
public:
    WizardPage(HINSTANCE instance, int id, WizardRun& run)
        : KEXPropertyPage(instance, id, 0, nullptr)
        , id_(id)
        , run_(run)
    {
    }

    int OnInit() override
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        if (id_ == 5002) {
            for (const KEXPrimariesPreset& p : PrimariesPresets())
                SendDlgItemMessage(window_, kPresets, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p.name));
            SendDlgItemMessage(window_, kPresets, CB_SETCURSEL, WPARAM(st.preset), 0);
            ShowPreset(st.preset);
        } else if (id_ == 5003) {
            CheckRadioButton(window_, kGammaSame, kGammaEach, st.gammaType == 0 ? kGammaSame : kGammaEach);
        } else if (id_ == 5004) {
            ShowWhite();
        }
        return 1;
    }

    // Prepares the colorimeter page each time it is entered. Only Back is offered, so the user
    // cannot go on until Measure has succeeded, and the controls which a successful measurement
    // disabled are enabled again.
    int OnSetActive() override
    {
        if (id_ == 10071) {
            KEXMonitorWizardState& st = MonitorWizardState();
            char text[1024];
            std::snprintf(
                text, sizeof text, "%s\n'%s'\n\n%s", LoadText(30), InstrumentName().c_str(), LoadText(31));
            SetDlgItemText(window_, kText, text);
            CheckRadioButton(window_, kCrt, kLcd, st.flatPanel ? kLcd : kCrt);
            for (int id : { kCrt, kLcd, kButton })
                EnableWindow(GetDlgItem(window_, id), true);
            SetWizardButtons(PSWIZB_BACK);
        }
        return 0;
    }

    // Moves what was entered on the page into the shared state as it is left. A return of 1
    // refuses to leave, after the user has been told why; 0 lets the wizard go on.
    int OnKillActive() override
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        switch (id_) {
        case 10071:
            st.flatPanel = IsDlgButtonChecked(window_, kLcd) == BST_CHECKED;
            return 0;
        case 5002: {
            double v[6];
            // Reads the six edits in the order of a preset's figures: red x, red y, green x, green
            // y, blue x, blue y. Nothing reaches the state until all six have been read and
            // checked, so a refused page leaves the earlier primaries whole.
            for (int i = 0; i < 6; ++i)
                if (!ReadReal(window_, kRedX + 10 * i, &v[i])) {
                    RefuseChromaticities(window_);
                    return 1;
                }
            for (int c = 0; c < 3; ++c)
                if (!Chromaticity(v[2 * c], v[2 * c + 1])) {
                    RefuseChromaticities(window_);
                    return 1;
                }
            // Spreads the x, y pairs into x, y, Y triples with Y = 1. Green (c = 1) goes from v[2]
            // and v[3] to primaries[3] and primaries[4].
            for (int c = 0; c < 3; ++c) {
                st.primaries[3 * c] = v[2 * c];
                st.primaries[3 * c + 1] = v[2 * c + 1];
                st.primaries[3 * c + 2] = 1.0;
            }
            // The screen gets the new primaries here, before the gamma and white point pages that
            // follow use it.
            SendMessage(run_.screen, SCM_PRIMARIES, 1, reinterpret_cast<LPARAM>(st.primaries));
            return 0;
        }
        case 5003:
            st.gammaType = IsDlgButtonChecked(window_, kGammaSame) == BST_CHECKED ? 0 : 1;
            return 0;
        case 5004: {
            double x, y;
            if (!ReadReal(window_, kWhiteX, &x) || !ReadReal(window_, kWhiteY, &y) || !Chromaticity(x, y)) {
                RefuseChromaticities(window_);
                return 1;
            }
            st.white[0] = x;
            st.white[1] = y;
            st.white[2] = 1.0;
            return 0;
        }
        default:
            return 0;
        }
    }

    // Returns 1 for a command that was handled and 0 for one that was not. The button has the same
    // id on each page, so id_ tells which calibration it starts.
    int OnCommand(int id, int code, HWND) override
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        if (id == kPresets && id_ == 5002 && code == CBN_SELENDOK) {
            int sel = int(SendDlgItemMessage(window_, kPresets, CB_GETCURSEL, 0, 0));
            if (sel >= 0) {
                // Fills the edits and remembers the choice. The primaries themselves change when
                // the page is left, so figures the user types over a preset are what counts.
                st.preset = sel;
                ShowPreset(sel);
            }
            return 1;
        }
        if (id != kButton || code != BN_CLICKED)
            return 0;
        HWND screen = run_.screen;
        switch (id_) {
        case 5006:
            SendMessage(screen, SCM_SHOWMODE, 0, 0);
            break;
        case 5001:
            // Geometry, gamma and white point follow one pattern: the value is sent with 1 to give
            // the screen its starting point, the mode is run, and the message is sent with 0 to
            // fetch the result into the same variable. The order matters, because fetching before
            // the mode would return the starting point.
            SendMessage(screen, SCM_YCORRECTION, 1, reinterpret_cast<LPARAM>(&st.ycorrection));
            SendMessage(screen, SCM_SHOWMODE, 1, 0);
            SendMessage(screen, SCM_YCORRECTION, 0, reinterpret_cast<LPARAM>(&st.ycorrection));
            break;
        case 5003:
            SendMessage(screen, SCM_GAMMA, 1, reinterpret_cast<LPARAM>(st.gamma));
            // Mode 3 adjusts one gray gamma and mode 4 each channel by itself. The radio button is
            // asked directly, since gammaType is not updated until the page is left.
            SendMessage(
                screen, SCM_SHOWMODE, IsDlgButtonChecked(window_, kGammaSame) == BST_CHECKED ? 3 : 4, 0);
            SendMessage(screen, SCM_GAMMA, 0, reinterpret_cast<LPARAM>(st.gamma));
            break;
        case 5004:
            SendMessage(screen, SCM_WHITEPOINT, 1, reinterpret_cast<LPARAM>(st.white));
            SendMessage(screen, SCM_SHOWMODE, 2, 0);
            SendMessage(screen, SCM_WHITEPOINT, 0, reinterpret_cast<LPARAM>(st.white));
            // The edits must show the new white point, because leaving the page reads them back
            // into the state and would otherwise restore the old one.
            ShowWhite();
            break;
        case 10071:
            Measure();
            break;
        default:
            break;
        }
        return 1;
    }

private:
    void ShowPreset(int index)
    {
        const auto& presets = PrimariesPresets();
        // An index outside the presets leaves the edits as they are.
        if (index < 0 || index >= int(presets.size()))
            return;
        for (int i = 0; i < 6; ++i)
            SetDlgItemText(window_, kRedX + 10 * i, Figure(presets[size_t(index)].xy[i]));
    }
    void ShowWhite()
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        SetDlgItemText(window_, kWhiteX, Figure(st.white[0]));
        SetDlgItemText(window_, kWhiteY, Figure(st.white[1]));
    }

    // Calibrates the instrument, measures the patches and builds the profile, in that order. An
    // empty st.profile afterwards means that no profile was made, and MonitorWizard decides by it
    // what to store.
    void Measure()
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        const bool extended = IsDlgButtonChecked(window_, kExtended) == BST_CHECKED;
        const std::vector<KEXMonitorPatch>& patches = MonitorPatchSet(extended);
        SetScreenType(IsDlgButtonChecked(window_, kLcd) == BST_CHECKED);
        // The old sheet and the old profile name go first, so that a run which fails cannot pass
        // off an earlier result as its own.
        TruncateMeasurement(run_.measurement);
        st.profile.clear();

        // The screen receives the address of this local object. That works because the message is
        // handled before SendMessage returns, while the object still exists.
        KEXScreenCallback calibrate = [](HWND) {
            SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_APPSTARTING)));
            return CalibrateInstrument();
        };
        SendMessage(run_.screen, SCM_SHOWMODE, 6, reinterpret_cast<LPARAM>(&calibrate));
        const std::string path = run_.measurement;
        // patches is captured by reference, which holds because MonitorPatchSet returns a static
        // vector.
        KEXScreenCallback measure
            = [&patches, path](HWND screen) { return MeasurePatches(screen, patches, path); };
        SendMessage(run_.screen, SCM_SHOWMODE, 5, reinterpret_cast<LPARAM>(&measure));
        // The screen keeps the result of the last callback it ran, so this is the outcome of
        // measuring and has to be read before another callback is run.
        if (CalibrationScreenInfo(run_.screen).lastCallbackResult != 1) {
            // Nothing was measured: the page says so and the wizard cannot go on to profiling.
            SetDlgItemText(window_, kText,
                "The patches could not be measured. Check the instrument and press 'Calibrate' to try "
                "again.");
            SetWizardButtons(PSWIZB_BACK);
            return;
        }
        // The sheet is complete now, so a second measurement is blocked while the profile is being
        // built. Entering the page again enables these controls.
        for (int id : { kCrt, kLcd, kButton })
            EnableWindow(GetDlgItem(window_, id), false);
        SetDlgItemText(window_, kText, LoadText(32));
        const LocalDateTime today = CurrentLocalDateTime();
        std::string profile = ProposedMonitorProfileName(today.year, today.month, today.day);
        SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_APPSTARTING)));
        if (BuildMonitorProfile(run_.measurement, extended ? kVerbosityPreset : nullptr, profile, "Monitor",
                "lcms monitor profile"))
            st.profile = profile;
        SetWizardButtons(PSWIZB_NEXT);
    }

    int id_;
    // A reference into MonitorWizard's frame; the run must outlive the pages.
    WizardRun& run_;
};

// Fills the calibration figures from the settings and leaves the other members alone: preset,
// flatPanel, profile and the four description texts survive a call. CommonControl relies on that,
// since it loads after its page has stored the texts.
void LoadState(KEXPropBank& bank, KEXMonitorWizardState& st)
{
    st.ycorrection = bank.GetDouble(Path("ycorrection"));
    st.white[0] = bank.GetDouble(Path("WhitePnt/x"));
    st.white[1] = bank.GetDouble(Path("WhitePnt/y"));
    // Y is not kept in the settings; a chromaticity is stored as x and y, and Y is set to 1 on
    // loading.
    st.white[2] = 1.0;
    const char* names[] = { "red", "green", "blue" };
    for (int c = 0; c < 3; ++c) {
        st.primaries[3 * c] = bank.GetDouble(Path("Primaries/") + names[c] + "/x");
        st.primaries[3 * c + 1] = bank.GetDouble(Path("Primaries/") + names[c] + "/y");
        st.primaries[3 * c + 2] = 1.0;
        st.gamma[c] = bank.GetDouble(Path("Gamma/") + names[c]);
    }
    st.gammaType = bank.GetInt(Path("Gamma/type"));
}

// The counterpart of LoadState, using the same names. A figure added to one has to be added to the
// other, or it will be lost between sessions.
void StoreState(KEXPropBank& bank, const KEXMonitorWizardState& st)
{
    bank.SetDouble(Path("ycorrection"), st.ycorrection);
    bank.SetDouble(Path("WhitePnt/x"), st.white[0]);
    bank.SetDouble(Path("WhitePnt/y"), st.white[1]);
    const char* names[] = { "red", "green", "blue" };
    for (int c = 0; c < 3; ++c) {
        bank.SetDouble(Path("Primaries/") + names[c] + "/x", st.primaries[3 * c]);
        bank.SetDouble(Path("Primaries/") + names[c] + "/y", st.primaries[3 * c + 1]);
        bank.SetDouble(Path("Gamma/") + names[c], st.gamma[c]);
    }
    bank.SetInt(Path("Gamma/type"), st.gammaType);
}

// ---- templates ----------------------------------------------------------------------------------

DialogTemplate Page(const char* caption, const std::string& text, const char* button = nullptr)
{
    DialogTemplate t;
    t.caption = caption;
    t.style = WS_CHILD | DS_CONTROL;
    t.cx = 420;
    t.cy = 260;
    t.items.push_back(Label(kText, text, 12, 12, 396, 120));
    if (button)
        t.items.push_back(PushButton(kButton, button, 220, 220, 188, 26));
    return t;
}

// Registers the templates under the ids the page classes are constructed with. The control ids
// must agree with those the handlers use.
void AddTemplates(HINSTANCE m)
{
    RegisterDialogTemplate(m, 5000, Page("Monitor calibration", LoadText(23)));
    RegisterDialogTemplate(m, 5006,
        Page("Brightness and contrast",
            "Adjust the brightness and contrast of your monitor on the calibration card.",
            "Calibration card >>"));
    RegisterDialogTemplate(m, 5001, Page("Geometry", LoadText(24), LoadText(25)));
    {
        DialogTemplate t = Page("Primaries", "Choose the primaries of your monitor, or type them.");
        t.items[0].cy = 40;
        t.items.push_back(ComboList(kPresets, 12, 56, 396, 200, CBS_DROPDOWNLIST));
        const char* rows[] = { "Red", "Green", "Blue" };
        for (int c = 0; c < 3; ++c) {
            t.items.push_back(Label(-1, rows[c], 12, 96 + 30 * c, 80, 20));
            // x and y of one colour are 10 apart and the colours 20 apart, which gives the same
            // ids as kRedX + 10 * i in the page code: blue x is 5050 + 40 = 5090, that is i = 4.
            t.items.push_back(EditBox(kRedX + 20 * c, 100, 94 + 30 * c, 100, 22));
            t.items.push_back(EditBox(kRedX + 20 * c + 10, 210, 94 + 30 * c, 100, 22));
        }
        RegisterDialogTemplate(m, 5002, t);
    }
    {
        DialogTemplate t = Page("Gamma", LoadText(9), "Calibrate  >>");
        t.items[0].cy = 40;
        t.items.push_back(
            RadioButton(kGammaSame, "Gray gamma, same for each RGB channel", 12, 70, 396, 22, WS_GROUP));
        t.items.push_back(RadioButton(kGammaEach, "One gamma for each RGB channel", 12, 98, 396, 22));
        RegisterDialogTemplate(m, 5003, t);
    }
    {
        DialogTemplate t = Page("White point", LoadText(11), "Calibrate white point  >>");
        t.items[0].cy = 70;
        t.items.push_back(Label(-1, "x", 12, 100, 30, 20));
        t.items.push_back(EditBox(kWhiteX, 50, 98, 120, 22));
        t.items.push_back(Label(-1, "y", 190, 100, 30, 20));
        t.items.push_back(EditBox(kWhiteY, 230, 98, 120, 22));
        RegisterDialogTemplate(m, 5004, t);
    }
    RegisterDialogTemplate(m, 5007,
        Page("Finished", "The monitor has been characterised.\n\nPress 'Finish' to keep the results."));
    {
        // The text is empty here because OnSetActive writes it, with the name of the instrument
        // found.
        DialogTemplate t = Page("Colorimeter", "", "Calibrate  >>");
        t.items[0].cy = 100;
        t.items.push_back(RadioButton(kCrt, "CRT", 12, 120, 180, 22, WS_GROUP));
        t.items.push_back(RadioButton(kLcd, "LCD, TFT", 12, 146, 180, 22));
        t.items.push_back(CheckBox(kExtended, "Take additional patches for checking", 12, 180, 396, 22));
        RegisterDialogTemplate(m, 10071, t);
    }
    {
        DialogTemplate t;
        t.caption = "Save ICC profile";
        t.style = WS_CHILD | DS_CONTROL;
        t.cx = 420;
        t.cy = 260;
        const char* labels[] = { "Manufacturer", "Model", "Description", "Copyright" };
        for (int i = 0; i < 4; ++i) {
            t.items.push_back(Label(-1, labels[i], 12, 16 + 40 * i, 100, 20));
            // The ids 5170, 5180, 5190 and 5200 are the ones SaveProfilePage reads and fills, in
            // the order of the labels.
            t.items.push_back(EditBox(5170 + 10 * i, 120, 14 + 40 * i, 288, 22, ES_AUTOHSCROLL));
        }
        RegisterDialogTemplate(m, 5005, t);
    }
    {
        DialogTemplate t;
        t.caption = "&Monitor";
        t.style = WS_CHILD | DS_CONTROL;
        t.cx = 420;
        t.cy = 260;
        t.items = {
            EditBox(KEXMonitorPage::kInfo, 12, 12, 396, 110, ES_READONLY | ES_MULTILINE),
            PushButton(KEXMonitorPage::kCalibrate, "&Monitor calibration >>", 12, 140, 200, 26),
            PushButton(KEXMonitorPage::kAdvanced, "A&dvanced", 228, 140, 120, 26),
        };
        RegisterDialogTemplate(m, 10000, t);
    }
    {
        DialogTemplate t;
        t.caption = "Monitor - Properties";
        t.cx = 440;
        t.cy = 220;
        t.items = {
            RadioButton(104, "Use &ICC profile", 12, 12, 200, 22, WS_GROUP),
            ComboList(106, 32, 40, 330, 200, CBS_DROPDOWNLIST),
            PushButton(101, "", 370, 38, 28, 26),
            PushButton(102, "", 404, 38, 28, 26),
            EditBox(107, 32, 72, 400, 40, ES_READONLY | ES_MULTILINE),
            RadioButton(105, "&User calibrated", 12, 124, 200, 22),
            PushButton(103, "&Recalibrate >>", 32, 152, 160, 26),
            DefPushButton(IDOK, "OK", 260, 186, 80, 26),
            PushButton(IDCANCEL, "Cancel", 352, 186, 80, 26),
        };
        RegisterDialogTemplate(m, "MONITORPROPS", t);
    }
}

// ---- MONITORPROPS ----------------------------------------------------------------------------------

class MonitorProperties : public KEXPropertyDialog {
public:
    MonitorProperties(KEXPropBank& bank, HINSTANCE instance)
        : KEXPropertyDialog(bank, instance, "MONITORPROPS")
    {
    }
    int OnInit() override
    {
        // The combo has to exist before Fill and Refresh, which both use it.
        bank_.ChangeDirectory(kMonitorDir);
        SendDlgItemMessage(window_, 101, BM_SETIMAGE, IMAGE_ICON, LPARAM(LoadIcon(instance_, "ICCLOAD")));
        SendDlgItemMessage(window_, 102, BM_SETIMAGE, IMAGE_ICON, LPARAM(LoadIcon(instance_, "ICCSAVE")));
        combo_ = std::make_unique<KEXSelectProfileCombo>(window_, 106);
        Fill();
        Refresh();
        return 1;
    }
    int OnCommand(int id, int code, HWND) override
    {
        switch (id) {
        case 101:
            if (code == BN_CLICKED) {
                // Filled again so that a newly installed profile appears in the list.
                InstallProfile(window_);
                Fill();
            }
            return 1;
        case 102:
            if (code == BN_CLICKED)
                ReportingErrors(window_, [&] { CommonControl(window_, bank_); });
            return 1;
        case 103:
            if (code == BN_CLICKED) {
                // The wizard switches ColorMethod to 1 when it has built a profile, so the radio
                // buttons and the enabled controls have to be brought up to date afterwards.
                ReportingErrors(window_, [&] { MonitorWizard(instance_, window_, bank_); });
                bank_.ChangeDirectory(kMonitorDir);
                Refresh();
            }
            return 1;
        case 104:
        case 105:
            if (code == BN_CLICKED) {
                // ColorMethod is 1 for an ICC profile and 2 for user calibration. It is written
                // before Refresh, which reads it back from the settings.
                bank_.SetInt(Path("ColorMethod"), IsDlgButtonChecked(window_, 104) == BST_CHECKED ? 1 : 2);
                Refresh();
            }
            return 1;
        case 106:
            if (code == CBN_SELENDOK) {
                const std::string file = combo_->SelectedFile();
                // An empty file name leaves the stored profile unchanged.
                if (!file.empty())
                    bank_.SetString(Path("profile"), file);
                SetDlgItemText(window_, 107, combo_->ProfileInfo());
            }
            return 1;
        }
        return 0;
    }

private:
    void Fill()
    {
        const std::string current = bank_.GetString(Path("profile"));
        combo_->Fill(kProfileClassDisplay | kProfileClassColorSpace, int32_t(0x52474220), current.c_str());
    }
    // Sets the controls from the stored ColorMethod, where any value but 1 counts as user
    // calibrated. The profile list and the install button belong to one choice, saving and
    // recalibrating to the other, so one pair is enabled at a time.
    void Refresh()
    {
        const bool icc = bank_.GetInt(Path("ColorMethod")) == 1;
        CheckRadioButton(window_, 104, 105, icc ? 104 : 105);
        EnableWindow(GetDlgItem(window_, 106), icc);
        EnableWindow(GetDlgItem(window_, 101), icc);
        EnableWindow(GetDlgItem(window_, 102), !icc);
        EnableWindow(GetDlgItem(window_, 103), !icc);
        SetDlgItemText(window_, 107, icc ? combo_->ProfileInfo() : std::string());
    }
    std::unique_ptr<KEXSelectProfileCombo> combo_;
};

// ---- CommonControl's page ------------------------------------------------------------------------------

class SaveProfilePage : public KEXPropertyPage {
public:
    explicit SaveProfilePage(HINSTANCE instance)
        : KEXPropertyPage(instance, 5005, 0, nullptr)
    {
    }
    int OnSetActive() override
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        SetDlgItemText(window_, 5170, st.manufacturer);
        SetDlgItemText(window_, 5180, st.model);
        SetDlgItemText(window_, 5190, st.description);
        SetDlgItemText(window_, 5200, st.copyright);
        return 0;
    }
    int OnApply() override
    {
        KEXMonitorWizardState& st = MonitorWizardState();
        st.manufacturer = GetDlgItemText(window_, 5170).substr(0, 255);
        st.model = GetDlgItemText(window_, 5180).substr(0, 255);
        st.description = GetDlgItemText(window_, 5190).substr(0, 2047);
        st.copyright = GetDlgItemText(window_, 5200).substr(0, 511);
        return 0;
    }
};

// Writes the text as a tag with a single en-US translation and returns false when any step fails.
// The tag gets its own copy of the MLU, which may therefore be freed on return.
bool WriteText(cmsHPROFILE h, cmsTagSignature tag, const std::string& text)
{
    kexlcms::MLUPtr mlu(cmsMLUalloc(kexlcms::Context(), 1));
    return mlu && cmsMLUsetASCII(mlu.get(), "en", "US", text.c_str()) && cmsWriteTag(h, tag, mlu.get());
}

// ---- the monitor's name --------------------------------------------------------------------------------

std::optional<std::string>& NameOverride()
{
    // Without a value there is no override. An empty string is a value too, and would be reported
    // as the monitor's name.
    static std::optional<std::string> name;
    return name;
}

} // namespace

// The monitor name descriptor (tag 0xFC) of a base EDID block.
std::string MonitorNameFromEdid(const std::vector<uint8_t>& edid)
{
    static const uint8_t header[8] = { 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0 };
    // Too short a block, or one without the fixed EDID header, gives an empty name. The size test
    // also covers the reads below, none of which goes past byte 125.
    if (edid.size() < 128 || !std::equal(header, header + 8, edid.begin()))
        return {};
    // Looks at the four 18-byte descriptors at 54, 72, 90 and 108. Two leading zero bytes tell a
    // display descriptor from a detailed timing.
    for (size_t d = 54; d + 18 <= 126; d += 18) {
        if (edid[d] != 0 || edid[d + 1] != 0 || edid[d + 3] != 0xFC)
            continue;
        std::string name;
        // The name takes up to 13 bytes from offset 5 and ends early at a line feed or a zero.
        // Unprintable bytes are skipped and padding blanks removed, so "LCD 19", a line feed and
        // blanks give "LCD 19".
        for (size_t i = d + 5; i < d + 18 && edid[i] != 0x0A && edid[i] != 0; ++i)
            if (edid[i] >= 0x20 && edid[i] < 0x7F)
                name += char(edid[i]);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        return name;
    }
    return {};
}

// ---- the interface --------------------------------------------------------------------------------------

KEXMonitorWizardState& MonitorWizardState()
{
    // One state for the whole process, used by the wizard's pages, the save page and
    // CommonControl. Values such as the chosen preset or the description therefore last from one
    // dialog to the next.
    static KEXMonitorWizardState state;
    return state;
}

const std::vector<KEXPrimariesPreset>& PrimariesPresets()
{
    // Each row holds x and y of red, green and blue in that order, as the edits expect them. The
    // combo is filled in this order and st.preset is an index into it, so moving a row changes
    // what a remembered index means.
    static const std::vector<KEXPrimariesPreset> presets = {
        { "ITU-R BT.709 - DEFAULT", { 0.64, 0.33, 0.3, 0.6, 0.15, 0.06 } },
        { "SMPTE RP145-1994", { 0.64, 0.33, 0.29, 0.6, 0.15, 0.06 } },
        { "EBU Tech.3213-E", { 0.63, 0.34, 0.31, 0.595, 0.155, 0.07 } },
        { "P22", { 0.625, 0.34, 0.28, 0.595, 0.155, 0.07 } },
        { "NTSC", { 0.67, 0.33, 0.21, 0.71, 0.14, 0.08 } },
        { "HDTV", { 0.67, 0.33, 0.21, 0.71, 0.15, 0.06 } },
        { "CIE", { 0.7355, 0.2645, 0.2658, 0.7243, 0.1669, 0.0085 } },
        { "Dell", { 0.625, 0.34, 0.275, 0.605, 0.15, 0.065 } },
        { "Portátiles (LCD)", { 0.7, 0.3, 0.17, 0.7, 0.13, 0.075 } },
        { "User defined", { 0.64, 0.33, 0.3, 0.6, 0.15, 0.06 } },
    };
    return presets;
}

const std::vector<KEXMonitorPatch>& MonitorPatchSet(bool extended)
{
    // shortSet has to come first, because extendedSet appends it to the 228 chart patches, making
    // 255 in all. The references returned stay valid for the life of the process.
    static const std::vector<KEXMonitorPatch> shortSet = ShortSet();
    static const std::vector<KEXMonitorPatch> extendedSet = [] {
        std::vector<KEXMonitorPatch> s = RowSet();
        s.insert(s.end(), shortSet.begin(), shortSet.end());
        return s;
    }();
    return extended ? extendedSet : shortSet;
}

// For 5 March 2024 this gives M20240305.icm, then M20240305-2.icm, M20240305-3.icm and so on until
// a name is free. If all up to -9999 are taken the first is returned, although that file exists.
std::string ProposedMonitorProfileName(int year, int month, int day)
{
    char base[32];
    std::snprintf(base, sizeof base, "M%04d%02d%02d", year, month, day);
    std::string first = CompleteProfilePath(std::string(base) + ".icm");
    std::error_code ec;
    if (!std::filesystem::exists(first, ec))
        return first;
    for (int n = 2; n < 10000; ++n) {
        std::string next = CompleteProfilePath(std::string(base) + "-" + std::to_string(n) + ".icm");
        if (!std::filesystem::exists(next, ec))
            return next;
    }
    return first;
}

void AddMonitorWizardResources(HINSTANCE module)
{
    // The probes below leave their "not found" codes behind; the caller's last error stays.
    const uint32_t lastError = GetLastError();
    // The templates are registered together, so finding 10071 means that they are all there. This
    // makes repeated calls harmless, and each entry point can begin with one.
    if (!FindDialogTemplate(module, MAKEINTRESOURCE(10071)))
        AddTemplates(module);
    RegisterCalibrationScreen(module);
    SetLastError(lastError);
}

// Runs the calibration and returns 1 when the user finished it, 0 when not. Raises KEXError when
// the screen cannot be created. The settings are written after a finish only, so a cancelled
// wizard leaves them as they were, though the shared state may have changed.
int MonitorWizard(HINSTANCE instance, HWND owner, KEXPropBank& bank)
{
    AddMonitorWizardResources(instance);
    KEXMonitorWizardState& st = MonitorWizardState();
    SetCursor(LoadCursor(0, MAKEINTRESOURCE(IDC_APPSTARTING)));
    // Decides which set of pages is run further down.
    const bool instrument = DetectInstrument() != 0;

    // The screen and the instrument are let go however the wizard ends.
    struct Cleanup {
        // Stays 0 until the screen is made, so an earlier exit has just the instrument to release.
        // IsWindow guards against a screen that has already been destroyed.
        HWND screen = 0;
        ~Cleanup()
        {
            if (screen && IsWindow(screen))
                DestroyWindow(screen);
            ReleaseInstrument();
        }
    } cleanup;

    // The state outlives a run, so a profile left from the last one would be taken for the result
    // of this one.
    st.profile.clear();
    bank.ChangeDirectory(kMonitorDir);
    WizardRun run;
    run.bank = &bank;
    run.measurement = bank.GetString(kMeasurement);
    st.model = KEXGetMonitorName();
    run.screen = cleanup.screen = CreateCalibrationScreen(instance, owner);
    if (!run.screen)
        KEX_RAISE(-1, "MonitorWizard: cannot create the calibration screen");
    LoadState(bank, st);

    // With an instrument the colorimeter page replaces the five pages of visual adjustment. The
    // start and finish pages are common to both.
    const std::vector<int> ids = instrument ? std::vector<int> { 5000, 10071, 5007 }
                                            : std::vector<int> { 5000, 5006, 5001, 5002, 5003, 5004, 5007 };
    // pages owns the page objects and raw lends them to RunWizard. Both are declared after run and
    // cleanup, so the pages are destroyed before the data and the screen they refer to.
    std::vector<std::unique_ptr<WizardPage>> pages;
    std::vector<KEXPropertyPage*> raw;
    for (int id : ids) {
        pages.push_back(std::make_unique<WizardPage>(instance, id, run));
        raw.push_back(pages.back().get());
    }
    const intptr_t result = RunWizard(instance, owner, "", int(raw.size()), raw.data());
    if (result == 1) {
        bank.ChangeDirectory(kMonitorDir);
        // A profile built from measurements is stored by name and made the current method.
        // Otherwise the figures in the state are stored, and ColorMethod keeps its value.
        if (!st.profile.empty()) {
            bank.SetString(Path("Profile"), st.profile);
            bank.SetInt(Path("Calibrated"), 1);
            bank.SetInt(Path("ColorMethod"), 1);
        } else {
            StoreState(bank, st);
            bank.SetInt(Path("Calibrated"), 1);
        }
    }
    return result == 1 ? 1 : 0;
}

void SetMonitorNameOverride(std::optional<std::string> name)
{
    NameOverride() = std::move(name);
}

// Takes the first source that gives a name: the override, the environment variable
// KEX_MONITOR_NAME when it is not empty, then the EDID blocks the system exposes. The first two
// are cut to 255 characters.
std::string KEXGetMonitorName()
{
    if (NameOverride())
        return NameOverride()->substr(0, 255);
    if (const char* env = std::getenv("KEX_MONITOR_NAME"); env && *env)
        return std::string(env).substr(0, 255);
    std::error_code ec;
    std::vector<std::filesystem::path> edids;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
        std::filesystem::path p = entry.path() / "edid";
        if (std::filesystem::is_regular_file(p, ec))
            edids.push_back(p);
    }
    // Directory order is not defined; sorting makes the same monitor win on each call when several
    // are connected.
    std::sort(edids.begin(), edids.end());
    for (const auto& p : edids) {
        std::ifstream in(p, std::ios::binary);
        std::vector<uint8_t> bytes(256);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        // Trimmed to what was really read. A connector with nothing attached has an empty edid
        // file, which ends up with no name and lets the loop go on to the next.
        bytes.resize(size_t(in.gcount()));
        std::string name = MonitorNameFromEdid(bytes);
        if (!name.empty())
            return name;
    }
    return "(Unknown monitor)";
}

// Saves the stored calibration as an ICC profile. First the descriptive texts are asked for, then
// the file name; cancelling either returns 0 and writes nothing. Returns 1 once the file is saved,
// and raises KEXError when the dialog fails, no profile can be made or the file cannot be written.
int CommonControl(HWND owner, KEXPropBank& bank)
{
    HINSTANCE instance = GetModuleHandle("KEXSYS.DLL");
    AddMonitorWizardResources(instance);
    SaveProfilePage texts(instance);
    KEXPropertyPage* pages[] = { &texts };
    if (RunWizard(instance, owner, "", 1, pages) != 1)
        return 0;
    // Pairs of caption and pattern separated by zeros, with an empty string at the end; this is
    // why it is an array and not a std::string.
    static constexpr char kFilter[] = "ICC Profiles\0*.icm;*.icc\0\0";
    char name[260] = "";
    OPENFILENAME ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = kFilter;
    ofn.lpstrFile = name;
    ofn.nMaxFile = sizeof name;
    ofn.lpstrTitle = "Guardar ajustes como perfil de color";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
    ofn.lpstrDefExt = "icm";
    if (!GetSaveFileName(&ofn)) {
        // GetSaveFileName also returns false when the user cancels. The extended error is 0 in
        // that case and something else for a real failure.
        const uint32_t error = CommDlgExtendedError();
        if (error != 0)
            KEX_RAISE(-1, "CommonControl: error %x", error);
        return 0;
    }
    const std::string file = name;
    KEXMonitorWizardState& st = MonitorWizardState();
    bank.ChangeDirectory(kMonitorDir);
    // Goes back to the stored figures, so changes from a cancelled wizard that linger in the
    // shared state do not get into the profile.
    LoadState(bank, st);
    cmsContext ctx = kexlcms::Context();
    kexlcms::ToneCurvePtr curves[3];
    for (int c = 0; c < 3; ++c) {
        cmsUInt16Number table[256];
        // Samples the power curve at the 256 byte values and scales it to 16 bits. With a gamma of
        // 2, entry 51 is (51 / 255)^2 = 0.04, or 2621 of 65535.
        for (int i = 0; i < 256; ++i)
            table[i] = cmsUInt16Number(std::lround(65535.0 * std::pow(i / 255.0, st.gamma[c])));
        curves[c].reset(cmsBuildTabulatedToneCurve16(ctx, 256, table));
    }
    // Plain pointers for the lcms call; the curves still belong to the smart pointers, since the
    // profile stores copies.
    cmsToneCurve* raw[3] = { curves[0].get(), curves[1].get(), curves[2].get() };
    cmsCIExyY white { st.white[0], st.white[1], 1.0 };
    cmsCIExyYTRIPLE primaries { { st.primaries[0], st.primaries[1], 1.0 },
        { st.primaries[3], st.primaries[4], 1.0 }, { st.primaries[6], st.primaries[7], 1.0 } };
    // A curve that could not be built leaves the profile null, so that failure and one inside lcms
    // are reported by the same error below.
    kexlcms::ProfilePtr profile(
        raw[0] && raw[1] && raw[2] ? cmsCreateRGBProfileTHR(ctx, &white, &primaries, raw) : nullptr);
    if (!profile)
        KEX_RAISE(-1, "CommonControl: the calibration makes no profile");
    WriteText(profile.get(), cmsSigProfileDescriptionTag, st.description);
    WriteText(profile.get(), cmsSigCopyrightTag, st.copyright);
    WriteText(profile.get(), cmsSigDeviceMfgDescTag, st.manufacturer);
    WriteText(profile.get(), cmsSigDeviceModelDescTag, st.model);
    if (!cmsSaveProfileToFile(profile.get(), file.c_str()))
        KEX_RAISE(-1, "CommonControl: cannot write %s", file.c_str());
    return 1;
}

// Registers the templates before the dialog is constructed from "MONITORPROPS", then runs it and
// returns its result.
intptr_t MonitorPropertiesDialog(HINSTANCE instance, HWND owner, KEXPropBank& bank)
{
    AddMonitorWizardResources(instance);
    MonitorProperties dialog(bank, instance);
    return dialog.Run(owner);
}

// ---- the monitor page -------------------------------------------------------------------------------------

KEXMonitorPage::KEXMonitorPage(HINSTANCE instance, KEXPropBank& bank)
    : KEXPropertyPage(instance, kTemplate, 0, "ICONMNTCAL")
    , bank_(bank)
{
    AddMonitorWizardResources(instance);
}

int KEXMonitorPage::OnInit()
{
    // A memory device context made from 0 matches the screen, so the sizes and colour depth asked
    // for below are the screen's. A failure is shown in a message box instead of being raised, and
    // the page stays up without its information.
    HDC dc = CreateCompatibleDC(0);
    if (!dc) {
        KEXErrorReporter(KEXErrorReporter::MessageBox, window_)
            .Report(
                KEXError(KexModuleName(__FILE__), __LINE__, -1, "Error interno, CreateCompatibleDC(NULL)"));
        return 1;
    }
    char text[1024];
    std::snprintf(text, sizeof text, "\r\n%s\r\nScreen %d x %d mm. (%d DPI)\r\n%d x %d / %d bpp.\r\n",
        KEXGetMonitorName().c_str(), GetDeviceCaps(dc, HORZSIZE), GetDeviceCaps(dc, VERTSIZE),
        GetDeviceCaps(dc, LOGPIXELSX), GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES),
        GetDeviceCaps(dc, BITSPIXEL));
    DeleteDC(dc);
    SetDlgItemText(window_, kInfo, text);
    Refresh();
    return 1;
}

// Calibration can be started when user calibration (2) is the method. A wizard run that builds a
// profile sets the method to 1, so the button goes grey after it.
void KEXMonitorPage::Refresh()
{
    EnableWindow(GetDlgItem(window_, kCalibrate), bank_.GetInt(Path("ColorMethod")) == 2);
}

// Both commands can change ColorMethod, so each is followed by Refresh, even when an error was
// reported.
int KEXMonitorPage::OnCommand(int id, int code, HWND)
{
    if (code != BN_CLICKED)
        return 0;
    if (id == kCalibrate) {
        ReportingErrors(window_, [&] { MonitorWizard(description_.hInstance, window_, bank_); });
        Refresh();
        return 1;
    }
    if (id == kAdvanced) {
        ReportingErrors(window_, [&] { MonitorPropertiesDialog(description_.hInstance, window_, bank_); });
        Refresh();
        return 1;
    }
    return 0;
}
