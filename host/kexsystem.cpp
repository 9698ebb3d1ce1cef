// The system instance and the script object "KEXSYS" with its configuration methods.
#include "host/kexsystem.h"

#include <unistd.h>

#include "colour/kexrender.h"
#include "config/kexprop.h"
#include "config/kexschema.h"
#include "devices/kextwain.h"
#include "foundation/kexerror.h"
#include "foundation/kexfile.h"
#include "host/kexconfigdlg.h"
#include "host/kexstart.h"
#include "profiling/kexcheck.h"
#include "profiling/kexmpdlg.h"
#include "profiling/kexwzmon.h"
#include "viewing/kexport.h"

namespace {

template <typename T> void NoDelete(T*)
{
}

std::unique_ptr<KEXSystem>& Instance()
{
    static std::unique_ptr<KEXSystem> instance;
    return instance;
}

constexpr const char* kMeasurementSettings[] = {
    "/sys/cms/Profilers/Input/Measurement",
    "/sys/cms/Profilers/Monitor/Measurement",
};

} // namespace

KEXSystem::KEXSystem(uintptr_t module_instance, uint32_t owner_window, const std::string& config_file)
    : module_instance_(module_instance)
    , owner_window_(owner_window)
    , scanner_(nullptr, NoDelete<KEXScanner>)
    , render_params_(nullptr, NoDelete<KEXRenderParams>)
{
    bank_ = std::make_unique<KEXINIPropBank>(config_file);
    schema_ = BuildSystemSchema();
    bank_->Attach(*schema_);

    // Each start gets its own measurement files; they are removed with the other temporary
    // files at "DESTROY". If setting them fails, the files made so far go at once.
    std::string made[2];
    try {
        for (int i = 0; i < 2; ++i) {
            made[i] = TempFileName();
            if (made[i].empty())
                KEX_RAISE(-1, "KEXSystem: cannot create a temporary measurement file");
            bank_->SetString(kMeasurementSettings[i], made[i]);
        }
    } catch (...) {
        for (const std::string& f : made) {
            if (!f.empty()) {
                ForgetTempFile(f);
                unlink(f.c_str());
            }
        }
        throw;
    }

    // The default render parameters are made here (they come with the colour subsystem): the
    // template every viewport copies; settings are written into the viewports' own copies.
    render_params_
        = KEXOpaqueOwner<KEXRenderParams>(new KEXRenderParams(), [](KEXRenderParams* p) { delete p; });
}

KEXSystem::~KEXSystem()
{
    if (CurrentScanner() == scanner_.get())
        SetCurrentScanner(nullptr);
    scanner_.reset();
    bank_.reset();
    render_params_.reset();
    schema_.reset();
}

void KEXSystem::SetScanner(KEXOpaqueOwner<KEXScanner> scanner)
{
    scanner_ = std::move(scanner);
}

void KEXSystem::SetRenderParams(KEXOpaqueOwner<KEXRenderParams> params)
{
    render_params_ = std::move(params);
}

KEXSystem* SystemInstance()
{
    return Instance().get();
}

void SetSystemInstance(std::unique_ptr<KEXSystem> system)
{
    Instance() = std::move(system);
}

namespace kexhost {

namespace {

KEXSystem& LiveSystem()
{
    KEXSystem* system = SystemInstance();
    if (!system)
        KEX_RAISE(-1, "KEXSYS: the system object has been destroyed");
    return *system;
}

intptr_t Destroy()
{
    return Guard("DESTROY", [] {
        // Like every other method, a second DESTROY finds no system object.
        LiveSystem();
        // Viewports read the system's tree to their last message: they go first.
        DestroyLiveViewPorts();
        SetSystemInstance(nullptr);
        DeleteTempFiles();
        return ReturnVoid();
    });
}

intptr_t GetProp()
{
    return Guard("GETPROP", [] {
        std::string path = PopString();
        return PushString(LiveSystem().Bank().Find(path).GetString());
    });
}

intptr_t SetProp()
{
    return Guard("SETPROP", [] {
        std::string value = PopString(); // the last argument comes first
        std::string path = PopString();
        LiveSystem().Bank().Find(path).SetString(value);
        return ReturnVoid();
    });
}

intptr_t SetPropInt()
{
    return Guard("SETPROPINT", [] {
        int32_t value = PopInteger();
        std::string path = PopString();
        LiveSystem().Bank().Find(path).SetInt(value);
        return ReturnVoid();
    });
}

std::string& LastFailureText()
{
    static std::string text;
    return text;
}

intptr_t LastError()
{
    return Guard("LASTERROR", [] { return PushString(LastFailureText()); });
}

// The names of a node's sub-nodes, one per line; "" for a leaf.
intptr_t ListProps()
{
    return Guard("LISTPROPS", [] {
        std::string path = PopString();
        KEXProp& node = LiveSystem().Bank().Find(path);
        std::string names;
        for (int32_t i = 0; i < node.SubNodeCount(); ++i) {
            if (i)
                names += "\n";
            names += node.GetSubNode(i).Name();
        }
        return PushString(names);
    });
}

// Releases the scanner of the system object (and the process-wide reference to it).
void ReleaseScanner(KEXSystem& system)
{
    SetCurrentScanner(nullptr);
    system.SetScanner(KEXOpaqueOwner<KEXScanner>(nullptr, NoDelete<KEXScanner>));
}

intptr_t InitTwain()
{
    return Guard("INITTWAIN", [] {
        Object owner = PopInteger();
        KEXSystem& system = LiveSystem();
        if (owner)
            (void)NativeHandle(owner); // the owner's window is not used: dialogs go to the system's
        // The old scanner goes first: it holds the process-wide DSM connection that the new one
        // opens again.
        ReleaseScanner(system);
        TraceInfo("TWAIN", "Init checkout...");
        KEXScanner* scanner = nullptr;
        try {
            scanner = new KEXScanner(&system.Bank(), system.OwnerWindow(), "KEX system", "lcms", "KEX system",
                "KEX32", 0x600, -1, -1);
            system.SetScanner(KEXOpaqueOwner<KEXScanner>(scanner, [](KEXScanner* s) { delete s; }));
            SetCurrentScanner(scanner);
        } catch (const TWException& e) {
            TraceInfo("TWAIN", "Reported error:'%s','%s'", e.ConditionName(), e.Message().c_str());
        } catch (...) {
            TraceInfo("TWAIN", "Unknown twain exception");
        }
        TraceInfo("TWAIN", "Done, ptr at %p", static_cast<void*>(scanner));
        return PushInteger(system.Scanner() ? 1 : 0);
    });
}

intptr_t Capture()
{
    return Guard("CAPTURE", [] {
        std::string file = PopString();
        KEXScanner* scanner = LiveSystem().Scanner();
        if (!scanner || !scanner->CanScan())
            return PushInteger(0);
        return PushInteger(scanner->Acquire(file, true));
    });
}

intptr_t CanScan()
{
    return Guard("CANSCAN", [] {
        KEXScanner* scanner = LiveSystem().Scanner();
        return PushInteger(scanner && scanner->CanScan() ? 1 : 0);
    });
}

intptr_t ProfileChecker()
{
    return Guard("PROFILECHECKER", [] {
        // The last argument comes first. Each must fit the 4095 characters of its buffer: a
        // longer one is refused rather than cut, since a cut file name names another file.
        std::string report = PopString();
        std::string reference = PopString();
        std::string measurement = PopString();
        std::string profile = PopString();
        constexpr size_t kMaxArgument = 4095;
        for (const std::string* a : { &profile, &measurement, &reference, &report })
            if (a->size() > kMaxArgument) {
                SetLastFailure("A file name longer than 4095 characters: " + a->substr(0, 64) + "...");
                return PushInteger(0);
            }
        KEXCheckSummary summary;
        int ok = CheckProfile(profile, measurement, reference, report, &summary);
        SetLastFailure(ok ? std::string() : summary.failure.empty() ? "The check failed" : summary.failure);
        return PushInteger(ok);
    });
}

intptr_t ScannerProfiler()
{
    return Guard("SCANNERPROFILER", [] {
        Object ownerObject = static_cast<Object>(PopInteger());
        kexplat::HWND owner = NativeHandle(ownerObject);
        KEXSystem& system = LiveSystem();
        if (!kexplat::IsWindow(owner))
            owner = kexplat::IsWindow(system.OwnerWindow()) ? system.OwnerWindow() : 0;
        return PushInteger(static_cast<int32_t>(RunScannerProfiler(ResourceModule(), owner, system.Bank())));
    });
}

intptr_t MonitorProfiler()
{
    return Guard("MONITORPROFILER", [] {
        Object ownerObject = static_cast<Object>(PopInteger());
        kexplat::HWND owner = NativeHandle(ownerObject);
        KEXSystem& system = LiveSystem();
        if (!kexplat::IsWindow(owner))
            owner = kexplat::IsWindow(system.OwnerWindow()) ? system.OwnerWindow() : 0;
        return PushInteger(MonitorWizard(ResourceModule(), owner, system.Bank()));
    });
}

} // namespace

void SetLastFailure(std::string text)
{
    LastFailureText() = std::move(text);
}

void CreateKEXSystemObject(Object owner, uint32_t owner_window)
{
    Object object = CreateObject(owner);
    try {
        SetSystemInstance(std::make_unique<KEXSystem>(ModuleInstance(), owner_window, "KEX32.INI"));
    } catch (...) {
        DestroyObject(object);
        throw;
    }

    // The methods in their declared order. The seven that drive devices, dialogs and
    // profilers are declared by the subsystems that build them, each in its place below.
    DeclareCreateMethod(object);
    DeclareMethod(object, "DESTROY", Destroy, kVoid);
    DeclareMethod(object, "INITTWAIN", InitTwain, kInteger, { kInteger });
    DeclareMethod(object, "CAPTURE", Capture, kInteger, { kString });
    DeclareMethod(object, "CANSCAN", CanScan, kInteger);
    DeclareMethod(object, "CONFIGUREDLG", ConfigureDialog, kInteger, { kInteger, kInteger });
    DeclareMethod(object, "SCANNERPROFILER", ScannerProfiler, kInteger, { kInteger });
    DeclareMethod(object, "MONITORPROFILER", MonitorProfiler, kInteger, { kInteger });
    DeclareMethod(object, "PROFILECHECKER", ProfileChecker, kInteger, { kString, kString, kString, kString });
    DeclareMethod(object, "GETPROP", GetProp, kString, { kString });
    DeclareMethod(object, "SETPROP", SetProp, kVoid, { kString, kString });
    DeclareMethod(object, "SETPROPINT", SetPropInt, kVoid, { kString, kInteger });
    // Beyond the classic twelve: why the last checker or IT8 call failed, and the settings tree.
    DeclareMethod(object, "LASTERROR", LastError, kString);
    DeclareMethod(object, "LISTPROPS", ListProps, kString, { kString });
    SetObjectAttribute(object, 3);
    RegisterGlobal("KEXSYS", object);
}

} // namespace kexhost
