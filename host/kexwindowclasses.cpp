// Start-up of the library's windowing side: the module registers itself with the window layer
// under its classic file name, and its resources (menus, cursors, accelerators) hang off that
// module instance. The viewer, browser, viewport and picker window classes register here as
// they are built.
#include "host/kexstart.h"

#include "colour/kexcmmdlg.h"
#include "devices/kexscanwiz.h"
#include "foundation/kexerror.h"
#include "platform/win/kexwin.h"
#include "platform/win/kexwindow.h"
#include "profiling/kexmpdlg.h"
#include "profiling/kexmpgrid.h"
#include "viewing/kexviewres.h"

namespace kexhost {

namespace {

// An error that reached a window procedure of the library's windows: the window's reporter
// shows it in the error message box owned by that window. Anything that is not a KEXError is
// shown the same way under its own text.
void ReportWindowError(const kexplat::WindowFault& fault)
{
    uint32_t owner = kexplat::IsWindow(fault.hwnd) ? fault.hwnd : 0;
    KEXErrorReporter reporter(KEXErrorReporter::MessageBox, owner);
    if (const auto* error = dynamic_cast<const KEXError*>(fault.error)) {
        reporter.Report(*error);
        return;
    }
    reporter.Report(KEXError(KexModuleName(__FILE__), __LINE__, -1, "%s", fault.what.c_str()));
}

} // namespace

void RegisterWindowClasses(uintptr_t /*instance*/)
{
    kexplat::SetWindowFaultHandler(ReportWindowError);
    // Registering twice (a second __ZQinit32) gives the same instance; resources are added once.
    if (kexplat::GetModuleHandle("KEXSYS.DLL") != 0)
        return;
    kexplat::HINSTANCE module = kexplat::RegisterModule("KEXSYS.DLL");
    AddViewingResources(module);
    AddScannerWizardResources(module);
    AddColourDialogResources(module);
    AddProfilingResources(module);
    InstallPickerGridProvider();
}

} // namespace kexhost
