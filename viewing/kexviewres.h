#pragma once
// The viewing subsystem's resources in the library module: the popup menus of the tools and of
// the thumbnail browser, the tools' and the splitter's cursors (pictures drawn here) and the
// accelerator table kept for the host. Called once by the library's initialisation.
#include "platform/win/kexwin.h"

// Accelerator records of RT_ACCELERATOR resources: flags (FVIRTKEY, FALT, ...), key, command.
struct KEXAccelerator {
    uint16_t flags;
    uint16_t key;
    uint16_t command;
};
enum : uint16_t { KEX_FVIRTKEY = 0x01, KEX_FSHIFT = 0x04, KEX_FCONTROL = 0x08, KEX_FALT = 0x10 };

// Adds "ZOOMPOPUP", "PICKERPOPUP", "ANNOPOPUP", "THUMBMENU", the cursors "LUPA", "MANO", "MANOOP",
// "SPLITH", "SPLITV", the accelerators "QOR_ACCELERATORS" and the browser's resources
// (AddBrowserResources) to the module.
void AddViewingResources(kexplat::HINSTANCE module);
