// The viewport scripted object: KEXVIEWPORTNEW creates a viewport window (viewing/kexport.h)
// as a child or popup of the owner's window and a host object whose "_H" holds it. Every method
// but RESIZE, MOVE, CONFIGURE and DESTROY sends the window one private message.
#include <cstring>

#include "config/kexprop.h"
#include "host/kexconfigdlg.h"
#include "host/kexstart.h"
#include "host/kexsystem.h"
#include "platform/dlg/kexdlg.h"
#include "platform/win/kexres.h"
#include "platform/win/kexwin.h"
#include "profiling/kexwzmon.h"
#include "viewing/kexport.h"
#include "viewing/kexvpm.h"

namespace kexhost {

namespace {

using namespace kexplat;

// Texts of a method argument or result: the classic buffers hold 4095 characters; a longer
// text is refused whole, never cut.
constexpr size_t kTextLimit = 4096;

// The window of the object whose method is running. It is looked up anew in each call, so the
// handlers keep no state and serve any number of viewports.
HWND Window()
{
    return HWND(NativeHandle(CurrentObject()));
}

// Every handler that takes text calls this after popping its arguments and before sending, so a
// refused text leaves the window untouched. 4095 characters pass; 4096 raise, since the
// terminating zero would no longer fit.
void CheckText(const char* method, const char* what, const std::string& text)
{
    if (text.size() >= kTextLimit) {
        kexplat::SetLastError(0); // the report is about the text, not an earlier call
        KEX_RAISE(-1, "%s: the %s has %zu characters; at most %zu are taken", method, what, text.size(),
            kTextLimit - 1);
    }
}

// The sink that NewViewportObject installs in each window. The first argument is the object handle
// bound there, which is how an event finds the script object it belongs to.
int32_t ViewportEvent(int32_t object, int32_t control_id, int32_t first, int32_t second, int32_t third)
{
    return CommandEvent(object, control_id, first, second, third);
}

// Nothing is left to do here: the window already exists when this method is declared.
intptr_t Create()
{
    return ReturnVoid();
}

intptr_t Destroy()
{
    return Guard("DESTROY", [] {
        Object self = CurrentObject();
        HWND h = HWND(NativeHandle(self));
        // The window may be gone already, for example together with its parent; the host object
        // still has to be released.
        if (IsWindow(h))
            DestroyWindow(h);
        // The object goes after its window, because the window holds this handle in its event sink
        // and in "ZQ_HZQ".
        DestroyObject(self);
        return ReturnVoid();
    });
}

// The window's rectangle in its parent's client coordinates (screen coordinates for a popup).
RECT PlaceInParent(HWND h)
{
    RECT r;
    GetWindowRect(h, &r);
    HWND parent = GetParent(h);
    // GetParent also returns the owner of a popup, so the style decides: only a WS_CHILD window is
    // placed in client coordinates, the ones MoveWindow expects for it.
    if (parent && (uint32_t(GetWindowLong(h, GWL_STYLE)) & WS_CHILD)) {
        POINT corner { r.left, r.top };
        ScreenToClient(parent, &corner);
        // Only the corner is converted; the size carries over. With the parent's client origin at
        // screen (100, 50), a window at (300, 200) to (700, 500) becomes (200, 150) to (600, 450).
        r = { corner.x, corner.y, corner.x + r.Width(), corner.y + r.Height() };
    }
    return r;
}

intptr_t Resize()
{
    return Guard("RESIZE", [] {
        // The script calls RESIZE(width, height, repaint); arguments come off the stack in
        // reverse.
        int32_t repaint = PopInteger();
        int32_t height = PopInteger();
        int32_t width = PopInteger();
        HWND h = Window();
        // MoveWindow sets position and size together, so the present corner is read first and
        // passed back unchanged.
        RECT r = PlaceInParent(h);
        MoveWindow(h, r.left, r.top, width, height, repaint != 0);
        return ReturnVoid();
    });
}

intptr_t Move()
{
    return Guard("MOVE", [] {
        int32_t repaint = PopInteger();
        int32_t y = PopInteger();
        int32_t x = PopInteger();
        HWND h = Window();
        // Only the size is used from this rectangle; the new corner comes from the script, in the
        // same coordinates that RESIZE preserves.
        RECT r = PlaceInParent(h);
        MoveWindow(h, x, y, r.Width(), r.Height(), repaint != 0);
        return ReturnVoid();
    });
}

// The common body of OPEN and ADD, which differ only in the replace flag. The window's answer to
// the message becomes the script's result.
intptr_t OpenFiles(const char* what, bool replace)
{
    return Guard(what, [&] {
        std::string file = PopString();
        CheckText(what, "file name", file);
        return PushInteger(int32_t(vpm::Open(replace, file.c_str()).Send(Window())));
    });
}
intptr_t Open()
{
    return OpenFiles("OPEN", true);
}
intptr_t Add()
{
    return OpenFiles("ADD", false);
}

intptr_t Clear()
{
    return Guard("CLEAR", [] {
        SendMessage(Window(), LVM_DELETEALLITEMS, 0, 0);
        return ReturnVoid();
    });
}

// The common body of SAVE and SAVESELECTED. Both are declared kVoid, so the answer to the message
// is not passed on.
intptr_t SaveFiles(const char* what, bool selected)
{
    return Guard(what, [&] {
        std::string file = PopString();
        CheckText(what, "file name", file);
        vpm::Save(selected, file.c_str()).Send(Window());
        return ReturnVoid();
    });
}
intptr_t Save()
{
    return SaveFiles("SAVE", false);
}
intptr_t SaveSelected()
{
    return SaveFiles("SAVESELECTED", true);
}

intptr_t Print()
{
    return Guard("PRINT", [] {
        std::string document = PopString();
        CheckText("PRINT", "document name", document);
        vpm::Print(document.c_str()).Send(Window());
        return ReturnVoid();
    });
}

intptr_t Configure()
{
    return Guard("CONFIGURE", [] {
        PopInteger(); // the owner object, not otherwise used
        HWND h = Window();
        // A nonzero answer ends the call. Zero leads to the question whether to profile the
        // monitor now.
        if (vpm::Configure().Send(h) != 0)
            return ReturnVoid();
        std::string text = LoadString(GetModuleHandle("KEXSYS.DLL"), 29)
                               .value_or("The monitor is not profiled...\r\nDo you want to profile it now?");
        if (MessageBox(0, text, "Monitor", MB_YESNO | MB_ICONINFORMATION) != IDYES)
            return ReturnVoid();
        // The monitor profiling wizard over the system's owner window, on its settings; what it
        // finished is applied at once.
        KEXSystem* system = SystemInstance();
        if (!system)
            KEX_RAISE(-1, "CONFIGURE: there is no system object (KEXSYS) to profile the monitor with");
        HWND owner = IsWindow(system->OwnerWindow()) ? HWND(system->OwnerWindow()) : HWND(0);
        // The wizard can run for long, and the viewport may be closed meanwhile, so its handle is
        // tested again before the second Configure. A wizard result of 0 leaves the viewport as it
        // was.
        if (MonitorWizard(ResourceModule(), owner, system->Bank()) != 0 && IsWindow(h))
            vpm::Configure().Send(h);
        return ReturnVoid();
    });
}

intptr_t SelectApplier()
{
    return Guard("SELECTAPPLIER", [] {
        int32_t index = PopInteger();
        vpm::SelectApplier(index, 0).Send(Window());
        return ReturnVoid();
    });
}

intptr_t CommandApplier()
{
    return Guard("COMMANDAPPLIER", [] {
        int32_t command = PopInteger();
        vpm::CommandApplier(command).Send(Window());
        return ReturnVoid();
    });
}

intptr_t ApplierProperties()
{
    return Guard("APPLIERPROPERTIES", [] {
        vpm::ApplierProperties().Send(Window());
        return ReturnVoid();
    });
}

intptr_t Colorimetry()
{
    return Guard("COLORIMETRY", [] {
        int32_t intent = PopInteger();
        int32_t enable = PopInteger();
        // The switch is sent as 2 or 0, not as 1 or 0: COLORIMETRY(1, 3) sends (2, 3) and
        // COLORIMETRY(0, 3) sends (0, 3).
        vpm::Colorimetry(enable != 0 ? 2 : 0, intent).Send(Window());
        return ReturnVoid();
    });
}

intptr_t GetProp()
{
    return Guard("GETPROP", [] {
        std::string path = PopString();
        CheckText("GETPROP", "property path", path);
        // The window writes its answer into this buffer during Send. It starts zero-filled, so an
        // answer that is never written reads as "".
        std::string buffer(kTextLimit, '\0');
        vpm::PropBuffer b { buffer.data(), buffer.size() };
        vpm::GetProp(path.c_str(), &b).Send(Window());
        // Cuts the string at the first zero: an answer of "0.5" leaves 3 of the 4096 characters.
        // The bounded strnlen stays inside the buffer even without a terminator.
        buffer.resize(strnlen(buffer.data(), buffer.size()));
        return PushString(buffer);
    });
}

intptr_t SetProp()
{
    return Guard("SETPROP", [] {
        std::string value = PopString(); // the last argument comes first
        std::string path = PopString();
        CheckText("SETPROP", "property path", path);
        CheckText("SETPROP", "value", value);
        vpm::SetProp(path.c_str(), value.c_str()).Send(Window());
        return ReturnVoid();
    });
}

// Windows sends this message to the window being dragged, not to its children; through this method
// and the next a script can pass both ends of the drag on to the viewport.
intptr_t EnterSizeMove()
{
    return Guard("WMENTERSIZEMOVE", [] {
        SendMessage(Window(), WM_ENTERSIZEMOVE, 0, 0);
        return ReturnVoid();
    });
}

intptr_t ExitSizeMove()
{
    return Guard("WMEXITSIZEMOVE", [] {
        SendMessage(Window(), WM_EXITSIZEMOVE, 0, 0);
        return ReturnVoid();
    });
}

} // namespace

// Makes the window first and the host object second, then links them both ways: "_H" leads from
// object to window, "ZQ_HZQ" and the event sink lead back.
void NewViewportObject()
{
    // Height first, owner last.
    int32_t height = PopInteger();
    int32_t width = PopInteger();
    int32_t y = PopInteger();
    int32_t x = PopInteger();
    int32_t flags = PopInteger();
    int32_t id = PopInteger();
    int32_t owner = PopInteger();

    KEXSystem* system = SystemInstance();
    if (!system) {
        // The window reads its settings from the system's tree: without the system object
        // (before its start, after its DESTROY) there is nothing to build a viewport on.
        PushInteger(-1);
        // The report is about this refusal, not about whatever call failed before it.
        kexplat::SetLastError(0);
        KEX_RAISE(-1, "KEXVIEWPORTNEW: there is no system object (KEXSYS) to take the configuration from");
    }
    HWND parent = HWND(GetProperty(Object(owner), kHandleProperty));
    // Both pointers are borrowed from the system instance, which is why DESTROY of KEXSYS closes
    // the live viewports before it deletes the instance.
    KEXViewPortSystem vs { &system->Bank(), system->RenderParams() };
    // The module is the one RegisterWindowClasses registers the viewport class with, so that has
    // to run first.
    HWND window = CreateViewPortWindow(
        parent, x, y, width, height, GetModuleHandle("KEXSYS.DLL"), id, uint32_t(flags), &vs);
    if (!window) {
        PushInteger(-1);
        return;
    }
    Object object = CreateObject(Object(owner));
    try {
        // Argument types are listed in script order, while the handlers pop them from the last to
        // the first.
        DeclareProperty(object, kHandleProperty, kNative);
        DeclareMethod(object, "CREATE", Create, kVoid);
        DeclareMethod(object, "DESTROY", Destroy, kVoid);
        DeclareMethod(object, "RESIZE", Resize, kVoid, { kInteger, kInteger, kInteger });
        DeclareMethod(object, "MOVE", Move, kVoid, { kInteger, kInteger, kInteger });
        DeclareMethod(object, "OPEN", Open, kInteger, { kString });
        DeclareMethod(object, "CLEAR", Clear, kVoid);
        DeclareMethod(object, "ADD", Add, kInteger, { kString });
        DeclareMethod(object, "SAVE", Save, kVoid, { kString });
        DeclareMethod(object, "SAVESELECTED", SaveSelected, kVoid, { kString });
        DeclareMethod(object, "PRINT", Print, kVoid, { kString });
        DeclareMethod(object, "CONFIGURE", Configure, kVoid, { kInteger });
        DeclareMethod(object, "SELECTAPPLIER", SelectApplier, kVoid, { kInteger });
        DeclareMethod(object, "COMMANDAPPLIER", CommandApplier, kVoid, { kInteger });
        DeclareMethod(object, "APPLIERPROPERTIES", ApplierProperties, kVoid);
        DeclareMethod(object, "COLORIMETRY", Colorimetry, kVoid, { kInteger, kInteger });
        DeclareMethod(object, "GETPROP", GetProp, kString, { kString });
        DeclareMethod(object, "SETPROP", SetProp, kVoid, { kString, kString });
        DeclareMethod(object, "WMENTERSIZEMOVE", EnterSizeMove, kVoid);
        DeclareMethod(object, "WMEXITSIZEMOVE", ExitSizeMove, kVoid);
        // From here on Window() finds the viewport.
        SetProperty(object, kHandleProperty, window);
    } catch (...) {
        // The object may not hold the window yet, so each is destroyed separately.
        DestroyWindow(window);
        DestroyObject(object);
        throw;
    }
    // The qualifier is needed: a plain SetProp would find the SETPROP handler above.
    kexplat::SetProp(window, "ZQ_HZQ", intptr_t(object));
    // The sink is set before the first Configure, so an event raised while configuring already
    // reaches the object.
    vpm::SetEventSink(int32_t(object), ViewportEvent).Send(window);
    vpm::Configure(&system->Bank()).Send(window);
    PushInteger(int32_t(object));
}

} // namespace kexhost
