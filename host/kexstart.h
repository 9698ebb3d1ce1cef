#pragma once
// What the entry points hand over to the scripted objects. Each hook lives in a file of its own
// so that the subsystem that owns the object fills it in without touching the entry points.
#include <cstdint>

#include "host/kexhostapi.h"

namespace kexhost {

// __ZQinit32: registers the library's window classes (viewer, thumbnail browser, viewport,
// calibration screen, in this order) with the module instance. kexwindowclasses.cpp.
void RegisterWindowClasses(uintptr_t instance);

// __ZQstart32: creates the system instance and the host object "KEXSYS" for the owner object
// (its "_H" is the owner window), declares its methods and registers it. kexsysstart.cpp.
void CreateSystemObject(Object owner, uint32_t owner_window);

// KEXVIEWPORTNEW: pops its seven integers and pushes the new object handle (or -1).
// kexviewportobj.cpp.
void NewViewportObject();

// KEXIT8NEW: pops the file name and pushes the new IT8 object handle. kexit8obj.cpp.
void NewIT8Object();

// Why the last call of PROFILECHECKER or of an IT8 object's method that can fail did not succeed
// ("" after one that did); KEXSYS:LASTERROR returns it. kexsystem.cpp.
void SetLastFailure(std::string text);

} // namespace kexhost
