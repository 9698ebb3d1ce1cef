#pragma once
// The thumbnail browser: the window of class KEXTHUMB that shows one thumbnail per page of the
// opened image files in an icon list, renders the thumbnails lazily with the colour transform to
// the monitor, lets the user reorder pages by drag and drop and offers the popup menu
// "THUMBMENU". Its whole interface is the THM family of messages (kexthm.h) and a few list-view
// messages it forwards (LVM_SETBKCOLOR, LVM_GETITEMCOUNT, LVM_DELETEALLITEMS, ...).
//
// How an owner (the viewport) drives it:
//
//     HWND b = CreateThumbBrowserWindow(viewport, 0, 0, 16, 16, module, 110, 0x401, &tree);
//     thm::SetMenu(LoadMenu(module, "THUMBMENU")).Send(b);      // the browser destroys it
//     SetThumbMonitorProfile(b, monitor.profile);               // at every configuration
//     thm::LoadSettings(&tree).Send(b);                         // "/sys/thumbnails/"
//     thm::AddFile(0, "/scans/*.tif").Send(b);                  // pages listed, not yet drawn
//     thm::SetLayout(2).Send(b);  ShowWindow(b, SW_SHOW);
//     thm::RenderPending().Send(b);                             // thumbnails drawn
//     PageRecord* r = nullptr;
//     thm::GetRecord(thm::GetSelected().Send(b), &r).Send(b);   // the page to show
//
// The browser notifies its parent with WM_NOTIFY (its identifier, codes: 1 pages added to an
// empty browser and the first selected; -3 double click; -5 right click without a popup menu);
// with a popup menu the right click shows its first submenu owned by the parent, whose
// WM_COMMAND receives 1300, 1204, 1203, 1310 and 1205. A browser with identifier 0 never
// notifies. Errors inside a message ("Cannot add thumbnail", ...) are KEXError with code -1.
//
// Invariants: page record k, list item k and image k of the image list belong together; a
// deleted page takes its image with it, and a moved page takes its image, tool tip and text.
#include <cstdint>
#include <memory>

#include "colour/kexlcms.h"
#include "platform/win/kexwin.h"
#include "viewing/kexthm.h"

class KEXPipe;
class KEXPropBank;

// One page of the browser, copied by value (784 bytes, the layout of the records the host
// hands in with THM_ADDTHUMB).
struct PageRecord {
    char file[260]; // NUL-terminated, at most 259 characters
    int32_t page; // 1-based
    char title[256]; // the item's text
    char tip[256]; // the tool tip
    uint32_t pipe; // an in-memory page: its id in the page table below, or 0
    uint32_t flags; // kPageInMemory, kPageRenderPending
};
static_assert(sizeof(PageRecord) == 784);

inline constexpr uint32_t kPageInMemory = 0x1; // the record shows `pipe` instead of a file page
inline constexpr uint32_t kPageRenderPending = 0x2; // the thumbnail still has to be rendered

// The table of in-memory pages: a record names its pipe by a 32-bit id. The table shares
// ownership of the pipe until the id is released; an id is never given out twice, so a record
// that outlives its page finds nothing and keeps a blank thumbnail.
uint32_t RegisterMemoryPage(std::shared_ptr<KEXPipe> pipe);
std::shared_ptr<KEXPipe> FindMemoryPage(uint32_t id);
void ReleaseMemoryPage(uint32_t id);

// Creation flags.
inline constexpr uint32_t kThumbColumns = 0x1; // layout 2: the items arranged in a column
inline constexpr uint32_t kThumbBorder = 0x2; // WS_BORDER
inline constexpr uint32_t kThumbPopup = 0x4; // WS_POPUP instead of WS_CHILD
inline constexpr uint32_t kThumbImages8 = 0x10; // 8-bit image list
inline constexpr uint32_t kThumbImages24 = 0x20; // 24-bit image list (else 32-bit)
inline constexpr uint32_t kThumbManageAll = 0x100; // also pages whose file does not ask for it
inline constexpr uint32_t kThumbDragDrop = 0x400; // pages can be reordered by drag and drop

// The creation parameter of a KEXTHUMB window (CreateWindowEx's last argument). A window made
// without one (a dialog's control) has flags 0 and no tree until THM_LOADSETTINGS gives one.
struct KEXThumbCreate {
    uint32_t flags = 0;
    KEXPropBank* tree = nullptr; // the settings ("/sys/thumbnails/"), not owned
};

// Registers the class KEXTHUMB (once per process; later calls only return true).
bool RegisterThumbBrowserClass(kexplat::HINSTANCE module);
// Creates a browser (registering the class when needed): WS_POPUP for flags 0x4, else
// WS_CHILD; WS_BORDER for 0x2; not visible. Null when it cannot be made.
kexplat::HWND CreateThumbBrowserWindow(kexplat::HWND parent, int x, int y, int width, int height,
    kexplat::HINSTANCE module, int id, uint32_t flags, KEXPropBank* tree);

// THM_SETMONITORPROFILE kind 1: lParam points at a kexlcms::SharedProfile, which the browser
// copies (sharing the profile with the sender); a null profile means the default output.
// Returns the message's result: 1 when the profile is not null.
intptr_t SetThumbMonitorProfile(kexplat::HWND browser, const kexlcms::SharedProfile& profile);

// Icon sizes are kept within these bounds (typed in dialog 112 or read from the INI).
inline constexpr int kThumbMinWidth = 32, kThumbMaxWidth = 200, kThumbMinHeight = 32, kThumbMaxHeight = 180;
