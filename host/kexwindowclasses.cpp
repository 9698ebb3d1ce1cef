// Start-up of the library's windowing side: the module registers itself with the window layer
// under its classic file name, and its resources (menus, cursors, accelerators) hang off that
// module instance. The viewer, browser, viewport and picker window classes register here as
// they are built, and the viewport's pages print through PrnDib.
#include "host/kexstart.h"

#include "colour/kexcmmdlg.h"
#include "devices/kexscanwiz.h"
#include "foundation/kexerror.h"
#include "host/kexsystem.h"
#include "platform/win/kexwin.h"
#include "platform/win/kexwindow.h"
#include "printing/kexprn.h"
#include "printing/kexprnpage.h"
#include "profiling/kexmpdlg.h"
#include "profiling/kexmpgrid.h"
#include "profiling/kexwzmon.h"
#include "viewing/kexport.h"
#include "viewing/kexthumb.h"
#include "viewing/kexviewer.h"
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
    // A viewport made without creation parameters (a control of a dialog) belongs to the
    // process's system instance.
    SetViewPortSystemProvider([]() -> KEXViewPortSystem {
        KEXSystem* system = SystemInstance();
        if (!system)
            return {};
        return { &system->Bank(), system->RenderParams() };
    });
    // Registering twice (a second __ZQinit32) gives the same instance; resources are added once.
    // Looking for modules and classes that do not exist yet must not leave a last-error code
    // behind for the reports of later errors.
    const uint32_t last_error = kexplat::GetLastError();
    kexplat::HINSTANCE module = kexplat::GetModuleHandle("KEXSYS.DLL");
    if (module == 0) {
        module = kexplat::RegisterModule("KEXSYS.DLL");
        AddViewingResources(module);
        AddScannerWizardResources(module);
        AddColourDialogResources(module);
        AddPrintingResources(module);
        AddProfilingResources(module);
        AddMonitorWizardResources(module);
        InstallPickerGridProvider();
        // The viewport prints each page through the printing subsystem.
        SetViewPortPagePrinter([](uint32_t dc, const std::string& file, int page, KEXPropBank* bank,
                                   KEXRenderParams& params) { return PrnDib(dc, file, page, bank, params); });
    }
    RegisterViewerClass(module);
    RegisterThumbBrowserClass(module);
    RegisterViewPortClass(module);
    kexplat::SetLastError(last_error);
}

} // namespace kexhost
