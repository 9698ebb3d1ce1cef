/*
 * Drives one measuring instrument through seven entry points resolved at run time from a separate
 * library. The process keeps a single static binding, and every function here but the path lookup
 * works on it. DetectInstrument must succeed in finding a connected instrument first: it fills the
 * binding and sets the usable flag, which the screen type, calibration and measuring calls test
 * before they touch an entry point. ReleaseInstrument puts the binding back to its empty state,
 * and detection begins with that same step.
 */
#include "devices/kexcolorimeter.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/kexerror.h"
#include "platform/colorimeter/kexi1.h"
#include "platform/kexmodule.h"

namespace {

// The entry points are valid only while module is loaded. They can be set while usable is still
// false, when the library loaded but no instrument answered.
struct Binding {
    std::unique_ptr<kexplat::DeviceModule> module;
    bool usable = false;
    std::string name;
    KEXI1GetDeviceInfo getDeviceInfo = nullptr;
    KEXI1IsConnected isConnected = nullptr;
    KEXI1GetNumberOfAvailableSamples samples = nullptr;
    KEXI1Calibrate calibrate = nullptr;
    KEXI1TriggerMeasurement trigger = nullptr;
    KEXI1GetTriStimulus triStimulus = nullptr;
    KEXI1SetOption setOption = nullptr;
};

Binding& State()
{
    static Binding binding;
    return binding;
}

template <typename F> F Entry(const kexplat::DeviceModule& m, const char* name)
{
    return reinterpret_cast<F>(m.Symbol(name));
}

} // namespace

std::string ColorimeterLibraryPath()
{
    if (const char* env = std::getenv("KEX_COLORIMETER"); env && *env)
        return env;
    // The library as it was loaded (a host may name it relative to its directory).
    std::string self = kexplat::AbsolutePath(
        kexplat::ModulePathOf(reinterpret_cast<const void*>(&ColorimeterLibraryPath)));
    // A library at /usr/lib/libx.so gives /usr/lib/kex/kexcolorimeter.so.
    return self.substr(0, self.rfind('/')) + "/kex/kexcolorimeter.so";
}

int DetectInstrument()
{
    Binding& b = State();
    // Starting from an empty binding means a failed detection leaves no name or pointer from an
    // earlier one.
    ReleaseInstrument();
    const std::string path = ColorimeterLibraryPath();
    std::string reason;
    // Every entry point must be there: a library that lacks one is not the instrument's.
    std::vector<std::string> names(std::begin(kI1EntryPoints), std::end(kI1EntryPoints));
    std::unique_ptr<kexplat::DeviceModule> module = kexplat::LoadDeviceModule(path, names, &reason);
    if (!module) {
        TraceInfo("Colorimeter", "%s not loaded: %s", path.c_str(), reason.c_str());
        return 0;
    }
    b.getDeviceInfo = Entry<KEXI1GetDeviceInfo>(*module, "I1_GetDeviceInfo");
    b.isConnected = Entry<KEXI1IsConnected>(*module, "I1_IsConnected");
    b.samples = Entry<KEXI1GetNumberOfAvailableSamples>(*module, "I1_GetNumberOfAvailableSamples");
    b.calibrate = Entry<KEXI1Calibrate>(*module, "I1_Calibrate");
    b.trigger = Entry<KEXI1TriggerMeasurement>(*module, "I1_TriggerMeasurement");
    b.triStimulus = Entry<KEXI1GetTriStimulus>(*module, "I1_GetTriStimulus");
    b.setOption = Entry<KEXI1SetOption>(*module, "I1_SetOption");
    // The pointers were resolved through the local handle, so ownership moves to the binding to
    // keep the code they point to loaded.
    b.module = std::move(module);

    b.usable = b.isConnected() == 0;
    if (!b.usable) {
        TraceInfo("Colorimeter", "no instrument connected");
        return 0;
    }
    const char* info = b.getDeviceInfo("DeviceType");
    // A null answer becomes an empty name, and a long one is cut to 255 characters.
    b.name = info ? std::string(info).substr(0, 255) : std::string();

    static constexpr const char* kOptions[][2] = {
        { "Colorimetric.Illumination", "D50" },
        { "Colorimetric.Observer", "TwoDegree" },
        { "Colorimetric.WhiteBase", "Absolute" },
        { "ColorSpaceDescription.Type", "CIEXYZ" },
        { "MeasurementMode", "SingleEmission" },
    };
    // One refused option makes the result 0, but the remaining options are still sent.
    bool all = true;
    for (const auto& option : kOptions)
        if (b.setOption(option[0], option[1]) != 0) {
            TraceInfo("Colorimeter", "option %s refused", option[0]);
            all = false;
        }
    return all ? 1 : 0;
}

const std::string& InstrumentName()
{
    return State().name;
}

int SetScreenType(bool flatPanel)
{
    Binding& b = State();
    if (!b.usable)
        return 0;
    return b.setOption("ScreenType", flatPanel ? "LCD" : "CRT") == 0 ? 1 : 0;
}

int CalibrateInstrument()
{
    Binding& b = State();
    return b.usable && b.calibrate() == 0 ? 1 : 0;
}

// Triggers, checks that exactly one sample is waiting, then reads sample 0. The outputs are
// written only after the last step succeeds, so a 0 result leaves the caller's values as they
// were.
int MeasureXYZ(double* X, double* Y, double* Z)
{
    Binding& b = State();
    if (!b.usable)
        return 0;
    if (b.trigger() != 0)
        return 0;
    if (b.samples() != 1)
        return 0;
    (void)b.setOption("ColorSpaceDescription.Type", "CIEXYZ");
    float xyz[3] = { 0, 0, 0 };
    if (b.triStimulus(xyz, 0) != 0)
        return 0;
    *X = xyz[0];
    *Y = xyz[1];
    *Z = xyz[2];
    return 1;
}

// The pointers are cleared before the module goes, so none outlives the code it refers to.
void ReleaseInstrument()
{
    Binding& b = State();
    b.usable = false;
    b.name.clear();
    b.getDeviceInfo = nullptr;
    b.isConnected = nullptr;
    b.samples = nullptr;
    b.calibrate = nullptr;
    b.trigger = nullptr;
    b.triStimulus = nullptr;
    b.setOption = nullptr;
    b.module.reset();
}
